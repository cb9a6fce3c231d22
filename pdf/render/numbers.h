// Numbers and codes as a content stream writes them, appended to a string
// in place: drawing a block writes thousands of them, and printf's
// formatting is most of what it costs.
#pragma once

#include <cstddef>
#include <string>

namespace lumopdf {
namespace render {

// `value` with four decimals at most and no trailing zeros, the digits
// exactly those of printf's "%.4f" (the binary value rounded, a tie to
// even); values below half the last place are written 0.
void appendNumber(std::string &out, double value);
// Four upper-case hexadecimal digits of the low 16 bits of `value`.
void appendHex4(std::string &out, unsigned value);
// Each of `size` bytes as two lower-case hexadecimal digits.
void appendHexBytes(std::string &out, const char *bytes, size_t size);

} // namespace render
} // namespace lumopdf
