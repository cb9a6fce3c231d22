// lumo-gateway's HTTP service: the upload store, the file server and the
// reflow gateway, on cpp-httplib.
//
//   POST /upload      multipart form "fsha" + "file": a PDF stored by content
//   GET  /files/NAME  a file the service stored or made, by the name it issued
//   POST /v1/reflow   the add-on's reflow request; answers text/event-stream
//   GET  /            what the service is, as JSON
//   GET  /healthz     200 while it takes work, 503 once it stops
//
// The store is a directory that several instances may share; with a public
// base URL (a load balancer's) the URLs the service writes name that.
//
// Every answer outside the event stream is JSON; a refusal carries "msg".
// One line per request goes to the log: method, path, status, milliseconds,
// the "Client-Request-Id" header and, for the gateway, the final code. Bodies
// never reach the log.
//
// One thread accepts and holds the connections that have no request under
// way; a request whose line and headers are in is served on a bounded pool
// of threads, with deadlines for reading it and for the work of a reflow;
// see README.md ("Limits").
#pragma once

#include "options.h"

#include <QtCore/QString>

#include <memory>

namespace lumogw {

class GatewayServer
{
public:
    explicit GatewayServer(const GatewayOptions &options);
    ~GatewayServer(); // stops serving
    GatewayServer(const GatewayServer &) = delete;
    GatewayServer &operator=(const GatewayServer &) = delete;

    // Prepares the store and binds the address (port 0: a free port).
    bool listen(QString *error = nullptr);
    // Serves on a thread of its own; returns at once.
    void start();
    // Serves on the calling thread until stop().
    void serve();
    // Stops accepting, closes the connections without a request under way,
    // lets the requests under way finish (within stopGraceMs; then their
    // work gives up and ends its answer), and returns. Safe to call again.
    void stop();

    int port() const;
    // "http://HOST:PORT" of the bound address.
    QString baseUrl() const;
    QString dataDirectory() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace lumogw
