#include "textblocks.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cmath>

namespace lumodemo {

namespace {

// A word joins a line when its vertical centre is this close to the line's,
// in parts of the smaller height, and the gap to the line's last word is no
// wider than this many font sizes (a column gap is wider).
constexpr double kSameLineCentre = 0.4;
constexpr double kWordGapMax = 1.2;
constexpr double kWordGapMin = -0.5;
// A line joins a block when the space above it is at most this part of the
// line height (paragraph spacing is larger), its x range overlaps the block's
// last line by at least this part of the narrower one, and its size matches.
constexpr double kLineGapMax = 0.55;
constexpr double kLineGapMin = -0.3;
constexpr double kHorizontalOverlapMin = 0.5;
constexpr double kSizeRatioMax = 1.25;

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

QVector<Word> TextBlock::words() const
{
    QVector<Word> all;
    for (const TextLine &line : lines)
        all += line.words;
    return all;
}

QString TextBlock::text() const
{
    QStringList parts;
    for (const TextLine &line : lines) {
        for (const Word &word : line.words)
            parts << word.text;
    }
    return parts.join(QLatin1Char(' '));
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

double TextBlock::linePitch() const
{
    if (lines.size() < 2)
        return 0;
    return (lines.last().box.top() - lines.first().box.top()) / (lines.size() - 1);
}

QVector<TextLine> groupIntoLines(const QVector<Word> &words)
{
    QVector<Word> sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Word &a, const Word &b) { return a.box.left() < b.box.left(); });
    QVector<TextLine> lines;
    for (const Word &word : qAsConst(sorted)) {
        if (word.text.trimmed().isEmpty())
            continue;
        const double size = word.fontSize > 0 ? word.fontSize : word.box.height();
        int best = -1;
        double bestDistance = 0;
        for (int i = 0; i < lines.size(); ++i) {
            const TextLine &line = lines[i];
            const double distance = std::abs(line.box.center().y() - word.box.center().y());
            const double height = std::min(line.box.height(), word.box.height());
            const double gap = word.box.left() - line.box.right();
            if (distance > kSameLineCentre * height || gap > kWordGapMax * size
                || gap < kWordGapMin * size)
                continue;
            if (best < 0 || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        if (best < 0) {
            lines.append(TextLine { { word }, word.box });
        } else {
            lines[best].words.append(word);
            lines[best].box = lines[best].box.united(word.box);
        }
    }
    std::stable_sort(lines.begin(), lines.end(), [](const TextLine &a, const TextLine &b) {
        return a.box.top() < b.box.top()
            || (a.box.top() == b.box.top() && a.box.left() < b.box.left());
    });
    return lines;
}

QVector<TextBlock> groupIntoBlocks(const QVector<TextLine> &lines)
{
    QVector<TextBlock> blocks;
    for (const TextLine &line : lines) {
        int best = -1;
        double bestGap = 0;
        for (int i = 0; i < blocks.size(); ++i) {
            const TextLine &last = blocks[i].lines.last();
            const double height = std::min(last.box.height(), line.box.height());
            const double gap = line.box.top() - last.box.bottom();
            const double narrower = std::min(last.box.width(), line.box.width());
            if (gap > kLineGapMax * height || gap < kLineGapMin * height
                || horizontalOverlap(last.box, line.box) < kHorizontalOverlapMin * narrower
                || !sizesMatch(lineFontSize(last), lineFontSize(line)))
                continue;
            if (best < 0 || gap < bestGap) {
                best = i;
                bestGap = gap;
            }
        }
        if (best < 0) {
            blocks.append(TextBlock { { line }, line.box });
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
    static const QRegularExpression subsetTag(QStringLiteral("^[A-Z]{6}\\+"));
    QString name = fontName;
    name.remove(subsetTag);
    return name;
}

QRectF pageBody(const QSizeF &pageSize, const QVector<TextBlock> &blocks)
{
    const QRectF page(QPointF(0, 0), pageSize);
    QRectF text;
    for (const TextBlock &block : blocks)
        text = text.isNull() ? block.box : text.united(block.box);
    if (text.isNull())
        return page;
    const double horizontal = std::max(0.0, std::min(text.left(), pageSize.width() - text.right()));
    const double vertical = std::max(0.0, std::min(text.top(), pageSize.height() - text.bottom()));
    return page.adjusted(horizontal, vertical, -horizontal, -vertical);
}

bool boxesOverlap(const QRectF &a, const QRectF &b)
{
    const QRectF shared = a.intersected(b);
    return shared.width() > 0.5 && shared.height() > 0.5;
}

LayoutProblem findLayoutProblem(const QRectF &extent, int edited, const QVector<TextBlock> &blocks,
                                const QRectF &body)
{
    LayoutProblem problem;
    double largest = 0;
    for (int i = 0; i < blocks.size(); ++i) {
        if (i == edited || !boxesOverlap(extent, blocks[i].box))
            continue;
        const QRectF shared = extent.intersected(blocks[i].box);
        const double area = shared.width() * shared.height();
        if (area > largest) {
            largest = area;
            problem.overlappedBlock = i;
            problem.overlapHeight = shared.height();
            problem.overlapWidth = shared.width();
        }
    }
    problem.pastBody
        = std::max({ 0.0, extent.bottom() - body.bottom(), extent.right() - body.right(),
                     body.left() - extent.left(), body.top() - extent.top() });
    return problem;
}

QString describeLayoutProblem(int edited, const LayoutProblem &problem,
                              const QVector<TextBlock> &blocks)
{
    QStringList parts;
    if (problem.overlaps()) {
        const TextBlock &other = blocks[problem.overlappedBlock];
        parts << QStringLiteral("block %1 now overlaps block %2 by %3 (%4 of its %5 height)")
                     .arg(edited + 1)
                     .arg(problem.overlappedBlock + 1)
                     .arg(
                         formatPoints(problem.overlapHeight),
                         QString::number(100.0 * problem.overlapHeight / other.box.height(), 'f', 0)
                             + QLatin1Char('%'),
                         formatPoints(other.box.height()));
    }
    if (problem.runsPastBody())
        parts << QStringLiteral("block %1 runs %2 past the page body")
                     .arg(edited + 1)
                     .arg(formatPoints(problem.pastBody));
    if (parts.isEmpty())
        return QStringLiteral("block %1 fits: no overlap, inside the page body").arg(edited + 1);
    QString line = parts.join(QStringLiteral("; "));
    line[0] = line[0].toUpper();
    return line;
}

ReplacementVerdict checkReplacement(const QVector<TextBlock> &before, int edited,
                                    const QVector<Word> &returned, const QRectF &body,
                                    double tolerance)
{
    ReplacementVerdict verdict;
    if (edited < 0 || edited >= before.size()) {
        verdict.reason = QStringLiteral("no edited block to compare against");
        return verdict;
    }
    QVector<bool> used(returned.size(), false);
    int kept = 0;
    for (int b = 0; b < before.size(); ++b) {
        if (b == edited)
            continue;
        for (const Word &word : before[b].words()) {
            int match = -1;
            for (int i = 0; i < returned.size(); ++i) {
                if (used[i] || returned[i].text != word.text)
                    continue;
                const QPointF delta = returned[i].box.center() - word.box.center();
                if (std::abs(delta.x()) <= tolerance && std::abs(delta.y()) <= tolerance) {
                    match = i;
                    break;
                }
            }
            if (match < 0) {
                verdict.reason
                    = QStringLiteral("word \"%1\" of block %2 is missing or moved "
                                     "(was at %3, %4)")
                          .arg(word.text)
                          .arg(b + 1)
                          .arg(formatPoints(word.box.left()), formatPoints(word.box.top()));
                return verdict;
            }
            used[match] = true;
            ++kept;
        }
    }
    QVector<Word> fixed;
    for (int i = 0; i < returned.size(); ++i) {
        if (!used[i] && !returned[i].text.trimmed().isEmpty())
            fixed << returned[i];
    }
    if (fixed.isEmpty()) {
        verdict.reason = QStringLiteral("the fixed block has no text");
        return verdict;
    }
    const QVector<TextBlock> fixedBlocks = groupWords(fixed);
    for (const TextBlock &block : fixedBlocks)
        verdict.fixedExtent
            = verdict.fixedExtent.isNull() ? block.box : verdict.fixedExtent.united(block.box);
    if (fixedBlocks.size() > 1) {
        const QRectF stray = fixedBlocks[1].box;
        verdict.reason = QStringLiteral("text appeared outside the fixed block, at %1, %2: \"%3\"")
                             .arg(formatPoints(stray.left()), formatPoints(stray.top()),
                                  fixedBlocks[1].text().left(40));
        return verdict;
    }
    const LayoutProblem problem = findLayoutProblem(verdict.fixedExtent, edited, before, body);
    if (problem.any()) {
        verdict.reason = QStringLiteral("the fixed text still does not fit: ")
            + describeLayoutProblem(edited, problem, before).toLower();
        return verdict;
    }
    verdict.accepted = true;
    verdict.reason = QStringLiteral("block %1 now %2 x %3 pt at (%4, %5), inside the body, "
                                    "clear of the others; %6 other words unchanged")
                         .arg(edited + 1)
                         .arg(qRound(verdict.fixedExtent.width()))
                         .arg(qRound(verdict.fixedExtent.height()))
                         .arg(qRound(verdict.fixedExtent.left()))
                         .arg(qRound(verdict.fixedExtent.top()))
                         .arg(kept);
    return verdict;
}

} // namespace lumodemo
