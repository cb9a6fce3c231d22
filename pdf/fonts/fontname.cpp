/*
 * Takes a font name apart by text rules alone; no font is opened. parseFontName removes the subset
 * tag, cuts the family at the first hyphen or comma and lets stemOf shorten it, while weight,
 * slant and kind are searched for in the fontNameKey form of the whole untagged name, so style
 * words after the hyphen count too. Nothing but compiled patterns is kept between calls.
 */
#include "fontname.h"

#include <QtCore/QRegularExpression>

namespace lumopdf {

QString fontNameKey(const QString &name)
{
    QString key;
    for (const QChar c : name)
        if (c.isLetterOrNumber())
            key += c.toLower();
    return key;
}

namespace {

// The family part of a PostScript name without the suffixes that producers
// add ("PSMT", "MT", ...) and style words run into it.
QString stemOf(const QString &family)
{
    static const QRegularExpression producerSuffix(QStringLiteral("(PSMT|MT|PS)$"));
    static const QRegularExpression styleWords(QStringLiteral(
        "(BoldOblique|BoldItalic|SemiBold|DemiBold|Bold|Italic|Oblique|Regular|Black|Heavy|"
        "Light|Medium|Book)+$"));
    QString name = family;
    // The producer suffix goes first because style words are matched only at the end of the name:
    // "ArialBoldMT" becomes "ArialBold", then "Arial".
    name.remove(producerSuffix);
    const QString withoutStyle = QString(name).remove(styleWords);
    // A family that consists of style words alone, such as "Black", would leave nothing to ask
    // for, so it is kept.
    return withoutStyle.isEmpty() ? name : withoutStyle;
}

FontName::Kind kindOf(const QString &key, bool tex)
{
    const auto has = [&key](const char *word) { return key.contains(QLatin1String(word)); };
    const auto starts = [&key](const char *word) { return key.startsWith(QLatin1String(word)); };
    // The order of the tests settles names that match twice: "dejavusansmono" is Mono rather than
    // Sans, and "sansserif" is Sans rather than Serif.
    if (has("mono") || has("courier") || has("consol") || starts("cmtt") || starts("sftt")
        || starts("ectt") || has("code"))
        return FontName::Mono;
    if (has("sans") || starts("cmss") || starts("sfss") || has("helvet") || has("arial")
        || has("verdana"))
        return FontName::Sans;
    // A TeX name that got past the typewriter and sans prefixes above, such as "cmr10", counts as
    // Serif.
    if (has("serif") || has("times") || has("roman") || has("georgia") || has("garamond")
        || has("palatino") || has("constantia") || has("cambria") || has("century")
        || has("bookman") || starts("c059") || starts("p052") || tex)
        return FontName::Serif;
    return FontName::Unstated;
}

} // namespace

FontName parseFontName(const QString &name)
{
    FontName n;
    n.base = name.trimmed();
    // A subset's name starts with a tag of six letters and a plus sign.
    if (n.base.size() > 7 && n.base.at(6) == QLatin1Char('+')) {
        n.subsetTag = n.base.left(6);
        n.base = n.base.mid(7);
    }
    n.family = n.base;
    static const QRegularExpression styleCut(QStringLiteral("[-,]"));
    const int cut = n.family.indexOf(styleCut);
    // A separator in first place makes no cut, since that would leave the family empty.
    if (cut > 0)
        n.family = n.family.left(cut);
    n.stem = stemOf(n.family);

    const QString key = fontNameKey(n.base);
    // TeX's names carry the design in letters before the design size:
    // "cmbx12" is bold, "cmti10" italic, "cmsl10" slanted.
    static const QRegularExpression tex(QStringLiteral("^(cm|ec|sf|lm|tc)[a-z]*[0-9]+$"));
    static const QRegularExpression texBold(QStringLiteral("^(cm|sf|ec|lm)[a-z]*bx"));
    static const QRegularExpression texItalic(
        QStringLiteral("^(cm|sf|ec)(ti|sl|bxti|bxsl|ssi|itt|sli)"));
    n.tex = tex.match(key).hasMatch();
    const auto has = [&key](const char *word) { return key.contains(QLatin1String(word)); };
    n.bold = has("bold") || has("black") || has("heavy") || has("demi")
        || (n.tex && texBold.match(key).hasMatch());
    n.italic = has("italic") || has("oblique") || has("slanted")
        || (n.tex && texItalic.match(key).hasMatch());
    n.kind = kindOf(key, n.tex);
    return n;
}

} // namespace lumopdf
