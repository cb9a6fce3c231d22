// The settings of the reference service and the parsing of its --listen
// value.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <functional>

namespace lumogw {

struct GatewayOptions
{
    QString host = QStringLiteral("127.0.0.1");
    int port = 8790; // 0: a free port that the system picks
    // Where uploads and results are kept. Empty: a temporary directory of
    // the service's own, removed when it stops.
    QString dataDir;
    qint64 maxUploadBytes = qint64(64) << 20; // --max-upload-mb
    qint64 maxRequestBytes = qint64(1) << 20; // the JSON body of a reflow request
    int latencyMs = 0; // --latency-ms: a delay before each reflow answer
    // Receives one line per request; empty: the line goes to standard error.
    std::function<void(const QString &)> log;
};

// "HOST:PORT", "[V6HOST]:PORT" or ":PORT" (host 127.0.0.1); the port from 0
// to 65535. False, with the host and port unchanged, for anything else.
bool parseListen(const QString &value, QString *host, int *port);

} // namespace lumogw
