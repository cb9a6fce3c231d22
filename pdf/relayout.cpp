#include "relayout.h"

#include "hyphenation.h"
#include "patch.h"

#include <QtCore/QHash>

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
        QString name = run.font;
        if (name.size() > 7 && name.at(6) == QLatin1Char('+'))
            name = name.mid(7);
        const auto found = faces.find(fontNameKey(name));
        if (found != faces.end())
            run.face = found->second.second;
        else if (faces.size() == 1)
            run.face = faces.begin()->second.second;
    }
}

namespace {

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
// text taken out, the text from `fix->fit.box`'s top-left.
void drawInto(Document &document, int index, const QRectF &cover, const QVector<TextRun> &runs,
              const LayoutOptions &layout, BlockFix *fix)
{
    PagePatch patch;
    patch.cover = cover;
    patch.runs = runs;
    patch.box = fix->fit.box;
    patch.scale = fix->fit.scale;
    patch.layout = layout;
    QString error;
    if (!applyPatch(document, index, patch, &error)) {
        fix->message = error;
        return;
    }
    fix->ok = true;
    fix->drawn = true;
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
    fix.fit.box = QRectF(box.topLeft(), QSizeF(box.width(), fix.fit.height));
    fix.maximumBottom = fix.fit.box.bottom();
    fix.strategy = QStringLiteral("as-typed");
    fix.sizes = measured.drawnSizes();
    fix.families = measured.families();
    fix.fonts = measured.runFamilies();
    fix.embedded = measured.embeddedRuns();
    drawInto(document, index, cover, runs, layout, &fix);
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
    fix.fit = fitText(runs, box, fitOptions);
    fix.strategy = fix.fit.kind == FitResult::AsIs
        ? (fix.fit.hyphenated ? QStringLiteral("same-size-hyphenated")
                              : QStringLiteral("same-size"))
        : fix.fit.kind == FitResult::Shrunk ? QStringLiteral("shrunk")
        : fix.fit.kind == FitResult::Grown  ? QStringLiteral("grown")
                                            : QString();

    LayoutOptions layout;
    layout.hyphenate = fix.fit.hyphenated;
    layout.language = fix.language;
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
