#include "service/proxy.h"

#include "log.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>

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

bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool isAllDigits(const QStringRef &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// Four decimal parts from 0 to 255, each without a leading zero: the forms
// "127.1", "0x7f.0.0.1" and "010.0.0.1" mean different addresses to
// different readers, so none of them is taken.
bool isIpv4Address(const QString &host)
{
    const QVector<QStringRef> parts = host.splitRef(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QStringRef &part : parts) {
        if (!isAllDigits(part) || part.size() > 3
            || (part.size() > 1 && part.at(0) == QLatin1Char('0')) || part.toInt() > 255)
            return false;
    }
    return QHostAddress(host).protocol() == QAbstractSocket::IPv4Protocol;
}

// Labels of 1 to 63 letters, digits and hyphens, neither starting nor
// ending with a hyphen, joined by dots (one trailing dot allowed), at most
// 253 characters; a last label of digits only would be an IPv4 address.
bool isDnsName(const QString &host)
{
    QStringRef name(&host);
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > 253)
        return false;
    const QVector<QStringRef> labels = name.split(QLatin1Char('.'));
    for (const QStringRef &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!isAsciiLetterOrDigit(c) && c != QLatin1Char('-'))
                return false;
        }
    }
    return !isAllDigits(labels.last());
}

// What stood in brackets: an IPv6 address, with a zone of letters, digits,
// dots, hyphens and underscores after a "%" for a link-local one.
bool isIpv6Address(const QString &host)
{
    const int percent = host.indexOf(QLatin1Char('%'));
    const QStringRef address = host.leftRef(percent);
    for (const QChar c : address) {
        if (!isAsciiLetterOrDigit(c) && c != QLatin1Char(':') && c != QLatin1Char('.'))
            return false;
    }
    if (percent >= 0) {
        const QStringRef zone = host.midRef(percent + 1);
        if (zone.isEmpty())
            return false;
        for (const QChar c : zone) {
            if (!isAsciiLetterOrDigit(c) && c != QLatin1Char('.') && c != QLatin1Char('-')
                && c != QLatin1Char('_'))
                return false;
        }
    }
    QHostAddress parsed;
    return parsed.setAddress(host) && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

ProxySettings hostNotValid()
{
    // Neither the value nor the host: a mistyped value may hold the
    // password where the host should be.
    LUMO_CWARNING(lcLumoService) << "proxy host not valid, requests go without a proxy";
    return ProxySettings {};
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
    bool hostValid = false;
    if (hostPart.startsWith(QLatin1Char('['))) {
        const int close = hostPart.indexOf(QLatin1Char(']'));
        if (close < 0 || hostPart.mid(close + 1, 1) != QLatin1String(":"))
            return ProxySettings {};
        settings.host = hostPart.mid(1, close - 1);
        portText = hostPart.mid(close + 2);
        hostValid = isIpv6Address(settings.host);
    } else {
        const int colon = hostPart.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return ProxySettings {};
        settings.host = hostPart.left(colon);
        portText = hostPart.mid(colon + 1);
        hostValid = isIpv4Address(settings.host) || isDnsName(settings.host);
    }
    // No host at all is an incomplete setting, like a missing port.
    if (settings.host.isEmpty())
        return ProxySettings {};
    if (!hostValid)
        return hostNotValid();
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
