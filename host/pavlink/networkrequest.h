#pragma once

#include "pavlink.h"

#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>

namespace pavlink {
namespace internal {

// An unsent request: what the client set on it, and the proxy that was in
// effect for the manager when it was created.
class NetworkRequest final : public AiNetworkRequest
{
public:
    NetworkRequest(const QUrl &url, const QNetworkProxy &proxy);
    // Deletes a body device that no transfer has taken.
    ~NetworkRequest();
    NetworkRequest(const NetworkRequest &) = delete;
    NetworkRequest &operator=(const NetworkRequest &) = delete;

    // Only an absolute http or https URL with a host makes a request.
    static QUrl parseUrl(const QString &url);

    void setMethod(int method) override;
    void setHeaders(const QMap<QString, QVariant> &headers) override;
    void setBody(const QByteArray &body, const QString &contentType) override;
    void setTimeout(qint64 milliseconds) override;
    void setScene(const QString &scene) override;
    void setBuffered(bool buffered) override;
    QString url() const override;
    void setBodyDevice(QIODevice *device, qint64 size, const QString &contentType) override;

    int method() const { return m_method; }
    const QByteArray &body() const { return m_body; }
    // The streamed body, null when there is none (or it is gone).
    QIODevice *bodyDevice() const { return m_bodyDevice.data(); }
    // Whether the request carries a body, or is of a method meant for one:
    // such a request follows only same-origin 307 and 308 redirects, and goes
    // on a connection of its own.
    bool hasBody() const;
    // Puts a streamed body back where it started, for sending it again.
    bool rewindBody();
    // The request goes on to `url` (a followed redirect).
    void setUrl(const QUrl &url) { m_url = url; }
    bool isBuffered() const { return m_buffered; }
    const QString &scene() const { return m_scene; }
    const QNetworkProxy &proxy() const { return m_proxy; }
    const QUrl &qurl() const { return m_url; }

    using RawHeaders = QList<QPair<QByteArray, QByteArray>>;
    // The client's headers and the Content-Type, as they go on the wire.
    // Headers that could not go there as they are (a name that is no token, a
    // value with a line break) are left out and their names added to
    // `skipped`.
    RawHeaders rawHeaders(QStringList *skipped) const;
    qint64 timeout() const { return m_timeout; }
    qint64 bodyDeviceSize() const { return m_bodyDeviceSize; }

    // The request as Qt sends it, for a request without a body; headers are
    // left out as rawHeaders() leaves them out.
    QNetworkRequest toNetworkRequest(QStringList *skipped) const;

private:
    QUrl m_url;
    QNetworkProxy m_proxy;
    int m_method = MethodGet;
    QMap<QString, QVariant> m_headers;
    QByteArray m_body;
    QPointer<QIODevice> m_bodyDevice;
    qint64 m_bodyDeviceSize = 0;
    qint64 m_bodyDeviceStart = 0;
    QString m_contentType;
    qint64 m_timeout = 0;
    QString m_scene;
    bool m_buffered = true;
};

} // namespace internal
} // namespace pavlink
