// Drives one KAiReflowWorker through its real stages against a network
// manager that sends nothing (tests/support/fakenetwork.h), so a fuzz target
// can hand the worker a reply body or a proxy setting exactly as the network
// module would. Every request still open at the end is completed as aborted,
// the way the module completes it, and the worker is destroyed, so one input
// leaves nothing behind for the next.
#pragma once

#include <QtCore/QByteArray>
#include <QtNetwork/QNetworkProxy>

namespace lumofuzz {

// The first upload's reply body (HTTP 200); the second upload succeeds.
// Returns the number of outcomes the worker emitted so far (0 or 1).
int deliverUploadReply(const QByteArray &body);

// Both uploads succeed; the gateway's event stream ends with `body` (HTTP
// 200). Returns the number of outcomes (0 when a download was started, 1).
int deliverGatewayReply(const QByteArray &body);

// The proxy the worker gives the network manager for its uploads when the
// environment says `value` (LUMO_AI_PROXY; the other proxy variables unset).
QNetworkProxy proxyFor(const QByteArray &value);

} // namespace lumofuzz
