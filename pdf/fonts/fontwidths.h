// What a PDF font dictionary says of its font: the face it describes and
// the advance of each character code, as the content interpreter follows
// text and as the embedded programs are measured.
#pragma once

#include "fonts.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <map>

namespace lumopdf {
namespace internal {

// The face a font dictionary (or its descendant's descriptor) describes.
FontFace faceOf(QPDFObjectHandle font);

// What the interpreter needs of a font: the advance of each character code.
struct FontWidths
{
    bool exact = false; // widths come from the font's own tables
    bool twoByte = false; // codes are two bytes (Type 0 with an Identity CMap)
    bool vertical = false; // vertical writing; positions are not followed
    double defaultWidth = 500; // text-space units per 1000
    std::map<int, double> widths;
    // Which way the glyphs' upright points in text space: -1 where a Type 3
    // font's matrix turns its glyphs over (producers that draw with a
    // downward text space turn them upright again).
    double glyphUp = 1;
    FontFace face;

    double width(int code) const;
    static FontWidths of(QPDFObjectHandle font);

private:
    static FontWidths widthsOf(QPDFObjectHandle font);
};

} // namespace internal
} // namespace lumopdf
