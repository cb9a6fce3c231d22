/*
 * Writes a patch into a page in one of two ways. The runs are laid out and handed to
 * render::drawPageText, which reports whether it drew them, failed or cannot handle a font. Only
 * in the last case is the patch painted into a one-page PDF in memory and overlaid as a form, with
 * the document's own-font words placed last. Both ways share one callback for taking out the
 * covered text.
 */
#include "patch.h"

#include "render/pagetext.h"

#include <QtCore/QBuffer>
#include <QtGui/QPageLayout>
#include <QtGui/QPageSize>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

namespace lumopdf {

QByteArray renderPatch(const QSizeF &pageSize, const PagePatch &patch, QString *error,
                       QVector<PlacedText> *placed)
{
    if (pageSize.width() < 1 || pageSize.height() < 1) {
        if (error)
            *error = QStringLiteral("the page has no size");
        return QByteArray();
    }
    QByteArray bytes;
    {
        // The inner scope destroys painter, writer and buffer, in that order, before `bytes` is
        // returned, as the buffer writes into it.
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(72); // one device unit is one point
        writer.setCreator(QStringLiteral("lumopdf"));
        // With no margins and an exact size match, page coordinates serve as painter coordinates
        // unchanged.
        writer.setPageLayout(
            QPageLayout(QPageSize(pageSize, QPageSize::Point, QString(), QPageSize::ExactMatch),
                        QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
        QPainter painter;
        if (!painter.begin(&writer)) {
            if (error)
                *error = QStringLiteral("cannot paint the patch");
            return QByteArray();
        }
        // Filled before the text is drawn, which it would otherwise hide.
        if (!patch.cover.isEmpty() && !patch.invisible)
            painter.fillRect(patch.cover, Qt::white);
        TextLayout layout(patch.runs, patch.scale, patch.layout);
        layout.layout(patch.box.width());
        layout.draw(&painter, patch.box.topLeft(), placed);
        painter.end();
    }
    return bytes;
}

bool applyPatch(Document &document, int index, const PagePatch &patch, QString *error)
{
    TextLayout layout(patch.runs, patch.scale, patch.layout);
    layout.layout(patch.box.width());
    return applyPatch(document, index, patch, layout, error);
}

bool applyPatch(Document &document, int index, const PagePatch &patch, const TextLayout &laidOut,
                QString *error)
{
    const QSizeF size = document.pageSize(index);
    if (size.isEmpty()) {
        if (error)
            *error = QStringLiteral("page %1 does not exist").arg(index + 1);
        return false;
    }
    render::PageText text;
    text.cover = patch.cover;
    text.pieces = laidOut.place(patch.box.topLeft());
    text.runs = patch.runs;
    text.invisible = patch.invisible;
    // Drawn first: a patch that cannot be drawn leaves the page as it was.
    const auto removeCovered = [&](QString *failure) {
        // Only a negative result is a failure: 0 from removeText lets the patch go on.
        return !patch.removeCoveredText || patch.cover.isEmpty()
            || document.removeText(index, patch.cover, failure) >= 0;
    };
    switch (render::drawPageText(document, index, text, error, removeCovered)) {
    case render::DrawResult::Drawn:
        return true;
    case render::DrawResult::Failed:
        return false;
    case render::DrawResult::Unsupported:
        break;
    }
    // A font that only Qt's PDF writer can draw (a Type 1 or bitmap font):
    // the patch drawn there and laid over the page as a form.
    QVector<PlacedText> placed;
    // Lays the runs out afresh from `patch`; `laidOut` served only the first way.
    const QByteArray drawn = renderPatch(size, patch, error, &placed);
    if (drawn.isEmpty())
        return false;
    const Document overlay = Document::fromData(drawn, error);
    // Old text goes before the new is laid over the same rectangle, and the first failing step
    // skips the rest.
    return overlay.isValid() && removeCovered(error)
        && document.overlayPage(index, overlay, 0, error, patch.invisible)
        && document.placeText(index, placed, error);
}

} // namespace lumopdf
