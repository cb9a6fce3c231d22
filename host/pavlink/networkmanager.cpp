#include "networkmanager.h"

#include "directreply.h"
#include "logging.h"
#include "networkrequest.h"
#include "requestproxies.h"

#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <vector>

namespace pavlink {
namespace internal {

namespace {

constexpr qint64 unbufferedReadBuffer = 256 * 1024;
// Redirects a request with a body follows before its 3xx answer counts.
constexpr int maxBodyRedirects = 5;
// And a GET or HEAD the manager sends itself: Qt's own limit.
constexpr int maxFetchRedirects = 50;

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(defaultPort) == b.port(defaultPort);
}

bool isOnThread(const QObject *object)
{
    return object->thread() == QThread::currentThread();
}

// Where a request goes, for logs: never its path, query or user info.
QString hostOf(const QUrl &url)
{
    return url.host() + QLatin1Char(':')
        + QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

QString proxyOf(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::NoProxy:
        return QStringLiteral("none");
    case QNetworkProxy::DefaultProxy:
        return QStringLiteral("application default");
    default:
        return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
    }
}

QByteArray verbOf(int method)
{
    switch (method) {
    case MethodHead:
        return QByteArrayLiteral("HEAD");
    case MethodPut:
        return QByteArrayLiteral("PUT");
    case MethodPost:
        return QByteArrayLiteral("POST");
    case MethodDelete:
        return QByteArrayLiteral("DELETE");
    default:
        return QByteArrayLiteral("GET");
    }
}

// Qt reports an HTTP error status as an error of the reply. Those codes come
// only from an answer that arrived in full, so for the client they are an
// answer, told by its status.
bool isAnswerError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

// What is left to read; a reply that Qt has closed (after a time-out, say)
// has nothing, and reading it would warn.
QByteArray unreadBytes(QNetworkReply *reply)
{
    return reply->isReadable() ? reply->readAll() : QByteArray();
}

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

class DepthGuard
{
public:
    explicit DepthGuard(int &depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

private:
    int &m_depth;
};

} // namespace

NetworkManager::NetworkManager() : m_proxies(std::make_unique<RequestProxies>()) { }

QNetworkAccessManager *NetworkManager::access()
{
    // Made for the first request that goes through Qt: most go on our own
    // exchange, and a manager is made per client job, where Qt's access
    // manager takes longer to make than such a request takes to send.
    if (!m_access) {
        m_access = new QNetworkAccessManager(this);
        // The access manager owns the forwarder, the manager the proxies.
        m_access->setProxyFactory(new ForwardingProxies(m_proxies.get()));
        m_access->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    return m_access;
}

NetworkManager::~NetworkManager()
{
    releaseTransfers();
    // Before the proxies it asks.
    delete m_access;
}

void NetworkManager::setDataHandler(QObject *owner, const AiNetworkCallback &handler)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    if (m_released || !owner)
        return;
    watch(owner).data = handler;
}

void NetworkManager::setReplyHandler(QObject *owner, const AiNetworkCallback &handler)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    if (m_released || !owner)
        return;
    watch(owner).reply = handler;
    m_streamingOwner = owner;
}

AiNetworkRequest *NetworkManager::createRequest(const QString &url)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    if (m_released)
        return nullptr;
    const QUrl parsed = NetworkRequest::parseUrl(url);
    if (parsed.isEmpty()) {
        qCDebug(lcPavlink) << "[pavlink] refused a URL that is not absolute http(s)";
        return nullptr;
    }
    auto request = std::make_unique<NetworkRequest>(parsed, m_proxy);
    AiNetworkRequest *handle = request.get();
    m_requests.emplace(handle, std::move(request));
    return handle;
}

qint64 NetworkManager::send(AiNetworkRequest *request, QObject *owner,
                            const AiNetworkCallback &onFinished)
{
    return start(request, owner, onFinished, false);
}

qint64 NetworkManager::sendStreaming(AiNetworkRequest *request)
{
    return start(request, m_streamingOwner.data(), AiNetworkCallback(), true);
}

void NetworkManager::abort(const qint64 &handle)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    Transfer *transfer = find(handle);
    if (!transfer || transfer->ending)
        return;
    transfer->ending = true;
    transfer->abortedByClient = true;
    QNetworkReply *reply = transfer->reply;
    transfer->result.setHttpStatus(statusOf(reply));
    transfer->result.setError(QNetworkReply::OperationCanceledError, QStringLiteral("aborted"));
    if (transfer->buffered)
        transfer->result.setData(unreadBytes(reply));
    // Qt finishes an aborted reply inside abort(); the outcome is set above.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    m_proxies->forget(handle);
    qCDebug(lcPavlink) << "[pavlink] #" << handle << "aborted";
    // The client is in the middle of something when it aborts: the
    // completion comes on a later turn of the event loop.
    QMetaObject::invokeMethod(
        this, [this, handle] { complete(handle); }, Qt::QueuedConnection);
}

void NetworkManager::setProxy(const QNetworkProxy &proxy)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    m_proxy = proxy;
    m_proxies->setFallback(proxy);
    qCDebug(lcPavlink) << "[pavlink] proxy for new requests:" << proxyOf(proxy);
}

void NetworkManager::release()
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    if (m_released)
        return;
    releaseTransfers();
    // Inside a callback the code that called it is still on the stack.
    if (m_callbackDepth > 0)
        deleteLater();
    else
        delete this;
}

void NetworkManager::releaseTransfers()
{
    m_released = true;
    for (const auto &entry : m_transfers) {
        QNetworkReply *reply = entry.second->reply;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    m_transfers.clear();
    m_requests.clear();
    for (const OwnerHandlers &handlers : qAsConst(m_owners))
        disconnect(handlers.destroyedConnection);
    m_owners.clear();
    m_streamingOwner.clear();
}

qint64 NetworkManager::start(AiNetworkRequest *request, QObject *owner,
                             const AiNetworkCallback &onFinished, bool streaming)
{
    Q_ASSERT_X(isOnThread(this), "pavlink", "manager used off its thread");
    if (m_released || !request)
        return 0;
    const auto found = m_requests.find(request);
    if (found == m_requests.end())
        return 0;
    // A request is used up by sending it, whether or not it starts.
    std::unique_ptr<NetworkRequest> sent = std::move(found->second);
    m_requests.erase(found);

    if (!isOnThread(this) || (owner && !isOnThread(owner))) {
        qCDebug(lcPavlink) << "[pavlink] refused a request with an owner of another thread";
        return 0;
    }
    if (streaming && !owner) {
        qCDebug(lcPavlink) << "[pavlink] refused a streaming request: no reply handler";
        return 0;
    }

    const qint64 handle = ++m_lastHandle;
    QNetworkReply *reply = issue(*sent);
    if (!reply)
        return 0;

    auto transfer = std::make_unique<Transfer>();
    transfer->reply = reply;
    transfer->redirectsLeft = sent->hasBody() ? maxBodyRedirects : maxFetchRedirects;
    transfer->ownerKey = owner;
    transfer->owner = owner;
    transfer->streaming = streaming;
    transfer->buffered = sent->isBuffered();
    transfer->head = sent->method() == MethodHead;
    transfer->direct = dynamic_cast<DirectReply *>(reply) != nullptr;
    // Qt keeps what the client has not read yet; for an unbuffered body that
    // is bounded, so a slow client slows the download instead of holding it.
    if (!transfer->buffered)
        reply->setReadBufferSize(unbufferedReadBuffer);
    transfer->onFinished = onFinished;
    if (owner)
        watch(owner);
    attach(handle, reply, sent->proxy());
    qCDebug(lcPavlink).noquote() << "[pavlink] #" << handle << verbOf(sent->method())
                                 << hostOf(sent->qurl()) << "scene" << sent->scene() << "proxy"
                                 << proxyOf(sent->proxy())
                                 << (sent->isBuffered() ? "buffered" : "unbuffered")
                                 << (sent->bodyDevice() ? "streamed body" : "");
    transfer->request = std::move(sent);
    const bool direct = transfer->direct;
    m_transfers.emplace(handle, std::move(transfer));
    // Our own exchange goes out now; Qt's replies start on the next turn.
    if (direct)
        static_cast<DirectReply *>(reply)->startNow();
    return handle;
}

void NetworkManager::attach(qint64 handle, QNetworkReply *reply, const QNetworkProxy &proxy)
{
    connect(reply, &QNetworkReply::readyRead, this, [this, handle] { handleReadyRead(handle); });
    connect(reply, &QNetworkReply::finished, this, [this, handle] { handleFinished(handle); });
    // A redirect keeps the proxy of the request it continues.
    connect(reply, &QNetworkReply::redirected, this, [this, handle, proxy](const QUrl &target) {
        m_proxies->expect(handle, target, proxy);
    });
}

QNetworkReply *NetworkManager::issue(const NetworkRequest &request)
{
    QStringList skipped;
    // A GET or HEAD goes on our own exchange too: its parser knows when a
    // chunked answer ended before its last chunk, which Qt's access manager
    // may report as a whole answer when the connection closes at the wrong
    // moment, and a page cut short must never pass for a whole one.
    const bool fetch = request.method() == MethodGet || request.method() == MethodHead;
    const bool direct = request.hasBody() || fetch;
    QNetworkReply *reply
        = direct ? issueDirect(request, &skipped) : issueThroughQt(request, &skipped);
    for (const QString &name : qAsConst(skipped))
        qCDebug(lcPavlink) << "[pavlink] left out header" << name;
    if (!reply)
        return nullptr;
    // The device goes with the reply that reads it.
    if (QIODevice *device = request.bodyDevice())
        device->setParent(reply);
    return reply;
}

QNetworkReply *NetworkManager::issueDirect(const NetworkRequest &request, QStringList *skipped)
{
    DirectReply::Setup setup;
    setup.verb = verbOf(request.method());
    setup.url = request.qurl();
    // The exchange frames the message itself.
    static const QByteArray framing[] = { "Host", "Content-Length", "Transfer-Encoding",
                                          "Connection" };
    for (const auto &header : request.rawHeaders(skipped)) {
        const bool framed = std::any_of(std::begin(framing), std::end(framing),
                                        [&header](const QByteArray &name) {
                                            return header.first.compare(name, Qt::CaseInsensitive)
                                                == 0;
                                        });
        if (framed)
            skipped->append(QString::fromLatin1(header.first));
        else
            setup.headers.append(header);
    }
    setup.body = request.body();
    setup.device = request.bodyDevice();
    setup.deviceSize = request.bodyDeviceSize();
    setup.proxy = request.proxy();
    setup.timeoutMs = request.timeout();
    return new DirectReply(setup, this);
}

QNetworkReply *NetworkManager::issueThroughQt(const NetworkRequest &request,
                                              QStringList *skipped)
{
    const QNetworkRequest networkRequest = request.toNetworkRequest(skipped);
    // Qt asks for the proxy inside the call.
    m_proxies->startNow(request.qurl(), request.proxy());
    QNetworkReply *reply = nullptr;
    switch (request.method()) {
    case MethodHead:
        reply = access()->head(networkRequest);
        break;
    case MethodDelete:
        reply = access()->deleteResource(networkRequest);
        break;
    default:
        reply = access()->get(networkRequest);
        break;
    }
    m_proxies->startedNow();
    return reply;
}

NetworkManager::OwnerHandlers &NetworkManager::watch(QObject *owner)
{
    auto it = m_owners.find(owner);
    if (it == m_owners.end()) {
        OwnerHandlers handlers;
        handlers.destroyedConnection
            = connect(owner, &QObject::destroyed, this, [this, owner] { ownerDestroyed(owner); });
        it = m_owners.insert(owner, handlers);
    }
    return it.value();
}

NetworkManager::Transfer *NetworkManager::find(qint64 handle)
{
    const auto it = m_transfers.find(handle);
    return it == m_transfers.end() ? nullptr : it->second.get();
}

void NetworkManager::handleReadyRead(qint64 handle)
{
    Transfer *transfer = find(handle);
    // A buffered body stays in the reply until it has ended.
    if (!transfer || transfer->ending || transfer->buffered)
        return;
    if (transfer->direct && isRedirectStatus(statusOf(transfer->reply))) {
        unreadBytes(transfer->reply);
        return;
    }
    const QByteArray bytes = unreadBytes(transfer->reply);
    transfer->received += bytes.size();
    if (!bytes.isEmpty())
        deliverData(handle, bytes);
}

void NetworkManager::handleFinished(qint64 handle)
{
    Transfer *transfer = find(handle);
    if (!transfer || transfer->ending)
        return;
    QNetworkReply *reply = transfer->reply;
    const int answeredStatus = statusOf(reply);
    const bool redirectOfBody = transfer->direct && isRedirectStatus(answeredStatus);
    int refusedRedirect = 0;
    if (redirectOfBody && followBodyRedirect(handle, answeredStatus, &refusedRedirect))
        return;
    transfer->ending = true;
    if (redirectOfBody && !transfer->buffered) {
        unreadBytes(reply);
    } else if (!transfer->buffered) {
        const QByteArray rest = unreadBytes(reply);
        transfer->received += rest.size();
        if (!rest.isEmpty()) {
            deliverData(handle, rest);
            transfer = find(handle);
            if (!transfer)
                return;
        }
    }

    const QNetworkReply::NetworkError error = reply->error();
    const int status = answeredStatus;
    NetworkReply &result = transfer->result;
    result.setHttpStatus(status);
    if (transfer->buffered) {
        result.setData(unreadBytes(reply));
        transfer->received = result.readAll().size();
    }
    const bool answered = error == QNetworkReply::NoError || (status != 0 && isAnswerError(error));
    if (refusedRedirect != 0) {
        // A fetch whose redirect is refused ends as Qt's own would.
        result.setError(refusedRedirect,
                        refusedRedirect == QNetworkReply::InsecureRedirectError
                            ? QStringLiteral("redirect to a less safe address refused")
                            : QStringLiteral("too many redirects"));
    } else if (answered && isCutShort(*transfer, status)) {
        result.setError(QNetworkReply::RemoteHostClosedError,
                        QStringLiteral("connection closed before the whole body arrived"));
    } else if (answered) {
        result.setError(0, QString());
    } else if (error == QNetworkReply::OperationCanceledError && !transfer->abortedByClient) {
        // Qt cancels a request whose transfer time-out ran out.
        result.setError(QNetworkReply::TimeoutError, QStringLiteral("transfer timed out"));
    } else {
        result.setError(error, reply->errorString());
    }
    complete(handle);
}

bool NetworkManager::followBodyRedirect(qint64 handle, int status, int *fetchError)
{
    Transfer *transfer = find(handle);
    QNetworkReply *reply = transfer->reply;
    NetworkRequest &request = *transfer->request;
    const QUrl from = request.qurl();
    const QUrl location = QUrl::fromEncoded(reply->rawHeader(QByteArrayLiteral("Location")));
    const QUrl target = location.isEmpty() ? QUrl() : from.resolved(location);
    // 301, 302 and 303 would make the request a GET; another origin would be
    // given the body. A replayed body must start where it started.
    const char *refusal = nullptr;
    if (!request.hasBody()) {
        // As Qt follows the redirects of the requests it sends.
        if (!target.isValid()
            || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")))
            refusal = "leads nowhere";
        else if (from.scheme() == QLatin1String("https") && target.scheme() != from.scheme()) {
            refusal = "is less safe";
            *fetchError = QNetworkReply::InsecureRedirectError;
        } else if (transfer->redirectsLeft <= 0) {
            refusal = "is one too many";
            *fetchError = QNetworkReply::TooManyRedirectsError;
        }
    } else if (status != 307 && status != 308)
        refusal = "would change the method";
    else if (!target.isValid() || !isSameOrigin(from, target))
        refusal = "leads to another origin";
    else if (transfer->redirectsLeft <= 0)
        refusal = "is one too many";
    else if (!request.rewindBody())
        refusal = "cannot send the body again";
    if (refusal) {
        qCDebug(lcPavlink) << "[pavlink] #" << handle << "redirect" << status << "not followed: it"
                           << refusal;
        return false;
    }

    request.setUrl(target);
    // The old reply stays alive until it is replaced.
    QNetworkReply *next = issue(request);
    if (!next) {
        request.setUrl(from);
        if (QIODevice *device = request.bodyDevice())
            device->setParent(reply);
        qCDebug(lcPavlink) << "[pavlink] #" << handle << "redirect" << status
                           << "not followed: it could not be sent";
        return false;
    }
    qCDebug(lcPavlink) << "[pavlink] #" << handle << "follows a" << status << "redirect";
    --transfer->redirectsLeft;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    transfer->reply = next;
    transfer->direct = dynamic_cast<DirectReply *>(next) != nullptr;
    transfer->received = 0;
    if (!transfer->buffered)
        next->setReadBufferSize(unbufferedReadBuffer);
    attach(handle, next, request.proxy());
    return true;
}

bool NetworkManager::isCutShort(const Transfer &transfer, int status)
{
    // These answers carry no body, whatever length they announce. Qt drops
    // the header when it decompresses a body, since it gives the compressed
    // length.
    if (transfer.head || status == 204 || status == 304 || (status >= 100 && status < 200))
        return false;
    bool known = false;
    const qint64 announced
        = transfer.reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known && transfer.received < announced;
}

void NetworkManager::deliverData(qint64 handle, const QByteArray &bytes)
{
    Transfer *transfer = find(handle);
    if (!transfer || !transfer->owner)
        return;
    const auto handlers = m_owners.constFind(transfer->ownerKey);
    // Bytes nobody takes are dropped: an unbuffered body is never kept.
    if (handlers == m_owners.constEnd() || !handlers->data)
        return;
    NetworkReply delivery;
    delivery.setHttpStatus(statusOf(transfer->reply));
    delivery.setData(bytes);
    // A copy: the handler may replace itself while it runs.
    const AiNetworkCallback handler = handlers->data;
    invoke(handler, &delivery);
}

void NetworkManager::complete(qint64 handle)
{
    const auto it = m_transfers.find(handle);
    if (it == m_transfers.end())
        return;
    const std::unique_ptr<Transfer> transfer = std::move(it->second);
    m_transfers.erase(it);
    m_proxies->forget(handle);
    disconnect(transfer->reply, nullptr, this, nullptr);
    transfer->reply->deleteLater();

    qCDebug(lcPavlink) << "[pavlink] #" << handle << "ended, status"
                       << transfer->result.httpStatus() << "error" << transfer->result.error();
    if (transfer->ownerKey && !transfer->owner)
        return;
    AiNetworkCallback callback = transfer->onFinished;
    if (transfer->streaming) {
        const auto handlers = m_owners.constFind(transfer->ownerKey);
        callback = handlers == m_owners.constEnd() ? AiNetworkCallback() : handlers->reply;
    }
    if (callback)
        invoke(callback, &transfer->result);
}

void NetworkManager::dropSilently(qint64 handle)
{
    const auto it = m_transfers.find(handle);
    if (it == m_transfers.end())
        return;
    QNetworkReply *reply = it->second->reply;
    m_transfers.erase(it);
    m_proxies->forget(handle);
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    qCDebug(lcPavlink) << "[pavlink] #" << handle << "dropped: its owner is gone";
}

void NetworkManager::ownerDestroyed(QObject *ownerKey)
{
    m_owners.remove(ownerKey);
    std::vector<qint64> orphaned;
    for (const auto &entry : m_transfers) {
        if (entry.second->ownerKey == ownerKey)
            orphaned.push_back(entry.first);
    }
    for (const qint64 handle : orphaned)
        dropSilently(handle);
}

void NetworkManager::invoke(const AiNetworkCallback &callback, NetworkReply *reply)
{
    const DepthGuard guard(m_callbackDepth);
    callback(reply);
}

} // namespace internal
} // namespace pavlink
