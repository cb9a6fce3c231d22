#pragma once

#include "networkreply.h"
#include "pavlink.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <map>
#include <memory>
#include <unordered_map>

class QNetworkAccessManager;
class QNetworkReply;

namespace pavlink {
namespace internal {

class NetworkRequest;
class RequestProxies;

// The manager behind AiNetworkManager: the requests and transfers the client
// has open. Requests without a body go through one QNetworkAccessManager,
// which keeps their connections for the next ones; requests with a body are
// sent by the manager itself (DirectReply), on connections with TCP_NODELAY
// that it keeps for the next request to the same place, so that no body
// waits for a delayed ACK and no byte of it crosses threads. A GET or HEAD
// to a place with such a connection open goes on it too (a result fetched
// from the gateway it was made by needs no new connection).

//
// A manager belongs to the thread that created it. Every operation must be
// called on that thread, and the owners passed to it must live there: that is
// what lets every callback run on its owner's thread. send() refuses (returns
// 0) an owner of another thread.
//
// Outcomes, as error() reports them:
// - 0 when an HTTP answer was received in full, whatever its status: a 404 or
//   a 500 is an answer, and httpStatus() says which.
// - a QNetworkReply::NetworkError value otherwise: a refused or dropped
//   connection, a TLS failure, a redirect to a less safe URL, a proxy that
//   refused the request (407 included), OperationCanceledError for an abort
//   and TimeoutError when the request's time-out ended it. A body shorter
//   than its Content-Length is RemoteHostClosedError even where Qt calls it
//   complete, which it can after sending a request again on a connection that
//   was closed mid-body. An answer whose chunks end before the last one is
//   RemoteHostClosedError too: the manager's own exchange reads the chunks
//   itself, and for requests without a body Qt reports it.
//
// Lifetimes:
// - A request belongs to the manager. Sending it uses it up, whether or not it
//   started; one never sent is freed by release().
// - abort() ends the transfer at once but tells its end on a later turn of the
//   event loop. release() ends every transfer without a word and frees the
//   manager; called from inside a callback, it frees the manager once control
//   is back in the event loop.
// - When an owner is destroyed its transfers end without a word.
// - Body bytes of an unbuffered request are handed to the owner's data handler
//   as they arrive and are not kept; without a data handler they are dropped.
//   The body of a redirect answer to a request with a body is never handed
//   out: it is not the answer the client asked for.
//
// Requests with a body follow redirects here: same-origin 307 and 308 only,
// at most maxBodyRedirects times. A GET or HEAD the manager sends itself
// follows any redirect to a target at least as safe (never from https to
// http), as Qt's do, as many times.
class NetworkManager final : public QObject, public AiNetworkManager
{
public:
    NetworkManager();

    void setDataHandler(QObject *owner, const AiNetworkCallback &handler) override;
    void setReplyHandler(QObject *owner, const AiNetworkCallback &handler) override;
    AiNetworkRequest *createRequest(const QString &url) override;
    qint64 send(AiNetworkRequest *request, QObject *owner,
                const AiNetworkCallback &onFinished) override;
    qint64 sendStreaming(AiNetworkRequest *request) override;
    void abort(const qint64 &handle) override;
    void setProxy(const QNetworkProxy &proxy) override;
    void release() override;

private:
    // Deleted by release() only.
    ~NetworkManager() override;

    struct OwnerHandlers
    {
        AiNetworkCallback data;
        AiNetworkCallback reply;
        QMetaObject::Connection destroyedConnection;
    };

    struct Transfer
    {
        QNetworkReply *reply = nullptr;
        // What was sent, kept to send it again after a redirect.
        std::unique_ptr<NetworkRequest> request;
        int redirectsLeft = 0;
        // The owner's address stays the key of its handlers after it is gone.
        QObject *ownerKey = nullptr;
        QPointer<QObject> owner;
        bool streaming = false;
        bool buffered = true;
        bool head = false;
        // Sent by the manager itself (DirectReply), which follows no
        // redirect on its own.
        bool direct = false;
        // Body bytes read from the reply, handed out or not.
        qint64 received = 0;
        AiNetworkCallback onFinished;
        // Set once the outcome is decided: no data delivery follows.
        bool ending = false;
        bool abortedByClient = false;
        NetworkReply result;
    };

    qint64 start(AiNetworkRequest *request, QObject *owner, const AiNetworkCallback &onFinished,
                 bool streaming);
    QNetworkReply *issue(const NetworkRequest &request);
    QNetworkReply *issueDirect(const NetworkRequest &request, QStringList *skipped);
    QNetworkReply *issueThroughQt(const NetworkRequest &request, QStringList *skipped);
    QNetworkAccessManager *access();
    void attach(qint64 handle, QNetworkReply *reply, const QNetworkProxy &proxy);
    // Sends a request with a body on to where its redirect answer points,
    // when that is allowed; false leaves the answer as the outcome.
    // `fetchError` receives the error a refused redirect of a fetch ends with.
    bool followBodyRedirect(qint64 handle, int status, int *fetchError);
    OwnerHandlers &watch(QObject *owner);
    Transfer *find(qint64 handle);

    void handleReadyRead(qint64 handle);
    void handleFinished(qint64 handle);
    static bool isCutShort(const Transfer &transfer, int status);
    void deliverData(qint64 handle, const QByteArray &bytes);
    void complete(qint64 handle);
    void dropSilently(qint64 handle);
    void ownerDestroyed(QObject *ownerKey);
    void invoke(const AiNetworkCallback &callback, NetworkReply *reply);
    void releaseTransfers();

    std::unique_ptr<RequestProxies> m_proxies;
    // Made on first use (access()).
    QNetworkAccessManager *m_access = nullptr;
    QNetworkProxy m_proxy;
    std::unordered_map<const AiNetworkRequest *, std::unique_ptr<NetworkRequest>> m_requests;
    std::map<qint64, std::unique_ptr<Transfer>> m_transfers;
    QHash<QObject *, OwnerHandlers> m_owners;
    QPointer<QObject> m_streamingOwner;
    qint64 m_lastHandle = 0;
    int m_callbackDepth = 0;
    bool m_released = false;
};

} // namespace internal
} // namespace pavlink
