#include "controller/windowtracking.h"

#include "controller/accesscheck.h"
#include "controller/uicontroller.h"
#include "worker/tempfiles.h"

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>

namespace lumoai {

namespace {

// The event the host sends its main window when a document closes.
constexpr int documentClosingEvent = 32798;

} // namespace

KAiReflowWindowTracker::KAiReflowWindowTracker(QObject *parent) : QObject(parent) { }

KAiReflowWindowTracker::~KAiReflowWindowTracker()
{
    unhook();
}

void KAiReflowWindowTracker::hook()
{
    if (m_hooked)
        return;
    QWidget *mainWindow = nullptr;
    QWidget *tabBar = nullptr;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (!window->isVisible() || window->isMinimized())
            continue;
        if (!mainWindow && window->inherits("KxPdfMainWindow"))
            mainWindow = window;
        // The tab bar may live in any visible window, not only the main one.
        if (!tabBar) {
            const QList<QWidget *> children = window->findChildren<QWidget *>();
            for (QWidget *child : children) {
                if (child->inherits("KDocTabbar")) {
                    tabBar = child;
                    break;
                }
            }
        }
        if (mainWindow && tabBar)
            break;
    }
    if (mainWindow) {
        mainWindow->installEventFilter(this);
        m_mainWindow = mainWindow;
    }
    if (tabBar) {
        // By signature: a host whose tab bar lacks the signal only loses the
        // switch detection.
        connect(tabBar, SIGNAL(curSubWindowChanged(KDocTab *, KDocTab *)), this,
                SLOT(onTabChanged()), Qt::UniqueConnection);
        m_docTabBar = tabBar;
    }
    m_hooked = mainWindow || tabBar;
}

void KAiReflowWindowTracker::unhook()
{
    if (!m_hooked)
        return;
    if (m_mainWindow)
        m_mainWindow->removeEventFilter(this);
    m_mainWindow = nullptr;
    if (m_docTabBar)
        disconnect(m_docTabBar, nullptr, this, SLOT(onTabChanged()));
    m_docTabBar = nullptr;
    m_hooked = false;
}

bool KAiReflowWindowTracker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched && watched == m_mainWindow.data()) {
        if (int(event->type()) == documentClosingEvent)
            Q_EMIT documentChanged();
        else if (event->type() == QEvent::WindowDeactivate)
            Q_EMIT deactivated();
        else if (event->type() == QEvent::WindowActivate)
            Q_EMIT activated();
    }
    return QObject::eventFilter(watched, event);
}

void KAiReflowWindowTracker::onTabChanged()
{
    Q_EMIT documentChanged();
}

// -- the controller's reactions -----------------------------------------

bool KAiReflowUiController::isOwnSurface(const QWidget *window) const
{
    if (!window)
        return false;
    if (window == m_statusBar || window == m_tipBar || window == m_toast)
        return true;
    for (const QPointer<QWidget> &overlay : m_overlays) {
        if (overlay == window)
            return true;
    }
    return false;
}

void KAiReflowUiController::onHostWindowDeactivated()
{
    const bool anything = !m_overlays.isEmpty() || m_statusBar || m_tipBar;
    // A window system that activates the add-on's own surfaces when they
    // appear must not make them hide themselves.
    if (m_suspended || !anything || isOwnSurface(QApplication::activeWindow()))
        return;
    m_suspended = true;
    for (const QPointer<QWidget> &overlay : qAsConst(m_overlays)) {
        if (overlay)
            overlay->hide();
    }
    if (m_statusBar)
        m_statusBar->hide();
    if (m_tipBar)
        m_tipBar->hide();
}

void KAiReflowUiController::onHostWindowActivated()
{
    if (!m_suspended)
        return;
    m_suspended = false;
    if (!m_host || m_host->isViewActive()) {
        // Re-places (and so shows again) the overlays and the status bar.
        updateGeometry();
        if (m_tipBar && m_tipBar->isHidden())
            m_tipBar->show();
    }
}

void KAiReflowUiController::onDocSwitched()
{
    m_suspended = false;
    hideTipBar();
    if (m_toast)
        m_toast->close();
    m_access->dropPending();
    abandonSession(AbandonReason::DocumentSwitched);
    cleanupTempFiles();
}

} // namespace lumoai
