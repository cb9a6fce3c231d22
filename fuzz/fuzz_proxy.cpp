// The worker's reading of the proxy setting from the environment.
// Calls: readProxySettings and makeProxy (service/proxy.h), as the worker uses them, through
// fuzz/support/workerrig (the value goes in as LUMO_AI_PROXY).
//
// Beyond not crashing, two things must hold for any value:
// - a proxy that is set has a plain host name (no scheme, no brackets, no
//   user part, no path) and a port from 1 to 65535;
// - a value that is a well-formed http or https URL with a host and a port
//   (an empty path or "/" after it) gives that proxy, with the user and
//   password (when it has both) percent-decoded.
#include "support/fuzzapp.h"
#include "support/workerrig.h"

#include <QtCore/QUrl>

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
        const QString host = proxy.hostName();
        if (host.isEmpty() || host.contains(QLatin1String("://")) || host.contains(QLatin1Char('['))
            || host.contains(QLatin1Char(']')) || host.contains(QLatin1Char('@'))
            || host.contains(QLatin1Char('/')))
            wrong("host is not a plain host name", value, proxy);
        if (proxy.port() < 1)
            wrong("port out of range", value, proxy);
    }

    const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
    const bool plainUrl = url.isValid()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        && !url.host().isEmpty() && url.port() > 0
        && (url.path().isEmpty() || url.path() == QLatin1String("/")) && !url.hasQuery()
        && !url.hasFragment() && value == value.trimmed()
        && value.toLower().contains(url.host(QUrl::FullyEncoded).toLatin1());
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
