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

#include "fonts.h"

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
    // The face the document describes, when known: then the family is
    // chosen from it (see matchFamily) rather than from `font` alone.
    FontFace face;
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

// A word that is drawn with a font program of the document instead of by
// the painter: the codes of that font's dictionary, at a baseline origin in
// the painter's coordinates (points). See TextLayout::draw.
struct PlacedText
{
    std::shared_ptr<const internal::EmbeddedFont> font;
    QPointF origin;
    qreal size = 0; // points
    QColor color = Qt::black;
    QByteArray codes;
};

struct LayoutOptions
{
    bool hyphenate = false;
    QString language = QStringLiteral("en-US"); // of the hyphenation dictionary
};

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

    // Lays the text out in lines of `width` points and returns the height it
    // takes, from the top of the first line to the bottom of the last.
    qreal layout(qreal width);
    qreal height() const { return m_height; }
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

private:
    struct Paragraph;
    struct Line;
    struct RunFont;
    qreal advance(const Paragraph &paragraph, int from, int to) const;

    QVector<TextRun> m_runs;
    qreal m_scale = 1.0;
    LayoutOptions m_options;
    qreal m_units = 100;
    std::vector<std::unique_ptr<RunFont>> m_fonts;
    std::vector<std::unique_ptr<Paragraph>> m_paragraphs;
    std::vector<Line> m_lines;
    int m_hyphens = 0;
    qreal m_height = 0;
};

// How fitText may change the text.
struct FitOptions
{
    qreal step = 0.5; // points by which the largest run shrinks per try
    qreal minimumScale = 0.75; // no run below this fraction of its size
    qreal minimumSize = 6; // nor below this size (runs already smaller stay)
    // The bottom the box may grow down to when even the smallest size does
    // not fit; at or above the box's bottom, the box does not grow.
    qreal maximumBottom = 0;
    // Whether to try the dictionary's hyphenation points before shrinking.
    bool hyphenate = true;
    QString language = QStringLiteral("en-US");
};

struct FitResult
{
    enum Kind {
        AsIs, // fits at the runs' own sizes
        Shrunk, // fits with every run scaled by `scale`
        Grown, // fits at the smallest scale in a box grown downward
        DoesNotFit, // `box` is the box it would need at the smallest scale
    };
    Kind kind = DoesNotFit;
    qreal scale = 1.0;
    QRectF box; // the box the text is drawn into
    qreal height = 0; // the height of the laid-out text
    bool hyphenated = false; // laid out with hyphenation
    int lines = 0;
    int hyphens = 0; // lines ending in a hyphen
    bool fits() const { return kind != DoesNotFit; }
};

// Fits runs into `box`, trying in order: their own sizes; their own sizes
// with hyphenation (when asked for and the language has a dictionary); every
// run shrunk by the same factor, the largest run by
// `step` points per try (the leading in proportion), down to the limits of
// `options`; if even that does not fit, the box grows downward to the text's
// height at the smallest scale, unless that passes `maximumBottom`.
FitResult fitText(const QVector<TextRun> &runs, const QRectF &box, const FitOptions &options = {});

} // namespace lumopdf
