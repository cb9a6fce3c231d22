// The Qt form of the tip bar: a one-line notice just above a faulty text
// block with a "Fix Now" action.
//
// reflowRequested() is emitted when "Fix Now" is clicked, immediately before
// the bar closes itself; dismissed() when the bar's own 15000 ms timer runs
// out, immediately before it closes itself. Neither is emitted after the bar
// has closed. The bar deletes itself when closed.
//
// Also here: the window settings that every floating surface of the add-on
// shares, and the placement arithmetic of both tip bar forms.
#pragma once

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;
class QTimer;

class KAiReflowTipBar : public QWidget
{
    Q_OBJECT
public:
    KAiReflowTipBar(bool exceedsBody, QWidget *parent);

    // Shows the bar centred on x with its bottom edge 6 pixels above y, and
    // starts its own timer.
    void showAt(int x, int y);

Q_SIGNALS:
    void reflowRequested();
    void dismissed();

private:
    QLabel *m_label = nullptr;
    QPushButton *m_fixButton = nullptr;
    QTimer *m_timer = nullptr;
};

namespace lumoai {

// Tool window, frameless, never takes focus; translucent where the desktop
// composites windows (see surfaceTranslucencyAvailable), shown without
// activation, deleted on close. Every holder keeps such a window through a
// QPointer.
void applySurfaceWindowSettings(QWidget *widget);

// False on an X11 desktop without a compositing manager, where a translucent
// window shows black wherever it is not opaque; LUMO_AI_SURFACES_OPAQUE=1 says
// false anywhere (to see that look on another platform), =0 true anywhere.
bool surfaceTranslucencyAvailable();
// Where translucency is not available, keeps the widget's window mask at its
// shape as it resizes: a rectangle with corners of `radius` pixels, or with
// `frameWidth` > 0 only a frame that wide, so whatever lies under the middle
// stays visible. Does nothing where translucency is available.
void maskOpaqueSurface(QWidget *widget, qreal radius, int frameWidth = 0);

// The primary screen's device pixel ratio, 1 without a primary screen.
qreal primaryScreenRatio();
// A web surface's size in pixels: the base size times the ratio, rounded to
// the nearest integer with halves upward.
QSize scaledSurfaceSize(const QSize &base, qreal ratio);

// The anchor y that the Qt bar of height h is shown at: moved down when the
// bar would start above the viewport, so that it lands 8 pixels below the
// viewport's top.
int qtTipBarAnchorY(int anchorY, int barHeight, bool hasViewport, const QRect &viewport);
// The top-left point of a web tip bar of that size for the anchor (x, y).
QPoint webTipBarTopLeft(int anchorX, int anchorY, const QSize &size, bool hasViewport,
                        const QRect &viewport);

} // namespace lumoai
