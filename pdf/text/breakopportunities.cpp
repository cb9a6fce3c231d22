/*
 * Turns the line boundaries Qt finds in a paragraph into break opportunities. One pass walks the
 * boundaries: the blanks before each are cut from the line's end, then the characters around the
 * break decide its kind. isBreakingBlank settles what counts as a blank throughout, and no state
 * is kept between calls.
 */
#include "breakopportunities.h"

#include <QtCore/QTextBoundaryFinder>

namespace lumopdf {
namespace text {

namespace {

// Needs `at` >= 1; a surrogate without its partner comes back as its own code unit.
uint codePointBefore(const QString &text, int at)
{
    const QChar c = text.at(at - 1);
    if (c.isLowSurrogate() && at >= 2 && text.at(at - 2).isHighSurrogate())
        return QChar::surrogateToUcs4(text.at(at - 2), c);
    return c.unicode();
}

uint codePointAt(const QString &text, int at)
{
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        return QChar::surrogateToUcs4(c, text.at(at + 1));
    return c.unicode();
}

// Characters set without blanks between them: CJK ideographs, kana, hangul
// and the full-width forms and punctuation that go with them.
bool isIdeographic(uint c)
{
    switch (QChar::script(c)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
        return true;
    default:
        break;
    }
    // Shared punctuation such as U+3001 has the script Common, so the switch misses it.
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool isDash(uint c)
{
    return c == '-' || QChar::category(c) == QChar::Punctuation_Dash;
}

} // namespace

bool isBreakingBlank(QChar c)
{
    if (c == QLatin1Char(' ') || c == QLatin1Char('\t'))
        return true;
    // No-break spaces are in Separator_Space too, so they are excluded by value.
    return c.category() == QChar::Separator_Space && c != QChar(0x00A0) && c != QChar(0x2007)
        && c != QChar(0x202F);
}

QVector<BreakOpportunity> breakOpportunities(const QString &text)
{
    QVector<BreakOpportunity> result;
    const int length = text.size();
    // Blanks that open the paragraph belong to its first line.
    int start = 0;
    while (start < length && isBreakingBlank(text.at(start)))
        ++start;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    finder.setPosition(start);
    // toNextBoundary() gives -1 once no boundary is left; the one at the text's end is not an
    // opportunity.
    for (int at = finder.toNextBoundary(); at > 0 && at < length; at = finder.toNextBoundary()) {
        BreakOpportunity opportunity;
        opportunity.next = at;
        int end = at;
        while (end > start && isBreakingBlank(text.at(end - 1)))
            --end;
        if (end <= start)
            continue;
        opportunity.end = end;
        const uint before = codePointBefore(text, end);
        // Blanks are tested first: "a- b" gives end 2 and next 3, so its kind is Space despite the
        // hyphen.
        if (end < at)
            opportunity.kind = BreakOpportunity::Space;
        else if (isDash(before))
            opportunity.kind = BreakOpportunity::ExplicitHyphen;
        else if (isIdeographic(before) || isIdeographic(codePointAt(text, at)))
            opportunity.kind = BreakOpportunity::Ideographic;
        else
            opportunity.kind = BreakOpportunity::Other;
        result.append(opportunity);
    }
    return result;
}

} // namespace text
} // namespace lumopdf
