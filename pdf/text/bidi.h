// The order in which a paragraph's characters are shown: Unicode's
// bidirectional algorithm (UAX #9), with the levels and the reversal by
// levels from ICU.
//
// Lines are chosen in logical order; each line is then shown in visual
// order, left to right, from the levels of its characters: blanks at a
// line's end take the paragraph's level (L1), runs are reversed by level
// (L2), and brackets and the like are mirrored in right-to-left text (L4).
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

#include <vector>

namespace lumopdf {
namespace text {

// Whether a paragraph reads right to left: its first strong character is
// right-to-left (Hebrew, Arabic, ...). Without one, left to right.
bool isRightToLeft(QStringView paragraph);

// The embedding level of every UTF-16 unit of `paragraph` (the two halves
// of a surrogate pair alike): even left to right, odd right to left.
std::vector<unsigned char> bidiLevels(QStringView paragraph, bool rightToLeft);

// The characters [from, to) of a paragraph with those levels, in the order
// they are shown from left to right (indices into the paragraph). Surrogate
// pairs keep their order.
std::vector<int> visualOrder(QStringView paragraph, const std::vector<unsigned char> &levels,
                             int from, int to, bool rightToLeft);

// The character drawn for `c` at `level`: its mirror image (brackets,
// less-than and greater-than, ...) in right-to-left text.
QChar shownAt(QChar c, unsigned char level);

// A line's text as shown, left to right, with mirrored characters.
QString visualText(QStringView paragraph, const std::vector<unsigned char> &levels, int from,
                   int to, bool rightToLeft);

} // namespace text
} // namespace lumopdf
