// The worker's interpretation of the gateway's reply: the body of a
// successful event stream, from parsing to the outcome or the download.
// Calls: the worker's gateway stage (EventStreamTail, interpretGatewayReply), through fuzz/support/workerrig.
#include "support/fuzzapp.h"
#include "support/workerrig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    lumofuzz::deliverGatewayReply(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
