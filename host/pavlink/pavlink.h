// pavlink: the host's network module.
//
// The module is loaded at run time and never linked: a client resolves the
// C function "createNetworkManager" and talks to the returned manager only
// through the virtual operations declared here. The declaration order of the
// operations is the binary contract between module and client.
//
// Contract, as clients rely on it:
// - send() returns a unique positive handle, or 0 when the request could not
//   be started. Its completion callback runs exactly once when the request has
//   ended: answered (any HTTP status), failed, timed out or aborted.
// - sendStreaming() delivers the end of its request to the handler registered
//   with setReplyHandler(); readAll() then holds the whole body.
// - For a request with setBuffered(false) the owner's data handler runs each
//   time body bytes arrive; readAvailable() returns exactly the bytes not
//   delivered before. Registering a handler that does nothing ends deliveries
//   to the earlier one.
// - abort(handle) stops the request; its completion still arrives later, with
//   a non-zero error(). release() aborts every open request without any
//   further callback and frees the manager.
// - No callback runs for an owner object that has been destroyed, and every
//   callback runs on the owner's thread.
// - Requests are made only for absolute http and https URLs.
// - A request with a body (POST, PUT, or any request given a body) follows a
//   redirect only when it is a 307 or 308 to the same origin (scheme, host
//   and port), sending the same method and body again. Any other redirect of
//   it is not followed: its completion shows the 3xx status with error() 0,
//   so the client sees an answer it does not accept. Requests without a body
//   follow redirects that are no less safe (never https to http).
// - A request with a body goes out on a new connection of its own, never on
//   one that an earlier request kept open, with its headers and the start of
//   its body in one write and Nagle's algorithm off: no part of it waits for
//   the server's delayed ACK.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkProxy>

#include <functional>

class QIODevice;
class QObject;

namespace pavlink {

// Request methods understood by setMethod().
enum Method : int {
    MethodHead = 1,
    MethodGet = 2,
    MethodPut = 3,
    MethodPost = 4,
    MethodDelete = 5,
};

} // namespace pavlink

// The reply handed to callbacks. It belongs to the manager and is valid only
// during the callback.
class INetworkReply
{
public:
    // 0 when the transfer itself succeeded, any other value for a network
    // failure, a time-out or an abort.
    virtual int error() const = 0;
    // The status line's code; 0 when there was none.
    virtual int httpStatus() const = 0;
    // The whole body received so far (for buffered requests: the whole body).
    virtual QByteArray readAll() = 0;
    // The body bytes that arrived since the previous call.
    virtual QByteArray readAvailable() = 0;
    // Human-readable description of error(), for logs.
    virtual QString errorString() const = 0;

protected:
    ~INetworkReply() = default;
};

// An unsent request, owned by its manager.
class AiNetworkRequest
{
public:
    virtual void setMethod(int method) = 0;
    virtual void setHeaders(const QMap<QString, QVariant> &headers) = 0;
    virtual void setBody(const QByteArray &body, const QString &contentType) = 0;
    virtual void setTimeout(qint64 milliseconds) = 0;
    virtual void setScene(const QString &scene) = 0;
    virtual void setBuffered(bool buffered) = 0;
    virtual QString url() const = 0;
    // A body read from `device` while it is sent, never held whole; it
    // replaces a body given to setBody(). `size` is the number of bytes sent,
    // the request's Content-Length. The device must be open for reading and
    // belong to the manager's thread; the manager takes it over (it becomes a
    // child of the transfer) and deletes it when the request has ended, or
    // with the request when it is never sent. A random-access device is read
    // from its current position and is rewound there when the request must
    // be sent again (a stale kept-alive connection, a followed redirect); a
    // sequential device cannot be, and such a request then fails. A device
    // that ends before `size` bytes fails the request with an error.
    // Added after url() so that the earlier slots keep their places.
    virtual void setBodyDevice(QIODevice *device, qint64 size, const QString &contentType) = 0;

protected:
    ~AiNetworkRequest() = default;
};

using AiNetworkCallback = std::function<void(INetworkReply *)>;

class AiNetworkManager
{
public:
    virtual void setDataHandler(QObject *owner, const AiNetworkCallback &handler) = 0;
    virtual void setReplyHandler(QObject *owner, const AiNetworkCallback &handler) = 0;
    virtual AiNetworkRequest *createRequest(const QString &url) = 0;
    virtual qint64 send(AiNetworkRequest *request, QObject *owner,
                        const AiNetworkCallback &onFinished)
        = 0;
    virtual qint64 sendStreaming(AiNetworkRequest *request) = 0;
    virtual void abort(const qint64 &handle) = 0;
    virtual void setProxy(const QNetworkProxy &proxy) = 0;
    virtual void release() = 0;

protected:
    ~AiNetworkManager() = default;
};

// Signature of the exported "createNetworkManager". The four strings are
// reserved for the host's use; clients pass them empty.
extern "C" {
typedef void (*PavlinkCreateNetworkManager)(const QString &, const QString &, const QString &,
                                            const QString &, AiNetworkManager **);
}
