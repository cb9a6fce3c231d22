#include "service/proxy.h"

#include "log.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

namespace lumoai {

namespace {

QString proxyFromEnvironment()
{
    static const char *const names[]
        = { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" };
    for (const char *name : names) {
        const QString value = QString::fromLocal8Bit(qgetenv(name));
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

} // namespace

ProxySettings parseProxySetting(const QString &setting)
{
    ProxySettings settings;
    QString value = setting.trimmed();
    if (value.isEmpty())
        return settings;

    const int schemeEnd = value.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        const QString scheme = value.left(schemeEnd).toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            settings.type = QNetworkProxy::HttpProxy;
        } else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
            settings.type = QNetworkProxy::Socks5Proxy;
        } else {
            // Only the scheme: the rest may hold a password.
            LUMO_CWARNING(lcLumoService)
                << "proxy scheme not supported, requests go without a proxy:"
                << escapedForLog(scheme, 16);
            return settings;
        }
        value.remove(0, schemeEnd + 3);
    }

    // The authority ends at the first "/" after the last "@" (a password
    // may hold "/" as well as ":" and "@").
    const int at = value.lastIndexOf(QLatin1Char('@'));
    const int slash = value.indexOf(QLatin1Char('/'), at + 1);
    if (slash >= 0)
        value.truncate(slash);

    QString hostPart = value;
    if (at >= 0) {
        const QString credentials = value.left(at);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            settings.user = QUrl::fromPercentEncoding(credentials.left(colon).toUtf8());
            settings.password = QUrl::fromPercentEncoding(credentials.mid(colon + 1).toUtf8());
        }
        hostPart = value.mid(at + 1);
    }

    QString portText;
    if (hostPart.startsWith(QLatin1Char('['))) {
        const int close = hostPart.indexOf(QLatin1Char(']'));
        if (close < 0 || hostPart.mid(close + 1, 1) != QLatin1String(":"))
            return ProxySettings {};
        settings.host = hostPart.mid(1, close - 1);
        portText = hostPart.mid(close + 2);
    } else {
        const int colon = hostPart.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return ProxySettings {};
        settings.host = hostPart.left(colon);
        portText = hostPart.mid(colon + 1);
    }
    bool ok = false;
    const int port = portText.toInt(&ok, 10);
    // Out of range counts like a port that is not a number: no proxy.
    settings.port = ok && port <= 65535 ? port : 0;
    return settings;
}

ProxySettings readProxySettings()
{
    return parseProxySetting(proxyFromEnvironment());
}

QNetworkProxy makeProxy(const ProxySettings &settings)
{
    if (!settings.isValid())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QNetworkProxy proxy(settings.type);
    proxy.setHostName(settings.host);
    proxy.setPort(static_cast<quint16>(settings.port));
    if (!settings.user.isEmpty())
        proxy.setUser(settings.user);
    if (!settings.password.isEmpty())
        proxy.setPassword(settings.password);
    return proxy;
}

} // namespace lumoai
