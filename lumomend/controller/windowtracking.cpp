/*
 * Turns raw host window events into three signals and holds the controller's reactions to them.
 * hook() picks the windows to watch, eventFilter() and the tab bar's signal report what happens
 * there, and unhook() undoes both. The controller's slots at the end suspend or resume its
 * surfaces, or clear away everything tied to the previous document. Windows are held through
 * QPointer, so one that the host destroys first reads as null.
 */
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
    // A single find counts as hooked, so a tab bar or main window missed by that search stays
    // unwatched until unhook() is called and hook() runs again.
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
        // The search ends early only when both are found; otherwise it visits every top-level
        // window, and the first match of each kind wins.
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
    // Stays false when neither was found, which lets a later call search again, for example once
    // the host's window is visible.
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
    // The null test matters because the QPointer is null before hooking and after the window dies,
    // and two nulls would compare equal.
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

void KAiReflowUiController::onHostWindowDeactivated()
{
    m_surfaces->suspend();
}

void KAiReflowUiController::onHostWindowActivated()
{
    m_surfaces->resume();
}

void KAiReflowUiController::onDocSwitched()
{
    m_surfaces->clearSuspended();
    hideTipBar();
    m_surfaces->closeToast();
    // A request is either waiting for its access answer or already running, so both stages are
    // ended here, the waiting one first.
    m_access->dropPending();
    abandonSession(AbandonReason::DocumentSwitched);
    cleanupTempFiles();
}

} // namespace lumoai
