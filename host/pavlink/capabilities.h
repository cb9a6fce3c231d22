// What this network module offers beyond the operations every host's network
// module has (pavlink.h lists those first in each interface).
//
// A client never calls an operation of the list below, nor relies on a
// behaviour of it, before it has asked the module for it: it resolves the C
// function "pavlink_capabilities" on the module it loaded, with the same
// module handle as "createNetworkManager". A module without the function
// offers none of them, and the client then keeps to the common operations.
#pragma once

#include <QtCore/QtGlobal>

namespace pavlink {

enum Capability : quint32 {
    // AiNetworkRequest::setBodyDevice(), the slot after url(): a body read
    // from a device while it is sent, never held whole.
    CapabilityBodyDevice = 1u << 0,
    // setBuffered(false) is honoured on every request, not only on a GET that
    // send() starts: the body of an unbuffered request goes to the data
    // handler of its owner as it arrives (for sendStreaming(), the owner of
    // the reply handler), and is not kept for readAll().
    CapabilityUnbufferedAnyRequest = 1u << 1,
};

// Everything this module offers; what pavlink_capabilities() returns.
constexpr quint32 moduleCapabilities = CapabilityBodyDevice | CapabilityUnbufferedAnyRequest;

} // namespace pavlink

// Signature of the exported "pavlink_capabilities": a set of Capability
// flags. Flags a client does not know are for later versions; it ignores them.
extern "C" {
typedef quint32 (*PavlinkCapabilities)();
}
