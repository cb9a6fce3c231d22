// The re-layout of an edited block: a reflow request body, read as the
// service reads it, then each record's new runs fitted into its box as the
// service fits them.
// Calls: lumogw::parseReflowRequest (gateway/reflowrequest.h) to decode the
// input, lumopdf::fitText (pdf/textlayout.h).
#include "support/fuzzapp.h"

#include "reflowrequest.h"

#include "pdf/textlayout.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumofuzz::ensureApplication();
    lumogw::ReflowRequest request;
    lumogw::RequestError error;
    if (!lumogw::parseReflowRequest(QByteArray(reinterpret_cast<const char *>(data), int(size)),
                                    &request, &error))
        return 0;
    for (const lumogw::BlockRecord &record : request.records) {
        lumopdf::FitOptions options;
        options.maximumBottom = record.box.bottom() + record.box.height();
        lumopdf::fitText(record.newRuns, record.box, options);
    }
    return 0;
}
