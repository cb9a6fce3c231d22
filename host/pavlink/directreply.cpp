#include "directreply.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QThread>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace pavlink {
namespace internal {

namespace {

// What one write hands the socket, and how much may wait in it: enough to
// keep loopback busy, little enough that a 50 MiB body never sits in memory
// and no read of the body holds the thread for long.
constexpr qint64 writePiece = 256 * 1024;
constexpr qint64 writeAhead = 1024 * 1024;
// What one turn of the event loop reads of the answer. The parser's work is
// linear in it, so however hostile the framing (a stream of one-byte chunks,
// endless interim answers), a turn stays short and the thread's timers and
// other events run between turns; an answer that has come faster than that
// is read over several turns, one posted after the other, with no delay.
constexpr qint64 readPerTurn = 64 * 1024;
// What the socket itself may hold of the answer before it stops reading the
// connection: the socket would otherwise take all the server sends, however
// slowly the reply is read, and a download a client ends early would have
// come whole all the same.
constexpr qint64 socketReadAhead = 1024 * 1024;
// The thread's buffer for the pieces handed to the socket. The socket shares
// a piece rather than copying it, and lets it go once the kernel has taken
// it: the next piece then goes into the same memory, whose pages are already
// there, rather than into a new quarter MiB that the kernel has to fault in
// page by page. A piece the socket still holds is left to it.
QByteArray &threadWriteBuffer()
{
    static thread_local QByteArray buffer;
    return buffer;
}

QByteArray takeWriteBuffer()
{
    QByteArray &kept = threadWriteBuffer();
    if (!kept.isDetached() || kept.capacity() == 0) {
        QByteArray fresh;
        // Kept when emptied (resize(0) frees a buffer without it).
        fresh.reserve(int(writePiece) + 4096);
        return fresh;
    }
    QByteArray piece = std::move(kept);
    kept = QByteArray();
    piece.resize(0);
    return piece;
}

void giveBackWriteBuffer(QByteArray piece)
{
    threadWriteBuffer() = std::move(piece);
}

bool isHttps(const QUrl &url)
{
    return url.scheme() == QLatin1String("https");
}

int defaultPort(const QUrl &url)
{
    return isHttps(url) ? 443 : 80;
}

QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error, bool viaProxy)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return viaProxy ? QNetworkReply::ProxyConnectionRefusedError
                        : QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return viaProxy ? QNetworkReply::ProxyConnectionClosedError
                        : QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return viaProxy ? QNetworkReply::ProxyNotFoundError : QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return viaProxy ? QNetworkReply::ProxyTimeoutError : QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyProtocolError:
        return QNetworkReply::UnknownProxyError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The connections kept for the next request, and the TLS sessions to
// offer, of one thread. Servers close kept connections after a while of
// their own (5 to 75 s are common); one the server closes while it waits
// here is dropped at once, and none waits longer than keptFor.
class ConnectionPool final : public QObject
{
public:
    static constexpr int perRoute = 4;
    static constexpr int keptFor = 30000;

    static ConnectionPool *ofThisThread()
    {
        static thread_local ConnectionPool *pool = nullptr;
        if (!pool) {
            pool = new ConnectionPool(&pool);
            // Gone with the thread, or with the application on its own.
            QCoreApplication *application = QCoreApplication::instance();
            if (application && application->thread() == QThread::currentThread())
                pool->setParent(application);
            else
                connect(QThread::currentThread(), &QThread::finished, pool,
                        [] { delete pool; }, Qt::DirectConnection);
        }
        return pool;
    }

    ~ConnectionPool() override
    {
        for (const Kept &kept : m_kept)
            discard(kept.socket);
        *m_self = nullptr;
    }

    // A kept connection of `route` that is still open, or null.
    QTcpSocket *take(const QString &route)
    {
        for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
            if (it->route != route)
                continue;
            QTcpSocket *socket = it->socket;
            const bool fresh = it->since.elapsed() < keptFor;
            m_kept.erase(std::next(it).base());
            disconnect(socket, nullptr, this, nullptr);
            if (fresh && socket->state() == QAbstractSocket::ConnectedState
                && socket->bytesAvailable() == 0)
                return socket;
            discard(socket);
            return take(route);
        }
        return nullptr;
    }

    bool has(const QString &route) const
    {
        return std::any_of(m_kept.begin(), m_kept.end(), [&route](const Kept &kept) {
            return kept.route == route && kept.socket->state() == QAbstractSocket::ConnectedState;
        });
    }

    void keep(const QString &route, QTcpSocket *socket)
    {
        int ofRoute = 0;
        for (const Kept &kept : m_kept)
            ofRoute += kept.route == route;
        if (ofRoute >= perRoute) {
            discard(socket);
            return;
        }
        socket->setParent(this);
        // Whatever a kept connection hears is its end: the server closing
        // it, or bytes no request asked for.
        const auto drop = [this, socket] { forget(socket); };
        connect(socket, &QAbstractSocket::readyRead, this, drop);
        connect(socket, &QAbstractSocket::disconnected, this, drop);
        connect(socket, &QAbstractSocket::errorOccurred, this, drop);
        Kept kept { route, socket, QElapsedTimer() };
        kept.since.start();
        m_kept.push_back(kept);
        if (!m_expiry.isActive())
            m_expiry.start();
    }

    QByteArray session(const QString &route) const { return m_sessions.value(route); }
    void rememberSession(const QString &route, const QByteArray &session)
    {
        if (!session.isEmpty())
            m_sessions.insert(route, session);
    }

private:
    struct Kept
    {
        QString route;
        QTcpSocket *socket;
        QElapsedTimer since;
    };

    explicit ConnectionPool(ConnectionPool **self) : m_self(self)
    {
        m_expiry.setInterval(keptFor / 2);
        connect(&m_expiry, &QTimer::timeout, this, [this] {
            std::vector<QTcpSocket *> old;
            for (const Kept &kept : m_kept) {
                if (kept.since.elapsed() >= keptFor)
                    old.push_back(kept.socket);
            }
            for (QTcpSocket *socket : old)
                forget(socket);
            if (m_kept.empty())
                m_expiry.stop();
        });
    }

    void forget(QTcpSocket *socket)
    {
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            if (it->socket == socket) {
                m_kept.erase(it);
                discard(socket);
                return;
            }
        }
    }

    void discard(QTcpSocket *socket)
    {
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    ConnectionPool **m_self;
    std::vector<Kept> m_kept;
    QHash<QString, QByteArray> m_sessions;
    QTimer m_expiry;
};

QString proxyKey(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy)
        return QString();
    return QString::number(int(proxy.type())) + QLatin1Char('|') + proxy.hostName()
        + QLatin1Char(':') + QString::number(proxy.port()) + QLatin1Char('|') + proxy.user();
}

} // namespace

DirectReply::DirectReply(const Setup &setup, QObject *parent)
    : QNetworkReply(parent), m_setup(setup), m_parser(setup.verb == "HEAD")
{
    setUrl(setup.url);
    setRequest(QNetworkRequest(setup.url));
    setOperation(QNetworkAccessManager::CustomOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (m_setup.device && !m_setup.device->isSequential())
        m_deviceStart = m_setup.device->pos();
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this,
            [this] { finish(TimeoutError, QStringLiteral("transfer timed out")); });
    // As Qt's replies do: nothing happens inside the call that made it, so
    // the caller can connect to it first.
    QMetaObject::invokeMethod(
        this, [this] { start(); }, Qt::QueuedConnection);
}

DirectReply::~DirectReply()
{
    dropSocket();
}

void DirectReply::start()
{
    if (m_phase != Phase::Idle)
        return;
    const Route route = routeOf(m_setup.url, m_setup.proxy);
    if (!route.usable) {
        finish(UnknownProxyError, QStringLiteral("no proxy of a usable kind for this URL"));
        return;
    }
    m_socketProxy = route.socketProxy;
    m_httpProxy = route.httpProxy;
    m_absoluteForm = route.absoluteForm;
    m_poolKey = poolKeyOf(m_setup.url, route);
    connectSocket(true);
}

void DirectReply::startNow()
{
    m_startingNow = true;
    start();
    m_startingNow = false;
}

bool DirectReply::hasKeptConnection(const QUrl &url, const QNetworkProxy &proxy)
{
    const Route route = routeOf(url, proxy);
    return route.usable && ConnectionPool::ofThisThread()->has(poolKeyOf(url, route));
}

QString DirectReply::poolKeyOf(const QUrl &url, const Route &route)
{
    return url.scheme() + QLatin1String("://") + url.host() + QLatin1Char(':')
        + QString::number(url.port(defaultPort(url))) + QLatin1Char('|')
        + proxyKey(route.socketProxy) + QLatin1Char('|') + proxyKey(route.httpProxy);
}

DirectReply::Route DirectReply::routeOf(const QUrl &url, const QNetworkProxy &requested)
{
    Route route;
    QList<QNetworkProxy> candidates { requested };
    if (requested.type() == QNetworkProxy::DefaultProxy)
        candidates = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : qAsConst(candidates)) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
            route.socketProxy = QNetworkProxy(QNetworkProxy::NoProxy);
            route.usable = true;
            return route;
        case QNetworkProxy::Socks5Proxy:
            route.socketProxy = proxy;
            route.usable = true;
            return route;
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            if (isHttps(url)) {
                // Only a tunnel keeps TLS end to end.
                if (proxy.type() != QNetworkProxy::HttpProxy)
                    continue;
                route.socketProxy = proxy;
            } else {
                route.socketProxy = QNetworkProxy(QNetworkProxy::NoProxy);
                route.httpProxy = proxy;
                route.absoluteForm = true;
            }
            route.usable = true;
            return route;
        default:
            continue;
        }
    }
    return route;
}

void DirectReply::connectSocket(bool mayReuse)
{
    m_phase = Phase::Connecting;
    m_reused = false;
    const QUrl &url = m_setup.url;
    ConnectionPool *pool = ConnectionPool::ofThisThread();
    // A request that could not be sent again must not meet a connection the
    // server is closing.
    if (mayReuse && canSendAgain())
        m_socket = pool->take(m_poolKey);
    if (m_socket) {
        m_reused = true;
        m_socket->setParent(this);
        watchSocket();
        touch();
        onConnected();
        return;
    }
    if (isHttps(url)) {
        auto *tls = new QSslSocket(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setAllowedNextProtocols({ QSslConfiguration::NextProtocolHttp1_1 });
        // The session of the last connection to the same place, offered so
        // that the server may resume it rather than shake hands in full.
        configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        const QByteArray session = pool->session(m_poolKey);
        if (!session.isEmpty())
            configuration.setSessionTicket(session);
        tls->setSslConfiguration(configuration);
        m_socket = tls;
    } else {
        m_socket = new QTcpSocket(this);
    }
    m_socket->setProxy(m_socketProxy);
    watchSocket();
    touch();
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        connect(tls, &QSslSocket::encrypted, this, [this] { onConnected(); });
        tls->connectToHostEncrypted(url.host(), quint16(url.port(defaultPort(url))));
    } else {
        connect(m_socket, &QAbstractSocket::connected, this, [this] { onConnected(); });
        if (m_absoluteForm)
            m_socket->connectToHost(m_httpProxy.hostName(), m_httpProxy.port());
        else
            m_socket->connectToHost(url.host(), quint16(url.port(defaultPort(url))));
    }
}

void DirectReply::watchSocket()
{
    m_socket->setReadBufferSize(socketReadAhead);
    connect(m_socket, &QAbstractSocket::readyRead, this, [this] { onReadyRead(); });
    connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] {
        touch();
        pump();
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] { onDisconnected(); });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] { onSocketError(); });
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        // Over TLS the socket takes the plain bytes into its encryption at
        // once; what then waits is ciphertext, and its going out shows only
        // here. Feeding the body on bytesWritten alone would stop it once
        // the write-ahead is full of ciphertext.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] {
            touch();
            pump();
        });
    }
}

void DirectReply::dropSocket()
{
    if (!m_socket)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
    m_socket = nullptr;
}

void DirectReply::releaseSocket()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    ConnectionPool *pool = ConnectionPool::ofThisThread();
    const bool reusable = m_keepSocket && socket->state() == QAbstractSocket::ConnectedState
        && socket->bytesAvailable() == 0 && socketPending() == 0;
    if (!reusable) {
        dropSocket();
        return;
    }
    disconnect(socket, nullptr, this, nullptr);
    m_socket = nullptr;
    pool->keep(m_poolKey, socket);
}

bool DirectReply::canSendAgain()
{
    if (!m_setup.device)
        return true;
    return !m_setup.device->isSequential()
        && (m_setup.device->pos() == m_deviceStart || m_setup.device->seek(m_deviceStart));
}

bool DirectReply::retryOnNewConnection()
{
    if (!m_reused || m_retried || m_answerStarted || m_phase == Phase::Done || !canSendAgain())
        return false;
    m_retried = true;
    dropSocket();
    m_socketClosed = false;
    m_parser = AnswerParser(m_setup.verb == "HEAD");
    m_bodySent = 0;
    m_headSent = false;
    connectSocket(false);
    return true;
}

void DirectReply::onConnected()
{
    if (m_phase != Phase::Connecting)
        return;
    m_phase = Phase::Exchanging;
    // Nothing of the request waits for an ACK of what went before it.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    touch();
    pump();
}

QByteArray DirectReply::requestHead() const
{
    const QUrl &url = m_setup.url;
    QByteArray target;
    if (m_absoluteForm) {
        target = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    } else {
        target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (target.isEmpty() || target.at(0) != '/')
            target.prepend('/');
    }
    const qint64 length = m_setup.device ? m_setup.deviceSize : m_setup.body.size();
    QByteArray head;
    head.reserve(512);
    head += m_setup.verb + ' ' + target + " HTTP/1.1\r\nHost: "
        + url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toLatin1() + "\r\n";
    for (const auto &header : m_setup.headers)
        head += header.first + ": " + header.second + "\r\n";
    // A GET or a HEAD says nothing of a body it does not have.
    if (length > 0 || (m_setup.verb != "GET" && m_setup.verb != "HEAD"))
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    if (m_absoluteForm && m_proxyCredentialsSent) {
        const QByteArray credentials
            = (m_httpProxy.user() + QLatin1Char(':') + m_httpProxy.password()).toUtf8();
        head += "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
    }
    head += "\r\n";
    return head;
}

qint64 DirectReply::socketPending() const
{
    qint64 pending = m_socket->bytesToWrite();
    if (const auto *tls = qobject_cast<const QSslSocket *>(m_socket))
        pending += tls->encryptedBytesToWrite();
    return pending;
}

void DirectReply::pump()
{
    // The socket says bytesWritten() inside the flush below; that turn of
    // writing is this one. A turn posted before the exchange ended, or the
    // body device's readyRead() after it, finds nothing to write to.
    if (m_pumping || m_phase != Phase::Exchanging || !m_socket)
        return;
    const QPointer<DirectReply> self(this);
    m_pumping = true;
    writeSome();
    // Handed to the kernel now rather than on the socket's next write
    // notification, a turn of the event loop later: the request is on the
    // wire before whatever else that turn holds. The writes stay as they
    // were, the head with the first piece of the body.
    if (self && m_phase == Phase::Exchanging && m_socket && socketPending() > 0)
        m_socket->flush();
    if (!self)
        return;
    m_pumping = false;
    // The kernel took all of it inside the flush, where its bytesWritten()
    // went unheeded: no other will come, so the rest of the body goes on the
    // next turn.
    const qint64 total = m_setup.device ? m_setup.deviceSize : m_setup.body.size();
    if (m_phase == Phase::Exchanging && m_socket && m_bodySent < total && socketPending() == 0
        && !m_pumpPosted) {
        m_pumpPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_pumpPosted = false;
                pump();
            },
            Qt::QueuedConnection);
    }
}

void DirectReply::writeSome()
{
    const qint64 total = m_setup.device ? m_setup.deviceSize : m_setup.body.size();
    while (socketPending() < writeAhead && (!m_headSent || m_bodySent < total)) {
        QByteArray piece = takeWriteBuffer();
        if (!m_headSent) {
            piece += requestHead();
            m_headSent = true;
        }
        const qint64 want = qMin(writePiece, total - m_bodySent);
        if (want > 0 && !m_setup.device) {
            piece += m_setup.body.mid(int(m_bodySent), int(want));
            m_bodySent += want;
        } else if (want > 0) {
            QIODevice *device = m_setup.device;
            const int before = piece.size();
            piece.resize(before + int(want));
            const qint64 got = device->read(piece.data() + before, want);
            piece.resize(before + int(qMax<qint64>(got, 0)));
            if (got > 0)
                m_bodySent += got;
            if (got < 0 || (got == 0 && (!device->isSequential() || device->atEnd()))) {
                finish(UnknownNetworkError,
                       QStringLiteral("the request body ended before its length"));
                return;
            }
        }
        if (piece.isEmpty()) {
            // A sequential device with nothing yet: its readyRead goes on.
            if (m_setup.device)
                connect(m_setup.device, &QIODevice::readyRead, this, &DirectReply::pump,
                        Qt::UniqueConnection);
            return;
        }
        m_socket->write(piece);
        giveBackWriteBuffer(std::move(piece));
    }
    if (m_headSent && m_bodySent == total)
        ackAtOnce();
}

void DirectReply::touch()
{
    if (m_setup.timeoutMs > 0 && m_phase != Phase::Done)
        m_idle.start(int(qMin<qint64>(m_setup.timeoutMs, std::numeric_limits<int>::max())));
}

void DirectReply::ackAtOnce()
{
#ifdef TCP_QUICKACK
    // A server that leaves Nagle's algorithm on holds the rest of its answer
    // until the part it wrote first is acknowledged. A new connection
    // acknowledges at once; a kept one, used back and forth, has the kernel
    // delay its ACKs (40 ms on Linux) and so the answer. The option lasts a
    // while only, so it is set at every turn of the exchange.
    const qintptr fd = m_socket ? m_socket->socketDescriptor() : -1;
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
#endif
}

void DirectReply::onReadyRead()
{
    ackAtOnce();
    // A turn posted before has it covered.
    if (!m_readPosted)
        readTurn();
}

void DirectReply::postReadTurn()
{
    if (m_readPosted)
        return;
    m_readPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_readPosted = false;
            readTurn();
        },
        Qt::QueuedConnection);
}

void DirectReply::readTurn()
{
    if (m_phase == Phase::Done || !m_socket)
        return;
    // A client that has not taken what arrived holds the rest in the socket;
    // readData() starts a turn again once it has.
    qint64 room = std::numeric_limits<qint64>::max();
    if (m_readBufferSize > 0)
        room = m_readBufferSize - (m_body.size() - m_bodyRead);
    if (room <= 0)
        return;
    const QByteArray bytes = m_socket->read(qMin(room, readPerTurn));
    if (!bytes.isEmpty()) {
        m_answerStarted = true;
        touch();
        m_parser.append(bytes);
        if (!parse())
            return;
    }
    if (m_socket->bytesAvailable() > 0) {
        if (room > bytes.size())
            postReadTurn();
        return;
    }
    if (m_socketClosed)
        endOfConnection();
}

bool DirectReply::parse()
{
    const QPointer<DirectReply> self(this);
    bool arrived = false;
    for (;;) {
        QByteArray piece;
        const AnswerParser::Event event = m_parser.next(&piece);
        if (event == AnswerParser::Event::Head) {
            if (!takeHead())
                return false;
            continue;
        }
        if (event == AnswerParser::Event::Body) {
            takeBody(piece);
            arrived = true;
            continue;
        }
        // Whatever comes next, what arrived is told first.
        if (arrived) {
            emit readyRead();
            if (!self || m_phase == Phase::Done)
                return false;
        }
        switch (event) {
        case AnswerParser::Event::Done: {
            const qint64 total = m_setup.device ? m_setup.deviceSize : m_setup.body.size();
            m_keepSocket = m_parser.leavesConnectionOpen() && !m_socketClosed && m_headSent
                && m_bodySent == total;
            finish(NoError, QString());
            return false;
        }
        case AnswerParser::Event::Failed:
            finish(m_parser.isCut() ? RemoteHostClosedError : ProtocolFailure,
                   m_parser.failure());
            return false;
        default:
            return true;
        }
    }
}

bool DirectReply::takeHead()
{
    const int status = m_parser.status();
    // A proxy that wants credentials is not the origin's answer.
    if (status == 407 && m_absoluteForm)
        return retryWithProxyCredentials();
    for (const auto &header : m_parser.headers()) {
        const QByteArray earlier = rawHeader(header.first);
        setRawHeader(header.first,
                     earlier.isEmpty() ? header.second : earlier + ", " + header.second);
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 QString::fromLatin1(m_parser.reason()));
    const QPointer<DirectReply> self(this);
    emit metaDataChanged();
    return self && m_phase != Phase::Done;
}

void DirectReply::takeBody(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_bodyRead > 0 && m_bodyRead == m_body.size()) {
        m_body.clear();
        m_bodyRead = 0;
    }
    m_body += bytes;
}

bool DirectReply::retryWithProxyCredentials()
{
    const bool canSendAgain = !m_setup.device
        || (!m_setup.device->isSequential() && m_setup.device->seek(m_deviceStart));
    if (m_proxyCredentialsSent || m_httpProxy.user().isEmpty() || !canSendAgain) {
        finish(ProxyAuthenticationRequiredError,
               m_proxyCredentialsSent ? QStringLiteral("the proxy refused the credentials")
                                      : QStringLiteral("the proxy asks for credentials"));
        return false;
    }
    m_proxyCredentialsSent = true;
    dropSocket();
    m_socketClosed = false;
    m_parser = AnswerParser(m_setup.verb == "HEAD");
    m_bodySent = 0;
    m_headSent = false;
    m_answerStarted = false;
    connectSocket(false);
    return false;
}

void DirectReply::onSocketError()
{
    if (m_phase == Phase::Done || !m_socket)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    if (retryOnNewConnection())
        return;
    const bool viaProxy = m_phase == Phase::Connecting
        && (m_absoluteForm || m_socketProxy.type() != QNetworkProxy::NoProxy);
    finish(networkErrorOf(error, viaProxy), m_socket->errorString());
}

void DirectReply::onDisconnected()
{
    if (m_phase == Phase::Done || !m_socket || m_socketClosed)
        return;
    m_socketClosed = true;
    // What was still in the socket belongs to the answer: read on, a turn at
    // a time, and end once it is all read.
    if (m_socket->bytesAvailable() > 0)
        postReadTurn();
    else
        endOfConnection();
}

void DirectReply::endOfConnection()
{
    if (retryOnNewConnection())
        return;
    if (m_parser.closed() == AnswerParser::Event::Done)
        finish(NoError, QString());
    else
        finish(m_parser.isCut() ? RemoteHostClosedError : ProtocolFailure, m_parser.failure());
}

void DirectReply::finish(NetworkError error, const QString &text)
{
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Done;
    m_idle.stop();
    // The device may go on to another reply from here.
    if (m_setup.device)
        disconnect(m_setup.device, nullptr, this, nullptr);
    m_setup.device = nullptr;
    m_setup.body.clear();
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        if (tls->isEncrypted())
            ConnectionPool::ofThisThread()->rememberSession(
                m_poolKey, tls->sslConfiguration().sessionTicket());
    }
    if (m_keepSocket && error == NoError)
        releaseSocket();
    else
        dropSocket();
    if (error != NoError)
        setError(error, text);
    if (m_startingNow) {
        // The caller of startNow() is still in the middle of sending.
        QMetaObject::invokeMethod(
            this, [this, error] { announceFinished(error); }, Qt::QueuedConnection);
        return;
    }
    announceFinished(error);
}

void DirectReply::announceFinished(NetworkError error)
{
    if (error != NoError)
        emit errorOccurred(error);
    setFinished(true);
    emit finished();
}

void DirectReply::abort()
{
    if (m_phase == Phase::Done)
        return;
    finish(OperationCanceledError, QStringLiteral("Operation canceled"));
    close();
}

qint64 DirectReply::bytesAvailable() const
{
    return m_body.size() - m_bodyRead + QNetworkReply::bytesAvailable();
}

void DirectReply::setReadBufferSize(qint64 size)
{
    m_readBufferSize = qMax<qint64>(size, 0);
    QNetworkReply::setReadBufferSize(size);
}

qint64 DirectReply::readData(char *data, qint64 maxSize)
{
    const qint64 available = m_body.size() - m_bodyRead;
    if (available <= 0)
        return m_phase == Phase::Done ? -1 : 0;
    const qint64 count = qMin(available, maxSize);
    std::memcpy(data, m_body.constData() + m_bodyRead, size_t(count));
    m_bodyRead += count;
    if (m_bodyRead == m_body.size()) {
        m_body.clear();
        m_bodyRead = 0;
        // Room again for what the socket held back.
        if (m_socket && m_readBufferSize > 0 && m_socket->bytesAvailable() > 0)
            postReadTurn();
    }
    return count;
}

} // namespace internal
} // namespace pavlink
