// The line breaker: a paragraph's text and its measure in, lines with their
// break kinds out.
//
// Total fit, after Knuth and Plass ("Breaking Paragraphs into Lines", 1981):
// the paragraph becomes boxes (the pieces of text between break
// opportunities), glue (blanks, with stretch and shrink when justified) and
// penalties (hyphenation points, explicit hyphens, slashes, emergency cuts),
// and a dynamic programme over the active breaks chooses the set of lines
// with the least demerits over the whole paragraph. Demerits grow with each
// line's badness (how far its blanks stretch or shrink), with hyphens, with
// two hyphenated lines in a row, with adjacent lines of very different
// fitness (tight, decent, loose, very loose), with a hyphen on the last line
// but one, and with a last line shorter than a quarter of the measure.
// More than two hyphenated lines in a row are never set (a hard rule, not
// a cost).
//
// Justified text stretches and shrinks its blanks (by a half and a third of
// their width, as a book face does); CJK text, which has no blanks, gets a
// little stretch at each break between ideographs. Ragged text (left,
// centred, right) keeps its blanks as they are and measures a line's
// badness by its shortfall against the measure, so the rag comes out even.
//
// The number of lines comes first: of the sets of lines that fit, only those
// with the fewest lines are considered (every line saved is a size the
// fitting need not shrink to), and among them the one with the least
// demerits wins. Hyphenation points are used only when they save a line,
// or, in justified text, when they give the same lines with fewer demerits;
// ragged text that fits without hyphens gets none.
//
// A piece of text wider than the measure is cut, as few times as it takes:
// at its hyphenation points (a hyphen drawn, even where hyphenation is off)
// where they take as few lines, else at a grapheme boundary (an emergency
// cut, no hyphen drawn). A single grapheme wider than the measure makes an
// overfull line.
//
// Work is bounded: a paragraph with more than `maximumOpportunities` break
// opportunities (hyphenation points and emergency cuts included), or whose
// active breaks pass `maximumActive`, is broken first-fit instead (each
// line as full as it goes, a hyphen only where the next word does not fit),
// in time linear in the text times the breaks on one line. Total fit costs
// at most two passes (without and with hyphens) of opportunities × active
// breaks: 2 × 4000 × 2000 line measurements by default, each a few sums.
// (A break reached with more lines, or with more demerits than any later
// line could make up, than another way to the same place is not measured
// again, but still counts as active: the bound holds as if it were.)
//
// Fonts are seen only through ParagraphMetrics, so the breaker is tested
// with any metrics and knows nothing of PDF fonts.
#pragma once

#include "breakopportunities.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include <vector>

namespace lumopdf {
namespace text {

// How a paragraph's text measures, in any unit (the measure's). Positions
// are of the paragraph's text: a paragraph may mix fonts, so a piece is
// measured where it stands.
class ParagraphMetrics
{
public:
    virtual ~ParagraphMetrics() = default;
    // The width of characters [from, to), set as one piece.
    virtual qreal advance(int from, int to) const = 0;
    // The width of a hyphen drawn after character `at` - 1; < 0 where its
    // font has no hyphen to draw.
    virtual qreal hyphenWidth(int at) const = 0;
};

enum class BreakKind {
    Space, // at blanks, which the line leaves out
    Hyphen, // at a hyphenation point, a hyphen drawn at the line's end
    ExplicitHyphen, // after a hyphen or dash of the text
    Opportunity, // without blank or hyphen: a slash, between ideographs
    End, // the paragraph's end
    Emergency, // inside a piece wider than the measure
};

struct BrokenLine
{
    int from = 0; // characters [from, to) of the paragraph's text
    int to = 0; // trailing blanks left out
    BreakKind kind = BreakKind::End; // how the line ends
    qreal width = 0; // natural width, a drawn hyphen included
    // How far the blanks stretch (> 0, 1 = all their stretch) or shrink
    // (< 0) to justify the line; 0 for ragged and last lines.
    qreal ratio = 0;
};

struct BreakOptions
{
    qreal firstMeasure = 0; // the width of the first line
    qreal measure = 0; // of every other line
    bool justify = false;
    bool hyphenate = false;
    QString language = QStringLiteral("en-US"); // of the hyphenation dictionary
    bool firstFitOnly = false; // the fall-back, for comparison
    int mostHyphensInRow = 2; // hyphenated lines in a row, at most
    int maximumOpportunities = 4000;
    int maximumActive = 2000;
};

struct BreakResult
{
    QVector<BrokenLine> lines;
    bool totalFit = false; // false: broken first-fit
};

// What breaking finds in a paragraph's text alone, whatever its measure and
// the size of its fonts: its break opportunities and the dictionary's
// hyphenation points of its words. A paragraph broken at many sizes (as a
// fit tries them) passes the same memo each time; a memo belongs to one
// text, and forgets its points when the language changes.
struct BreakMemo
{
    bool found = false; // `opportunities` are the text's
    QVector<BreakOpportunity> opportunities;
    QString language; // of `points`
    // The points of the text's i-th piece (between opportunities i - 1 and
    // i) are points[pieceFirst[i], pieceFirst[i] + pieceCount[i]), as
    // positions in the text; pieceFirst[i] < 0 where not yet looked up.
    std::vector<int> pieceFirst;
    std::vector<int> pieceCount;
    std::vector<int> points;
};

BreakResult breakParagraph(const QString &text, const ParagraphMetrics &metrics,
                           const BreakOptions &options, BreakMemo *memo = nullptr);

} // namespace text
} // namespace lumopdf
