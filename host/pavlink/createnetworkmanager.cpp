#include "networkmanager.h"
#include "pavlink.h"

#include <QtCore/QtGlobal>

#include <type_traits>

// The module's one entry point. The manager belongs to the calling thread and
// lives until the client calls release() on it.
extern "C" Q_DECL_EXPORT void createNetworkManager(const QString &, const QString &,
                                                   const QString &, const QString &,
                                                   AiNetworkManager **out)
{
    if (out)
        *out = new pavlink::internal::NetworkManager();
}

static_assert(std::is_same<decltype(&createNetworkManager), PavlinkCreateNetworkManager>::value,
              "createNetworkManager must keep the signature clients resolve");
