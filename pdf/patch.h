// A page patch: a rectangle of the page covered with white and text runs
// laid out in a box, written into the page's content as PDF text (see
// render/pagetext.h), so the page stays vector.
// The text that the page itself draws inside the covered rectangle is taken
// out of its content stream as well, so it no longer turns up in search,
// copy or text extraction (see Document::removeText for what is taken).
#pragma once

#include "document.h"
#include "textlayout.h"

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QVector>

namespace lumopdf {

struct PagePatch
{
    QRectF cover; // page coordinates; filled with white (nothing when empty)
    QVector<TextRun> runs;
    QRectF box; // the text's box: its left, top and width are used
    qreal scale = 1.0; // as for TextLayout
    LayoutOptions layout; // hyphenation, as the fit found it
    bool removeCoveredText = true;
    // The text layer of a scanned page: the runs drawn in text render mode
    // 3 (found by search and copy, never seen) and nothing covered, so the
    // page's image shows as it was.
    bool invisible = false;
};

// The patch alone, as a one-page PDF of the given page size. Words in a
// document's own font go into `placed` when given (see TextLayout::draw),
// else the PDF draws them in installed stand-ins.
QByteArray renderPatch(const QSizeF &pageSize, const PagePatch &patch, QString *error = nullptr,
                       QVector<PlacedText> *placed = nullptr);

// Applies the patch to page `index` of the document: words of runs in the
// document's own fonts are written with those fonts, the rest in subsets of
// the installed fonts embedded for it. Where an installed font cannot be
// embedded (no outlines), the patch is drawn by renderPatch instead and
// laid over the page as a form.
bool applyPatch(Document &document, int index, const PagePatch &patch, QString *error = nullptr);
// The same with the patch's text laid out already: `laidOut` made of its
// runs, scale and layout options and laid out at its box's width.
bool applyPatch(Document &document, int index, const PagePatch &patch, const TextLayout &laidOut,
                QString *error = nullptr);

} // namespace lumopdf
