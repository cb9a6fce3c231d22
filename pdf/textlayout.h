// Text runs laid out in lines and drawn with QTextLayout, in PDF points.
//
// Runs follow each other inline; a line feed inside a run's text ends a
// paragraph, and the paragraph takes its alignment, indents and leading from
// the run in which it starts. Each paragraph's lines are chosen as a whole
// by text/linebreaker.h: at Unicode's break opportunities (blanks, after
// hyphens, dashes and slashes, between ideographs), at the hyphenation
// points of the language's dictionary when hyphenation is asked for and
// they save a line or better a justified one, and inside a word only when
// the word alone is wider than the line; that header states its bound on
// work. Justified lines stretch or shrink their blanks; last lines do not.
//
// Geometry of a paragraph, all in points: every line starts `lineIndent`
// from the left edge; the first line starts a further `firstLineIndent`
// (negative for a hanging indent). `leading` > 0 is the distance from one
// baseline to the next; 0 takes the font's own line spacing.
//
// Measuring and drawing happen on the same geometry and with design metrics,
// so a height measured here is the height drawn on a QPdfWriter page at 72
// dpi. Sizes are exact to 1/100 point (see drawnSize): the text is drawn
// under a scale, at whole pixel sizes of a finer unit.
#pragma once

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtGui/QColor>
#include <QtGui/QFont>

#include "fonts/fonts.h"

#include <memory>
#include <vector>

class QPainter;
class QTextLayout;

namespace lumopdf {

struct TextRun
{
    QString text;
    // A font name as PDF producers and editors write it ("Helvetica-Bold",
    // "ArialMT", "DejaVuSans", "ABCDEF+TimesNewRomanPS-ItalicMT", "Liberation
    // Serif"); mapped to an installed family (see resolveFamily).
    QString font;
    qreal size = 12; // points
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeout = false;
    bool superscript = false;
    bool subscript = false;
    QColor color = Qt::black;
    Qt::Alignment align = Qt::AlignLeft; // AlignLeft, AlignHCenter, AlignRight or AlignJustify
    qreal firstLineIndent = 0;
    qreal lineIndent = 0;
    qreal leading = 0;
    // Extra space above each paragraph that starts in this run, after the
    // block's first one, in points; it is kept as it is at every scale.
    // < 0: fixBlock and drawBlock take the old block's, elsewhere none.
    qreal paragraphSpacing = -1;
    // The face the document describes, when known: then the family is
    // chosen from it (see matchFamily) rather than from `font` alone.
    FontFace face;
    // The glyphs' width in percent of their design (QFont::setStretch);
    // 0 as designed. An invisible text layer over a scanned page is set so
    // that its words stay as wide as the words of the image under them.
    int stretch = 0;
};

// The installed family that stands in for a font name, and the bold and
// italic that the name itself says ("-Bold", "BoldItalic", "Oblique", ...).
// An installed family of the same name wins (letter case, blanks and hyphens
// aside); PostScript names of the common Windows and Mac fonts map to their
// metric-compatible free families where installed (Liberation Sans for
// Helvetica and Arial, Liberation Serif for Times, Liberation Mono for
// Courier); any other name maps to a sans, serif or monospace family by what
// its name says, sans when it says nothing.
QString resolveFamily(const QString &fontName, bool *bold = nullptr, bool *italic = nullptr);

// The font of a run at `scale` times its size, for a 72-dpi device.
QFont fontFor(const TextRun &run, qreal scale = 1.0);

// The size that is drawn for a run of `size` points at `scale`, in a layout
// whose largest run has `largestSize` points: the scaled size rounded up to
// the unit of the layout (1/100 point up to 400 points).
qreal drawnSize(qreal size, qreal scale, qreal largestSize);

// A piece of text placed where the layout measured it, for a writer that
// draws it itself instead of a painter, at a baseline origin in the
// painter's coordinates (points). See TextLayout::draw and TextLayout::place.
// With `font`: a word in a font program of the document, as the codes of
// that font's dictionary. Without: a piece of one run in the installed font
// the layout resolved, as its characters in logical order, for the writer
// to shape (right to left when `rightToLeft`), every blank widened by
// `wordSpacing` points.
struct PlacedText
{
    std::shared_ptr<const internal::EmbeddedFont> font;
    QPointF origin;
    qreal size = 0; // points
    QColor color = Qt::black;
    QByteArray codes;

    int run = -1; // the run it belongs to
    QString text;
    QFont installed; // pixel size in layout units (size * units)
    bool rightToLeft = false;
    qreal wordSpacing = 0;
};

// What measuring a list of runs has found, for layouts of the same runs at
// other scales: each run's font is measured once, at the run's own size,
// and every scale takes those advances, ascents and descents in proportion
// (the fonts are unhinted, so their metrics grow linearly with the size);
// what laying out their paragraphs finds that no size changes (break
// opportunities, hyphenation points, the widths of pieces at the measured
// sizes); and the lines each paragraph was broken into at each size and
// width it was laid out at. A set belongs to one list of runs and is used
// by one thread at a time.
class RunMeasures;

struct LayoutOptions
{
    bool hyphenate = false;
    QString language = QStringLiteral("en-US"); // of the hyphenation dictionary
    // Shared by the layouts of one list of runs (see RunMeasures); null: the
    // layout measures for itself.
    std::shared_ptr<RunMeasures> measures;
};

// A set to share between layouts of the same runs.
std::shared_ptr<RunMeasures> makeRunMeasures();

struct FitOptions;
struct FitResult;

class TextLayout
{
public:
    // Every font size and every non-zero leading is multiplied by `scale`;
    // indents are not.
    explicit TextLayout(const QVector<TextRun> &runs, qreal scale = 1.0);
    TextLayout(const QVector<TextRun> &runs, qreal scale, const LayoutOptions &options);
    ~TextLayout();
    TextLayout(TextLayout &&) noexcept;
    TextLayout &operator=(TextLayout &&) noexcept;

    // The same runs at another scale, to be laid out again: what was measured
    // and learnt of the text (its paragraphs, break opportunities and
    // hyphenation points, the widths of its pieces) is kept, as fitting
    // lays one text out at many sizes.
    void setScale(qreal scale);
    qreal scale() const { return m_scale; }

    // Lays the text out in lines of `width` points and returns the height it
    // takes, from the top of the first line to the bottom of the last.
    qreal layout(qreal width);
    qreal height() const { return m_height; }
    // The part of height() that is space between paragraphs, which keeps its
    // size at every scale.
    qreal paragraphSpacing() const { return m_spacing; }
    // The first and the last line's baseline, from the layout's top; 0
    // without lines.
    qreal firstBaseline() const;
    qreal lastBaseline() const;
    int lineCount() const;
    // The rectangle of each line, relative to the layout's top-left corner.
    QVector<QRectF> lineRects() const;

    // Lines that end in a hyphen of the dictionary's.
    int hyphenCount() const { return m_hyphens; }
    // The size drawn for each run, in points, and the families drawn with:
    // the installed ones, and the base name of a document's font program.
    QVector<qreal> drawnSizes() const;
    QStringList families() const;
    // Per run: the family it is drawn with, and whether that is the
    // document's own font program (the run's face's program holds every
    // character of its text; runs underlined, struck out, raised or lowered
    // take an installed family).
    QStringList runFamilies() const;
    QVector<bool> embeddedRuns() const;

    // Draws the laid-out text with its top-left corner at `topLeft`. The
    // painter's device must be 72 dpi (a QPdfWriter with resolution 72).
    // The words of runs drawn in a document's font program are put into
    // `placed` for the caller to write with that font; without `placed`
    // the painter draws them in the installed stand-in, at the same places.
    void draw(QPainter *painter, const QPointF &topLeft) const;
    void draw(QPainter *painter, const QPointF &topLeft, QVector<PlacedText> *placed) const;
    // Every piece of the laid-out text, in a document's font program or an
    // installed font, where `draw` would draw it; nothing is drawn.
    QVector<PlacedText> place(const QPointF &topLeft) const;

private:
    friend FitResult fitText(const QVector<TextRun> &, const QRectF &, const FitOptions &);
    struct Paragraph;
    struct Line;
    struct RunFont;
    struct Item;
    // Lays the text out; without `horizontal` only the lines' breaks and
    // their vertical places are found (the heights that fitting compares),
    // not their widths nor where they start, which only drawing needs.
    qreal layoutLines(qreal width, bool horizontal);
    // Whether, with every width `ratio` times what it is at this scale,
    // each paragraph could still be set in as many lines as it is now, as
    // the breaker counts them (the fewest lines that fit, which filling
    // each line in turn finds); a guess, as the sizes drawn round apart.
    bool keepsLines(qreal ratio) const;
    qreal advance(const Paragraph &paragraph, int from, int to) const;
    void setRunScale(qreal scale);
    void drawOrPlace(QPainter *painter, const QPointF &topLeft, QVector<PlacedText> *placed,
                     bool installed) const;
    // Moves each paragraph after the first down by its spacing.
    void spaceParagraphs();

    QVector<TextRun> m_runs;
    qreal m_scale = 1.0;
    LayoutOptions m_options;
    qreal m_units = 100;
    std::vector<std::unique_ptr<RunFont>> m_fonts;
    std::vector<std::unique_ptr<Paragraph>> m_paragraphs;
    std::vector<Line> m_lines;
    int m_hyphens = 0;
    qreal m_height = 0;
    qreal m_spacing = 0;
    qreal m_width = 0; // laid out for
    // The breaker's boxes, blanks and breaks of each paragraph at this
    // scale, for keepsLines; found when first asked for.
    mutable std::vector<std::vector<Item>> m_items;
};

// How fitText may change the text.
struct FitOptions
{
    qreal minimumScale = 0.75; // no run below this fraction of its size
    qreal minimumSize = 6; // nor below this size (runs already smaller stay)
    // The bottom the text may grow down to, past the box's; at or above the
    // box's bottom, only the box is allowed.
    qreal maximumBottom = 0;
    // Where the first line's baseline goes (page points, as the box); < 0:
    // the first line's top at the box's top.
    qreal firstBaseline = -1;
    // How low the last line's baseline may go (page points; < 0: anywhere
    // in the area): at scale s, lastBaseline + lastBaselineRise × (1 - s),
    // so that a text above another paragraph keeps the space between them
    // as a typesetter counts it, from its last baseline and one step of its
    // leading, which shrinks with the text.
    qreal lastBaseline = -1;
    qreal lastBaselineRise = 0;
    qreal lastBaselineAt(qreal scale) const { return lastBaseline + lastBaselineRise * (1 - scale); }
    // Whether the dictionary's hyphenation points may be used.
    bool hyphenate = true;
    QString language = QStringLiteral("en-US");
    // Shared with the layouts that draw the result (see RunMeasures); null:
    // fitText measures for itself.
    std::shared_ptr<RunMeasures> measures;
};

struct FitResult
{
    enum Kind {
        AsIs, // fits the box at the runs' own sizes
        Grown, // fits at the runs' own sizes, grown down into the allowed area
        Shrunk, // fits with every run scaled by `scale` (in the box or the area)
        DoesNotFit, // `box` is the box it would need at the smallest scale
    };
    Kind kind = DoesNotFit;
    qreal scale = 1.0;
    // The box the text is drawn into: its top-left is the first line's
    // top-left; it reaches down to the box's bottom or the text's, whichever
    // is lower.
    QRectF box;
    qreal height = 0; // the height of the laid-out text
    bool hyphenated = false; // laid out with hyphenation
    int lines = 0;
    int hyphens = 0; // lines ending in a hyphen
    bool fits() const { return kind != DoesNotFit; }
};

// Fits runs into `box`, trying in order: their own sizes in the box; their
// own sizes in the area the box may grow into (down to `maximumBottom`);
// then the largest size that fits that area, every run scaled alike (the
// leading with it, the paragraph spacing kept), found to the 1/100 point
// of the largest run, down to the limits of `options`. Hyphenation (when
// asked for and the language has a dictionary) comes in where it lets the
// text stay larger: justified text tries it before growing, ragged text
// only before it would shrink, and a shrunk ragged text is hyphenated only
// when that makes it at least 2/100 point larger.
FitResult fitText(const QVector<TextRun> &runs, const QRectF &box, const FitOptions &options = {});

} // namespace lumopdf
