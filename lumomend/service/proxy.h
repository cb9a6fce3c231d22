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
    QString host;
    int port = 0;
    QString user;
    QString password;

    bool isValid() const { return !host.isEmpty() && port > 0; }
};

// One setting in the form "[http[s]://][user:password@]host:port". Without a
// port, or with a port that is not a number in range, there is no proxy.
ProxySettings parseProxySetting(const QString &value);

// The first non-empty of LUMO_AI_PROXY, HTTPS_PROXY, HTTP_PROXY, ALL_PROXY.
ProxySettings readProxySettings();

// No proxy unless the settings are valid.
QNetworkProxy makeProxy(const ProxySettings &settings);

} // namespace lumoai
