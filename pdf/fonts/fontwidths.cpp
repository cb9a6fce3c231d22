#include "fontwidths.h"

#include "embeddedfont.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace lumopdf {
namespace internal {

// Most numbers are short decimals: with at most 2^53 as their digits and at most 22 of them
// after the point, digits and power of ten are both exact doubles and one
// division rounds as a full conversion does; anything else is left to atof.
double decimalValue(std::string_view text)
{
    static const double powers[] = { 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };
    // Not atof: it reads the decimal point of the process's locale, which
    // an application may have set to a comma, and PDF numbers always
    // have a point. As atof, the longest number at the start counts.
    const auto slow = [text] {
        std::string_view rest = text;
        if (!rest.empty() && rest.front() == '+')
            rest.remove_prefix(1);
        double value = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), value);
        return value;
    };
    const char *c = text.data();
    const char *const end = c + text.size();
    const bool negative = c != end && *c == '-';
    if (c != end && (*c == '-' || *c == '+'))
        ++c;
    std::uint64_t digits = 0;
    int fraction = 0;
    bool point = false;
    bool any = false;
    for (; c != end; ++c) {
        if (*c >= '0' && *c <= '9') {
            digits = digits * 10 + std::uint64_t(*c - '0');
            any = true;
            if (point)
                ++fraction;
            if (digits > (std::uint64_t(1) << 53) || fraction > 22)
                return slow();
        } else if (*c == '.' && !point) {
            point = true;
        } else {
            return slow();
        }
    }
    if (!any)
        return slow();
    const double value = double(digits) / powers[fraction];
    return negative ? -value : value;
}


namespace {

double numberOf(QPDFObjectHandle object, double fallback)
{
    if (object.isInteger())
        return double(object.getIntValue());
    return object.isReal() ? decimalValue(object.getRealValue()) : fallback;
}

} // namespace

void FontWidths::set(int code, double advance)
{
    const size_t page = size_t(code) >> 8;
    if (page >= m_pages.size())
        m_pages.resize(page + 1, -1);
    if (m_pages[page] < 0) {
        m_pages[page] = int(m_advances.size() / 256);
        m_advances.resize(m_advances.size() + 256, 0);
        m_given.resize(m_advances.size(), false);
    }
    const size_t at = size_t(m_pages[page]) * 256 + (size_t(code) & 255);
    m_advances[at] = advance;
    m_given[at] = true;
}

void FontWidths::finish()
{
    for (size_t i = 0; i < m_advances.size(); ++i)
        if (!m_given[i])
            m_advances[i] = defaultWidth;
    m_given = std::vector<bool>();
}

namespace {

// What a Type 3 font's widths and glyph names say of its design, where its
// name says nothing (TeX's bitmap fonts, as dvips and Ghostscript write
// them, have none): monospaced when every glyph is as wide as the next or
// the font draws TeX's visible space; else a serif, the face of TeX's
// Computer Modern, from which such fonts nearly always come.
int type3Flags(QPDFObjectHandle font)
{
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle differences
        = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (differences.isArray())
        for (int k = 0; k < differences.getArrayNItems(); ++k)
            if (differences.getArrayItem(k).isNameAndEquals("/visiblespace"))
                return FontFace::FixedPitch;
    QPDFObjectHandle widths = font.getKey("/Widths");
    double width = 0;
    int same = 0;
    bool mixed = false;
    if (widths.isArray())
        for (int k = 0; k < widths.getArrayNItems() && !mixed; ++k) {
            const double w = numberOf(widths.getArrayItem(k), 0);
            if (w <= 0)
                continue; // codes the font does not draw
            mixed = same > 0 && qAbs(w - width) > 1e-6 * qAbs(width);
            width = w;
            ++same;
        }
    return !mixed && same >= 8 ? FontFace::FixedPitch : FontFace::Serif;
}

// Whether a Type 3 font's glyph names sit where TeX's text fonts have them
// (OT1: Greek capitals at 0 to 10, the ligatures ff, fi, fl, ffi and ffl at
// 11 to 15, the dotless i and j at 16 and 17): it is then a font of TeX's
// Computer Modern, as its bitmap fonts are.
bool hasTexLayout(QPDFObjectHandle font)
{
    static const char *const low[]
        = { "/Gamma", "/Delta",   "/Theta", "/Lambda", "/Xi",       "/Pi",
            "/Sigma", "/Upsilon", "/Phi",   "/Psi",    "/Omega",    "/ff",
            "/fi",    "/fl",      "/ffi",   "/ffl",    "/dotlessi", "/dotlessj" };
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle differences
        = encoding.isDictionary() ? encoding.getKey("/Differences") : QPDFObjectHandle();
    if (!differences.isArray())
        return false;
    long long code = -1;
    for (int k = 0; k < differences.getArrayNItems(); ++k) {
        QPDFObjectHandle item = differences.getArrayItem(k);
        if (item.isInteger()) {
            code = item.getIntValue();
            continue;
        }
        if (item.isName() && code >= 0 && code < 18 && item.getName() == low[code])
            return true;
        ++code;
    }
    return false;
}

} // namespace

namespace {

// The advance of each code of a standard 14 font in its built-in encoding
// or in WinAnsi (null where the encoding has no glyph, or the font no such
// glyph), found once per font and encoding: the metrics live as long as the
// program.
std::array<const double *, 256> baseAdvances(const StandardMetrics *metrics, bool winAnsi)
{
    static std::mutex lock;
    static std::map<std::pair<const StandardMetrics *, bool>, std::array<const double *, 256>>
        cache;
    std::lock_guard<std::mutex> locker(lock);
    const auto key = std::make_pair(metrics, winAnsi);
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    std::array<const double *, 256> advances {};
    const auto give = [&](int code, const std::string &name) {
        const auto width = metrics->byName.find(name);
        if (width != metrics->byName.end())
            advances[size_t(code)] = &width->second;
    };
    if (winAnsi) {
        for (int code = 32; code < 256; ++code)
            if (!winAnsiName(code).empty())
                give(code, winAnsiName(code));
    } else {
        for (const auto &entry : metrics->builtIn)
            if (entry.first >= 0 && entry.first < 256)
                give(entry.first, entry.second);
    }
    return cache.emplace(key, advances).first->second;
}

// The standard 14 font a /BaseFont names (with its slash), or null: the
// name's reading is remembered, for the few names documents use.
const StandardMetrics *metricsNamed(const std::string &baseFont)
{
    static std::mutex lock;
    static std::map<std::string, const StandardMetrics *> known;
    std::lock_guard<std::mutex> locker(lock);
    const auto found = known.find(baseFont);
    if (found != known.end())
        return found->second;
    const StandardMetrics *metrics = standardMetrics(QString::fromStdString(baseFont.substr(1)));
    if (known.size() < 1024)
        known.emplace(baseFont, metrics);
    return metrics;
}

} // namespace

FontFace faceOf(QPDFObjectHandle font)
{
    FontFace face;
    if (!font.isDictionary())
        return face;
    const bool type3 = font.getKey("/Subtype").isNameAndEquals("/Type3");
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    if (type3 && !baseFont.isName())
        baseFont = font.getKey("/Name"); // optional for Type 3, and rare
    if (baseFont.isName())
        face.baseName = parseFontName(QString::fromStdString(baseFont.getName().substr(1))).base;
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (!descriptor.isDictionary() && descendants.isArray() && descendants.getArrayNItems() > 0
        && descendants.getArrayItem(0).isDictionary())
        descriptor = descendants.getArrayItem(0).getKey("/FontDescriptor");
    // A Type 3 font's glyphs are procedures of the page's own kind, no
    // program to draw new text with: the name, or else the glyphs, tell
    // which installed design stands in for it.
    const int type3Class
        = type3 && parseFontName(face.baseName).kind == FontName::Unstated ? type3Flags(font) : 0;
    if (type3Class == FontFace::Serif && hasTexLayout(font))
        face.family = QStringLiteral("LM Roman 10");
    if (!descriptor.isDictionary()) {
        face.flags = type3Class;
        return face;
    }
    if (!type3)
        face.program = EmbeddedFont::of(font);
    QPDFObjectHandle flags = descriptor.getKey("/Flags");
    if (flags.isInteger())
        face.flags = int(flags.getIntValue() & 0x7fffffff);
    if (!(face.flags & (FontFace::FixedPitch | FontFace::Serif)))
        face.flags |= type3Class;
    QPDFObjectHandle weight = descriptor.getKey("/FontWeight");
    if (weight.isNumber())
        face.weight = int(qBound(0.0, weight.getNumericValue(), 1000.0));
    QPDFObjectHandle angle = descriptor.getKey("/ItalicAngle");
    if (angle.isNumber())
        face.italicAngle = qBound(-90.0, angle.getNumericValue(), 90.0);
    QPDFObjectHandle family = descriptor.getKey("/FontFamily");
    if (family.isString())
        face.family = QString::fromStdString(family.getUTF8Value());
    QPDFObjectHandle stretch = descriptor.getKey("/FontStretch");
    if (stretch.isName())
        face.stretch = QString::fromStdString(stretch.getName().substr(1));
    return face;
}

FontWidths FontWidths::of(QPDFObjectHandle font)
{
    FontWidths result = widthsOf(font);
    result.finish();
    result.face = faceOf(font);
    return result;
}

std::shared_ptr<const FontWidths> FontWidthsCache::of(QPDFObjectHandle font)
{
    const QPDFObjGen id = font.getObjGen();
    if (!id.isIndirect())
        return std::make_shared<const FontWidths>(FontWidths::of(font));
    auto found = m_fonts.find(id);
    if (found != m_fonts.end())
        return found->second;
    auto widths = std::make_shared<const FontWidths>(FontWidths::of(font));
    if (m_advances + widths->footprint() > maxAdvances) {
        m_fonts.clear();
        m_advances = 0;
    }
    m_advances += widths->footprint();
    m_fonts.emplace(id, widths);
    return widths;
}

FontWidths FontWidths::widthsOf(QPDFObjectHandle font)
{
    FontWidths result;
    if (!font.isDictionary())
        return result;
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    const std::string kind = subtype.isName() ? subtype.getName() : std::string();

    if (kind == "/Type0") {
        result.twoByte = true;
        QPDFObjectHandle encoding = font.getKey("/Encoding");
        const std::string name = encoding.isName() ? encoding.getName() : std::string();
        result.vertical = name == "/Identity-V";
        const bool identity = name == "/Identity-H" || name == "/Identity-V";
        QPDFObjectHandle descendant = font.getKey("/DescendantFonts");
        if (descendant.isArray() && descendant.getArrayNItems() > 0)
            descendant = descendant.getArrayItem(0);
        if (!descendant.isDictionary())
            return result;
        result.defaultWidth = numberOf(descendant.getKey("/DW"), 1000);
        QPDFObjectHandle w = descendant.getKey("/W");
        if (w.isArray()) {
            const int n = w.getArrayNItems();
            int i = 0;
            while (i < n) {
                QPDFObjectHandle first = w.getArrayItem(i);
                if (!first.isInteger() || i + 1 >= n)
                    break;
                QPDFObjectHandle second = w.getArrayItem(i + 1);
                // Two-byte codes run from 0 to 65535: entries outside are
                // broken and skipped (read as they came, they overflowed).
                const long long maximumCode = 65535;
                if (second.isArray()) {
                    // c [w1 w2 ...]
                    const long long start = first.getIntValue();
                    const int count = second.getArrayNItems();
                    for (int k = 0; k < count && start + k <= maximumCode; ++k)
                        if (start + k >= 0)
                            result.set(int(start + k), numberOf(second.getArrayItem(k), 0));
                    i += 2;
                } else if (second.isInteger() && i + 2 < n) {
                    // c_first c_last w
                    const long long from = qMax(0LL, first.getIntValue());
                    const long long to = qMin(maximumCode, second.getIntValue());
                    const double value = numberOf(w.getArrayItem(i + 2), 0);
                    for (long long c = from; c <= to; ++c)
                        result.set(int(c), value);
                    i += 3;
                } else {
                    break;
                }
            }
        }
        result.exact = identity;
        return result;
    }

    // The widths of a simple font are in thousandths of the text size; a
    // Type 3 font's are in its own glyph space, which its matrix maps to
    // text space (TeX's bitmap fonts count in pixels of the printer's
    // resolution).
    double unit = 1;
    if (kind == "/Type3") {
        QPDFObjectHandle matrix = font.getKey("/FontMatrix");
        if (!matrix.isArray() || matrix.getArrayNItems() != 6)
            return result;
        const double a = numberOf(matrix.getArrayItem(0), 0);
        const double d = numberOf(matrix.getArrayItem(3), 0);
        if (!std::isfinite(a) || !std::isfinite(d) || a == 0 || qAbs(a) > 1e3)
            return result;
        unit = a * 1000;
        result.glyphUp = d < 0 ? -1 : 1;
    }

    QPDFObjectHandle widths = font.getKey("/Widths");
    QPDFObjectHandle firstChar = font.getKey("/FirstChar");
    // A simple font has codes 0 to 255: a first code outside them (or widths
    // that run past them) is broken, and is read no further than 255.
    const long long first = firstChar.isInteger() ? firstChar.getIntValue() : -1;
    if (widths.isArray() && first >= 0 && first <= 255) {
        const int n = widths.getArrayNItems();
        for (int k = 0; k < n && first + k <= 255; ++k)
            result.set(int(first + k), numberOf(widths.getArrayItem(k), 0) * unit);
        QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
        result.defaultWidth = descriptor.isDictionary()
            ? numberOf(descriptor.getKey("/MissingWidth"), 0) * unit
            : 0;
        result.exact = true;
        return result;
    }
    if (kind == "/Type3")
        return result; // no widths: estimated

    // The standard 14 fonts need no widths: their metrics are well known.
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    const StandardMetrics *metrics = baseFont.isName() ? metricsNamed(baseFont.getName()) : nullptr;
    if (!metrics)
        return result; // estimated
    // Code to glyph name: the font's own encoding, or WinAnsi, with the
    // encoding dictionary's differences over it.
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    QPDFObjectHandle base = encoding.isDictionary() ? encoding.getKey("/BaseEncoding") : encoding;
    const std::string baseName = base.isName() ? base.getName() : std::string();
    const bool symbolic = metrics->byName.count("a") == 0; // Symbol, ZapfDingbats
    const bool winAnsi = baseName == "/WinAnsiEncoding" && !symbolic;
    if (!winAnsi && !baseName.empty() && baseName != "/StandardEncoding" && !symbolic)
        return result; // MacRoman and other encodings: estimated
    std::array<const double *, 256> advances = baseAdvances(metrics, winAnsi);
    if (encoding.isDictionary()) {
        QPDFObjectHandle differences = encoding.getKey("/Differences");
        if (differences.isArray()) {
            long long code = -1;
            for (int k = 0; k < differences.getArrayNItems(); ++k) {
                QPDFObjectHandle item = differences.getArrayItem(k);
                if (item.isInteger()) {
                    code = item.getIntValue();
                } else if (item.isName() && code >= 0 && code <= 255) {
                    const auto width = metrics->byName.find(item.getName().substr(1));
                    advances[size_t(code)]
                        = width != metrics->byName.end() ? &width->second : nullptr;
                    ++code;
                }
            }
        }
    }
    for (size_t code = 0; code < advances.size(); ++code)
        if (advances[code])
            result.set(int(code), *advances[code]);
    result.defaultWidth = 0;
    result.exact = true;
    return result;
}

} // namespace internal
} // namespace lumopdf
