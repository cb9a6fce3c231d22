// The add-on's way to the host's network module, the set-up every request
// shares, and the add-on's endpoints.
#pragma once

#include "service/proxy.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

class AiNetworkManager;
class AiNetworkRequest;

namespace lumoai {

// A new manager from the network module's "createNetworkManager"; null when
// the module or the function is missing. The module is found as the host
// finds its plug-ins (pxr's loadPluginModule), else as a file in the host's
// frameworks directory, and stays loaded.
AiNetworkManager *loadNetworkManager();

// What the manager's module offers beyond the operations every host's module
// has: a set of pavlink::Capability flags (pavlink/capabilities.h), asked of
// the module that made the manager. 0 for a module that does not say, for a
// manager that loadNetworkManager() did not make, and for null. A stage uses
// an operation of that list only when its flag is here, and otherwise keeps
// to the common operations.
quint32 networkCapabilities(const AiNetworkManager *manager);
bool networkHas(const AiNetworkManager *manager, quint32 capability);

// Replaces the module lookup of loadNetworkManager() for this process; an
// empty function restores it. Only tests set it. The managers it makes offer
// `capabilities` (by default everything pavlink.h declares, as the test
// doubles implement it).
using NetworkManagerFactory = std::function<AiNetworkManager *()>;
void setNetworkManagerFactory(NetworkManagerFactory factory);
void setNetworkManagerFactory(NetworkManagerFactory factory, quint32 capabilities);

// What differs between the add-on's requests.
struct RequestSetup
{
    RequestSetup(int method_, qint64 timeoutMs_, const QString &scene_)
        : method(method_), timeoutMs(timeoutMs_), scene(scene_)
    {
    }

    int method = 0; // a pavlink method
    qint64 timeoutMs = 0;
    QString scene;
    // Set when not empty.
    QMap<QString, QVariant> headers;
    // Gives the request its body, when set.
    std::function<void(AiNetworkRequest *)> body;
};

// Sets the proxy on the manager and creates a request for the URL, then sets
// the method, the headers, the body, the time-out and the scene, in the order
// every host's module is given them; null when the manager cannot make one.
AiNetworkRequest *createRequest(AiNetworkManager *network, const ProxySettings &proxy,
                                const QString &url, const RequestSetup &setup);

// Where the page files are posted, and where the reflow request goes: the
// environment (LUMO_AI_UPLOAD_ENDPOINT, LUMO_AI_GATEWAY_ENDPOINT), else the
// host's settings (lumomend/uploadEndpoint, lumomend/gatewayEndpoint), else
// the reference service on this machine.
QString uploadEndpoint();
QString gatewayEndpoint();

} // namespace lumoai
