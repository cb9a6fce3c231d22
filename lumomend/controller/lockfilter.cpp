#include "controller/lockfilter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QEvent>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QTabletEvent>
#include <QtGui/QTouchEvent>

#include <optional>

namespace lumoai {

namespace {

constexpr qint64 safetyLimitMs = 60000;
constexpr qint64 noticeSpacingMs = 2500;

LockClock &clockOverride()
{
    static LockClock clock;
    return clock;
}

// The global point of a press-like event; none for other events.
std::optional<QPoint> pressPoint(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        return static_cast<QMouseEvent *>(event)->globalPos();
    case QEvent::TouchBegin: {
        const auto *touch = static_cast<QTouchEvent *>(event);
        if (touch->touchPoints().isEmpty())
            return QPoint();
        return touch->touchPoints().first().screenPos().toPoint();
    }
    case QEvent::TabletPress:
        return static_cast<QTabletEvent *>(event)->globalPos();
    case QEvent::ContextMenu:
        return static_cast<QContextMenuEvent *>(event)->globalPos();
    default:
        return std::nullopt;
    }
}

class AiReflowLockFilter : public QObject
{
public:
    AiReflowLockFilter(AiReflowAction busyNotice, AiReflowAction escapeAction,
                       AiReflowPointTest passThrough, QObject *parent)
        : QObject(parent)
        , m_busyNotice(std::move(busyNotice))
        , m_escapeAction(std::move(escapeAction))
        , m_passThrough(std::move(passThrough))
        , m_createdMs(lockNowMs())
    {
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        const qint64 now = lockNowMs();
        if (now - m_createdMs > safetyLimitMs) {
            if (QCoreApplication *app = QCoreApplication::instance())
                app->removeEventFilter(this);
            deleteLater();
            return false;
        }
        if (const std::optional<QPoint> point = pressPoint(event)) {
            // Only where the point is decides: a press that a receiver of the
            // add-on's own (a toast's "Undo", a tip bar's "Fix Now") would
            // take changes the document, or starts a request, under the
            // running worker just as the host's own buttons would.
            if (m_passThrough && m_passThrough(*point))
                return false;
            if (now - m_lastNoticeMs > noticeSpacingMs) {
                m_lastNoticeMs = now;
                if (m_busyNotice)
                    m_busyNotice();
            }
            return true;
        }
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Accepted, the override keeps the key away from the host's
            // shortcuts (undo, delete, close tab); the key press that follows
            // is held back below, where Esc stops the session.
            event->accept();
            return true;
        case QEvent::Shortcut:
            return true;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && m_escapeAction)
                m_escapeAction();
            return true;
        default:
            return false;
        }
    }

private:
    AiReflowAction m_busyNotice;
    AiReflowAction m_escapeAction;
    AiReflowPointTest m_passThrough;
    qint64 m_lastNoticeMs = 0;
    qint64 m_createdMs = 0;
};

} // namespace

QObject *createLockFilter(AiReflowAction busyNotice, AiReflowAction escapeAction,
                          AiReflowPointTest passThrough)
{
    return new AiReflowLockFilter(std::move(busyNotice), std::move(escapeAction),
                                  std::move(passThrough), nullptr);
}

void setLockClock(LockClock clock)
{
    clockOverride() = std::move(clock);
}

qint64 lockNowMs()
{
    const LockClock &clock = clockOverride();
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

} // namespace lumoai
