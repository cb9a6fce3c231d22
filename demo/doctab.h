// One document's view in the demo editor: its pages, rendered at the zoom
// in a scroll area, with the blocks found on them outlined under the
// pointer. A double click on a block opens an editor over it; Ctrl+Return
// (or a click elsewhere) applies the new text, Esc drops it.
//
// Global namespace: the tab bar's curSubWindowChanged(KDocTab*,KDocTab*)
// names this class, as the add-on expects of a host.
#pragma once

#include "document.h"

#include <QtCore/QPointer>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QTextEdit>

#include <memory>

namespace lumodemo {
class PagesCanvas;
}

class KDocTab : public QScrollArea
{
    Q_OBJECT
public:
    KDocTab(std::unique_ptr<lumodemo::PdfDocument> document, QWidget *parent = nullptr);
    ~KDocTab() override;

    lumodemo::PdfDocument *document() const { return m_document.get(); }

    qreal zoom() const { return m_zoom; }
    void setZoom(qreal zoom);
    void fitWidth();

    // Page geometry: a rectangle in page points to the canvas, to the
    // screen, and the view's visible part on the screen.
    QRectF pageRectOnCanvas(int page) const;
    QRect mapPageRectToGlobal(int page, const QRectF &rect) const;
    QRect visibleGlobalRect() const;
    // The page that fills most of the view; -1 without pages.
    int currentPage() const;
    // Shows that part of a page, scrolling as little as needed.
    void ensurePageRectVisible(int page, const QRectF &rect);
    // The page and block under a canvas point; -1 where there is none.
    QPair<int, int> blockAt(const QPoint &canvasPoint);

    // Opens the in-place editor over a block; false when there is no such block.
    bool beginEdit(int page, int block);
    // Applies (true) or drops the open editor's text.
    void endEdit(bool apply);
    bool isEditing() const { return m_editor != nullptr; }
    QTextEdit *editor() const { return m_editor; }
    lumodemo::PagesCanvas *canvas() const { return m_canvas; }

Q_SIGNALS:
    // Scrolled, zoomed or resized: floating things over the view must move.
    void geometryChanged();
    void zoomChanged(qreal zoom);
    // The user applied a new text to a block.
    void editRequested(int page, int block, const QString &text);
    void message(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<lumodemo::PdfDocument> m_document;
    lumodemo::PagesCanvas *m_canvas = nullptr;
    qreal m_zoom = 1.0;
    QPointer<QTextEdit> m_editor;
    int m_editPage = -1;
    int m_editBlock = -1;
};
