/*
 * Builds the bar shown during a fix, and takes a snapshot of everything that decides its
 * appearance so that a bar prepared early can be checked before use. A caller takes the snapshot
 * when it prepares a bar, takes another when it wants to show it, and compares the two. Placing
 * the bar on a screen is plain arithmetic, independent of the widget.
 */
#include "ui/statusbar.h"

#include "ui/tipbar.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

KAiReflowStatusBar::KAiReflowStatusBar(QWidget *parent) : QWidget(parent)
{
    lumoai::applySurfaceWindowSettings(this);
    setObjectName(QStringLiteral("aiReflowStatusBar"));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *background = new QWidget(this);
    background->setObjectName(QStringLiteral("statusBarBg"));
    background->setStyleSheet(QStringLiteral(
        "QWidget#statusBarBg { background-color: rgba(50,50,50,220); border-radius: 8px; }"));
    outer->addWidget(background);
    // The radius matches the 8px of the style sheet above; change both together, or the mask and
    // the painted corners differ where windows are opaque.
    lumoai::maskOpaqueSurface(this, 8);

    auto *row = new QHBoxLayout(background);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    m_label = new QLabel(tr("AI Generating..."), background);
    m_label->setStyleSheet(QStringLiteral(
        "QLabel { color: #FFFFFF; font-size: 14px; background: transparent; border: none; }"));
    row->addWidget(m_label, 0);

    m_stopButton = new QPushButton(tr("Stop"), background);
    m_stopButton->setCursor(Qt::PointingHandCursor);
    m_stopButton->setStyleSheet(
        QStringLiteral("QPushButton { color: #FF6B6B; font-size: 13px; font-weight: bold; "
                       "background: rgba(255,255,255,30); border: 1px solid rgba(255,107,107,150); "
                       "border-radius: 4px; padding: 4px 12px; }"
                       "QPushButton:hover { background: rgba(255,107,107,60); }"));
    row->addWidget(m_stopButton, 0);

    connect(m_stopButton, &QPushButton::clicked, this, [this] { Q_EMIT stopRequested(); });
}

namespace lumoai {

StatusBarLook StatusBarLook::current(QWidget *parent)
{
    StatusBarLook look;
    look.parent = parent;
    // The guarded pointer turns null when the window dies, which alone would look like a bar made
    // without a parent. The raw address keeps those two cases apart; it is only compared, not
    // dereferenced.
    look.parentAddress = parent;
    if (parent)
        look.parentStyleSheet = parent->styleSheet();
    look.style = QApplication::style();
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        look.appStyleSheet = app->styleSheet();
    look.font = QApplication::font();
    look.paletteKey = QApplication::palette().cacheKey();
    look.direction = QGuiApplication::layoutDirection();
    QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    look.screen = screen;
    // With no screen the ratio stays 1.0 and the dots per inch 0.
    if (screen) {
        look.ratio = screen->devicePixelRatio();
        look.dotsPerInch = screen->logicalDotsPerInch();
    }
    look.translucent = surfaceTranslucencyAvailable();
    // Context and source texts must match those of the tr() calls in the constructor, or a
    // language change could go unnoticed.
    look.label = QCoreApplication::translate("KAiReflowStatusBar", "AI Generating...");
    look.stop = QCoreApplication::translate("KAiReflowStatusBar", "Stop");
    return look;
}

// A field added to the look has to be filled in current() and compared here too, otherwise a stale
// bar passes as unchanged.
bool StatusBarLook::operator==(const StatusBarLook &other) const
{
    // A parent that is gone makes any bar made for it gone as well; an
    // address reused by a new window is another parent.
    return parent == other.parent && parentAddress == other.parentAddress
        && parentStyleSheet == other.parentStyleSheet && style == other.style
        && appStyleSheet == other.appStyleSheet && font == other.font
        && paletteKey == other.paletteKey && direction == other.direction
        && screen == other.screen && ratio == other.ratio && dotsPerInch == other.dotsPerInch
        && translucent == other.translucent && label == other.label && stop == other.stop;
}

KAiReflowStatusBar *prepareStatusBar(QWidget *parent)
{
    auto *bar = new KAiReflowStatusBar(parent);
    // The order matters: polishing applies the style sheet fonts that the size depends on, and
    // winId() then creates the native window at its final size.
    bar->ensurePolished();
    bar->adjustSize();
    bar->winId();
    return bar;
}

// The near edges are checked last so that they win when the bar doesn't fit. With an area 200 wide
// from 0, right() is 199; a bar 300 wide at x 10 is first moved to -101, then back to 0.
QPoint clampIntoArea(const QPoint &topLeft, const QSize &size, const QRect &area)
{
    int x = topLeft.x();
    int y = topLeft.y();
    if (x + size.width() > area.right())
        x = area.right() - size.width();
    if (y + size.height() > area.bottom())
        y = area.bottom() - size.height();
    if (x < area.left())
        x = area.left();
    if (y < area.top())
        y = area.top();
    return QPoint(x, y);
}

} // namespace lumoai
