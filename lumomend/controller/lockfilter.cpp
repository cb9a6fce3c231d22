#include "controller/lockfilter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>

namespace lumoai {

namespace {

constexpr qint64 safetyLimitMs = 60000;
constexpr qint64 noticeSpacingMs = 2500;

LockClock &clockOverride()
{
    static LockClock clock;
    return clock;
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

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        Q_UNUSED(watched);
        const qint64 now = lockNowMs();
        if (now - m_createdMs > safetyLimitMs) {
            if (QCoreApplication *app = QCoreApplication::instance())
                app->removeEventFilter(this);
            deleteLater();
            return false;
        }
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (m_passThrough && m_passThrough(mouse->globalPos()))
                return false;
            if (now - m_lastNoticeMs > noticeSpacingMs) {
                m_lastNoticeMs = now;
                if (m_busyNotice)
                    m_busyNotice();
            }
            return true;
        }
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
