#include "numbers.h"

#include <cmath>
#include <cstdio>

namespace lumopdf {
namespace render {

namespace {

void appendPrinted(std::string &out, double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.4f", value);
    std::string text = buffer;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    out += text;
}

} // namespace

void appendNumber(std::string &out, double value)
{
    if (std::abs(value) < 5e-5)
        value = 0.0;
    const double scaled = value * 10000.0;
    // Below 2^40 the product is within 2^-13 of the exact one, so unless its
    // fraction lies that close to a half, the nearest integer to it is the
    // nearest to the exact product: the digits printf writes. Near a half
    // (a tie of the binary value, or almost), and for the rare huge or odd
    // value, printf decides.
    if (!(std::abs(scaled) < 0x1p40)) {
        appendPrinted(out, value);
        return;
    }
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::abs(fraction - 0.5) < 1e-3) {
        appendPrinted(out, value);
        return;
    }
    const long long rounded = static_cast<long long>(whole) + (fraction > 0.5 ? 1 : 0);
    const unsigned long long magnitude = rounded < 0
        ? 0ULL - static_cast<unsigned long long>(rounded)
        : static_cast<unsigned long long>(rounded);
    // Written from the right: the decimals less their trailing zeros, the
    // point, the whole part, the sign.
    char text[32];
    char *at = text + sizeof(text);
    unsigned long long integer = magnitude / 10000;
    unsigned decimals = unsigned(magnitude % 10000);
    if (decimals) {
        int places = 4;
        while (decimals % 10 == 0) {
            decimals /= 10;
            --places;
        }
        while (places--) {
            *--at = char('0' + decimals % 10);
            decimals /= 10;
        }
        *--at = '.';
    }
    do {
        *--at = char('0' + integer % 10);
        integer /= 10;
    } while (integer);
    if (value < 0)
        *--at = '-';
    out.append(at, size_t(text + sizeof(text) - at));
}

void appendHex4(std::string &out, unsigned value)
{
    static const char hex[] = "0123456789ABCDEF";
    const char text[4] = { hex[value >> 12 & 15], hex[value >> 8 & 15], hex[value >> 4 & 15],
                           hex[value & 15] };
    out.append(text, 4);
}

void appendHexBytes(std::string &out, const char *bytes, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const size_t at = out.size();
    out.resize(at + 2 * size);
    for (size_t k = 0; k < size; ++k) {
        out[at + 2 * k] = hex[static_cast<unsigned char>(bytes[k]) >> 4];
        out[at + 2 * k + 1] = hex[static_cast<unsigned char>(bytes[k]) & 15];
    }
}

} // namespace render
} // namespace lumopdf
