/*
 * Provides the frameless window that floating widgets build on, one that shows without taking
 * focus, and places it against a parent or the primary screen. show() goes through placeAt(),
 * which builds the UI, fits the size and moves the window before it becomes visible.
 */
#include "nzolite/klitewidget.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

KLiteWidgetBase::KLiteWidgetBase(QWidget *parent, Qt::WindowFlags flags, QStyle *style)
    : QWidget(parent, flags)
{
    if (style)
        setStyle(style);
}

namespace {

Qt::WindowFlags containerFlags(Qt::WindowFlags flags)
{
    // No type bits means Qt::Widget, which would embed the container in its parent instead of
    // giving it a window of its own.
    if ((flags & Qt::WindowType_Mask) == 0)
        flags |= Qt::Tool;
    return flags | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
}

} // namespace

KLiteWidgetContainerWindow::KLiteWidgetContainerWindow(QWidget *parent, Qt::WindowFlags flags,
                                                       QStyle *style)
    : KLiteUiDelayInit<KLiteWidgetBase>(parent, containerFlags(flags), style)
{
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
}

QPoint KLiteWidgetContainerWindow::alignedTopLeft(const QRect &area, const QSize &size,
                                                  Qt::Alignment alignment)
{
    int x = area.left() + (area.width() - size.width()) / 2;
    // Left wins over right, and no horizontal flag means centred: a width of 200 in an area of
    // 1000 starting at 0 gives x = 400. Vertically the default is the top.
    if (alignment & Qt::AlignLeft)
        x = area.left();
    else if (alignment & Qt::AlignRight)
        x = area.left() + area.width() - size.width();
    int y = area.top();
    if (alignment & Qt::AlignBottom)
        y = area.top() + area.height() - size.height();
    else if (alignment & Qt::AlignVCenter)
        y = area.top() + (area.height() - size.height()) / 2;
    return QPoint(x, y);
}

void KLiteWidgetContainerWindow::placeAt(QWidget *parent, Qt::Alignment alignment)
{
    // The order matters: adjustSize() needs the content that ensureUi() makes, and the alignment
    // below needs the resulting size.
    ensureUi();
    adjustSize();
    QRect area;
    if (parent) {
        area = QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    move(alignedTopLeft(area, size(), alignment) + m_anchorOffset);
}

void KLiteWidgetContainerWindow::show(QWidget *parent, Qt::Alignment alignment)
{
    placeAt(parent, alignment);
    QWidget::show();
}
