// The worker's reading of the upload endpoint's reply.
// Calls: the worker's upload stage (interpretUploadReply), through fuzz/support/workerrig.
#include "support/fuzzapp.h"
#include "support/workerrig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    lumofuzz::deliverUploadReply(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
