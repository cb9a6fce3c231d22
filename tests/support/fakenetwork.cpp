/*
 * Installs a factory returning the given pointer, null included, and an empty factory when the
 * guard ends.
 */
#include "fakenetwork.h"

#include "service/networkmanager.h"

namespace lumotest {

NetworkManagerOverride::NetworkManagerOverride(AiNetworkManager *network)
{
    lumoai::setNetworkManagerFactory([network] { return network; });
}

NetworkManagerOverride::~NetworkManagerOverride()
{
    lumoai::setNetworkManagerFactory({});
}

} // namespace lumotest
