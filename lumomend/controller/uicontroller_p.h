// Read-only views of a controller's insides, for tests and the host's
// diagnostics builds. Not part of the host's interface: nothing in the
// add-on's production code includes this header.
#pragma once

#include "controller/accesscheck.h"
#include "controller/uicontroller.h"
#include "worker/worker.h"

namespace lumoai {

// Exposes the controller's private state by value or pointer through the friendship that the
// controller grants this class. Nothing is cached: each call reads the controller as it is at that
// moment, so two calls can disagree if events ran in between. The inspector holds only a
// reference, so it must not outlive its controller.
class KAiReflowUiControllerInspector
{
public:
    explicit KAiReflowUiControllerInspector(const KAiReflowUiController &controller)
        : c(controller)
    {
    }

    // Tests the session pointer alone; a request still waiting for its access answer is seen
    // through isAccessCheckPending().
    bool isBusy() const { return c.m_session != nullptr; }
    bool isAccessCheckPending() const { return c.m_access->isPending(); }
    KAiReflowWorker *worker() const { return c.m_session ? c.m_session->worker.data() : nullptr; }
    // A borrowed pointer: it dangles once the last shared owner lets the session go, so fetch it
    // again after running events.
    const AiReflowSession *session() const { return c.m_session.get(); }
    QString openPosition() const { return c.m_openPosition; }
    const AiReflowRequest &storedRequest() const { return c.m_request; }
    QVector<AiReflowOverlayRecord> overlayRecords() const { return c.m_surfaces->overlayRecords(); }
    QTimer *timeoutTimer() const { return c.m_timeoutTimer; }
    QWidget *toast() const { return c.m_surfaces->toast(); }
    QObject *inputLock() const { return c.m_lockFilter.data(); }
    QWidget *statusBar() const { return c.m_surfaces->statusBar(); }
    QWidget *tipBar() const { return c.m_surfaces->tipBar(); }
    QWidget *standbyStatusBar() const { return c.m_surfaces->standbyStatusBar(); }
    QVector<QPointer<QWidget>> overlayWindows() const { return c.m_surfaces->overlayWindows(); }
    bool isSuspended() const { return c.m_surfaces->isSuspended(); }
    KAiReflowAccessCheck *accessCheck() const { return c.m_access; }

private:
    const KAiReflowUiController &c;
};

inline KAiReflowUiControllerInspector inspect(const KAiReflowUiController &controller)
{
    return KAiReflowUiControllerInspector(controller);
}

} // namespace lumoai
