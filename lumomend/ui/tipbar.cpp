#include "events/usageevents.h"
#include "ui/tipbar.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtGui/QScreen>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

#ifdef LUMO_HAVE_X11EXTRAS
#include <QtX11Extras/QX11Info>
#endif

namespace {

// Keeps a widget's mask at its shape while it resizes.
class SurfaceMask : public QObject
{
public:
    SurfaceMask(QWidget *widget, qreal radius, int frameWidth)
        : QObject(widget), m_radius(radius), m_frame(frameWidth)
    {
        widget->installEventFilter(this);
        apply(widget);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            apply(static_cast<QWidget *>(watched));
        return false;
    }

private:
    void apply(QWidget *widget) const
    {
        const QRect all = widget->rect();
        if (all.isEmpty())
            return;
        QRegion shape;
        if (m_radius > 0) {
            QPainterPath path;
            // Half a pixel in, as the rounded border is painted: a mask pixel
            // outside the painting would stay unpainted, and show black.
            path.addRoundedRect(QRectF(all).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
            shape = QRegion(path.toFillPolygon().toPolygon());
        } else {
            shape = QRegion(all);
        }
        if (m_frame > 0 && all.width() > 2 * m_frame && all.height() > 2 * m_frame)
            shape -= QRegion(all.adjusted(m_frame, m_frame, -m_frame, -m_frame));
        widget->setMask(shape);
    }

    qreal m_radius;
    int m_frame;
};

// The bar stays this long on its own; the controller normally hides it
// much earlier, so this only matters when the controller lost track of it.
constexpr int ownTimeoutMs = 15000;

} // namespace

KAiReflowTipBar::KAiReflowTipBar(bool exceedsBody, QWidget *parent) : QWidget(parent)
{
    lumoai::applySurfaceWindowSettings(this);
    setObjectName(QStringLiteral("aiReflowTipBar"));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *background = new QWidget(this);
    background->setObjectName(QStringLiteral("tipBarBg"));
    background->setStyleSheet(QStringLiteral("QWidget#tipBarBg { background-color: #FFF8E1; "
                                             "border: 1px solid #FFD54F; border-radius: 6px; }"));
    outer->addWidget(background);
    lumoai::maskOpaqueSurface(this, 6);

    auto *row = new QHBoxLayout(background);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(4);

    m_label = new QLabel(exceedsBody ? tr("Text block exceeds body area, AI Reflow recommended")
                                     : tr("Text overlap detected. Use AI Fix?"),
                         background);
    m_label->setStyleSheet(QStringLiteral(
        "QLabel { color: #333333; font-size: 13px; background: transparent; border: none; }"));
    row->addWidget(m_label, 0);

    m_fixButton = new QPushButton(tr("Fix Now"), background);
    m_fixButton->setCursor(Qt::PointingHandCursor);
    m_fixButton->setStyleSheet(
        QStringLiteral("QPushButton { color: #4A90D9; font-size: 13px; font-weight: bold; "
                       "background: transparent; border: none; padding: 0 4px; }"
                       "QPushButton:hover { color: #2A6FAD; text-decoration: underline; }"));
    row->addWidget(m_fixButton, 0);

    connect(m_fixButton, &QPushButton::clicked, this, [this] {
        // The bar is closing; its own timer must not report a dismissal
        // before the deferred deletion has run.
        m_timer->stop();
        // The fix request may make the host destroy the bar's parent
        // window, and the bar with it.
        const QPointer<KAiReflowTipBar> self(this);
        Q_EMIT reflowRequested();
        if (self)
            close();
    });

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("aiReflowTipBarOwnTimer"));
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        Q_EMIT dismissed();
        close();
    });
}

void KAiReflowTipBar::showAt(int x, int y)
{
    // The Qt bar knows no host, so its event carries no file identity.
    lumoai::postTipBarShown(nullptr, false);
    adjustSize();
    const int w = sizeHint().width();
    const int h = sizeHint().height();
    move(x - w / 2, y - h - 6);
    show();
    m_timer->start(ownTimeoutMs);
}

namespace lumoai {

bool surfaceTranslucencyAvailable()
{
    // 1 says opaque anywhere (to see that look on another platform); 0 says
    // that something blends the windows even where no compositing manager is
    // announced (a test's display, a desktop that does not announce one).
    const QByteArray forced = qgetenv("LUMO_AI_SURFACES_OPAQUE");
    if (forced == "0")
        return true;
    if (!forced.isEmpty())
        return false;
#ifdef LUMO_HAVE_X11EXTRAS
    // An X server offers windows with alpha whether or not anything blends
    // them; only a compositing manager does.
    if (QX11Info::isPlatformX11())
        return QX11Info::isCompositingManagerRunning();
#endif
    return true;
}

void maskOpaqueSurface(QWidget *widget, qreal radius, int frameWidth)
{
    if (widget && !surfaceTranslucencyAvailable())
        new SurfaceMask(widget, radius, frameWidth);
}

void applySurfaceWindowSettings(QWidget *widget)
{
    widget->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    // Without a compositor the transparent parts would be black; the
    // surfaces use a window mask for their shape there instead.
    widget->setAttribute(Qt::WA_TranslucentBackground, surfaceTranslucencyAvailable());
    widget->setAttribute(Qt::WA_ShowWithoutActivating, true);
    widget->setAttribute(Qt::WA_DeleteOnClose, true);
}

qreal primaryScreenRatio()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

QSize scaledSurfaceSize(const QSize &base, qreal ratio)
{
    const auto scaled = [ratio](int v) { return int(std::floor(v * ratio + 0.5)); };
    return QSize(scaled(base.width()), scaled(base.height()));
}

int qtTipBarAnchorY(int anchorY, int barHeight, bool hasViewport, const QRect &viewport)
{
    if (hasViewport && anchorY - barHeight - 6 < viewport.top())
        return viewport.top() + barHeight + 14;
    return anchorY;
}

QPoint webTipBarTopLeft(int anchorX, int anchorY, const QSize &size, bool hasViewport,
                        const QRect &viewport)
{
    const int left = anchorX - size.width() / 2;
    int top = anchorY - size.height() + 20;
    if (hasViewport && top < viewport.top())
        top = viewport.top() + 8;
    return QPoint(left, top);
}

} // namespace lumoai
