// A loopback HTTP server for tests.
//
// It listens on 127.0.0.1 on a port the system picks, serves on its own
// thread and stops when it is destroyed. Every request is recorded exactly as
// it arrived; routes answer with any status, headers and body, slowly, in
// chunks, or by dropping the connection. Requests in absolute form, as a
// client sends them to an HTTP proxy, are routed by their path and recorded
// with their full target, so the fixture also serves as a proxy.
//
// Routes run on the server's threads, never on the test's: they must touch
// nothing but their own captures and the request they are given.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>

namespace lumotest {

// One request as the fixture received it.
struct RecordedRequest
{
    QByteArray method;
    // The request line's target, unchanged: "/p?q" in origin form,
    // "http://host:port/p?q" in absolute form.
    QByteArray target;
    // The target's path, still percent-encoded: no scheme, authority or query.
    QByteArray path;
    // The target's query, without the '?'.
    QByteArray query;
    // Header names and values as received, names in their own case, ordered
    // by name rather than as they arrived.
    QList<QPair<QByteArray, QByteArray>> headers;
    // The body, byte for byte (a chunked upload is decoded).
    QByteArray body;
    // The client's port: requests with the same one came on one connection.
    int remotePort = -1;

    bool isAbsoluteForm() const;
    // Header look-ups ignore the case of the name; header() returns the first
    // value, or an empty array when there is none.
    bool hasHeader(const QByteArray &name) const;
    QByteArray header(const QByteArray &name) const;
};

// What a route answers.
struct HttpAnswer
{
    enum class Drop {
        None,
        // The connection is closed before any byte of the answer is sent.
        BeforeAnswer,
        // The status line, the headers and a part of the body are sent, then,
        // after a pause of 100 ms that lets the client read them, the
        // connection is closed. The part is the first half of the body (its
        // full length announced), or every chunk but without the chunked end.
        MidBody,
    };

    int status = 200;
    QByteArray body;
    QByteArray contentType = "text/plain";
    QList<QPair<QByteArray, QByteArray>> headers;
    // Milliseconds to wait before anything of the answer is sent.
    int delayMs = 0;
    // When not empty, the body is sent with chunked transfer coding, one chunk
    // per entry, and `body` is not used. Empty entries are skipped.
    QList<QByteArray> chunks;
    // Milliseconds to wait before each chunk after the first.
    int chunkDelayMs = 0;
    Drop drop = Drop::None;
    // When not 0, the body is made while it is sent, never held, and `body`
    // and `chunks` are not used: `generatedBytes` bytes of filler announced
    // by Content-Length, or, with `endless`, chunks of filler without an end
    // that go on until the client goes away or the fixture stops.
    static constexpr qint64 endless = -1;
    qint64 generatedBytes = 0;
    // When not 0, a generated body stalls after this many bytes: nothing more
    // is sent, and the connection stays open until the client closes it or
    // the fixture stops. A client that waits for the end of such a body
    // waits for ever; one that ends it on what it has read goes on at once.
    qint64 generatedStallAfter = 0;
    // When set, counts the generated body's bytes as the server hands them
    // to its socket, before each write: every byte a client can have read is
    // counted by then, and a write the client's close cuts short is counted
    // whole.
    std::shared_ptr<std::atomic<qint64>> generatedSent;

    static HttpAnswer text(int status, const QByteArray &body);
    HttpAnswer &withHeader(const QByteArray &name, const QByteArray &value);
};

using HttpRoute = std::function<HttpAnswer(const RecordedRequest &)>;

class HttpFixture
{
public:
    enum class Transport {
        Plain,
        // TLS with a certificate made for this fixture alone, for 127.0.0.1
        // and signed by itself: no client trusts it unless told to.
        TlsSelfSigned,
    };

    explicit HttpFixture(Transport transport = Transport::Plain);
    ~HttpFixture();

    HttpFixture(const HttpFixture &) = delete;
    HttpFixture &operator=(const HttpFixture &) = delete;

    bool isListening() const;
    int port() const;
    // "http://127.0.0.1:<port><path>", or "https://..." for TLS.
    QString url(const QString &path) const;
    // The TLS certificate in PEM form; empty for a plain fixture.
    QByteArray certificatePem() const;

    // A route matches the method ("GET", "POST", ..., or "*" for any) and the
    // path exactly. A route for a method wins over one for "*"; registering the
    // same method and path again replaces the route. A HEAD request without a
    // route of its own uses the GET route. Unmatched requests get the fallback, which answers 404
    // until setFallback() changes it.
    void route(const QByteArray &method, const QByteArray &path, HttpRoute route);
    void get(const QByteArray &path, HttpRoute route);
    void post(const QByteArray &path, HttpRoute route);
    void any(const QByteArray &path, HttpRoute route);
    void setFallback(HttpRoute route);

    // The requests received so far, oldest first. A request is recorded before
    // its route runs, including requests whose connection is then dropped.
    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // Waits, running the Qt event loop, until `count` requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000) const;
    void clearRequests();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace lumotest
