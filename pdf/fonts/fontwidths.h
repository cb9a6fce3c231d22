// What a PDF font dictionary says of its font: the face it describes and
// the advance of each character code, as the content interpreter follows
// text and as the embedded programs are measured.
#pragma once

#include "fonts.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace lumopdf {
namespace internal {

// A number's text (a token's, a real object's) read as std::atof reads it in
// the C locale, without its cost for the short decimals PDF writes.
double decimalValue(std::string_view text);

// The face a font dictionary (or its descendant's descriptor) describes.
FontFace faceOf(QPDFObjectHandle font);

// What the interpreter needs of a font: the advance of each character code.
struct FontWidths
{
    bool exact = false; // widths come from the font's own tables
    bool twoByte = false; // codes are two bytes (Type 0 with an Identity CMap)
    bool vertical = false; // vertical writing; positions are not followed
    double defaultWidth = 500; // text-space units per 1000
    // Which way the glyphs' upright points in text space: -1 where a Type 3
    // font's matrix turns its glyphs over (producers that draw with a
    // downward text space turn them upright again).
    double glyphUp = 1;
    FontFace face;

    // The advance of `code`; the default width for codes the font gives
    // none.
    double width(int code) const
    {
        const unsigned page = unsigned(code) >> 8;
        if (page >= m_pages.size() || m_pages[page] < 0)
            return defaultWidth;
        return m_advances[size_t(m_pages[page]) * 256 + (unsigned(code) & 255)];
    }
    static FontWidths of(QPDFObjectHandle font);
    size_t footprint() const { return m_advances.size(); } // advances held

private:
    static FontWidths widthsOf(QPDFObjectHandle font);
    void set(int code, double advance); // code: 0 to 65535
    void finish(); // codes without an advance take the default width

    // Advances in pages of 256 codes, each page present only where the font
    // gives an advance in it: a simple font has page 0 alone, a two-byte
    // font the pages its widths reach.
    std::vector<int> m_pages; // page to its index in m_advances, -1 when absent
    std::vector<double> m_advances;
    std::vector<bool> m_given; // while the widths are read: which codes have one
};

// The widths of a document's fonts, read once for all the scans of its
// pages (a fix reads a page's text and then takes the old text out), by the
// font object: a font dictionary is not changed once it is in the document;
// new text is drawn with fonts of its own. Fonts that are no object of their
// own (a dictionary written into the resources) are read for each scan.
class FontWidthsCache
{
public:
    // A document's two-byte fonts can each reach all 256 pages of codes:
    // what is kept is bounded, and forgotten whole past the bound.
    static constexpr size_t maxAdvances = size_t(4) << 20;

    std::shared_ptr<const FontWidths> of(QPDFObjectHandle font);

private:
    std::map<QPDFObjGen, std::shared_ptr<const FontWidths>> m_fonts;
    size_t m_advances = 0;
};

} // namespace internal
} // namespace lumopdf
