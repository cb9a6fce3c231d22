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
// An answer's head, and one line of chunked framing, may be no longer.
constexpr int maxHeadBytes = 64 * 1024;
constexpr int maxHeadLines = 256;
constexpr int maxChunkLine = 4096;

bool isHttps(const QUrl &url)
{
    return url.scheme() == QLatin1String("https");
}

int defaultPort(const QUrl &url)
{
    return isHttps(url) ? 443 : 80;
}

// The value of a chunk-size line (its extensions left out), -1 when it is
// not one.
qint64 chunkSize(const QByteArray &line)
{
    int end = line.indexOf(';');
    if (end < 0)
        end = line.size();
    const QByteArray digits = line.left(end).trimmed();
    // Fifteen hex digits are far beyond any body and far below overflow.
    if (digits.isEmpty() || digits.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// A Content-Length: digits only, and the same when it comes more than once.
qint64 contentLength(const QList<QByteArray> &values)
{
    qint64 length = -1;
    for (const QByteArray &joined : values) {
        for (const QByteArray &part : joined.split(',')) {
            const QByteArray digits = part.trimmed();
            if (digits.isEmpty() || digits.size() > 18)
                return -2;
            for (const char c : digits) {
                if (c < '0' || c > '9')
                    return -2;
            }
            const qint64 value = digits.toLongLong();
            if (length >= 0 && value != length)
                return -2;
            length = value;
        }
    }
    return length;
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
    : QNetworkReply(parent), m_setup(setup)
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
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] { touch(); });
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
    if (m_phase == Phase::Done || !m_socket)
        return;
    // A client that has not taken what arrived holds the rest in the socket.
    qint64 room = std::numeric_limits<qint64>::max();
    if (m_readBufferSize > 0)
        room = m_readBufferSize - (m_body.size() - m_bodyRead);
    if (room <= 0)
        return;
    const QByteArray bytes = m_socket->read(qMin<qint64>(room, 16 * 1024 * 1024));
    if (bytes.isEmpty())
        return;
    touch();
    m_in += bytes;
    parse();
}

bool DirectReply::parse()
{
    const QPointer<DirectReply> self(this);
    while (m_phase != Phase::Done) {
        if (!m_headDone) {
            const int end = m_in.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_in.size() > maxHeadBytes) {
                    finish(ProtocolFailure, QStringLiteral("the answer's head is too long"));
                    return false;
                }
                return true;
            }
            if (!parseHead(end))
                return false;
            continue;
        }
        const qint64 before = m_body.size();
        switch (m_framing) {
        case Framing::None:
            m_in.clear();
            break;
        case Framing::Length: {
            const qint64 take = qMin<qint64>(m_left, m_in.size());
            if (take == m_in.size()) {
                takeBody(m_in);
                m_in.clear();
            } else {
                takeBody(m_in.left(int(take)));
                m_in.remove(0, int(take));
            }
            m_left -= take;
            break;
        }
        case Framing::Chunked:
            if (!parseChunked())
                return false;
            break;
        case Framing::UntilClose:
            takeBody(m_in);
            m_in.clear();
            break;
        }
        const bool complete = m_framing == Framing::None
            || (m_framing == Framing::Length && m_left == 0)
            || (m_framing == Framing::Chunked && m_inTrailers && m_left < 0);
        if (m_body.size() > before) {
            emit readyRead();
            if (!self || m_phase == Phase::Done)
                return false;
        }
        if (complete) {
            finish(NoError, QString());
            return false;
        }
        return true;
    }
    return false;
}

bool DirectReply::parseHead(int end)
{
    const QByteArray head = m_in.left(end);
    m_in.remove(0, end + 4);
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.x NNN reason"
    bool ok = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12
        && statusLine.at(8) == ' ';
    const int status = ok ? statusLine.mid(9, 3).toInt(&ok) : 0;
    if (!ok || status < 100 || status > 999 || lines.size() > maxHeadLines) {
        finish(ProtocolFailure, QStringLiteral("the answer is not HTTP/1.x"));
        return false;
    }
    if (status >= 100 && status < 200) {
        // An interim answer (100 Continue and the like): the real one follows.
        if (status == 101) {
            finish(ProtocolFailure, QStringLiteral("the server switched protocols"));
            return false;
        }
        return true;
    }

    QList<QPair<QByteArray, QByteArray>> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t') {
            finish(ProtocolFailure, QStringLiteral("the answer has a malformed header"));
            return false;
        }
        headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }

    // A proxy that wants credentials is not the origin's answer.
    if (status == 407 && m_absoluteForm)
        return retryWithProxyCredentials();

    QList<QByteArray> lengths;
    bool chunked = false;
    for (const auto &header : qAsConst(headers)) {
        const QByteArray name = header.first.toLower();
        if (name == "content-length")
            lengths << header.second;
        else if (name == "transfer-encoding")
            chunked = header.second.toLower().split(',').last().trimmed() == "chunked";
        const QByteArray earlier = rawHeader(header.first);
        setRawHeader(header.first,
                     earlier.isEmpty() ? header.second : earlier + ", " + header.second);
    }
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                 QString::fromLatin1(statusLine.mid(13)));
    m_status = status;
    m_headDone = true;

    if (m_setup.verb == "HEAD" || status == 204 || status == 304) {
        m_framing = Framing::None;
    } else if (chunked) {
        m_framing = Framing::Chunked;
        m_left = 0;
    } else if (!lengths.isEmpty()) {
        const qint64 length = contentLength(lengths);
        if (length < 0) {
            finish(ProtocolFailure, QStringLiteral("the answer's length is not one number"));
            return false;
        }
        m_framing = Framing::Length;
        m_left = length;
    } else {
        m_framing = Framing::UntilClose;
    }
    emit metaDataChanged();
    return m_phase != Phase::Done;
}

// m_left: the bytes of the current chunk still to come, 0 before a size
// line, -1 once the last chunk has been seen (then only trailers follow).
bool DirectReply::parseChunked()
{
    for (;;) {
        if (m_inTrailers) {
            const int end = m_in.indexOf("\r\n");
            if (end < 0)
                break;
            const bool last = end == 0;
            m_in.remove(0, end + 2);
            if (last) {
                m_left = -1;
                return true;
            }
            continue;
        }
        if (m_inChunkData) {
            const qint64 take = qMin<qint64>(m_left, m_in.size());
            if (take > 0) {
                takeBody(m_in.left(int(take)));
                m_in.remove(0, int(take));
                m_left -= take;
            }
            if (m_left > 0)
                break;
            if (m_in.size() < 2)
                break;
            if (!m_in.startsWith("\r\n")) {
                finish(ProtocolFailure, QStringLiteral("a chunk of the answer is malformed"));
                return false;
            }
            m_in.remove(0, 2);
            m_inChunkData = false;
            continue;
        }
        const int end = m_in.indexOf("\r\n");
        if (end < 0) {
            if (m_in.size() > maxChunkLine) {
                finish(ProtocolFailure, QStringLiteral("a chunk of the answer is malformed"));
                return false;
            }
            break;
        }
        const qint64 size = chunkSize(m_in.left(end));
        m_in.remove(0, end + 2);
        if (size < 0) {
            finish(ProtocolFailure, QStringLiteral("a chunk of the answer is malformed"));
            return false;
        }
        if (size == 0) {
            m_inTrailers = true;
            continue;
        }
        m_left = size;
        m_inChunkData = true;
    }
    // More is needed; a finished trailer returned above.
    if (m_inTrailers)
        m_left = 0;
    return true;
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
    m_in.clear();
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
    if (m_phase == Phase::Done || !m_socket)
        return;
    // What was still in the socket belongs to the answer.
    if (m_socket->bytesAvailable() > 0) {
        m_in += m_socket->readAll();
        if (!parse())
            return;
    }
    if (m_headDone && m_framing == Framing::UntilClose) {
        finish(NoError, QString());
        return;
    }
    finish(RemoteHostClosedError,
           m_headDone ? QStringLiteral("connection closed before the whole body arrived")
                      : QStringLiteral("connection closed before an answer arrived"));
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
            QMetaObject::invokeMethod(
                this, [this] { onReadyRead(); }, Qt::QueuedConnection);
    }
    return count;
}

} // namespace internal
} // namespace pavlink
