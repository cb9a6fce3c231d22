/*
 * Draws a toast and runs its life as a small state machine over m_phase. The first showEvent()
 * starts the fade-in, startStay() starts the stay timer, onStayTimeout() leads to startFadeOut(),
 * and the end of that fade closes and deletes the widget. enterEvent() and leaveEvent() can hold
 * the toast or bring it back in hover-stay mode. The child widgets exist only after initUi(), so
 * setters either create them first or store the value for initUi() to pick up.
 */
#include "nzolite/klitetoastwidget.h"

#include <QtCore/QEvent>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtGui/QScreen>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#ifdef NZOLITE_HAVE_X11EXTRAS
#include <QtX11Extras/QX11Info>
#endif

namespace {

// False on an X11 desktop without a compositing manager: a translucent
// window's clear corners show black there. LUMO_AI_SURFACES_OPAQUE=1 says false
// anywhere.
bool translucencyAvailable()
{
    // Any non-empty value except exactly "0" forces the opaque look, not just "1".
    const QByteArray forced = qgetenv("LUMO_AI_SURFACES_OPAQUE");
    if (!forced.isEmpty() && forced != "0")
        return false;
#ifdef NZOLITE_HAVE_X11EXTRAS
    if (QX11Info::isPlatformX11())
        return QX11Info::isCompositingManagerRunning();
#endif
    return true;
}

// Where translucency is not available, keeps the toast's window mask at its
// rounded shape as it resizes.
class RoundedMask : public QObject
{
public:
    RoundedMask(QWidget *widget, qreal radius) : QObject(widget), m_radius(radius)
    {
        // The widget is also the filter's parent, so the filter lives exactly as long as the
        // widget it watches and needs no removal.
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            auto *widget = static_cast<QWidget *>(watched);
            if (!widget->rect().isEmpty()) {
                QPainterPath path;
                // The painted outline's own rectangle: a pixel of the mask
                // outside it would stay unpainted, and show black.
                path.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                                    m_radius, m_radius);
                // A region is made of whole pixels, so the curve is flattened to a polygon and
                // rounded to integer points.
                widget->setMask(QRegion(path.toFillPolygon().toPolygon()));
            }
        }
        // The event is only observed; returning true would keep it from reaching the widget.
        return false;
    }

private:
    qreal m_radius;
};

// The glyph coordinates in iconPixmap() are written for a square of 16 units, so they have to
// change along with this size.
constexpr int iconSize = 16;
// Shared by the mask and the painted outline, which have to keep the same curve.
constexpr qreal cornerRadius = 6.0;

struct ToastLook
{
    QColor background;
    QColor border;
};

ToastLook lookOf(KLiteToastWidget::MessageType type)
{
    switch (type) {
    case KLiteToastWidget::SuccessMessage:
        return { QColor(0xED, 0xF8, 0xF0), QColor(0x9F, 0xD9, 0xAE) };
    case KLiteToastWidget::ErrorMessage:
        return { QColor(0xFD, 0xEE, 0xEE), QColor(0xF0, 0xAC, 0xAC) };
    case KLiteToastWidget::WarningMessage:
        return { QColor(0xFF, 0xF7, 0xE6), QColor(0xF5, 0xCD, 0x8A) };
    case KLiteToastWidget::InformationMessage:
        return { QColor(0xF0, 0xF6, 0xFF), QColor(0xAE, 0xCB, 0xF2) };
    case KLiteToastWidget::NoMessage:
        break;
    }
    // Reached for NoMessage and also for a number outside the enum, which a caller may have cast
    // from an int.
    return { QColor(0xFF, 0xFF, 0xFF), QColor(0xD6, 0xD6, 0xD6) };
}

QColor iconColour(KLiteToastWidget::IconType type)
{
    switch (type) {
    case KLiteToastWidget::SuccessIcon:
        return QColor(0x27, 0xA0, 0x5A);
    case KLiteToastWidget::ErrorIcon:
        return QColor(0xE0, 0x43, 0x48);
    case KLiteToastWidget::WarningIcon:
        return QColor(0xF0, 0x92, 0x3C);
    case KLiteToastWidget::QuestionIcon:
        return QColor(0x7A, 0x5C, 0xD6);
    case KLiteToastWidget::InformationIcon:
    case KLiteToastWidget::NoIcon:
        break;
    }
    return QColor(0x2F, 0x80, 0xED);
}

// A filled circle with a white glyph, drawn rather than loaded so the
// library carries no image files.
QPixmap iconPixmap(KLiteToastWidget::IconType type, qreal ratio)
{
    // The pixmap is sized in device pixels but drawn in logical units: at a ratio of 1.5 it has 24
    // by 24 pixels, while the painter still works on 16 by 16 because the ratio is set before
    // painting starts.
    QPixmap pixmap(QSize(iconSize, iconSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(iconColour(type));
    p.drawEllipse(QRectF(0.5, 0.5, iconSize - 1, iconSize - 1));
    // The round cap is what turns drawPoint() below into a round dot 1.8 units wide, used for the
    // dots of the glyphs.
    QPen pen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (type) {
    case KLiteToastWidget::SuccessIcon: {
        QPainterPath tick;
        tick.moveTo(4.6, 8.3);
        tick.lineTo(7.0, 10.7);
        tick.lineTo(11.4, 5.6);
        p.drawPath(tick);
        break;
    }
    case KLiteToastWidget::ErrorIcon:
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
        break;
    case KLiteToastWidget::WarningIcon:
        p.drawLine(QPointF(8, 4.2), QPointF(8, 9.0));
        p.drawPoint(QPointF(8, 11.8));
        break;
    case KLiteToastWidget::QuestionIcon: {
        QPainterPath hook;
        hook.moveTo(5.8, 6.2);
        hook.cubicTo(5.8, 3.6, 10.4, 3.6, 10.4, 6.2);
        hook.cubicTo(10.4, 7.8, 8.0, 7.9, 8.0, 9.6);
        p.drawPath(hook);
        p.drawPoint(QPointF(8, 12.0));
        break;
    }
    case KLiteToastWidget::InformationIcon:
    case KLiteToastWidget::NoIcon:
        p.drawPoint(QPointF(8, 4.6));
        p.drawLine(QPointF(8, 7.2), QPointF(8, 11.6));
        break;
    }
    return pixmap;
}

qreal screenRatio()
{
    // With no screen at hand the icon is drawn at a ratio of 1.
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

} // namespace

KLiteToastWidget::KLiteToastWidget(QWidget *parent, Qt::WindowFlags flags, QStyle *style)
    : KLiteWidgetContainerWindow(parent, flags, style)
{
    setAttribute(Qt::WA_DeleteOnClose, true);
    if (!translucencyAvailable()) {
        // Undoes what the base constructor switched on. paintEvent() reads this attribute to
        // decide whether to fill the corners, so it has to agree with the presence of the mask.
        setAttribute(Qt::WA_TranslucentBackground, false);
        new RoundedMask(this, cornerRadius);
    }
    setObjectName(QStringLiteral("liteToast"));
    m_stayTimer = new QTimer(this);
    m_stayTimer->setObjectName(QStringLiteral("liteToastStayTimer"));
    m_stayTimer->setSingleShot(true);
    connect(m_stayTimer, &QTimer::timeout, this, &KLiteToastWidget::onStayTimeout);
}

KLiteToastWidget::~KLiteToastWidget() = default;

void KLiteToastWidget::initUi()
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 9, 14, 9);
    layout->setSpacing(8);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("liteToastIcon"));
    m_icon->setFixedSize(iconSize, iconSize);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);

    m_text = new QLabel(defaultText(), this);
    m_text->setObjectName(QStringLiteral("liteToastText"));
    // Plain text keeps Qt from guessing the format, so a message holding something like <b> shows
    // it literally.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setStyleSheet(QStringLiteral(
        "QLabel { color: #262626; font-size: 13px; background: transparent; border: none; }"));
    layout->addWidget(m_text, 0, Qt::AlignVCenter);

    m_button = new QPushButton(this);
    m_button->setObjectName(QStringLiteral("liteToastButton"));
    m_button->setCursor(Qt::PointingHandCursor);
    m_button->setFocusPolicy(Qt::NoFocus);
    m_button->setVisible(m_buttonVisible);
    connect(m_button, &QPushButton::clicked, this, &KLiteToastWidget::operationButtonClicked);
    layout->addWidget(m_button, 0, Qt::AlignVCenter);

    setMinimumHeight(36);
    // Both helpers use the widgets made above, and they apply an icon or button type that was set
    // before the UI existed.
    updateIcon();
    updateButtonLook();
}

void KLiteToastWidget::setMessageType(MessageType type)
{
    m_messageType = type;
    update();
}

void KLiteToastWidget::setIconType(IconType type)
{
    m_iconType = type;
    // Before the UI exists there is no label to update; the stored type is used when initUi()
    // runs.
    if (isUiInited())
        updateIcon();
}

void KLiteToastWidget::setShowUpDuration(int ms)
{
    m_showUpMs = qMax(0, ms);
}

void KLiteToastWidget::setShowStayDuration(int ms)
{
    m_stayMs = qMax(0, ms);
}

void KLiteToastWidget::setShowOffDuration(int ms)
{
    m_offMs = qMax(0, ms);
}

void KLiteToastWidget::setOperationButtonText(const QString &text)
{
    // The button is null until initUi() has run, so the UI is built here if need be.
    ensureUi();
    m_button->setText(text);
}

QString KLiteToastWidget::operationButtonText() const
{
    return m_button ? m_button->text() : QString();
}

void KLiteToastWidget::setOperationButtonType(int type)
{
    m_buttonType = type;
    if (isUiInited())
        updateButtonLook();
}

void KLiteToastWidget::setOperationButtonVisible(bool visible)
{
    ensureUi();
    m_buttonVisible = visible;
    m_button->setVisible(visible);
}

void KLiteToastWidget::setHoverStayModeEnabled(bool on)
{
    m_hoverStay = on;
    setAttribute(Qt::WA_Hover, on);
}

void KLiteToastWidget::setDefaultText(const QString &text)
{
    KLiteWidgetContainerWindow::setDefaultText(text);
    // Without a label yet, the text reaches it later, when initUi() reads defaultText().
    if (m_text)
        m_text->setText(text);
}

void KLiteToastWidget::show(QWidget *parent, Qt::Alignment alignment)
{
    // Placing builds the UI and fixes the size first, so the toast appears at its final position.
    placeAt(parent, alignment);
    if (m_autoVisible)
        QWidget::show();
}

void KLiteToastWidget::showEvent(QShowEvent *event)
{
    KLiteWidgetContainerWindow::showEvent(event);
    // Only the first show starts the cycle. The phase never returns to Idle, so hiding and showing
    // the toast again does not replay the fade-in.
    if (m_phase != Phase::Idle)
        return;
    if (m_showUpMs <= 0) {
        setWindowOpacity(1.0);
        startStay();
        return;
    }
    m_phase = Phase::ShowingUp;
    // Set before the animation starts, so the toast does not flash at full opacity first.
    setWindowOpacity(0.0);
    auto *fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(m_showUpMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    connect(fade, &QPropertyAnimation::finished, this, &KLiteToastWidget::startStay);
    // The animation deletes itself when it stops, and the QPointer then becomes null; hence the
    // null checks before each stop().
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void KLiteToastWidget::startStay()
{
    // Set even when auto-hide is off or the pointer holds the toast, because leaveEvent() starts
    // the timer only in this phase.
    m_phase = Phase::Staying;
    if (!m_autoHide)
        return;
    // A pointer resting on the toast holds it; leaving starts the stay.
    if (m_hoverStay && m_hovered)
        return;
    m_stayTimer->start(m_stayMs);
}

void KLiteToastWidget::onStayTimeout()
{
    // enterEvent() stops the timer only if hover-stay mode is on at that moment. This check covers
    // a mode switched on while the pointer was already inside; leaving then starts a new stay.
    if (m_hoverStay && m_hovered)
        return;
    startFadeOut();
}

void KLiteToastWidget::startFadeOut()
{
    if (m_phase == Phase::FadingOut)
        return;
    m_phase = Phase::FadingOut;
    // A fade still running would go on writing the opacity against the new one. Stopping it early
    // does not emit finished(), so startStay() is not called from here.
    if (m_fade)
        m_fade->stop();
    if (m_offMs <= 0) {
        close();
        return;
    }
    auto *fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(m_offMs);
    // Starting from the current opacity avoids a jump if the toast is not fully opaque.
    fade->setStartValue(windowOpacity());
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, [this] {
        // The phase is looked at again at the end, so a toast that enterEvent() has brought back
        // to Staying is not closed.
        if (m_phase == Phase::FadingOut)
            close();
    });
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void KLiteToastWidget::enterEvent(QEvent *event)
{
    // Recorded even with hover-stay mode off, so that startStay() and onStayTimeout() know where
    // the pointer is if the mode is switched on later.
    m_hovered = true;
    if (m_hoverStay) {
        m_stayTimer->stop();
        if (m_phase == Phase::FadingOut) {
            // The fade has to stop before the opacity is restored, or its next step would
            // overwrite the 1.0. Going back to Staying lets leaveEvent() start the timer. A
            // fade-in is left to run to its end.
            if (m_fade)
                m_fade->stop();
            setWindowOpacity(1.0);
            m_phase = Phase::Staying;
        }
    }
    KLiteWidgetContainerWindow::enterEvent(event);
}

void KLiteToastWidget::leaveEvent(QEvent *event)
{
    m_hovered = false;
    // The stay begins anew rather than resuming: with 2000 ms, a pointer that leaves 5000 ms after
    // the stay began lets the timer fire at about 7000 ms. During the fade-in nothing starts here,
    // as startStay() does it at the end.
    if (m_hoverStay && m_autoHide && m_phase == Phase::Staying)
        m_stayTimer->start(m_stayMs);
    KLiteWidgetContainerWindow::leaveEvent(event);
}

void KLiteToastWidget::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event);
    const ToastLook look = lookOf(m_messageType);
    QPainter p(this);
    // An opaque toast (no compositor) is shaped by its mask; the edge pixels
    // the rounded outline only partly covers blend with the toast's own
    // colour, not with black.
    if (!testAttribute(Qt::WA_TranslucentBackground))
        p.fillRect(rect(), look.background);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(look.border, 1.0));
    p.setBrush(look.background);
    // Half a pixel inward centres the 1-pixel border on the edge pixels: a 200 by 36 toast is
    // outlined from 0.5 to 199.5 and from 0.5 to 35.5. RoundedMask uses the same rectangle, so
    // change both together.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

void KLiteToastWidget::updateIcon()
{
    // A hidden label takes no room in the layout, so without an icon the text moves to the left
    // margin.
    m_icon->setVisible(m_iconType != NoIcon);
    if (m_iconType != NoIcon)
        m_icon->setPixmap(iconPixmap(m_iconType, screenRatio()));
}

void KLiteToastWidget::updateButtonLook()
{
    // The type is a plain int, and any value other than LinkButtonType gets the framed look.
    if (m_buttonType == LinkButtonType) {
        m_button->setStyleSheet(
            QStringLiteral("QPushButton { color: #2F6FD6; font-size: 13px; font-weight: bold;"
                           " background: transparent; border: none; padding: 0 2px; }"
                           "QPushButton:hover { color: #1F56AD; text-decoration: underline; }"));
    } else {
        m_button->setStyleSheet(
            QStringLiteral("QPushButton { color: #262626; font-size: 12px; background: #FFFFFF;"
                           " border: 1px solid #CFCFCF; border-radius: 4px; padding: 2px 10px; }"
                           "QPushButton:hover { border-color: #2F6FD6; color: #2F6FD6; }"));
    }
}
