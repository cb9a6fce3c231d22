#include "directreply.h"

#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <cstring>
#include <limits>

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
    if (!chooseRoute()) {
        finish(UnknownProxyError, QStringLiteral("no proxy of a usable kind for this URL"));
        return;
    }
    connectSocket();
}

bool DirectReply::chooseRoute()
{
    const QUrl &url = m_setup.url;
    QList<QNetworkProxy> candidates { m_setup.proxy };
    if (m_setup.proxy.type() == QNetworkProxy::DefaultProxy)
        candidates = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : qAsConst(candidates)) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
            m_socketProxy = QNetworkProxy(QNetworkProxy::NoProxy);
            return true;
        case QNetworkProxy::Socks5Proxy:
            m_socketProxy = proxy;
            return true;
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            if (isHttps(url)) {
                // Only a tunnel keeps TLS end to end.
                if (proxy.type() != QNetworkProxy::HttpProxy)
                    continue;
                m_socketProxy = proxy;
            } else {
                m_socketProxy = QNetworkProxy(QNetworkProxy::NoProxy);
                m_httpProxy = proxy;
                m_absoluteForm = true;
            }
            return true;
        default:
            continue;
        }
    }
    return false;
}

void DirectReply::connectSocket()
{
    m_phase = Phase::Connecting;
    const QUrl &url = m_setup.url;
    if (isHttps(url)) {
        auto *tls = new QSslSocket(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setAllowedNextProtocols({ QSslConfiguration::NextProtocolHttp1_1 });
        tls->setSslConfiguration(configuration);
        m_socket = tls;
    } else {
        m_socket = new QTcpSocket(this);
    }
    m_socket->setProxy(m_socketProxy);
    connect(m_socket, &QAbstractSocket::readyRead, this, [this] { onReadyRead(); });
    connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] {
        touch();
        pump();
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] { onDisconnected(); });
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] { onSocketError(); });
    touch();
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        connect(tls, &QSslSocket::encrypted, this, [this] { onConnected(); });
        // Over TLS the socket takes the plain bytes into its encryption at
        // once; what then waits is ciphertext, and its going out shows only
        // here. Feeding the body on bytesWritten alone would stop it once
        // the write-ahead is full of ciphertext.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] {
            touch();
            pump();
        });
        tls->connectToHostEncrypted(url.host(), quint16(url.port(defaultPort(url))));
    } else {
        connect(m_socket, &QAbstractSocket::connected, this, [this] { onConnected(); });
        if (m_absoluteForm)
            m_socket->connectToHost(m_httpProxy.hostName(), m_httpProxy.port());
        else
            m_socket->connectToHost(url.host(), quint16(url.port(defaultPort(url))));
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
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // The connection serves this request alone.
    head += "Connection: close\r\n";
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
    if (m_phase != Phase::Exchanging || !m_socket)
        return;
    const qint64 total = m_setup.device ? m_setup.deviceSize : m_setup.body.size();
    while (socketPending() < writeAhead && (!m_headSent || m_bodySent < total)) {
        QByteArray piece;
        if (!m_headSent) {
            piece = requestHead();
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
    }
}

void DirectReply::touch()
{
    if (m_setup.timeoutMs > 0 && m_phase != Phase::Done)
        m_idle.start(int(qMin<qint64>(m_setup.timeoutMs, std::numeric_limits<int>::max())));
}

void DirectReply::onReadyRead()
{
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
        case AnswerParser::Event::Done:
            finish(NoError, QString());
            return false;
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
    connectSocket();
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
    dropSocket();
    if (error != NoError) {
        setError(error, text);
        emit errorOccurred(error);
    }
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
