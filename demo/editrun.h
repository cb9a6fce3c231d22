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
    qreal firstLineIndent = 0;
};

struct StyledText
{
    EditStyle style;
    QString text;
};

// The style of the block's main font, with its line pitch and first-line
// indent: what a new text typed into the block is set in.
EditStyle editStyle(const TextBlock &block, const QColor &color);
// The block's text as runs: consecutive words in the same font and size
// form one run; the spaces between words are where the reader sees them.
QVector<StyledText> blockRuns(const TextBlock &block, const QColor &color);

lumopdf::TextRun drawingRun(const EditStyle &style, const QString &text);

} // namespace lumodemo
