// How a reflow request ends. The values are the codes that the worker's
// finished() signal, the logs and the usage events ("fail_reason") carry.
#pragma once

namespace lumoai {

enum class Outcome : int {
    Replaced = 0, // the corrected page replaced the host's page
    NothingToChange = 1, // the block is already laid out as well as it can be
    LocalFailure = -1, // a local file or a host callback failed
    UploadFailed = -3,
    NetworkFailed = -4, // network set-up or download failed
    GatewayError = -5, // the gateway answered with an error
    NoResult = -6, // the gateway's answer held no usable result
    Stopped = -7,
};

constexpr int outcomeCode(Outcome outcome)
{
    return static_cast<int>(outcome);
}

constexpr Outcome outcomeFromCode(int code)
{
    return static_cast<Outcome>(code);
}

} // namespace lumoai
