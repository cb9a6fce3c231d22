// The re-layout of one edited block on a page: the block's original box is
// covered (its text taken out of the page's content), and the new runs are
// fitted and drawn in the document's look. The reference service and the
// demo host both correct pages with this.
#pragma once

#include "document.h"
#include "textlayout.h"

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace lumopdf {

// How far down a block may grow on page `index`: to just above the nearest
// text below `box` that shares some of its width, and never past the end of
// the page's body (the bottom margin measured from the page's lowest text,
// held between 36 and 72 points).
qreal bodyBottom(const Document &document, int index);
qreal growLimit(const Document &document, int index, const QRectF &box);
// The same from the page's size and its text already read, so that one
// fix scans the page once.
qreal bodyBottom(const QSizeF &size, const QVector<TextItem> &items);
qreal growLimit(const QSizeF &size, const QVector<TextItem> &items, const QRectF &box);

struct BlockOptions
{
    // Hyphenation dictionary; empty takes the document's /Lang, else en-US.
    QString language;
    bool hyphenate = true;
    FitOptions fit; // maximumBottom < 0: growLimit of the page
    BlockOptions() { fit.maximumBottom = -1; }
};

struct BlockFix
{
    bool ok = false; // drawn; false with `message` when it does not fit or fails
    bool drawn = false;
    // The page's content could not be read (beyond the scan's work budget,
    // a stream too large, or the work was stopped): `message` says why.
    bool unreadable = false;
    QString message;
    // The block was a scanned page's invisible text layer, and the new text
    // is drawn invisible over the page's image (nothing covered).
    bool invisible = false;
    FitResult fit;
    qreal maximumBottom = 0; // what the box could grow down to
    // Where the text below is the next paragraph: how low the last
    // baseline may go (see FitOptions::lastBaseline; < 0: no such limit),
    // and whether the space to that paragraph is kept. It is given up, the
    // text taking the space down to 2 points above the paragraph, only
    // where the text does not fit otherwise.
    qreal lastBaseline = -1;
    qreal lastBaselineRise = 0;
    bool spaceBelowKept = true;
    QString language; // of the hyphenation
    QVector<qreal> sizes; // drawn size of each run, points
    QStringList families; // the families drawn with, each once
    // Per run: the family it is drawn with (a document's font by its base
    // name), and whether that is the document's own font program.
    QStringList fonts;
    QVector<bool> embedded;
    // The strategy that fitted: "same-size", "same-size-hyphenated",
    // "grown" (the same size, grown down) or "shrunk".
    QString strategy;
    // What fixBlock fitted: the runs with the document's faces and the old
    // block's paragraph spacing and first-line indent, the box moved to the
    // old lines' left edge, the old first baseline (< 0: the text starts
    // at the box's top), with which the fit can be tried again.
    QVector<TextRun> runs;
    QRectF place;
    qreal firstBaseline = -1;
};

// The document's face of each run: the face of the block's own text whose
// name matches the run's font, else the block's face when it has only one.
void attachFaces(const Document &document, int index, const QRectF &box, QVector<TextRun> *runs);
void attachFaces(const QVector<TextItem> &items, const QRectF &box, QVector<TextRun> *runs);

// Fits `runs` into `box` on page `index` of `document` and, when it fits,
// draws it there in place of the block's old text: the first baseline on
// the old text's first baseline and the lines at its left edge (left and
// justified text), as the page's own text items place them, at the largest
// size that fits the area the box may grow into (see fitText).
BlockFix fixBlock(Document &document, int index, const QRectF &box, QVector<TextRun> runs,
                  const BlockOptions &options = BlockOptions());

// The block as the user typed it, drawn in place the way an editor applies
// an edit: the old text inside `cover` taken out (and `cover` whitened), the
// runs laid out at their own sizes, without fitting, in lines of
// `box.width()` from `box.topLeft()`; the text may run past the box. Fonts,
// exact sizes and paragraphs are those fixBlock draws with: the faces of the
// old text inside `cover`, the document's own font programs where they
// hold the text. `fit` tells the height and lines drawn; hyphenation only
// when `options.hyphenate` is set and the language has a dictionary.
BlockFix drawBlock(Document &document, int index, const QRectF &cover, const QRectF &box,
                   QVector<TextRun> runs, const BlockOptions &options = BlockOptions());

} // namespace lumopdf
