#include "relayout.h"

#include "hyphenation.h"
#include "patch.h"
#include "text/bidi.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtGui/QFontMetricsF>

#include <algorithm>
#include <map>

namespace lumopdf {

namespace {

const qreal minimumMargin = 36;
const qreal maximumMargin = 72;
const qreal neighbourGap = 2; // points kept free above the next text below

} // namespace

qreal bodyBottom(const QSizeF &size, const QVector<TextItem> &items)
{
    qreal lowest = 0;
    for (const TextItem &item : items)
        lowest = qMax(lowest, item.box.bottom());
    const qreal margin = qBound(minimumMargin, size.height() - lowest, maximumMargin);
    return size.height() - margin;
}

qreal bodyBottom(const Document &document, int index)
{
    return bodyBottom(document.pageSize(index), document.textItems(index));
}

qreal growLimit(const Document &document, int index, const QRectF &box)
{
    return growLimit(document.pageSize(index), document.textItems(index), box);
}

qreal growLimit(const QSizeF &size, const QVector<TextItem> &items, const QRectF &box)
{
    qreal limit = bodyBottom(size, items);
    for (const TextItem &item : items) {
        if (box.contains(item.box.center()))
            continue; // the block's own text
        if (item.box.right() <= box.left() || item.box.left() >= box.right())
            continue;
        if (item.box.top() < box.bottom() - 0.5)
            continue;
        limit = qMin(limit, item.box.top() - neighbourGap);
    }
    return qMax(box.bottom(), limit);
}

void attachFaces(const Document &document, int index, const QRectF &box, QVector<TextRun> *runs)
{
    attachFaces(document.textItems(index), box, runs);
}

void attachFaces(const QVector<TextItem> &items, const QRectF &box, QVector<TextRun> *runs)
{
    // The faces of the block's own text, by how much text each draws.
    std::map<QString, std::pair<qreal, FontFace>> faces;
    for (const TextItem &item : items) {
        if (!box.contains(item.box.center()) || item.font.isEmpty())
            continue;
        auto &entry = faces[fontNameKey(item.font.baseName)];
        entry.first += item.box.width();
        entry.second = item.font;
    }
    if (faces.empty())
        return;
    for (TextRun &run : *runs) {
        if (!run.face.isEmpty())
            continue;
        const auto found = faces.find(fontNameKey(parseFontName(run.font).base));
        if (found != faces.end())
            run.face = found->second.second;
        else if (faces.size() == 1)
            run.face = faces.begin()->second.second;
    }
}

namespace {

// Where a text item's baseline is: its box spans 0.2 of the font size
// below the baseline and 0.8 above (see TextItem), for upright text.
qreal baselineOf(const TextItem &item)
{
    return item.box.bottom() - 0.2 * item.box.height();
}

// The old block as the page draws it: its lines by baseline, top to
// bottom, each with its leftmost x.
struct OldLine
{
    qreal baseline = 0;
    qreal left = 0;
    qreal right = 0;
    qreal size = 0;
};

QVector<OldLine> oldLines(const QVector<TextItem> &items, const QRectF &box)
{
    QVector<const TextItem *> inBox;
    for (const TextItem &item : items)
        if (box.contains(item.box.center()) && item.box.height() > 0)
            inBox << &item;
    std::sort(inBox.begin(), inBox.end(), [](const TextItem *a, const TextItem *b) {
        return baselineOf(*a) < baselineOf(*b);
    });
    QVector<OldLine> lines;
    for (const TextItem *item : inBox) {
        const qreal baseline = baselineOf(*item);
        if (lines.isEmpty() || baseline - lines.back().baseline > 0.3 * item->box.height()) {
            lines.append({ baseline, item->box.left(), item->box.right(), item->box.height() });
            continue;
        }
        lines.back().left = qMin(lines.back().left, item->box.left());
        lines.back().right = qMax(lines.back().right, item->box.right());
    }
    return lines;
}

// The step between the old block's baselines: the leading asked for, else
// the smallest step between its lines, else 1.2 times its last line's size.
qreal baselinePitch(const QVector<OldLine> &lines, qreal leading)
{
    qreal pitch = leading;
    if (pitch <= 0)
        for (int l = 1; l < lines.size(); ++l) {
            const qreal step = lines[l].baseline - lines[l - 1].baseline;
            pitch = pitch <= 0 ? step : qMin(pitch, step);
        }
    if (pitch <= 0 && !lines.isEmpty())
        pitch = 1.2 * lines.back().size;
    return pitch;
}

// The highest baseline of the text below `box` that shares some of its
// width; -1 when there is none.
qreal firstBaselineBelow(const QVector<TextItem> &items, const QRectF &box)
{
    qreal below = -1;
    for (const TextItem &item : items) {
        if (box.contains(item.box.center()) || item.box.right() <= box.left()
            || item.box.left() >= box.right() || item.box.top() < box.bottom() - 0.5)
            continue;
        const qreal baseline = baselineOf(item);
        below = below < 0 ? baseline : qMin(below, baseline);
    }
    return below;
}

// The extra space between the old block's paragraphs: a step between its
// baselines clearly longer than the leading; else the step from its last
// line to the text below it (the next paragraph), so that a block that gains
// a paragraph spaces it as the page spaces its paragraphs. 0 when neither
// says.
qreal oldParagraphSpacing(const QVector<OldLine> &lines, const QVector<TextItem> &items,
                          const QRectF &box, qreal leading)
{
    if (lines.isEmpty())
        return 0;
    const qreal pitch = baselinePitch(lines, leading);
    const auto extraOf = [pitch](qreal step) {
        const qreal extra = step - pitch;
        return extra > 0.2 * pitch && extra < 3 * pitch ? extra : 0.0;
    };
    for (int l = 1; l < lines.size(); ++l) {
        const qreal extra = extraOf(lines[l].baseline - lines[l - 1].baseline);
        if (extra > 0)
            return extra;
    }
    const qreal below = firstBaselineBelow(items, box);
    return below < 0 ? 0 : extraOf(below - lines.back().baseline);
}

// The old block's last baseline and the step between its baselines, where
// the text below it that shares some of its width is the next paragraph
// (it starts within two of the block's lines below the block's last
// line); false otherwise.
bool paragraphBelow(const QVector<OldLine> &lines, const QVector<TextItem> &items,
                    const QRectF &box, qreal leading, qreal *last, qreal *pitch)
{
    if (lines.isEmpty())
        return false;
    const qreal step = baselinePitch(lines, leading);
    const qreal below = firstBaselineBelow(items, box);
    if (below < 0 || below - lines.back().baseline > 3 * step)
        return false;
    *last = lines.back().baseline;
    *pitch = step;
    return true;
}

QString languageOf(const Document &document, const BlockOptions &options)
{
    QString language = options.language;
    if (language.isEmpty())
        language = document.language();
    if (language.isEmpty())
        language = QStringLiteral("en-US");
    return language;
}

// Draws the laid-out runs over page `index`: `cover` whitened and its old
// text taken out, the text from `fix->fit.box`'s top-left. `laidOut`, when
// given, is the runs laid out already at the fit's scale and box width.
void drawInto(Document &document, int index, const QRectF &cover, const QVector<TextRun> &runs,
              const LayoutOptions &layout, BlockFix *fix, const TextLayout *laidOut = nullptr)
{
    PagePatch patch;
    patch.cover = cover;
    patch.runs = runs;
    patch.box = fix->fit.box;
    patch.scale = fix->fit.scale;
    patch.layout = layout;
    patch.invisible = fix->invisible;
    QString error;
    if (!(laidOut ? applyPatch(document, index, patch, *laidOut, &error)
                  : applyPatch(document, index, patch, &error))) {
        fix->message = error;
        return;
    }
    fix->ok = true;
    fix->drawn = true;
}

// Whether the old block is the text layer of a scanned page: all it draws
// is invisible (render mode 3), over the page's image of the words.
bool invisibleBlock(const QVector<TextItem> &items, const QRectF &box)
{
    int inBox = 0;
    for (const TextItem &item : items) {
        if (!box.contains(item.box.center()))
            continue;
        if (!item.invisible())
            return false;
        ++inBox;
    }
    return inBox > 0;
}

// The runs of a scanned page's text layer: the layer's font only stands in
// for the image's type (OCR tools write a placeholder of one glyph, often
// marked monospaced, and stretch each word over the image's word), so the
// new text is set in an installed sans whose glyphs are stretched to the
// width, on average, that the old layer gave each character. Its words
// then cover the image's words about as the old ones did.
void setOverImage(QVector<TextRun> *runs, const QVector<TextItem> &items, const QRectF &box)
{
    qreal width = 0;
    int characters = 0;
    for (const TextItem &item : items) {
        if (box.contains(item.box.center())) {
            width += item.box.width();
            characters += item.characters;
        }
    }
    for (TextRun &run : *runs) {
        FontFace face;
        face.baseName = run.face.isEmpty() ? run.font : run.face.baseName;
        run.face = face; // no flags, no program: the name's class, else sans
        run.stretch = 0;
        // Letters only: the layer gives each code alike (its blanks as wide
        // as its letters), and the image's words are what it covers.
        QString text = run.text;
        text.remove(QRegularExpression(QStringLiteral("\\s")));
        if (characters == 0 || text.isEmpty())
            continue;
        const qreal designed = QFontMetricsF(fontFor(run)).horizontalAdvance(text) / text.size();
        if (designed > 0)
            run.stretch = qBound(50, qRound(100 * width / characters / designed), 200);
    }
}

// Reads the page's text once (taking the old text out when the patch is
// drawn is the only other pass over the content) and gives the runs the
// document's faces of the block's own text. False, with `fix` saying why,
// when the page cannot be read.
bool readBlock(const Document &document, int index, const QRectF &box, QVector<TextRun> *runs,
               QVector<TextItem> *items, BlockFix *fix)
{
    QString scanError;
    *items = document.textItems(index, &scanError);
    if (!scanError.isEmpty()) {
        fix->unreadable = true;
        fix->message = scanError;
        return false;
    }
    attachFaces(*items, box, runs);
    fix->invisible = invisibleBlock(*items, box);
    if (fix->invisible)
        setOverImage(runs, *items, box);
    // Paragraphs spaced as the old block's, where the request leaves it.
    bool unknown = false;
    for (const TextRun &run : *runs)
        unknown = unknown || run.paragraphSpacing < 0;
    if (unknown) {
        const qreal spacing = oldParagraphSpacing(oldLines(*items, box), *items, box,
                                                  runs->isEmpty() ? 0 : runs->first().leading);
        for (TextRun &run : *runs)
            if (run.paragraphSpacing < 0)
                run.paragraphSpacing = spacing;
    }
    return true;
}

} // namespace

BlockFix drawBlock(Document &document, int index, const QRectF &cover, const QRectF &box,
                   QVector<TextRun> runs, const BlockOptions &options)
{
    BlockFix fix;
    QVector<TextItem> items;
    if (!readBlock(document, index, cover, &runs, &items, &fix))
        return fix;
    fix.language = languageOf(document, options);
    LayoutOptions layout;
    layout.language = fix.language;
    layout.hyphenate = options.hyphenate && canHyphenate(fix.language);
    TextLayout measured(runs, 1.0, layout);
    fix.fit.height = measured.layout(box.width());
    fix.fit.kind = FitResult::AsIs;
    fix.fit.hyphenated = layout.hyphenate;
    fix.fit.lines = measured.lineCount();
    fix.fit.hyphens = measured.hyphenCount();
    // A block typed in place starts on the old text's first baseline, to
    // the fraction of a point, as fixBlock sets it, not at the box's top.
    QPointF topLeft = box.topLeft();
    const QVector<OldLine> old = oldLines(items, cover);
    if (!old.isEmpty() && qAbs(box.top() - cover.top()) < 1 && measured.lineCount() > 0)
        topLeft.setY(old.first().baseline - measured.firstBaseline());
    fix.fit.box = QRectF(topLeft, QSizeF(box.width(), fix.fit.height));
    fix.maximumBottom = fix.fit.box.bottom();
    fix.strategy = QStringLiteral("as-typed");
    fix.sizes = measured.drawnSizes();
    fix.families = measured.families();
    fix.fonts = measured.runFamilies();
    fix.embedded = measured.embeddedRuns();
    drawInto(document, index, cover, runs, layout, &fix, &measured);
    return fix;
}

BlockFix fixBlock(Document &document, int index, const QRectF &box, QVector<TextRun> runs,
                  const BlockOptions &options)
{
    BlockFix fix;
    QVector<TextItem> items;
    if (!readBlock(document, index, box, &runs, &items, &fix))
        return fix;
    FitOptions fitOptions = options.fit;
    fix.language = languageOf(document, options);
    fitOptions.language = fix.language;
    fitOptions.hyphenate = options.hyphenate;
    if (fitOptions.maximumBottom < 0)
        fitOptions.maximumBottom = growLimit(document.pageSize(index), items, box);
    fix.maximumBottom = fitOptions.maximumBottom;
    // The new text starts where the old one did: its first baseline on the
    // old first baseline, its lines at the old lines' left edge (and the
    // first line at the old first line's), to the fraction of a point, not
    // at the box's whole-point corner.
    QRectF place = box;
    const QVector<OldLine> old = oldLines(items, box);
    const Qt::Alignment align = runs.isEmpty() ? Qt::AlignLeft
                                               : runs.first().align & Qt::AlignHorizontal_Mask;
    if (!old.isEmpty() && fitOptions.firstBaseline < 0) {
        fitOptions.firstBaseline = old.first().baseline;
        const bool rtl = text::isRightToLeft(runs.first().text);
        if (rtl && !(align & (Qt::AlignHCenter | Qt::AlignAbsolute))) {
            // Right to left: the lines start at the old lines' right edge.
            TextRun &first = runs.first();
            qreal edge = old.first().right + first.lineIndent + first.firstLineIndent;
            if (old.size() > 1) {
                edge = old[1].right;
                for (int l = 2; l < old.size(); ++l)
                    edge = qMax(edge, old[l].right);
                edge += first.lineIndent;
                first.firstLineIndent = edge - old.first().right - first.lineIndent;
            }
            if (edge < box.right() + 2 && edge > box.left() + 1)
                place.setRight(edge);
        } else if (!(align & (Qt::AlignHCenter | Qt::AlignRight))) {
            TextRun &first = runs.first();
            qreal edge = old.first().left - first.lineIndent - first.firstLineIndent;
            if (old.size() > 1) {
                edge = old[1].left;
                for (int l = 2; l < old.size(); ++l)
                    edge = qMin(edge, old[l].left);
                edge -= first.lineIndent;
                // The old first line's indent, as drawn.
                first.firstLineIndent = old.first().left - edge - first.lineIndent;
            }
            if (edge > box.left() - 2 && edge < box.right() - 1)
                place.setLeft(edge);
        }
    }
    LayoutOptions layout;
    layout.language = fix.language;
    layout.measures = makeRunMeasures();
    fitOptions.measures = layout.measures;
    // Above the next paragraph, the space between them stays as it was:
    // the last baseline no lower than the old one, but for the leading a
    // smaller text saves.
    qreal lastBaseline = 0;
    qreal pitch = 0;
    if (fitOptions.lastBaseline < 0
        && paragraphBelow(old, items, box, runs.isEmpty() ? 0 : runs.first().leading,
                          &lastBaseline, &pitch)) {
        fitOptions.lastBaseline = lastBaseline;
        fitOptions.lastBaselineRise = pitch;
        fix.fit = fitText(runs, place, fitOptions);
        if (!fix.fit.fits()) {
            // Rather than no fix at all, the text takes that space.
            fitOptions.lastBaseline = -1;
            fitOptions.lastBaselineRise = 0;
            fix.spaceBelowKept = false;
        }
    }
    if (fitOptions.lastBaseline < 0)
        fix.fit = fitText(runs, place, fitOptions);
    fix.lastBaseline = fitOptions.lastBaseline;
    fix.lastBaselineRise = fitOptions.lastBaselineRise;
    fix.runs = runs;
    fix.place = place;
    fix.firstBaseline = fitOptions.firstBaseline;
    fix.strategy = fix.fit.kind == FitResult::AsIs
        ? (fix.fit.hyphenated ? QStringLiteral("same-size-hyphenated")
                              : QStringLiteral("same-size"))
        : fix.fit.kind == FitResult::Shrunk ? QStringLiteral("shrunk")
        : fix.fit.kind == FitResult::Grown  ? QStringLiteral("grown")
                                            : QString();

    layout.hyphenate = fix.fit.hyphenated;
    const TextLayout measured(runs, fix.fit.scale, layout);
    fix.sizes = measured.drawnSizes();
    fix.families = measured.families();
    fix.fonts = measured.runFamilies();
    fix.embedded = measured.embeddedRuns();
    if (!fix.fit.fits()) {
        fix.message = QStringLiteral("needs %1 pt, the box can grow to %2 pt")
                          .arg(fix.fit.height, 0, 'f', 1)
                          .arg(fix.maximumBottom - box.top(), 0, 'f', 1);
        return fix;
    }

    drawInto(document, index, box, runs, layout, &fix);
    return fix;
}

} // namespace lumopdf
