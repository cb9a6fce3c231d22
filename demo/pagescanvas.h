// The widget inside a document view that paints the pages one under the
// other on a grey desk, and outlines the block under the pointer.
#pragma once

#include <QtCore/QRectF>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

class KDocTab;

namespace lumodemo {

class PdfDocument;

class PagesCanvas : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kGap = 16; // pixels around and between pages

    PagesCanvas(PdfDocument *document, KDocTab *view);

    void setZoom(qreal zoom);
    // Lays the pages out again for the view's current width.
    void relayout();
    // Where each page lies on the canvas, in pixels.
    QRectF pageRect(int page) const;
    QPointF toPage(int page, const QPointF &canvasPoint) const;

Q_SIGNALS:
    void blockDoubleClicked(int page, int block);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    PdfDocument *m_document;
    KDocTab *m_view;
    qreal m_zoom = 1.0;
    QVector<QRectF> m_pages;
    int m_hoverPage = -1;
    int m_hoverBlock = -1;
};

} // namespace lumodemo
