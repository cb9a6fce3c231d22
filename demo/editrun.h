// The formatted text of a block as the editor writes it: one style per run
// of words that share a font and size, and the run the editor draws when
// the user types a new text into the block.
#pragma once

#include "textblocks.h"

#include "pdf/textlayout.h"

#include <QtCore/QString>
#include <QtCore/QVector>
#include <QtGui/QColor>

namespace lumodemo {

struct EditStyle
{
    QString font; // the PDF font name, subset tag dropped
    qreal size = 0;
    bool bold = false;
    bool italic = false;
    QColor color;
    qreal leading = 0; // baseline to baseline; 0: the font's own line spacing
    qreal firstLineIndent = 0; // further, from lineIndent; negative for a hanging indent
    qreal lineIndent = 0; // every line's, from the block's left edge
};

struct StyledText
{
    EditStyle style;
    QString text;
};

// The style of the block's main font, with its line pitch and first-line
// indent: what a new text typed into the block is set in.
EditStyle editStyle(const TextBlock &block, const QColor &color);
// The block's text as runs: consecutive words in the same font, size and
// colour form one run; the spaces between words are where the reader sees
// them. `colors` holds each word's colour in the order of block.words(),
// `color` stands in for a word without one.
QVector<StyledText> blockRuns(const TextBlock &block, const QVector<QColor> &colors,
                              const QColor &color);
// A new text typed into the block, in the runs of the block's styles: each
// word the new text keeps from the old one keeps its style (the words
// matched in order, as a difference of the two texts finds them), a word
// added takes the style of the word before it, the first one the block's
// main style.
QVector<StyledText> newTextRuns(const TextBlock &block, const QVector<QColor> &colors,
                                const QColor &color, const QString &text);
// "justify" for a block whose lines reach both edges, else the edge its
// lines share: "right", "center", or "left" (a right-to-left paragraph of
// one line is "right").
QString blockAlignment(const TextBlock &block);

lumopdf::TextRun drawingRun(const EditStyle &style, const QString &text);

} // namespace lumodemo
