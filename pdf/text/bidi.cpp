/*
 * Puts UTF-16 text into display order with ICU, one paragraph at a time. Levels are resolved once
 * over the whole paragraph, since context beyond a line can decide them; each line then passes its
 * range with those same levels to be reordered and mirrored. Nothing is kept between calls, and
 * indices always count from the paragraph's start.
 */
#include "bidi.h"

#include <unicode/ubidi.h>

#include <utility>

namespace lumopdf {
namespace text {

bool isRightToLeft(QStringView paragraph)
{
    return ubidi_getBaseDirection(reinterpret_cast<const UChar *>(paragraph.utf16()),
                                  int32_t(paragraph.size()))
        == UBIDI_RTL;
}

std::vector<unsigned char> bidiLevels(QStringView paragraph, bool rightToLeft)
{
    const size_t n = size_t(paragraph.size());
    const unsigned char base = rightToLeft ? 1 : 0;
    // Prefilled so that if ICU fails, every unit still has the paragraph's level.
    std::vector<unsigned char> levels(n, base);
    if (n == 0)
        return levels;
    UErrorCode status = U_ZERO_ERROR;
    UBiDi *bidi = ubidi_openSized(int32_t(n), 0, &status);
    if (U_SUCCESS(status))
        ubidi_setPara(bidi, reinterpret_cast<const UChar *>(paragraph.utf16()), int32_t(n),
                      base, nullptr, &status);
    const UBiDiLevel *resolved = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
    // The array belongs to the ICU object, so it is copied before the close below.
    if (U_SUCCESS(status) && resolved)
        levels.assign(resolved, resolved + n);
    if (bidi)
        ubidi_close(bidi);
    return levels;
}

std::vector<int> visualOrder(QStringView paragraph, const std::vector<unsigned char> &levels,
                             int from, int to, bool rightToLeft)
{
    std::vector<int> order;
    if (to <= from)
        return order;
    // A copy, because the blanks' reset holds for this line only; it is indexed from 0, hence i -
    // from.
    std::vector<unsigned char> line(levels.begin() + from, levels.begin() + to);
    // L1: blanks at the end of the line at the paragraph's level.
    const unsigned char base = rightToLeft ? 1 : 0;
    for (int i = to - 1; i >= from; --i) {
        const QChar::Direction d = paragraph.at(i).direction();
        if (d != QChar::DirWS && d != QChar::DirBN && d != QChar::DirS)
            break;
        line[size_t(i - from)] = base;
    }
    // L2, reversal by levels.
    std::vector<int32_t> map(line.size());
    // Levels 0 1 1 0 give the map 0 2 1 3; with from = 10 the order becomes 10 12 11 13.
    ubidi_reorderVisual(line.data(), int32_t(line.size()), map.data());
    for (const int32_t i : map)
        order.push_back(from + int(i));
    // A reversed surrogate pair back in its order.
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        if (paragraph.at(order[i]).isLowSurrogate() && order[i + 1] == order[i] - 1
            && paragraph.at(order[i + 1]).isHighSurrogate()) {
            std::swap(order[i], order[i + 1]);
            // Steps past the low half just moved, so the pair is not examined again.
            ++i;
        }
    }
    return order;
}

QChar shownAt(QChar c, unsigned char level)
{
    return (level & 1) && c.hasMirrored() ? c.mirroredChar() : c;
}

QString visualText(QStringView paragraph, const std::vector<unsigned char> &levels, int from,
                   int to, bool rightToLeft)
{
    QString shown;
    for (const int i : visualOrder(paragraph, levels, from, to, rightToLeft))
        shown += shownAt(paragraph.at(i), levels[size_t(i)]);
    return shown;
}

} // namespace text
} // namespace lumopdf
