// What a font's name says about it. Producers put a subset tag, the family,
// the weight and the slant into the one PostScript name ("ABCDEF+Arial-BoldMT",
// "TimesNewRomanPS-ItalicMT", "CMBX10"); everything that reads a font name
// asks here, so that one name means one thing throughout.
#pragma once

#include <QtCore/QString>

namespace lumopdf {

struct FontName
{
    // The kind of design the name's own words state, if any.
    enum Kind { Unstated, Sans, Serif, Mono };

    QString base; // the name without its subset tag ("Arial-BoldMT")
    QString subsetTag; // "ABCDEF" of "ABCDEF+Arial-BoldMT"; empty for a whole font
    QString family; // before the first '-' or ',' ("Arial", "TimesNewRomanPS")
    // The family without producers' suffixes (PSMT, MT, PS) and style words
    // run into it ("ArialBlack" is "Arial"), for asking a font matcher.
    QString stem;
    bool bold = false; // bold, black, heavy, demi; TeX's bx fonts
    bool italic = false; // italic, oblique, slanted; TeX's ti and sl fonts
    bool tex = false; // one of TeX's (Computer Modern, EC, Latin Modern...)
    Kind kind = Unstated;
};

FontName parseFontName(const QString &name);

// A font or family name reduced to its lower-case letters and digits, so
// that "Times-Roman", "TimesRoman" and "times roman" compare alike.
QString fontNameKey(const QString &name);

} // namespace lumopdf
