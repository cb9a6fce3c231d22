#include "editrun.h"

#include <QtCore/QRegularExpression>

#include <algorithm>

namespace lumodemo {

namespace {

EditStyle styleFor(const QString &fontName, qreal size, const TextBlock &block, const QColor &color)
{
    EditStyle style;
    style.font = baseFontName(fontName);
    lumopdf::resolveFamily(style.font, &style.bold, &style.italic);
    style.size = size;
    style.color = color;
    style.leading = block.linePitch();
    if (!block.lines.isEmpty()) {
        // Sub-point differences are the glyphs' side bearings, not an indent.
        auto indent = [](qreal value) { return std::abs(value) > 0.5 ? value : 0; };
        const QRectF first = block.lines.first().box;
        if (block.lines.size() > 1 && !block.lines.first().rightToLeft) {
            // The lines after the first set in from the block's left edge:
            // a hanging indent, whose first line stands out by as much.
            qreal rest = block.lines[1].box.left();
            for (int i = 2; i < block.lines.size(); ++i)
                rest = std::min(rest, block.lines[i].box.left());
            style.lineIndent = indent(rest - block.box.left());
        }
        style.firstLineIndent = indent(first.left() - block.box.left() - style.lineIndent);
    }
    return style;
}

} // namespace

EditStyle editStyle(const TextBlock &block, const QColor &color)
{
    return styleFor(block.mainFontName(), block.mainFontSize(), block, color);
}

namespace {

// Colours read from a rendering differ by a step or two where glyph edges
// blend; the same ink is the same colour.
bool sameColor(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12
        && std::abs(a.blue() - b.blue()) <= 12;
}

bool sameStyle(const EditStyle &a, const EditStyle &b)
{
    return a.font == b.font && qFuzzyCompare(a.size, b.size) && a.bold == b.bold
        && a.italic == b.italic && sameColor(a.color, b.color);
}

// Each word's style, in the order of block.words().
QVector<EditStyle> wordStyles(const TextBlock &block, const QVector<QColor> &colors,
                              const QColor &color)
{
    QVector<EditStyle> styles;
    const QVector<Word> words = block.words();
    for (int i = 0; i < words.size(); ++i) {
        const QColor own = i < colors.size() && colors[i].isValid() ? colors[i] : color;
        styles << styleFor(words[i].fontName, words[i].fontSize, block, own);
    }
    return styles;
}

// Consecutive pieces of one style as one run.
QVector<StyledText> runsOf(const QVector<EditStyle> &styles, const QStringList &pieces)
{
    QVector<StyledText> runs;
    for (int i = 0; i < styles.size() && i < pieces.size(); ++i) {
        if (runs.isEmpty() || !sameStyle(runs.last().style, styles[i]))
            runs.append(StyledText { styles[i], pieces[i] });
        else
            runs.last().text += pieces[i];
    }
    return runs;
}

QString bare(const QString &piece)
{
    return piece.trimmed();
}

} // namespace

QVector<StyledText> blockRuns(const TextBlock &block, const QVector<QColor> &colors,
                              const QColor &color)
{
    // The text as the reader sees it (see TextBlock::pieces), in runs of one
    // style each.
    return runsOf(wordStyles(block, colors, color), block.pieces());
}

QVector<StyledText> newTextRuns(const TextBlock &block, const QVector<QColor> &colors,
                                const QColor &color, const QString &text)
{
    const QVector<EditStyle> oldStyles = wordStyles(block, colors, color);
    QStringList oldWords;
    for (const QString &piece : block.pieces())
        oldWords << bare(piece);
    // The new text in pieces, each with the blanks before it.
    QStringList pieces;
    static const QRegularExpression word(QStringLiteral("\\s*\\S+"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        pieces << it.next().captured();
    if (pieces.isEmpty())
        return { StyledText { editStyle(block, color), text } };
    // Trailing blanks belong to the last piece.
    pieces.last() += text.mid(text.lastIndexOf(pieces.last()) + pieces.last().size());

    // The longest common subsequence of the old and the new words. Blocks
    // are paragraphs: a few hundred words at most, so the table is small.
    const int n = oldWords.size();
    const int m = pieces.size();
    QVector<int> table((n + 1) * (m + 1), 0);
    auto at = [&](int i, int j) -> int & { return table[i * (m + 1) + j]; };
    for (int i = n - 1; i >= 0; --i) {
        for (int j = m - 1; j >= 0; --j) {
            at(i, j) = oldWords[i] == bare(pieces[j]) ? at(i + 1, j + 1) + 1
                                                      : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    QVector<EditStyle> styles;
    EditStyle current = editStyle(block, color);
    int i = 0;
    for (int j = 0; j < m; ++j) {
        while (i < n && oldWords[i] != bare(pieces[j]) && at(i + 1, j) >= at(i, j + 1))
            ++i;
        if (i < n && oldWords[i] == bare(pieces[j]) && at(i, j) == at(i + 1, j + 1) + 1) {
            current = oldStyles[i];
            ++i;
        }
        styles << current;
    }
    return runsOf(styles, pieces);
}

QString blockAlignment(const TextBlock &block)
{
    if (block.isJustified())
        return QStringLiteral("justify");
    int rightToLeft = 0;
    for (const TextLine &line : block.lines)
        rightToLeft += line.rightToLeft ? 1 : -1;
    if (block.lines.size() < 2)
        return rightToLeft > 0 ? QStringLiteral("right") : QStringLiteral("left");
    // Which edge the lines share: a paragraph's first line may be indented,
    // its last one short.
    auto spread = [&](auto edge) {
        double low = edge(block.lines.first().box);
        double high = low;
        for (const TextLine &line : block.lines) {
            low = std::min(low, edge(line.box));
            high = std::max(high, edge(line.box));
        }
        return high - low;
    };
    const double tolerance = 0.3 * std::max(1.0, block.mainFontSize());
    const double left = spread([](const QRectF &r) { return r.left(); });
    const double right = spread([](const QRectF &r) { return r.right(); });
    const double centre = spread([](const QRectF &r) { return r.center().x(); });
    if (right <= tolerance && (left > tolerance || rightToLeft > 0))
        return QStringLiteral("right");
    if (left > tolerance && centre <= tolerance)
        return QStringLiteral("center");
    return QStringLiteral("left");
}

lumopdf::TextRun drawingRun(const EditStyle &style, const QString &text)
{
    lumopdf::TextRun run;
    run.text = text;
    run.font = style.font;
    run.size = style.size;
    run.bold = style.bold;
    run.italic = style.italic;
    run.color = style.color.isValid() ? style.color : QColor(Qt::black);
    run.leading = style.leading;
    run.firstLineIndent = style.firstLineIndent;
    run.lineIndent = style.lineIndent;
    return run;
}

} // namespace lumodemo
