#include "editrun.h"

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
        const qreal indent = block.lines.first().box.left() - block.box.left();
        // Sub-point differences are the glyphs' side bearings, not an indent.
        style.firstLineIndent = indent > 0.5 ? indent : 0;
    }
    return style;
}

} // namespace

EditStyle editStyle(const TextBlock &block, const QColor &color)
{
    return styleFor(block.mainFontName(), block.mainFontSize(), block, color);
}

QVector<StyledText> blockRuns(const TextBlock &block, const QColor &color)
{
    // The text as the reader sees it (see TextBlock::pieces), in runs of one
    // font and size each.
    QVector<StyledText> runs;
    const QVector<Word> words = block.words();
    const QStringList pieces = block.pieces();
    QString font;
    double size = -1;
    for (int i = 0; i < words.size() && i < pieces.size(); ++i) {
        const Word &word = words[i];
        if (runs.isEmpty() || word.fontName != font || !qFuzzyCompare(word.fontSize, size)) {
            font = word.fontName;
            size = word.fontSize;
            runs.append(StyledText { styleFor(font, size, block, color), pieces[i] });
        } else {
            runs.last().text += pieces[i];
        }
    }
    return runs;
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
    return run;
}

} // namespace lumodemo
