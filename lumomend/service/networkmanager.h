// The add-on's way to the host's network module, the set-up every request
// shares, and the add-on's endpoints.
#pragma once

#include "service/proxy.h"

#include <QtCore/QString>

#include <functional>

class AiNetworkManager;
class AiNetworkRequest;

namespace lumoai {

// A new manager from the network module's "createNetworkManager"; null when
// the module or the function is missing. The module stays loaded.
AiNetworkManager *loadNetworkManager();

// Replaces the module lookup of loadNetworkManager() for this process; an
// empty function restores it. Only tests set it.
using NetworkManagerFactory = std::function<AiNetworkManager *()>;
void setNetworkManagerFactory(NetworkManagerFactory factory);

// What differs between the add-on's requests.
struct RequestSetup
{
    int method = 0; // a pavlink method
    qint64 timeoutMs = 0;
    QString scene;
};

// Sets the proxy on the manager and creates a request for the URL with the
// method, time-out and scene; null when the manager cannot make one.
AiNetworkRequest *createRequest(AiNetworkManager *network, const ProxySettings &proxy,
                                const QString &url, const RequestSetup &setup);

// Where the page files are posted, and where the reflow request goes: the
// environment (LUMO_AI_UPLOAD_ENDPOINT, LUMO_AI_GATEWAY_ENDPOINT), else the
// host's settings (lumomend/uploadEndpoint, lumomend/gatewayEndpoint), else
// the reference service on this machine.
QString uploadEndpoint();
QString gatewayEndpoint();

} // namespace lumoai
