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
    QVector<StyledText> runs;
    QString font;
    double size = -1;
    for (const Word &word : block.words()) {
        if (runs.isEmpty() || word.fontName != font || !qFuzzyCompare(word.fontSize, size)) {
            font = word.fontName;
            size = word.fontSize;
            if (!runs.isEmpty())
                runs.last().text += QLatin1Char(' ');
            runs.append(StyledText { styleFor(font, size, block, color), word.text });
        } else {
            runs.last().text += QLatin1Char(' ') + word.text;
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
