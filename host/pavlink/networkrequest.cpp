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
    m_body = body;
    m_contentType = contentType;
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

QNetworkRequest NetworkRequest::toNetworkRequest(QStringList *skipped) const
{
    QNetworkRequest request(m_url);
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it) {
        const QByteArray value = headerValue(it.value());
        if (!isToken(it.key()) || !isSafeValue(value)) {
            skipped->append(it.key());
            continue;
        }
        request.setRawHeader(it.key().toLatin1(), value);
    }

    const QByteArray contentType = m_contentType.toUtf8();
    if (!contentType.isEmpty() && isSafeValue(contentType)) {
        request.setRawHeader(QByteArrayLiteral("Content-Type"), contentType);
    } else if (!contentType.isEmpty()) {
        skipped->append(QStringLiteral("Content-Type"));
    }
    // Without a type Qt would warn and declare a form; say what is known.
    if (!m_body.isEmpty() && !request.hasRawHeader(QByteArrayLiteral("Content-Type")))
        request.setRawHeader(QByteArrayLiteral("Content-Type"),
                             QByteArrayLiteral("application/octet-stream"));

    // A redirect is followed only to a target at least as safe as the
    // request: never from https to http.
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
