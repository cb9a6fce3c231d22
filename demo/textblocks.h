// The demo editor's reading of a page: words as the PDF renderer reports
// them, grouped by geometry into lines and text blocks, and the checks the
// editor makes on them: whether an edited block now collides with another
// block or runs out of the page body, and whether a page handed back by the
// AI service is one a careful user would accept.
//
// Every rectangle is in page points, origin at the page's top-left corner,
// y growing downward. Nothing here touches a PDF or a widget, so it can be
// tested on hand-made words.
#pragma once

#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace lumodemo {

struct Word
{
    QString text;
    QRectF box;
    QString fontName; // as the renderer reports it, subset tag included
    double fontSize = 0;
};

struct TextLine
{
    QVector<Word> words; // left to right
    QRectF box;
};

struct TextBlock
{
    QVector<TextLine> lines; // top to bottom
    QRectF box;

    QVector<Word> words() const;
    // The words joined by single spaces, lines included.
    QString text() const;
    // The font and size that cover most characters of the block.
    QString mainFontName() const;
    double mainFontSize() const;
    // Distance between the tops of consecutive lines; 0 for a single line.
    double linePitch() const;
};

// Rows of words that share a baseline band, split where the horizontal gap is
// wider than a word space can be (so the two columns of a page give two
// lines), then lines stacked into blocks while they stay close, overlap
// horizontally and keep their font size. Blocks come in reading order:
// full-width paragraphs top to bottom, the columns of a multi-column part
// one after the other.
QVector<TextLine> groupIntoLines(const QVector<Word> &words);
QVector<TextBlock> groupIntoBlocks(const QVector<TextLine> &lines);
QVector<TextBlock> groupWords(const QVector<Word> &words);

// The font name without a subset tag ("ABCDEF+DejaVuSerif-Bold" gives
// "DejaVuSerif-Bold").
QString baseFontName(const QString &fontName);

// The page body: the page less margins as wide as the narrowest margin the
// page's text leaves on each axis. An empty page gives the whole page.
QRectF pageBody(const QSizeF &pageSize, const QVector<TextBlock> &blocks);

// Two rectangles overlap when they share more than a hair; touching edges
// and sub-point slivers from rounding do not count.
bool boxesOverlap(const QRectF &a, const QRectF &b);

struct LayoutProblem
{
    int overlappedBlock = -1; // index into the page's blocks, -1 for none
    double overlapHeight = 0; // points of the other block covered, vertically
    double overlapWidth = 0;
    double pastBody = 0; // how far the extent leaves the body, 0 when inside

    bool overlaps() const { return overlappedBlock >= 0; }
    bool runsPastBody() const { return pastBody > 0.5; }
    bool any() const { return overlaps() || runsPastBody(); }
};

// What is wrong with block `edited` of `blocks` when it now covers `extent`.
// The overlap reported is the largest one, by area.
LayoutProblem findLayoutProblem(const QRectF &extent, int edited, const QVector<TextBlock> &blocks,
                                const QRectF &body);
// One line for the status bar, in numbers; block numbers are 1-based as the
// user sees them.
QString describeLayoutProblem(int edited, const LayoutProblem &problem,
                              const QVector<TextBlock> &blocks);

struct ReplacementVerdict
{
    bool accepted = false;
    QString reason; // why not, or a summary of what was checked
    QRectF fixedExtent; // where the fixed block landed
};

// Checks a returned page against the page before the user's edit: every word
// of the other blocks is still there, in its place (within `tolerance`
// points); the words left over, the fixed block, form one block that lies
// inside the body and overlaps no other block.
ReplacementVerdict checkReplacement(const QVector<TextBlock> &before, int edited,
                                    const QVector<Word> &returned, const QRectF &body,
                                    double tolerance = 1.5);

} // namespace lumodemo
