// Laid-out text written straight into a page as PDF text objects: a white
// cover under it, the words in a document's own font programs by their
// codes, and the pieces in installed fonts shaped with HarfBuzz and drawn
// in subsets of those fonts embedded here (one subset per font and call,
// shared by its runs). Every piece goes where the layout measured it.
#pragma once

#include "pdf/document.h"
#include "pdf/textlayout.h"

#include <QtCore/QRectF>
#include <QtCore/QVector>

#include <functional>

namespace lumopdf {
namespace render {

struct PageText
{
    QRectF cover; // page coordinates; filled with white (nothing when empty)
    // The pieces, from TextLayout::place, and the runs they belong to.
    QVector<PlacedText> pieces;
    QVector<TextRun> runs;
    // The text in render mode 3 (found by search and copy, never seen).
    bool invisible = false;
};

enum class DrawResult {
    Drawn,
    // A piece's font cannot be written here (no outline tables, or no
    // installed font holds its characters): nothing was changed.
    Unsupported,
    Failed, // see the error; the page is as it was unless `beforeChange` changed it
};

// `beforeChange`, when given, runs once everything is shaped and embedded,
// just before the page is changed (the caller takes the old text out there);
// its failure fails the drawing with the page as it was.
DrawResult drawPageText(Document &document, int index, const PageText &text,
                        QString *error = nullptr,
                        const std::function<bool(QString *)> &beforeChange = {});

} // namespace render
} // namespace lumopdf
