// The service's reading of the add-on's reflow request body.
// Calls: lumogw::parseReflowRequest (gateway/reflowrequest.h).
#include "support/fuzzapp.h"

#include "reflowrequest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    lumogw::ReflowRequest request;
    lumogw::RequestError error;
    lumogw::parseReflowRequest(QByteArray(reinterpret_cast<const char *>(data), int(size)),
                               &request, &error);
    return 0;
}
