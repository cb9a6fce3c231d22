// The worker's reading of the proxy setting from the environment.
// Calls: readProxySettings and makeProxy (service/proxy.h), as the worker uses them, through
// fuzz/support/workerrig (the value goes in as LUMO_AI_PROXY).
//
// Beyond not crashing, two things must hold for any value:
// - a proxy that is set has a host that is a host (a DNS name of letters,
//   digits, hyphens and dots, an IPv4 address in four decimal parts, or an
//   IPv6 address, without its brackets) and a port from 1 to 65535;
// - a value that is a well-formed http or https URL with such a host and a
//   port (an empty path or "/" after it) gives that proxy, with the user and
//   password (when it has both) percent-decoded.
#include "support/fuzzapp.h"
#include "support/workerrig.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void wrong(const char *what, const QByteArray &value, const QNetworkProxy &proxy)
{
    std::fprintf(stderr, "proxy %s: \"%s\" gave type %d host \"%s\" port %d user \"%s\"\n", what,
                 value.constData(), int(proxy.type()), proxy.hostName().toUtf8().constData(),
                 int(proxy.port()), proxy.user().toUtf8().constData());
    std::abort();
}

bool isDnsName(const QString &host)
{
    static const QRegularExpression name(QStringLiteral(
        "^(?=.{1,253}\\.?$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)*"
        "[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.?$"));
    static const QRegularExpression numericEnd(QStringLiteral("(^|\\.)[0-9]+\\.?$"));
    return name.match(host).hasMatch() && !numericEnd.match(host).hasMatch();
}

bool isIpv4Address(const QString &host)
{
    static const QRegularExpression quad(QStringLiteral(
        "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\\.){3}"
        "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$"));
    return quad.match(host).hasMatch();
}

bool isIpv6Address(const QString &host)
{
    static const QRegularExpression characters(
        QStringLiteral("^[0-9A-Fa-f:.]+(%[A-Za-z0-9._-]+)?$"));
    return characters.match(host).hasMatch()
        && QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
}

bool isHost(const QString &host)
{
    return isDnsName(host) || isIpv4Address(host) || isIpv6Address(host);
}

QByteArray writtenHost(const QUrl &url)
{
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    return host.contains(':') ? '[' + host + ']' : host;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    // An environment value ends at its first NUL and cannot hold one.
    QByteArray value(reinterpret_cast<const char *>(data), int(size));
    const int nul = value.indexOf('\0');
    if (nul >= 0)
        value.truncate(nul);
    const QNetworkProxy proxy = lumofuzz::proxyFor(value);

    if (proxy.type() != QNetworkProxy::NoProxy
        && proxy.type() != QNetworkProxy::DefaultProxy) {
        if (!isHost(proxy.hostName()))
            wrong("host is not a host name or address", value, proxy);
        if (proxy.port() < 1)
            wrong("port out of range", value, proxy);
    }

    const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
    const bool plainUrl = url.isValid()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty() && url.port() > 0
        && (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery()
        && !url.hasFragment() && value == value.trimmed()
        // QUrl also takes "a_b", "1.2.3.4.5" and names over 253 characters,
        // which are no host names, and reads "127.1" as 127.0.0.1: only a
        // host, written as QUrl reads it, counts.
        && isHost(url.host()) && value.toLower().contains(writtenHost(url) + ':')
        // A zone is written "%25eth0" in a URL, but "%eth0" in the setting.
        && !url.host().contains(QLatin1Char('%'));
    if (plainUrl) {
        if (proxy.type() == QNetworkProxy::NoProxy
            || proxy.hostName().compare(url.host(), Qt::CaseInsensitive) != 0
            || proxy.port() != url.port())
            wrong("URL not taken", value, proxy);
        // The documented form carries both or neither: "user:password@".
        const bool credentials = url.userInfo().contains(QLatin1Char(':'));
        if (credentials
            && (proxy.user() != url.userName(QUrl::FullyDecoded)
                || proxy.password() != url.password(QUrl::FullyDecoded)))
            wrong("user or password not decoded", value, proxy);
    }
    return 0;
}
