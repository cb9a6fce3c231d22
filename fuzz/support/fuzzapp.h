// What every fuzz target needs before its first input: a Qt application
// object (fonts and the event loop need one), on the offscreen platform, and
// no log output, so a fuzzer's console shows only its own findings.
#pragma once

namespace lumofuzz {

void ensureApplication();

} // namespace lumofuzz
