// The add-on's reading of the gateway's event-stream body.
// Calls: lumoai::parseEventStream (lumomend/service/eventstream.h).
#include "support/fuzzapp.h"

#include "service/eventstream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    const lumoai::AiReflowResult result = lumoai::parseEventStream(body);
    (void)result;
    return 0;
}
