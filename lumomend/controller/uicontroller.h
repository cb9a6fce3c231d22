// KAiReflowUiController runs at most one reflow session at a time for the
// document that the host shows: the fix request from a tip bar, the host's
// requestReflow, the access check, the session (worker, input lock, status
// bar, overlay, time-out), stopping, the outcome toast and its undo offer.
//
// Sessions: Idle -> (requestReflow, access unknown) Checking access ->
// Running -> (stopReflow, Esc, time-out) Stopping -> the worker's finished
// -> Idle. reset(), a document switch and a login change abandon a session
// at once without waiting for the worker's outcome; the abandoned session's
// late outcome speaks only while no newer session runs.
//
// Owners: the controller owns the access check (accesscheck.h), the window
// tracker (windowtracking.h), the surfaces (surfaces.h) and the one live
// session (session.h); the worker of a session owns itself until its
// outcome. Tests look inside through uicontroller_p.h.
#pragma once

#include "controller/aireflow.h"
#include "controller/session.h"
#include "controller/surfaces.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

#include <memory>

namespace lumoai {

class KAiReflowAccessCheck;
class KAiReflowSurfaces;
class KAiReflowWindowTracker;
class KAiReflowWorker;
struct AiReflowUndoContext;

class KAiReflowUiController : public QObject, public IAiReflowUiController
{
    Q_OBJECT
public:
    explicit KAiReflowUiController(QObject *parent = nullptr);
    ~KAiReflowUiController() override;

    void setHost(IAiReflowHost *host) override;
    void showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody) override;
    void hideTipBar() override;
    void showToast(const QString &text, int toastType, const QString &buttonText,
                   std::function<void()> onButton) override;
    void showOverlay(int pageIndex, const QVector<QRectF> &rects) override;
    void hideOverlay() override;
    void showStatusBar() override;
    void hideStatusBar() override;
    void requestReflow(const AiReflowRequest &request, const QVector<QRectF> &rects) override;
    void stopReflow() override;
    void updateGeometry() override;
    void reset() override;
    void refreshAiAccess() override;
    int aiAccessState() override;
    bool hasAiAccess() override;

    // The fix request of a tip bar's "Fix Now" or the web page's trigger.
    void onFixClicked();

private Q_SLOTS:
    void onDocSwitched();
    void onReflowTimeout();
    void onHostWindowDeactivated();
    void onHostWindowActivated();
    // The tip bar closed without being used: dismissed, or left alone.
    void onTipBarDismissRequested();
    void onTipBarTimeout();

private:
    friend class KAiReflowUiControllerInspector;

    // Re-posts the call to the controller's thread when made from another
    // thread; true when it did, and the caller must return.
    template<typename Call> bool postToOwnThread(Call &&call)
    {
        if (thread() == QThread::currentThread())
            return false;
        // Dropped by Qt when the controller is destroyed first.
        QTimer::singleShot(0, this, std::forward<Call>(call));
        return true;
    }

    // -- session (uicontroller.cpp) ------------------------------------------
    void startSession(const AiReflowRequest &request, const QVector<QRectF> &rects);
    // The session's normal end, at its worker's outcome.
    void endSession();
    // The one way to forget the live session before its worker's outcome.
    void abandonSession(AbandonReason reason);
    void lockInput();
    void releaseInputLock();
    void onAccessAnswered(bool granted);
    void onLoginChanged();

    // -- outcome (outcome.cpp) -----------------------------------------------
    void onWorkerFinished(const std::shared_ptr<AiReflowSession> &session,
                          KAiReflowWorker *worker, int code, const QString &message);
    static void undoLastFix(const AiReflowUndoContext &context);
    static void onToastDestroyed(const AiReflowUndoContext &context);

    IAiReflowHost *m_host = nullptr;
    KAiReflowAccessCheck *m_access = nullptr;
    KAiReflowWindowTracker *m_windowTracker = nullptr;

    // The live session, if any. Shared with its worker's outcome handler,
    // which still needs it after the session was abandoned.
    std::shared_ptr<AiReflowSession> m_session;
    // Where the next session opens from.
    QString m_openPosition = QStringLiteral("toolbar");
    AiReflowRequest m_request;
    QVector<QRectF> m_requestRects;
    QPointer<QObject> m_lockFilter;
    QTimer *m_timeoutTimer = nullptr;

    KAiReflowSurfaces *m_surfaces = nullptr;
    // The toast the latest showToast() call made; none when that call
    // showed nothing.
    QPointer<QWidget> m_toastOfLastCall;
};

} // namespace lumoai
