// The order in which a paragraph's characters are shown: Unicode's
// bidirectional algorithm (UAX #9) for one paragraph of implicit text.
//
// Lines are chosen in logical order; each line is then shown in visual
// order, left to right, from the levels of its characters. Explicit
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) are
// rare in edited paragraphs and count as neutrals here: their text takes
// the direction of what surrounds it. Everything else follows the
// algorithm's weak, neutral and implicit rules (W1-W7, N1-N2, I1-I2), the
// line rules L1 (blanks at a line's end take the paragraph's level) and L2
// (reversal by levels), and L4 (mirrored brackets in right-to-left text).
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
