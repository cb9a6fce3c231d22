/*
 * Lays the document's pages out in a column and paints those that the exposed area touches.
 * relayout() turns page sizes and zoom into rectangles in m_pages, which painting, hit outlines
 * and coordinate conversion all share, so it must run after each change of document, zoom or view
 * width. Mouse moves record the block under the pointer, and the next paint outlines it.
 */
#include "pagescanvas.h"

#include "doctab.h"
#include "document.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>

#include <algorithm>
#include <cmath>

namespace lumodemo {

PagesCanvas::PagesCanvas(PdfDocument *document, KDocTab *view)
    : QWidget(nullptr), m_document(document), m_view(view)
{
    setObjectName(QStringLiteral("demoPagesCanvas"));
    setMouseTracking(true);
    // Qt does not clear the background of an opaque widget, so paintEvent() has to fill the whole
    // exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(document, &PdfDocument::changed, this, [this] {
        relayout();
        update();
    });
    relayout();
}

void PagesCanvas::setZoom(qreal zoom)
{
    m_zoom = zoom;
    relayout();
    update();
}

void PagesCanvas::relayout()
{
    m_pages.clear();
    qreal widest = 0;
    for (int i = 0; i < m_document->pageCount(); ++i)
        widest = std::max(widest, m_document->pageSize(i).width() * m_zoom);
    // The canvas is never narrower than the viewport, which keeps pages centred. At zoom 1, pages
    // 600 and 400 wide in a viewport of 500 give a width of 632 and left edges at 16 and 116.
    const qreal canvasWidth = std::max<qreal>(widest + 2 * kGap, m_view->viewport()->width());
    qreal y = kGap;
    for (int i = 0; i < m_document->pageCount(); ++i) {
        const QSizeF size = m_document->pageSize(i) * m_zoom;
        const qreal x = std::floor((canvasWidth - size.width()) / 2);
        m_pages << QRectF(QPointF(x, y), size);
        y += size.height() + kGap;
    }
    resize(int(std::ceil(canvasWidth)), int(std::ceil(y)));
}

QRectF PagesCanvas::pageRect(int page) const
{
    return page >= 0 && page < m_pages.size() ? m_pages[page] : QRectF();
}

QPointF PagesCanvas::toPage(int page, const QPointF &canvasPoint) const
{
    // The division needs a zoom other than zero; an unknown page counts from the canvas origin.
    return (canvasPoint - pageRect(page).topLeft()) / m_zoom;
}

void PagesCanvas::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), QColor(0xe3, 0xe6, 0xea));
    const qreal ratio = devicePixelRatioF();
    for (int i = 0; i < m_pages.size(); ++i) {
        const QRectF page = m_pages[i];
        // The margin of 4 pixels takes in the shadow, which reaches past the page's right and
        // bottom edges.
        if (!page.adjusted(-4, -4, 4, 4).intersects(event->rect()))
            continue;
        painter.fillRect(page.translated(1, 2), QColor(0xb9, 0xbf, 0xc7));
        // The page is rendered in device pixels: zoom 1.5 on a screen with ratio 2 renders at 3.
        // Setting the ratio on the image then draws it at the page's layout size.
        QImage image = m_document->renderPage(i, m_zoom * ratio);
        image.setDevicePixelRatio(ratio);
        painter.fillRect(page, Qt::white);
        painter.drawImage(page.topLeft(), image);
    }
    if (m_hoverPage >= 0 && !m_view->isEditing()) {
        const QVector<TextBlock> &blocks = m_document->pageText(m_hoverPage).blocks;
        // The hover index dates from the last mouse move, and the document may have fewer blocks
        // by now.
        if (m_hoverBlock >= 0 && m_hoverBlock < blocks.size()) {
            const QRectF box = blocks[m_hoverBlock].box;
            const QRectF onCanvas(pageRect(m_hoverPage).topLeft() + box.topLeft() * m_zoom,
                                  box.size() * m_zoom);
            QPen pen(QColor(0x4a, 0x90, 0xd9));
            pen.setStyle(Qt::DashLine);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(onCanvas.adjusted(-3, -3, 3, 3));
        }
    }
}

void PagesCanvas::mouseMoveEvent(QMouseEvent *event)
{
    const QPair<int, int> hit = m_view->blockAt(event->pos());
    // Repaints only when the pointer enters another block, not on each move.
    if (hit.first != m_hoverPage || hit.second != m_hoverBlock) {
        m_hoverPage = hit.first;
        m_hoverBlock = hit.second;
        setCursor(hit.second >= 0 ? Qt::IBeamCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void PagesCanvas::mouseDoubleClickEvent(QMouseEvent *event)
{
    const QPair<int, int> hit = m_view->blockAt(event->pos());
    if (event->button() == Qt::LeftButton && hit.second >= 0)
        Q_EMIT blockDoubleClicked(hit.first, hit.second);
    QWidget::mouseDoubleClickEvent(event);
}

void PagesCanvas::leaveEvent(QEvent *event)
{
    m_hoverPage = -1;
    m_hoverBlock = -1;
    update();
    QWidget::leaveEvent(event);
}

} // namespace lumodemo
