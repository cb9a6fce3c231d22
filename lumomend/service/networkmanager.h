// The worker's way to the host's network module and the add-on's endpoints.
#pragma once

#include <QtCore/QString>

#include <functional>

class AiNetworkManager;

namespace lumoai {

// A new manager from the network module's "createNetworkManager"; null when
// the module or the function is missing. The module stays loaded.
AiNetworkManager *loadNetworkManager();

// Replaces the module lookup of loadNetworkManager() for this process; an
// empty function restores it. Only tests set it.
using NetworkManagerFactory = std::function<AiNetworkManager *()>;
void setNetworkManagerFactory(NetworkManagerFactory factory);

// Where the page files are posted, and where the reflow request goes: the
// environment (LUMO_AI_UPLOAD_ENDPOINT, LUMO_AI_GATEWAY_ENDPOINT), else the
// host's settings (lumomend/uploadEndpoint, lumomend/gatewayEndpoint), else
// the reference service on this machine.
QString uploadEndpoint();
QString gatewayEndpoint();

} // namespace lumoai
