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
    // The upload store: the most its files may hold together (an upload or
    // result past it is refused, 507) and how long a file is kept after it
    // was last stored (0: for ever).
    qint64 storeLimitBytes = qint64(1024) << 20; // --store-limit-mib
    qint64 storeExpiryMs = qint64(60) * 60 * 1000; // --store-expiry-minutes
    int latencyMs = 0; // --latency-ms: a delay before each reflow answer
    // Requests served at once, each on a thread of its own; one more is
    // answered 503 at once instead of waiting behind the others. Only a
    // request whose line and headers are all in takes a thread.
    int maxConnections = 64;
    // Connections that wait without a request under way (new, still sending
    // their line and headers, or kept alive), in all and per client address.
    // One more from an address at its share closes that address's idle
    // kept-alive connection, else its longest waiting one; one more past the
    // whole closes one of the address that holds the most.
    int maxWaitingConnections = 1024;
    int maxWaitingPerAddress = 128;
    // A request's line and headers must arrive within headerTimeoutMs of
    // their first byte, its body within bodyTimeoutMs after them, so a slow
    // client cannot hold a thread; a connection that sends nothing (new, or
    // kept alive after an answer) is closed after keepAliveMs.
    int headerTimeoutMs = 10000;
    int bodyTimeoutMs = 60000;
    int keepAliveMs = 5000;
    // On stop, the requests under way have this long to finish; then their
    // work gives up (a reflow's stream ends with its final 503 event).
    int stopGraceMs = 5000;
    // The work of one reflow request stops (code 503) past this time.
    int requestDeadlineMs = 30000;
    // The URL under which clients reach the service, when that is not the
    // instance's own address: a load balancer's, in front of several
    // instances ("http://HOST[:PORT]" or "https://HOST[:PORT]"). The URLs
    // the service writes begin with it, and URLs that begin with it name
    // files of this service. Empty: the instance's own address.
    QString publicBaseUrl; // --public-base-url
    // Receives one line per request; empty: the line goes to standard error.
    std::function<void(const QString &)> log;
};

// "HOST:PORT", "[V6HOST]:PORT" or ":PORT" (host 127.0.0.1); the port from 0
// to 65535. False, with the host and port unchanged, for anything else.
bool parseListen(const QString &value, QString *host, int *port);

// "http://HOST[:PORT]" or "https://HOST[:PORT]" (a trailing "/" allowed),
// with no user, path, query or fragment; `normalized` gets it with a
// lower-case scheme and host and no trailing "/". False for anything else.
bool parsePublicBaseUrl(const QString &value, QString *normalized);

} // namespace lumogw
