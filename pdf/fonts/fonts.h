// What lumopdf knows of the fonts a page uses: the face a font dictionary
// describes (its base name, descriptor flags, weight, family), the metrics of
// the standard 14 fonts that PDF producers may name without widths, and the
// choice of an installed family that stands in for a document's font.
#pragma once

#include "fontname.h"

#include <QtCore/QString>

#include <map>
#include <memory>
#include <string>

namespace lumopdf {

namespace internal {
class EmbeddedFont;
}

// A font as the document describes it.
struct FontFace
{
    QString baseName; // /BaseFont without a subset prefix ("ABCDEF+")
    // /FontFamily of the descriptor, when present; for a Type 3 font that
    // has TeX's glyph layout, the installed family of TeX's own design.
    QString family;
    QString stretch; // /FontStretch name without the slash ("Condensed", ...)
    int flags = 0; // the descriptor's /Flags
    int weight = 0; // /FontWeight (100 to 900), 0 when absent
    qreal italicAngle = 0;
    // The font program the document carries for it, when it has one: new
    // text is drawn with it where it holds every character (see
    // embeddedfont.h). It belongs to the document the face was read from.
    std::shared_ptr<const internal::EmbeddedFont> program;

    enum Flag {
        FixedPitch = 1,
        Serif = 2,
        Symbolic = 4,
        Script = 8,
        Italic = 64,
        ForceBold = 262144
    };
    // A font without a name (Type 3 fonts need none) is known by its flags.
    bool isEmpty() const { return baseName.isEmpty() && flags == 0; }
};

// The class of a face, from its descriptor and, where that says nothing, its
// name: the classes a stand-in must keep.
struct FontClass
{
    enum Kind { Sans, Serif, Mono } kind = Sans;
    bool bold = false;
    bool italic = false;
};
FontClass classify(const FontFace &face);
FontClass classifyName(const QString &name);

// The installed family that stands in for a face, chosen with fontconfig:
// the base name and family first (fontconfig's rules map Times, Helvetica,
// Courier and their kin to installed metric-compatible families), TeX's
// Computer Modern and EC fonts to Latin Modern, and else the generic serif,
// sans or monospace family of the face's class. Only families Qt can embed
// in a PDF as outlines (TrueType or CFF) are taken.
QString matchFamily(const FontFace &face);
// The file of an installed font of `family` (nearest the weight and slant
// asked for) whose outlines are TrueType or CFF, which a PDF embeds as they
// are; empty when the family has only Type 1 or bitmap fonts. Qt may load a
// family's Type 1 file where an OpenType one sits beside it (the URW fonts
// come in both): a writer that embeds outlines takes this file instead.
QString outlineFontFile(const QString &family, bool bold, bool italic);
// The style of `family` that stands for the face where the family holds
// several designs of one kind (Latin Modern's optical sizes: "10 Italic");
// empty when the family's bold and italic say enough.
QString matchStyleName(const FontFace &face, const QString &family);

namespace internal {

// The advances (per 1000 of the size) of a standard 14 font, from the AFM
// files of their metric-compatible URW fonts; null when `baseName` is not one
// of the 14 (or the aliases PDF allows for them) or no AFM file is installed.
struct StandardMetrics
{
    std::map<std::string, double> byName; // advance per glyph name
    std::map<int, std::string> builtIn; // the font's own encoding: code to glyph name
};
const StandardMetrics *standardMetrics(const QString &baseName);
// The glyph names of WinAnsiEncoding by code (32 to 255; "" where undefined).
const std::string &winAnsiName(int code);

} // namespace internal
} // namespace lumopdf
