#include "textblocks.h"

#include "pdf/fonts/fontname.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>

namespace lumodemo {

namespace {

// A word joins a row when its box shares this part of the smaller height
// with the row's main box: a raised or lowered piece shares most of it, the
// line above or below little.
constexpr double kRowOverlapMin = 0.5;
// A row splits where the gap between two words is wider than this many font
// sizes (no word space is), or where a gutter of at least kGutterMin sizes
// runs down kGutterRows rows or more.
constexpr double kColumnGap = 2.5;
constexpr double kGutterMin = 0.5;
constexpr int kGutterRows = 3;
constexpr double kGutterOverSpace = 1.25;
// Pieces closer than this part of the font size are one word to the reader;
// a word space is a quarter of the size or more.
constexpr double kJoinGap = 0.15;
// A line joins a block when the space above it is at most this part of the
// line height (paragraph spacing is larger), its x range overlaps the block's
// last line by at least this part of the narrower one, and its size matches.
constexpr double kLineGapMax = 0.55;
constexpr double kLineGapMin = -0.3;
constexpr double kHorizontalOverlapMin = 0.5;
constexpr double kSizeRatioMax = 1.25;
// Lines this much apart in size and in another face are a heading and its
// text, not one paragraph.
constexpr double kHeadingRatioMin = 1.08;
// Once a block has a pitch, a step this much larger is a paragraph's extra
// space; a line indented by this many sizes starts a new paragraph.
constexpr double kPitchGrowthMax = 1.3;
constexpr double kIndentMin = 0.8;
// Text this many times the page's own size is decoration, not a paragraph.
constexpr double kDecorativeSize = 3.0;

double sizeOf(const Word &word)
{
    return word.fontSize > 0 ? word.fontSize : word.box.height();
}

double fontSizeOf(const QVector<Word> &words)
{
    double size = 0;
    for (const Word &word : words)
        size = std::max(size, word.fontSize);
    return size;
}

double lineFontSize(const TextLine &line)
{
    const double size = fontSizeOf(line.words);
    return size > 0 ? size : line.box.height();
}

bool sizesMatch(double a, double b)
{
    if (a <= 0 || b <= 0)
        return true;
    return std::max(a, b) / std::min(a, b) <= kSizeRatioMax;
}

double horizontalOverlap(const QRectF &a, const QRectF &b)
{
    return std::min(a.right(), b.right()) - std::max(a.left(), b.left());
}

// The widest empty strip across the blocks' projections on one axis: where
// it starts (the end of the content before it) and how wide it is.
struct Cut
{
    double at = 0;
    double width = 0;
};

Cut widestGap(const QVector<TextBlock> &blocks, bool vertical)
{
    QVector<QPair<double, double>> spans;
    for (const TextBlock &block : blocks) {
        spans << (vertical ? qMakePair(block.box.top(), block.box.bottom())
                           : qMakePair(block.box.left(), block.box.right()));
    }
    std::sort(spans.begin(), spans.end());
    Cut cut;
    double reach = spans.first().second;
    for (const auto &span : qAsConst(spans)) {
        if (span.first - reach > cut.width) {
            cut.at = reach;
            cut.width = span.first - reach;
        }
        reach = std::max(reach, span.second);
    }
    return cut;
}

// Reading order by recursive cuts at the widest empty strip, across or down
// the page: a page of full-width paragraphs reads top to bottom, and a
// two-column part reads column by column, as the gap between the columns is
// wider than the spacing between paragraphs.
QVector<TextBlock> inReadingOrder(const QVector<TextBlock> &blocks)
{
    if (blocks.size() < 2)
        return blocks;
    const Cut across = widestGap(blocks, true);
    const Cut down = widestGap(blocks, false);
    if (across.width <= 0 && down.width <= 0) {
        QVector<TextBlock> sorted = blocks;
        std::stable_sort(sorted.begin(), sorted.end(), [](const TextBlock &a, const TextBlock &b) {
            return a.box.top() < b.box.top()
                || (a.box.top() == b.box.top() && a.box.left() < b.box.left());
        });
        return sorted;
    }
    const bool vertical = across.width >= down.width;
    const double at = vertical ? across.at : down.at;
    QVector<TextBlock> first;
    QVector<TextBlock> second;
    for (const TextBlock &block : blocks) {
        const double start = vertical ? block.box.top() : block.box.left();
        (start <= at ? first : second) << block;
    }
    return inReadingOrder(first) + inReadingOrder(second);
}

QString formatPoints(double value)
{
    return QString::number(value, 'f', 1) + QStringLiteral(" pt");
}

} // namespace

namespace {

bool isRightToLeft(QChar c)
{
    const QChar::Direction d = c.direction();
    return d == QChar::DirR || d == QChar::DirAL;
}

// A word of a right-to-left script as the renderer gives it, glyph by glyph
// from the left, put back in the order it is written and read: reversed,
// with the runs inside it that go left to right (digits, Latin) kept as
// they are.
QString logicalOrder(const QString &visual)
{
    bool any = false;
    for (QChar c : visual)
        any = any || isRightToLeft(c);
    if (!any)
        return visual;
    QString out;
    int i = visual.size();
    while (i > 0) {
        const QChar c = visual.at(i - 1);
        if (c.isLetterOrNumber() && !isRightToLeft(c)) {
            int start = i - 1;
            while (start > 0 && visual.at(start - 1).isLetterOrNumber()
                   && !isRightToLeft(visual.at(start - 1)))
                --start;
            out += visual.mid(start, i - start);
            i = start;
        } else {
            out += c.mirroredChar();
            --i;
        }
    }
    return out;
}

} // namespace

QVector<Word> TextLine::wordsInReadingOrder() const
{
    if (!rightToLeft)
        return words;
    QVector<Word> ordered;
    const int n = words.size();
    for (int k = 0; k < n; ++k) {
        Word word = words[n - 1 - k];
        word.text = logicalOrder(word.text);
        word.joinsPrevious = k > 0 && words[n - k].joinsPrevious;
        ordered << word;
    }
    return ordered;
}

QVector<Word> TextBlock::words() const
{
    QVector<Word> all;
    for (const TextLine &line : lines)
        all += line.wordsInReadingOrder();
    return all;
}

namespace {

bool isHyphen(QChar c)
{
    return c == QLatin1Char('-') || c == QChar(0x00AD) || c == QChar(0x2010);
}

} // namespace

namespace {

// Scripts written without spaces between words: a line break between two of
// their characters is no word space.
bool isUnspacedScript(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 0x2E80 && u <= 0x303F) // radicals, CJK symbols and punctuation
        || (u >= 0x3040 && u <= 0x30FF) // kana
        || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) // ideographs
        || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFF60) // full-width forms
        || c.isHighSurrogate(); // the ideographs beyond the basic plane
}

} // namespace

QStringList TextBlock::pieces() const
{
    QStringList out;
    bool joinNext = false;
    QVector<QVector<Word>> ordered;
    for (const TextLine &line : lines)
        ordered << line.wordsInReadingOrder();
    for (int l = 0; l < ordered.size(); ++l) {
        const QVector<Word> &words = ordered[l];
        for (int w = 0; w < words.size(); ++w) {
            QString text = words[w].text;
            const bool first = out.isEmpty();
            // Chinese and Japanese run on across a line end without a space.
            const bool unspaced = w == 0 && !first && !out.last().isEmpty() && !text.isEmpty()
                && isUnspacedScript(out.last().back()) && isUnspacedScript(text.front());
            QString piece = first || joinNext || unspaced || (w > 0 && words[w].joinsPrevious)
                ? QString()
                : QStringLiteral(" ");
            joinNext = false;
            // A word broken at the line end: "Struc-" then "ture" reads
            // "Structure"; before a capital the hyphen is the word's own.
            // Some producers set the hyphen as a piece of its own right
            // after the syllable ("de" "-"): it breaks the same word.
            const bool loneHyphen = text.size() == 1 && isHyphen(text.front()) && w > 0
                && words[w].joinsPrevious && !words[w - 1].text.isEmpty()
                && words[w - 1].text.back().isLetter();
            if (w == words.size() - 1 && l + 1 < lines.size()
                && ((text.size() > 1 && isHyphen(text.back())
                     && text.at(text.size() - 2).isLetter())
                    || loneHyphen)
                && !ordered[l + 1].isEmpty() && ordered[l + 1].first().text.at(0).isLetter()) {
                if (ordered[l + 1].first().text.at(0).isLower())
                    text.chop(1);
                joinNext = true;
            }
            out << piece + text;
        }
    }
    return out;
}

QString TextBlock::text() const
{
    return pieces().join(QString());
}

QString TextBlock::mainFontName() const
{
    QHash<QString, int> counts;
    for (const TextLine &line : lines) {
        for (const Word &word : line.words)
            counts[word.fontName] += word.text.size();
    }
    QString best;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > bestCount || (it.value() == bestCount && it.key() < best)) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best;
}

double TextBlock::mainFontSize() const
{
    QHash<qint64, int> counts;
    for (const TextLine &line : lines) {
        for (const Word &word : line.words)
            counts[qRound64(word.fontSize * 100)] += word.text.size();
    }
    qint64 best = 0;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > bestCount || (it.value() == bestCount && it.key() > best)) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best / 100.0;
}

namespace {

double medianOf(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

// Where a line stands: the foot of its words in the size most of its
// characters have, so that a raised or lowered mark does not move it.
double lineFoot(const TextLine &line)
{
    QHash<qint64, int> counts;
    for (const Word &word : line.words)
        counts[qRound64(word.fontSize * 10)] += word.text.size();
    qint64 common = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most || (it.value() == most && it.key() > common)) {
            common = it.key();
            most = it.value();
        }
    }
    QVector<double> feet;
    for (const Word &word : line.words) {
        if (qRound64(word.fontSize * 10) == common)
            feet << word.box.bottom();
    }
    return feet.isEmpty() ? line.box.bottom() : medianOf(feet);
}

// The usual space between the words of a line; 0 when it has none.
double wordSpaceOf(const TextLine &line)
{
    QVector<double> gaps;
    for (int i = 1; i < line.words.size(); ++i) {
        if (!line.words[i].joinsPrevious)
            gaps << line.words[i].box.left() - line.words[i - 1].box.right();
    }
    return medianOf(gaps);
}

} // namespace

double TextBlock::linePitch() const
{
    if (lines.size() < 2)
        return 0;
    // The usual step from line to line: the extra space between two
    // paragraphs of the block, or a line with a raised mark, is not the
    // leading of either.
    QVector<double> steps;
    for (int i = 1; i < lines.size(); ++i)
        steps << lineFoot(lines[i]) - lineFoot(lines[i - 1]);
    return medianOf(steps);
}

bool TextBlock::isJustified() const
{
    if (lines.size() < 2)
        return false;
    // Every line but the last reaches both edges, the first but for its
    // indent.
    const double size = mainFontSize() > 0 ? mainFontSize() : lines.first().box.height();
    const double tolerance = 0.3 * size;
    double left = lines.size() > 2 ? lines[1].box.left() : lines.last().box.left();
    double right = lines.last().box.right();
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (i > 0)
            left = std::min(left, lines[i].box.left());
        right = std::max(right, lines[i].box.right());
    }
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QRectF box = lines[i].box;
        if (right - box.right() > tolerance || (i > 0 && box.left() - left > tolerance))
            return false;
    }
    // Ragged lines that happen to end alike keep the font's own word space
    // on every line; justified ones stretch it, each line by its own amount.
    QVector<double> spaces;
    for (const TextLine &line : lines) {
        const double space = wordSpaceOf(line);
        if (space > 0)
            spaces << space;
    }
    if (spaces.size() < 2)
        return lines.size() > 2; // no spaces to tell by (Chinese): the edges say it
    const auto [low, high] = std::minmax_element(spaces.cbegin(), spaces.cend());
    return *high - *low > 0.02 * size;
}

double typicalTextSize(const QVector<Word> &words)
{
    QHash<qint64, int> counts;
    for (const Word &word : words)
        counts[qRound64(sizeOf(word) * 10)] += word.text.size();
    qint64 best = 0;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > bestCount || (it.value() == bestCount && it.key() < best)) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best / 10.0;
}

bool isDecorative(const Word &word, double pageTextSize)
{
    if (word.rotation % 4 != 0)
        return true;
    return pageTextSize > 0 && sizeOf(word) > kDecorativeSize * pageTextSize;
}

namespace {

struct Row
{
    QVector<Word> words; // left to right
    QRectF main; // the box of its largest word: where the baseline band is
    double size = 0;
};

double verticalShare(const QRectF &a, const QRectF &b)
{
    return std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
}

QVector<Row> intoRows(const QVector<Word> &words)
{
    QVector<Word> sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Word &a, const Word &b) { return a.box.left() < b.box.left(); });
    QVector<Row> rows;
    for (const Word &word : qAsConst(sorted)) {
        int best = -1;
        double bestDistance = 0;
        for (int i = 0; i < rows.size(); ++i) {
            const Row &row = rows[i];
            const double height = std::min(row.main.height(), word.box.height());
            if (verticalShare(row.main, word.box) < kRowOverlapMin * height)
                continue;
            const double distance = std::abs(row.main.center().y() - word.box.center().y());
            if (best < 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        if (best < 0) {
            rows.append(Row { { word }, word.box, sizeOf(word) });
            continue;
        }
        Row &row = rows[best];
        row.words.append(word);
        if (sizeOf(word) > row.size * 1.05) {
            row.main = word.box;
            row.size = sizeOf(word);
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row &a, const Row &b) { return a.main.top() < b.main.top(); });
    return rows;
}

// The empty strips of a row at least `minimum` wide, left and right edge.
QVector<QPair<double, double>> rowGaps(const Row &row, double minimum)
{
    QVector<QPair<double, double>> gaps;
    double reach = row.words.first().box.right();
    for (int i = 1; i < row.words.size(); ++i) {
        const QRectF box = row.words[i].box;
        if (box.left() - reach >= minimum)
            gaps << qMakePair(reach, box.left());
        reach = std::max(reach, box.right());
    }
    return gaps;
}

bool rowCrosses(const Row &row, double left, double right)
{
    for (const Word &word : row.words) {
        if (word.box.right() > left && word.box.left() < right)
            return true;
    }
    return false;
}

// The usual word space of some rows: the median of their gaps between
// words, leaving out the gaps that make the strip from `left` to `right`.
double wordSpace(const QVector<Row> &rows, const QVector<int> &which, double left, double right)
{
    QVector<double> gaps;
    for (int j : which) {
        const Row &row = rows[j];
        for (const auto &gap : rowGaps(row, kJoinGap * row.size)) {
            if (gap.second <= left || gap.first >= right)
                gaps << gap.second - gap.first;
        }
    }
    if (gaps.isEmpty())
        return 0;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

// Whether the strip from `left` to `right` in row `at` stays empty down the
// rows around it for at least kGutterRows rows that have text on both sides,
// and stays wider there than those rows' word spaces: in monospace and in
// justified text the spaces of some lines stand above each other, and that
// is no gutter.
bool isGutter(const QVector<Row> &rows, int at, double left, double right)
{
    const double minimum = kGutterMin * rows[at].size;
    int count = 1;
    QVector<int> crossed { at };
    double stripLeft = left;
    double stripRight = right;
    auto wideEnough = [&] {
        return stripRight - stripLeft
            > kGutterOverSpace * wordSpace(rows, crossed, stripLeft, stripRight);
    };
    for (int direction : { -1, 1 }) {
        double l = left;
        double r = right;
        for (int j = at + direction, previous = at; j >= 0 && j < rows.size();
             previous = j, j += direction) {
            const double step = std::abs(rows[j].main.top() - rows[previous].main.top());
            if (step > 2.5 * std::max(rows[j].size, rows[previous].size))
                break;
            if (rowCrosses(rows[j], l, r)) {
                // Narrow the strip to a gap of this row that still overlaps it.
                bool found = false;
                for (const auto &gap : rowGaps(rows[j], minimum)) {
                    const double nl = std::max(l, gap.first);
                    const double nr = std::min(r, gap.second);
                    if (nr - nl >= minimum) {
                        l = nl;
                        r = nr;
                        found = true;
                        break;
                    }
                }
                if (!found)
                    break;
                ++count;
                crossed << j;
                stripLeft = std::max(stripLeft, l);
                stripRight = std::min(stripRight, r);
            } else if (rows[j].words.first().box.left() < l
                       && rows[j].words.last().box.right() > r) {
                ++count;
            }
        }
    }
    // All the rows it runs down: a gutter runs down a column's length, and
    // the word spaces of so many rows are of the common width.
    return count >= kGutterRows && wideEnough();
}

TextLine lineOf(const QVector<Word> &words)
{
    TextLine line;
    line.words = words;
    for (int i = 0; i < line.words.size(); ++i) {
        Word &word = line.words[i];
        line.box = i == 0 ? word.box : line.box.united(word.box);
        if (i > 0) {
            const Word &previous = line.words[i - 1];
            const double size = std::max(sizeOf(word), sizeOf(previous));
            word.joinsPrevious = word.box.left() - previous.box.right() < kJoinGap * size;
        } else {
            word.joinsPrevious = false;
        }
    }
    int rtl = 0;
    int ltr = 0;
    for (const Word &word : qAsConst(line.words)) {
        for (QChar c : word.text) {
            if (isRightToLeft(c))
                ++rtl;
            else if (c.direction() == QChar::DirL)
                ++ltr;
        }
    }
    line.rightToLeft = rtl > ltr;
    return line;
}

} // namespace

QVector<TextLine> groupIntoLines(const QVector<Word> &words)
{
    QVector<Word> kept;
    for (const Word &word : words) {
        if (!word.text.trimmed().isEmpty())
            kept << word;
    }
    const double pageSize = typicalTextSize(kept);
    QVector<Word> text;
    for (const Word &word : qAsConst(kept)) {
        if (!isDecorative(word, pageSize))
            text << word;
    }
    const QVector<Row> rows = intoRows(text);
    QVector<TextLine> lines;
    for (int r = 0; r < rows.size(); ++r) {
        const Row &row = rows[r];
        QVector<Word> current { row.words.first() };
        double reach = row.words.first().box.right();
        for (int i = 1; i < row.words.size(); ++i) {
            const Word &word = row.words[i];
            const double gap = word.box.left() - reach;
            const bool split = gap > kColumnGap * row.size
                || (gap >= kGutterMin * row.size && isGutter(rows, r, reach, word.box.left()));
            if (split) {
                lines << lineOf(current);
                current.clear();
            }
            current << word;
            reach = std::max(reach, word.box.right());
        }
        lines << lineOf(current);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const TextLine &a, const TextLine &b) {
        return a.box.top() < b.box.top()
            || (a.box.top() == b.box.top() && a.box.left() < b.box.left());
    });
    return lines;
}

namespace {

double mainTop(const TextLine &line)
{
    // The top of the line's largest words, so that a raised piece does not
    // make a line look further from the one above.
    const double size = lineFontSize(line);
    double top = line.box.bottom();
    for (const Word &word : line.words) {
        if (sizeOf(word) >= 0.8 * size)
            top = std::min(top, word.box.top());
    }
    return top;
}

// The edge a line of the block starts from: the left one, or the right one
// in a right-to-left script; as a coordinate that grows toward the line's
// end, so that an indent is a larger number either way.
double startOf(const QRectF &box, bool rightToLeft)
{
    return rightToLeft ? -box.right() : box.left();
}

double endOf(const QRectF &box, bool rightToLeft)
{
    return rightToLeft ? -box.left() : box.right();
}

double bodyStart(const TextBlock &block, bool rightToLeft)
{
    if (block.lines.size() < 2)
        return startOf(block.lines.first().box, rightToLeft);
    double start = startOf(block.lines[1].box, rightToLeft);
    for (int i = 2; i < block.lines.size(); ++i)
        start = std::min(start, startOf(block.lines[i].box, rightToLeft));
    return start;
}

// The font a line is mostly set in, and whether its name says bold.
QString lineFont(const TextLine &line)
{
    QHash<QString, int> counts;
    for (const Word &word : line.words)
        counts[baseFontName(word.fontName)] += word.text.size();
    QString best;
    int bestCount = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > bestCount || (it.value() == bestCount && it.key() < best)) {
            best = it.key();
            bestCount = it.value();
        }
    }
    return best;
}

bool looksBold(const QString &fontName)
{
    static const QRegularExpression weight(QStringLiteral("bold|black|heavy|semibold|demi|,bd|-bd"),
                                           QRegularExpression::CaseInsensitiveOption);
    return weight.match(fontName).hasMatch();
}

// A line ends a sentence: what a paragraph's last line does, and what the
// first line of a hanging-indent paragraph seldom does.
bool endsSentence(const TextLine &line)
{
    const QVector<Word> words = line.wordsInReadingOrder();
    if (words.isEmpty() || words.last().text.isEmpty())
        return true;
    const QChar c = words.last().text.back();
    return c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?')
        || c == QLatin1Char(':') || c == QChar(0x3002);
}

bool continuesBlock(const TextBlock &block, const TextLine &line)
{
    const TextLine &last = block.lines.last();
    const double height = std::min(last.box.height(), line.box.height());
    const double gap = mainTop(line) - last.box.bottom();
    const double narrower = std::min(last.box.width(), line.box.width());
    if (gap > kLineGapMax * height || gap < kLineGapMin * height
        || horizontalOverlap(last.box, line.box) < kHorizontalOverlapMin * narrower
        || !sizesMatch(lineFontSize(last), lineFontSize(line)))
        return false;
    // A heading set a little larger than the text under it, in another
    // weight or face: the size alone does not tell it, the change of type
    // with it does.
    const double lastSize = lineFontSize(last);
    const double size = lineFontSize(line);
    const double ratio = std::max(lastSize, size) / std::max(0.01, std::min(lastSize, size));
    const QString lastFont = lineFont(last);
    const QString font = lineFont(line);
    if (ratio > kHeadingRatioMin && (looksBold(lastFont) != looksBold(font) || lastFont != font))
        return false;
    if (block.lines.size() >= 2) {
        const TextLine &before = block.lines[block.lines.size() - 2];
        const double pitch = mainTop(last) - mainTop(before);
        if (mainTop(line) - mainTop(last) > kPitchGrowthMax * pitch + 0.5)
            return false;
    }
    const bool rtl = line.rightToLeft;
    const double start = startOf(line.box, rtl);
    const double body = bodyStart(block, rtl);
    if (block.lines.size() >= 2) {
        // A line standing out before the block's other lines opens the next
        // hanging-indent paragraph.
        const double first = startOf(block.lines.first().box, rtl);
        if (first < body - kIndentMin * size && start < body - kIndentMin * size)
            return false;
        return start - body <= kIndentMin * size;
    }
    if (start - body <= kIndentMin * size)
        return true;
    // An indented line under a single one opens a paragraph, unless the one
    // above is the first line of a hanging indent: it runs to the end of the
    // line and stops mid-sentence.
    return endOf(last.box, rtl) >= endOf(line.box, rtl) - size && !endsSentence(last);
}

} // namespace

QVector<TextBlock> groupIntoBlocks(const QVector<TextLine> &lines)
{
    QVector<TextBlock> blocks;
    QVector<bool> open; // a block ends for good when a line below it starts a new one there
    for (const TextLine &line : lines) {
        int best = -1;
        double bestGap = 0;
        for (int i = 0; i < blocks.size(); ++i) {
            if (!open[i] || !continuesBlock(blocks[i], line))
                continue;
            const double gap = line.box.top() - blocks[i].lines.last().box.bottom();
            if (best < 0 || gap < bestGap) {
                best = i;
                bestGap = gap;
            }
        }
        if (best < 0) {
            // A block whose last line sits right above this one is finished:
            // no later line may join it past the paragraph that starts here.
            for (int i = 0; i < blocks.size(); ++i) {
                const TextLine &last = blocks[i].lines.last();
                if (open[i] && horizontalOverlap(last.box, line.box) > 0
                    && line.box.top() >= last.box.top())
                    open[i] = false;
            }
            blocks.append(TextBlock { { line }, line.box });
            open.append(true);
        } else {
            blocks[best].lines.append(line);
            blocks[best].box = blocks[best].box.united(line.box);
        }
    }
    return inReadingOrder(blocks);
}

QVector<TextBlock> groupWords(const QVector<Word> &words)
{
    return groupIntoBlocks(groupIntoLines(words));
}

QString baseFontName(const QString &fontName)
{
    return lumopdf::parseFontName(fontName).base;
}

namespace {

// A block that stands alone at the top or the foot of the page, short and
// well apart from the text: a page number or a running title, which the
// page body does not reach.
bool isRunningLine(const TextBlock &block, const QVector<TextBlock> &blocks, bool foot)
{
    if (block.lines.size() != 1 || blocks.size() < 2)
        return false;
    QRectF text;
    double nearest = -1;
    for (const TextBlock &other : blocks) {
        if (&other == &block)
            continue;
        text = text.isNull() ? other.box : text.united(other.box);
        const double gap
            = foot ? block.box.top() - other.box.bottom() : other.box.top() - block.box.bottom();
        if (gap < 0)
            return false; // not the last (or first) block of the page
        nearest = nearest < 0 ? gap : std::min(nearest, gap);
    }
    return block.box.width() <= text.width() / 3 && nearest >= 2 * block.box.height();
}

} // namespace

QRectF pageBody(const QSizeF &pageSize, const QVector<TextBlock> &blocks)
{
    const QRectF page(QPointF(0, 0), pageSize);
    QRectF text;
    double footTop = pageSize.height();
    double headBottom = 0;
    for (const TextBlock &block : blocks) {
        if (isRunningLine(block, blocks, true)) {
            footTop = std::min(footTop, block.box.top() - block.box.height());
            continue;
        }
        if (isRunningLine(block, blocks, false)) {
            headBottom = std::max(headBottom, block.box.bottom() + block.box.height());
            continue;
        }
        text = text.isNull() ? block.box : text.united(block.box);
    }
    if (text.isNull())
        return page;
    const double horizontal = std::max(0.0, std::min(text.left(), pageSize.width() - text.right()));
    const double vertical = std::max(0.0, std::min(text.top(), pageSize.height() - text.bottom()));
    QRectF body = page.adjusted(horizontal, vertical, -horizontal, -vertical);
    // The body ends above a page number or running line, and starts below
    // one: text that runs on into the footer does not fit.
    body.setBottom(std::max(text.bottom(), std::min(body.bottom(), footTop)));
    body.setTop(std::min(text.top(), std::max(body.top(), headBottom)));
    return body;
}

QRectF roundedOut(const QRectF &rect)
{
    const double left = std::floor(rect.left());
    const double top = std::floor(rect.top());
    return QRectF(QPointF(left, top), QPointF(std::ceil(rect.right()), std::ceil(rect.bottom())));
}

bool boxesOverlap(const QRectF &a, const QRectF &b)
{
    const QRectF shared = a.intersected(b);
    return shared.width() > kRoundingSlack && shared.height() > kRoundingSlack;
}

namespace {

// Finds each word of `wanted` among `words` at its place; marks the ones
// found in `used`. The first word not found is returned through `missing`.
bool findWords(const QVector<Word> &wanted, const QVector<Word> &words, QVector<bool> &used,
               double tolerance, const Word **missing)
{
    for (const Word &word : wanted) {
        int match = -1;
        for (int i = 0; i < words.size(); ++i) {
            if (used[i] || words[i].text != word.text)
                continue;
            const QPointF delta = words[i].box.center() - word.box.center();
            if (std::abs(delta.x()) <= tolerance && std::abs(delta.y()) <= tolerance) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            if (missing)
                *missing = &word;
            return false;
        }
        used[match] = true;
    }
    return true;
}

// A block's words as the renderer gave them, to be found again on a page.
QVector<Word> pageWords(const TextBlock &block)
{
    QVector<Word> all;
    for (const TextLine &line : block.lines)
        all += line.words;
    return all;
}

QVector<Word> textWords(const QVector<Word> &words)
{
    const double size = typicalTextSize(words);
    QVector<Word> kept;
    for (const Word &word : words) {
        if (!word.text.trimmed().isEmpty() && !isDecorative(word, size))
            kept << word;
    }
    return kept;
}

// The lines of a block's words made into one block, whatever their spacing.
TextBlock oneBlock(const QVector<Word> &words)
{
    TextBlock block;
    for (const TextLine &line : groupIntoLines(words)) {
        block.lines << line;
        block.box = block.box.isNull() ? line.box : block.box.united(line.box);
    }
    return block;
}

} // namespace

QVector<TextBlock> blocksAfterChange(const QVector<TextBlock> &before, int edited,
                                     const QVector<Word> &words, double tolerance)
{
    const QVector<Word> text = textWords(words);
    QVector<bool> used(text.size(), false);
    QVector<TextBlock> blocks;
    for (int b = 0; b < before.size(); ++b) {
        if (b == edited)
            continue;
        QVector<bool> trial = used;
        if (!findWords(pageWords(before[b]), text, trial, tolerance, nullptr))
            return groupWords(words); // not the page the change was made on
        used = trial;
    }
    QVector<Word> rest;
    for (int i = 0; i < text.size(); ++i) {
        if (!used[i])
            rest << text[i];
    }
    for (int b = 0; b < before.size(); ++b) {
        if (b != edited)
            blocks << before[b];
        else if (!rest.isEmpty())
            blocks << oneBlock(rest);
    }
    return blocks;
}

LayoutProblem findLayoutProblem(const QRectF &extent, int edited, const QVector<TextBlock> &blocks,
                                const QRectF &body, const QRectF &was)
{
    LayoutProblem problem;
    double largest = 0;
    for (int i = 0; i < blocks.size(); ++i) {
        if (i == edited || !boxesOverlap(extent, blocks[i].box))
            continue;
        const QRectF shared = extent.intersected(blocks[i].box);
        // What the block overlapped before it changed; only more than that,
        // beyond the rounding slack, is the change's.
        QRectF already;
        if (!was.isEmpty() && was.intersects(blocks[i].box))
            already = was.intersected(blocks[i].box);
        const double addedHeight = shared.height() - already.height();
        const double addedWidth = shared.width() - already.width();
        if (addedHeight <= kRoundingSlack && addedWidth <= kRoundingSlack)
            continue;
        const double height = addedHeight > kRoundingSlack ? addedHeight : shared.height();
        const double width = addedWidth > kRoundingSlack ? addedWidth : shared.width();
        if (height * width > largest) {
            largest = height * width;
            problem.overlappedBlock = i;
            problem.overlapHeight = height;
            problem.overlapWidth = width;
        }
    }
    const QRectF rounded = roundedOut(body);
    auto past = [&](const QRectF &r) {
        return std::array<double, 4> { r.bottom() - rounded.bottom(), r.right() - rounded.right(),
                                       rounded.left() - r.left(), rounded.top() - r.top() };
    };
    const std::array<double, 4> now = past(extent);
    const std::array<double, 4> before
        = was.isEmpty() ? std::array<double, 4> { 0, 0, 0, 0 } : past(was);
    for (int side = 0; side < 4; ++side)
        problem.pastBody = std::max(problem.pastBody, now[side] - std::max(0.0, before[side]));
    return problem;
}

namespace {

// The parts of a layout problem as clauses, joined; empty when it fits. The
// status texts are the editor's, in its main window's translation context.
QString problemClauses(int edited, const LayoutProblem &problem, const QVector<TextBlock> &blocks)
{
    QStringList parts;
    if (problem.overlaps()) {
        const TextBlock &other = blocks[problem.overlappedBlock];
        parts << QCoreApplication::translate(
                     "KxPdfMainWindow",
                     "block %1 now overlaps block %2 by %3 (%4 of its %5 height)")
                     .arg(edited + 1)
                     .arg(problem.overlappedBlock + 1)
                     .arg(
                         formatPoints(problem.overlapHeight),
                         QString::number(100.0 * problem.overlapHeight / other.box.height(), 'f', 0)
                             + QLatin1Char('%'),
                         formatPoints(other.box.height()));
    }
    if (problem.runsPastBody())
        parts << QCoreApplication::translate("KxPdfMainWindow",
                                             "block %1 runs %2 past the page body")
                     .arg(edited + 1)
                     .arg(formatPoints(problem.pastBody));
    return parts.join(QStringLiteral("; "));
}

} // namespace

QString describeLayoutProblem(int edited, const LayoutProblem &problem,
                              const QVector<TextBlock> &blocks)
{
    QString line = problemClauses(edited, problem, blocks);
    if (line.isEmpty())
        return QCoreApplication::translate("KxPdfMainWindow",
                                           "block %1 fits: no overlap, inside the page body")
            .arg(edited + 1);
    line[0] = line[0].toUpper();
    return line;
}

ReplacementVerdict checkReplacement(const QVector<TextBlock> &before, int edited,
                                    const QVector<Word> &returned, const QRectF &body,
                                    double tolerance, const QRectF &was)
{
    ReplacementVerdict verdict;
    if (edited < 0 || edited >= before.size()) {
        verdict.reason
            = QCoreApplication::translate("KxPdfMainWindow", "no edited block to compare against");
        return verdict;
    }
    const QVector<Word> text = textWords(returned);
    QVector<bool> used(text.size(), false);
    int kept = 0;
    for (int b = 0; b < before.size(); ++b) {
        if (b == edited)
            continue;
        // `missing` points into this copy, so it must outlive the message.
        const QVector<Word> words = pageWords(before[b]);
        const Word *missing = nullptr;
        if (!findWords(words, text, used, tolerance, &missing)) {
            verdict.reason
                = QCoreApplication::translate("KxPdfMainWindow",
                                              "word \"%1\" of block %2 is missing or moved "
                                              "(was at %3, %4)")
                      .arg(missing->text)
                      .arg(b + 1)
                      .arg(formatPoints(missing->box.left()), formatPoints(missing->box.top()));
            return verdict;
        }
        kept += words.size();
    }
    QVector<Word> fixed;
    for (int i = 0; i < text.size(); ++i) {
        if (!used[i])
            fixed << text[i];
    }
    if (fixed.isEmpty()) {
        verdict.reason
            = QCoreApplication::translate("KxPdfMainWindow", "the fixed block has no text");
        return verdict;
    }
    // The fixed text may hold several paragraphs; its lines must still stack
    // as one piece, with no line off on its own elsewhere on the page.
    const QVector<TextLine> lines = groupIntoLines(fixed);
    verdict.fixedExtent = lines.first().box;
    for (int i = 1; i < lines.size(); ++i) {
        const QRectF box = lines[i].box;
        const double size = lineFontSize(lines[i]);
        if (box.top() - verdict.fixedExtent.bottom() > 2.0 * size
            || horizontalOverlap(box, verdict.fixedExtent) <= 0) {
            TextBlock stray;
            stray.lines << lines[i];
            verdict.reason
                = QCoreApplication::translate(
                      "KxPdfMainWindow", "text appeared outside the fixed block, at %1, %2: \"%3\"")
                      .arg(formatPoints(box.left()), formatPoints(box.top()),
                           stray.text().left(40));
            return verdict;
        }
        verdict.fixedExtent = verdict.fixedExtent.united(box);
    }
    const LayoutProblem problem = findLayoutProblem(verdict.fixedExtent, edited, before, body, was);
    if (problem.any()) {
        verdict.reason = QCoreApplication::translate("KxPdfMainWindow",
                                                     "the fixed text still does not fit: %1")
                             .arg(problemClauses(edited, problem, before));
        return verdict;
    }
    verdict.accepted = true;
    verdict.reason
        = QCoreApplication::translate("KxPdfMainWindow",
                                      "block %1 now %2 x %3 pt at (%4, %5), inside the body, "
                                      "clear of the others; %6 other words unchanged")
              .arg(edited + 1)
              .arg(qRound(verdict.fixedExtent.width()))
              .arg(qRound(verdict.fixedExtent.height()))
              .arg(qRound(verdict.fixedExtent.left()))
              .arg(qRound(verdict.fixedExtent.top()))
              .arg(kept);
    return verdict;
}

FitShortfall parseFitShortfall(const QString &message)
{
    static const QRegularExpression shortfall(
        QStringLiteral("needs\\s+(\\d+(?:\\.\\d+)?)\\s*(?:pt|points?)\\b(?:\\s+of\\s+height)?"
                       "\\s*,?\\s*(?:and\\s+)?the\\s+box\\s+can\\s+grow\\s+to\\s+(?:only\\s+)?"
                       "(\\d+(?:\\.\\d+)?)\\s*(?:pt|points?)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    FitShortfall result;
    const QRegularExpressionMatch match = shortfall.match(message);
    if (!match.hasMatch())
        return result;
    result.needs = match.captured(1).toDouble();
    result.canGrowTo = match.captured(2).toDouble();
    result.found = result.needs > 0 && result.canGrowTo >= 0;
    return result;
}

QString explainFixFailure(const QString &message, int edited, int wordCount)
{
    const FitShortfall fit = parseFitShortfall(message);
    if (fit.found && fit.needs > fit.canGrowTo) {
        // The height a text needs grows with its length, so the part of the
        // height that does not fit is about the part of the words to cut.
        const int cut
            = std::max(1, int(std::ceil(wordCount * (fit.needs - fit.canGrowTo) / fit.needs)));
        return QCoreApplication::translate(
                   "KxPdfMainWindow",
                   "The AI fix cannot fit block %1: even set smaller, its text needs "
                   "%2 of height and the block can grow to %3 only. Shorten it by "
                   "about %4 words, or make room below it. The page is unchanged.")
            .arg(edited + 1)
            .arg(formatPoints(fit.needs), formatPoints(fit.canGrowTo))
            .arg(cut);
    }
    QString reason = message.trimmed();
    static const QRegularExpression prefix(QStringLiteral("^Server error \\d+:\\s*"));
    reason.remove(prefix);
    if (reason.isEmpty())
        return QCoreApplication::translate(
            "KxPdfMainWindow",
            "The AI fix ended without a result for the page; the page is unchanged");
    return QCoreApplication::translate(
               "KxPdfMainWindow",
               "The AI fix of block %1 did not succeed: %2. The page is unchanged.")
        .arg(edited + 1)
        .arg(reason);
}

FitOutcome fitOutcomeOf(const TextBlock &before, const TextBlock &fixed)
{
    FitOutcome outcome;
    const double was = before.mainFontSize();
    if (was > 0 && fixed.mainFontSize() > 0)
        outcome.scalePercent = int(std::lround(100.0 * fixed.mainFontSize() / was));
    outcome.font = baseFontName(fixed.mainFontName());
    outcome.lines = fixed.lines.size();
    return outcome;
}

QString describeFitOutcome(const FitOutcome &outcome)
{
    // No plural forms: the editor ships no English translation to spell them.
    if (outcome.lines == 1)
        return QCoreApplication::translate("KxPdfMainWindow", "Set at %1 % in %2, 1 line")
            .arg(outcome.scalePercent)
            .arg(outcome.font);
    return QCoreApplication::translate("KxPdfMainWindow", "Set at %1 % in %2, %3 lines")
        .arg(outcome.scalePercent)
        .arg(outcome.font)
        .arg(outcome.lines);
}

} // namespace lumodemo
