#include "capabilities.h"

#include <type_traits>

// Asked for by clients before they use anything of capabilities.h; a host's
// module that lacks this function offers nothing of it.
extern "C" Q_DECL_EXPORT quint32 pavlink_capabilities()
{
    return pavlink::moduleCapabilities;
}

static_assert(std::is_same<decltype(&pavlink_capabilities), PavlinkCapabilities>::value,
              "pavlink_capabilities must keep the signature clients resolve");
