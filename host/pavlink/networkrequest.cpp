#include "networkrequest.h"

#include <QtCore/QStringList>

#include <limits>

namespace pavlink {
namespace internal {

namespace {

// A header name must be an RFC 7230 token.
bool isToken(const QString &name)
{
    static const QByteArray marks = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool letterOrDigit
            = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!letterOrDigit && (u >= 128 || !marks.contains(static_cast<char>(u))))
            return false;
    }
    return true;
}

// A value with a line break or a NUL would let a caller's text start a header
// or a request of its own.
bool isSafeValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

QByteArray headerValue(const QVariant &value)
{
    if (value.userType() == QMetaType::QByteArray)
        return value.toByteArray();
    return value.toString().toUtf8();
}

} // namespace

NetworkRequest::NetworkRequest(const QUrl &url, const QNetworkProxy &proxy)
    : m_url(url), m_proxy(proxy)
{ }

NetworkRequest::~NetworkRequest()
{
    // A transfer that took the device made it its child; one that did not
    // leaves it here.
    if (m_bodyDevice && !m_bodyDevice->parent())
        delete m_bodyDevice.data();
}

QUrl NetworkRequest::parseUrl(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty())
        return QUrl();
    const QString scheme = parsed.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QUrl();
    return parsed;
}

void NetworkRequest::setMethod(int method)
{
    if (method >= MethodHead && method <= MethodDelete)
        m_method = method;
}

void NetworkRequest::setHeaders(const QMap<QString, QVariant> &headers)
{
    m_headers = headers;
}

void NetworkRequest::setBody(const QByteArray &body, const QString &contentType)
{
    if (m_bodyDevice && !m_bodyDevice->parent())
        delete m_bodyDevice.data();
    m_bodyDevice.clear();
    m_body = body;
    m_contentType = contentType;
}

void NetworkRequest::setBodyDevice(QIODevice *device, qint64 size, const QString &contentType)
{
    if (m_bodyDevice && m_bodyDevice != device && !m_bodyDevice->parent())
        delete m_bodyDevice.data();
    m_body.clear();
    m_bodyDevice = device;
    m_bodyDeviceSize = qMax<qint64>(size, 0);
    m_bodyDeviceStart = device && !device->isSequential() ? device->pos() : 0;
    m_contentType = contentType;
    // Taken over now: the client's parent, if any, no longer decides when it
    // goes.
    if (device)
        device->setParent(nullptr);
}

bool NetworkRequest::hasBody() const
{
    return !m_body.isEmpty() || m_bodyDevice || m_method == MethodPost || m_method == MethodPut;
}

bool NetworkRequest::rewindBody()
{
    if (!m_bodyDevice)
        return true;
    return !m_bodyDevice->isSequential() && m_bodyDevice->seek(m_bodyDeviceStart);
}

void NetworkRequest::setTimeout(qint64 milliseconds)
{
    m_timeout = qMax<qint64>(milliseconds, 0);
}

void NetworkRequest::setScene(const QString &scene)
{
    m_scene = scene;
}

void NetworkRequest::setBuffered(bool buffered)
{
    m_buffered = buffered;
}

QString NetworkRequest::url() const
{
    return m_url.toString();
}

NetworkRequest::RawHeaders NetworkRequest::rawHeaders(QStringList *skipped) const
{
    RawHeaders headers;
    bool typed = false;
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it) {
        const QByteArray value = headerValue(it.value());
        if (!isToken(it.key()) || !isSafeValue(value)) {
            skipped->append(it.key());
            continue;
        }
        const QByteArray name = it.key().toLatin1();
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            // The type given with the body wins.
            if (!m_contentType.isEmpty() && isSafeValue(m_contentType.toUtf8()))
                continue;
            typed = true;
        }
        headers.append({ name, value });
    }

    const QByteArray contentType = m_contentType.toUtf8();
    if (!contentType.isEmpty() && isSafeValue(contentType)) {
        headers.append({ QByteArrayLiteral("Content-Type"), contentType });
        typed = true;
    } else if (!contentType.isEmpty()) {
        skipped->append(QStringLiteral("Content-Type"));
    }
    // Without a type Qt would warn and declare a form; say what is known.
    if ((!m_body.isEmpty() || m_bodyDevice) && !typed)
        headers.append(
            { QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream") });
    return headers;
}

QNetworkRequest NetworkRequest::toNetworkRequest(QStringList *skipped) const
{
    QNetworkRequest request(m_url);
    for (const auto &header : rawHeaders(skipped))
        request.setRawHeader(header.first, header.second);
    // Only requests without a body go through Qt (the manager sends the
    // others itself), and they follow a redirect only to a target at least as
    // safe: never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    // Qt ends a transfer when no byte moved for this long, which bounds waits
    // for a silent server and leaves a stream that keeps sending alone.
    if (m_timeout > 0)
        request.setTransferTimeout(
            static_cast<int>(qMin<qint64>(m_timeout, std::numeric_limits<int>::max())));
    return request;
}

} // namespace internal
} // namespace pavlink
