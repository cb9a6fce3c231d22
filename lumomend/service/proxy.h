// The proxy the add-on's requests go through, read from the environment.
//
// The user and password never leave these fields and the proxy object handed
// to the network manager: no log line, message or event carries them.
#pragma once

#include <QtCore/QString>
#include <QtNetwork/QNetworkProxy>

namespace lumoai {

struct ProxySettings
{
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    QString host;
    int port = 0;
    QString user;
    QString password;

    bool isValid() const { return !host.isEmpty() && port > 0; }
};

// One setting in the form "[scheme://][user:password@]host:port[/]": scheme
// http or https (an HTTP proxy, also without a scheme) or socks5 or socks5h
// (a SOCKS 5 proxy, which resolves host names itself). User and password are
// percent-decoded; the user ends at the first colon, the password at the
// last "@". The host is a DNS name (labels of letters, digits and hyphens),
// an IPv4 address in four decimal parts, or an IPv6 address in brackets,
// which are not part of the host; a path after the port is ignored. Without
// a host or a port, with a port that is not a number in range, with another
// host (warned about, without the value) or with another scheme (warned
// about), there is no proxy.
ProxySettings parseProxySetting(const QString &value);

// The first non-empty of LUMO_AI_PROXY, HTTPS_PROXY, HTTP_PROXY, ALL_PROXY.
ProxySettings readProxySettings();

// No proxy unless the settings are valid.
QNetworkProxy makeProxy(const ProxySettings &settings);

} // namespace lumoai
