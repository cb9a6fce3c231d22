#include "service/proxy.h"

#include <QtCore/QByteArray>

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
    QString value = setting;
    if (value.isEmpty())
        return settings;

    if (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        value.remove(0, 7);
    else if (value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        value.remove(0, 8);

    QString hostPart = value;
    const int at = value.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = value.left(at);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            settings.user = credentials.left(colon);
            settings.password = credentials.mid(colon + 1);
        }
        hostPart = value.mid(at + 1);
    }

    const int colon = hostPart.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return settings;
    settings.host = hostPart.left(colon);
    bool ok = false;
    const int port = hostPart.mid(colon + 1).toInt(&ok, 10);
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
    QNetworkProxy proxy(QNetworkProxy::HttpProxy);
    proxy.setHostName(settings.host);
    proxy.setPort(static_cast<quint16>(settings.port));
    if (!settings.user.isEmpty())
        proxy.setUser(settings.user);
    if (!settings.password.isEmpty())
        proxy.setPassword(settings.password);
    return proxy;
}

} // namespace lumoai
