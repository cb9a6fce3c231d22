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
    int rotation = 0; // quarter turns, as the renderer reports them
    // Set by the grouping: the word sits closer to the one before it than a
    // word space, so the reader sees one word ("thr" "ee", "r" "2").
    bool joinsPrevious = false;
};

struct TextLine
{
    QVector<Word> words; // left to right, as they stand on the page
    QRectF box;
    // Most of its letters are of a right-to-left script: the renderer gives
    // such words in visual order, and the line reads from its right end.
    bool rightToLeft = false;

    // The words in reading order, each word's text in logical order, and
    // joinsPrevious said of the word read before it.
    QVector<Word> wordsInReadingOrder() const;
};

struct TextBlock
{
    QVector<TextLine> lines; // top to bottom
    QRectF box;

    // The words line by line in reading order (see TextLine).
    QVector<Word> words() const;
    // The text as a reader sees it: words joined by single spaces, pieces
    // closer than a word space joined without one, and a hyphen at a line
    // end dropped when the word goes on in lower case on the next line.
    QString text() const;
    // The same text word by word: what each word adds to it, the space
    // before it included ("" for a piece that joins its neighbour).
    QStringList pieces() const;
    // The font and size that cover most characters of the block.
    QString mainFontName() const;
    double mainFontSize() const;
    // The usual distance from one line's top to the next one's (the median
    // of the steps, so a paragraph gap inside the block does not count); 0
    // for a single line.
    double linePitch() const;
    // Three lines or more, and all but the last reach both edges.
    bool isJustified() const;
};

// Words that belong to no paragraph: turned text and text far larger than
// the page's own (a watermark). They are left out of the blocks and of the
// checks.
bool isDecorative(const Word &word, double pageTextSize);
// The size most of the page's characters are set in.
double typicalTextSize(const QVector<Word> &words);

// Rows of words that share a baseline band, with room for raised and
// lowered pieces and size changes inside a line; a row splits into lines
// where an empty strip runs down several rows (a column gutter) or where the
// gap is far wider than any word space. Then lines stack into blocks while
// they keep their pitch, overlap horizontally and keep their font size; an
// indented first line or extra space above a line starts a new block, so a
// block is one paragraph. Blocks come in reading order: full-width
// paragraphs top to bottom, the columns of a multi-column part one after
// the other.
QVector<TextLine> groupIntoLines(const QVector<Word> &words);
QVector<TextBlock> groupIntoBlocks(const QVector<TextLine> &lines);
QVector<TextBlock> groupWords(const QVector<Word> &words);

// The font name without a subset tag ("ABCDEF+DejaVuSerif-Bold" gives
// "DejaVuSerif-Bold").
QString baseFontName(const QString &fontName);

// The blocks of a page after block `edited` of `before` was changed: the
// other blocks keep their identity (their words are found again where they
// were), and whatever text is left over is the edited block, at its index,
// even where it now runs into a neighbour.
QVector<TextBlock> blocksAfterChange(const QVector<TextBlock> &before, int edited,
                                     const QVector<Word> &words, double tolerance = 1.5);

// A rectangle grown to whole points, as a request's integer box holds it:
// left and top floored, right and bottom ceiled, so it contains `rect`.
QRectF roundedOut(const QRectF &rect);

// The page body: the page less margins as wide as the narrowest margin the
// page's text leaves on each axis, a page number or running line at the foot
// or the top (a short single line well apart from the text) left out of the
// text and outside the body. An empty page gives the whole page.
QRectF pageBody(const QSizeF &pageSize, const QVector<TextBlock> &blocks);

// How far text may reach past the geometry it is checked against: the AI
// service lays text out in whole-point boxes, so a block placed at a floored
// edge may stand up to a point off the exact one.
constexpr double kRoundingSlack = 1.0;

// Two rectangles overlap when they share more than the rounding slack on
// both axes; touching edges and slivers from rounding do not count.
bool boxesOverlap(const QRectF &a, const QRectF &b);

struct LayoutProblem
{
    int overlappedBlock = -1; // index into the page's blocks, -1 for none
    double overlapHeight = 0; // points of the other block covered, vertically
    double overlapWidth = 0;
    double pastBody = 0; // how far the extent leaves the body, 0 when inside

    bool overlaps() const { return overlappedBlock >= 0; }
    bool runsPastBody() const { return pastBody > kRoundingSlack; }
    bool any() const { return overlaps() || runsPastBody(); }
};

// What is wrong with block `edited` of `blocks` when it now covers `extent`.
// The overlap reported is the largest one, by area. The body is taken
// rounded out to whole points, the same geometry the request sends.
// `was`, when given, is where the block lay before it changed: what it
// overlapped there (table rows set closer than their type) and how far it
// stood past the body are the page's, and only what the change adds counts,
// as overlapHeight and pastBody too.
LayoutProblem findLayoutProblem(const QRectF &extent, int edited, const QVector<TextBlock> &blocks,
                                const QRectF &body, const QRectF &was = QRectF());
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
// inside the body and overlaps no other block. Decorative text (see
// isDecorative) is not looked at. `was` is the edited block's box before
// the edit, as for findLayoutProblem: overlaps it had already are not the
// fix's.
ReplacementVerdict checkReplacement(const QVector<TextBlock> &before, int edited,
                                    const QVector<Word> &returned, const QRectF &body,
                                    double tolerance = 1.5, const QRectF &was = QRectF());

// A fix the service could not lay out: how tall the text must be at the
// smallest size it may take, and how tall the block may grow, as the
// service's message says ("needs 70.0 pt, the box can grow to 54.2 pt", or
// "needs 70.0 points of height, and the box can grow to 54.2 points").
struct FitShortfall
{
    bool found = false;
    double needs = 0;
    double canGrowTo = 0;
};
FitShortfall parseFitShortfall(const QString &message);

// The status line for a fix that did not succeed, in words a user follows:
// why it cannot fit and about how many of the block's `wordCount` words to
// cut, or make room; other messages are passed on as the service's reason.
QString explainFixFailure(const QString &message, int edited, int wordCount);

// How the service set a fixed block, read from the returned page: the host
// interface hands the editor the page only, not the service's account of
// the fit, so the size is the fixed block's main font size against the
// block's before the edit.
struct FitOutcome
{
    int scalePercent = 100;
    QString font; // subset tag dropped
    int lines = 0;
};
FitOutcome fitOutcomeOf(const TextBlock &before, const TextBlock &fixed);
// "Set at 82 % in NimbusRoman-Regular, 4 lines", in the user's language.
QString describeFitOutcome(const FitOutcome &outcome);

} // namespace lumodemo
