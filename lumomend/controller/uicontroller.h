// KAiReflowUiController runs at most one reflow session at a time for the
// document that the host shows: the fix request from a tip bar, the host's
// requestReflow, the access check, the session (worker, input lock, status
// bar, overlay, time-out), stopping, the outcome toast and its undo offer.
//
// Sessions: Idle -> (requestReflow, access unknown) Checking access ->
// Running -> (stopReflow, Esc, time-out) Stopping -> the worker's finished
// -> Idle. reset(), a document switch and a login change end a session at
// once without waiting for the worker's outcome.
#pragma once

#include "controller/aireflow.h"
#include "events/usageevents.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

namespace lumoai {

class KAiReflowWorker;

struct AiReflowOverlayRecord
{
    int pageIndex = -1;
    QVector<QRectF> rects;
};

// Shared by the success toast's "Undo" action and its destroyed() handler.
struct AiReflowUndoContext
{
    QPointer<class KAiReflowUiController> controller;
    QSharedPointer<bool> undone;
    // Open position and identifiers at the moment of the outcome.
    AiReflowResultUse use;
};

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
    int aiAccessState() override { return m_accessState; }
    bool hasAiAccess() override { return m_accessState == 1; }

    // The fix request of a tip bar's "Fix Now" or the web page's trigger.
    void onFixClicked();

    // Read-only views of the session, for the host's diagnostics and tests.
    bool isBusy() const { return m_busy; }
    bool isAccessCheckPending() const { return m_accessCheckPending; }
    KAiReflowWorker *worker() const { return m_worker; }
    QString openPosition() const { return m_openPosition; }
    const AiReflowRequest &storedRequest() const { return m_request; }
    QVector<AiReflowOverlayRecord> overlayRecords() const { return m_overlayRecords; }
    QTimer *timeoutTimer() const { return m_timeoutTimer; }
    QWidget *toast() const { return m_toast.data(); }
    QObject *inputLock() const { return m_lockFilter.data(); }
    QWidget *statusBar() const { return m_statusBar.data(); }
    QWidget *tipBar() const { return m_tipBar.data(); }
    QVector<QPointer<QWidget>> overlayWindows() const { return m_overlays; }
    bool isSuspended() const { return m_suspended; }

    // Watches the host's main window; never swallows an event.
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void onCheckAIAccessFinished(bool granted, const QVariantMap &info);
    void onDocSwitched();
    void onReflowTimeout();
    void onLoginStatusChanged();

private:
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

    void startSession(const AiReflowRequest &request, const QVector<QRectF> &rects);
    void endSession();
    void lockInput();
    void releaseInputLock();
    // True for a global point on the visible status bar or an overlay window,
    // where clicks pass the input lock.
    bool isOnSurface(const QPoint &globalPoint) const;
    // True for the add-on's own surface windows.
    bool isOwnSurface(const QWidget *window) const;
    void stopSessionNow();

    void onWorkerFinished(KAiReflowWorker *worker, int code, const QString &message);
    static void undoLastFix(const AiReflowUndoContext &context);
    static void onToastDestroyed(const AiReflowUndoContext &context);
    AiReflowUndoContext makeUndoContext() const;

    QString currentUserId() const;
    bool queryAiPrivilege(bool &privileged);
    bool startAccessCheck();
    void hookLoginChanges();

    // Window tracking of the host's main window and document tab bar.
    void hookHostWindow();
    void unhookHostWindow();

    // Web hosting: engine warm-up and the hidden hosts prepared for the
    // overlay and the status bar.
    void warmUpWebEngine();
    QWidget *createStandbyHost(const QString &objectName);
    void closeStandbyHosts();

    // Surfaces.
    void onTipBarDismissRequested();
    void onTipBarTimeout();
    // False when the web tip bar could not be made; the Qt bar is used then.
    bool showWebTipBar(const QString &path, int x, int y, bool hasViewport, const QRect &viewport);
    void showQtTipBar(bool exceedsBody, int x, int y, bool hasViewport, const QRect &viewport);
    void showQtStatusBar();
    // Through the host when there is one, else near the parent's bottom.
    void placeStatusBarWidget(QWidget *widget, const QSize &size);
    // Where the host places the bar, kept inside the screen's available area.
    void placeStatusBar(QWidget *widget);
    // Re-placement after the host's view moved, and after reactivation.
    void replaceStatusBar();
    void placeOverlays();

    IAiReflowHost *m_host = nullptr;
    int m_accessState = 0;
    QString m_userId;
    bool m_loginHooked = false;
    int m_accessRetries = 2;
    QPointer<QWidget> m_tipBar;
    QPointer<QWidget> m_warmWindow;
    bool m_busy = false;
    QPointer<QObject> m_lockFilter;
    QPointer<QWidget> m_statusBar;
    QVector<QPointer<QWidget>> m_overlays;
    QVector<AiReflowOverlayRecord> m_overlayRecords;
    KAiReflowWorker *m_worker = nullptr;
    bool m_webWarmed = false;
    QPointer<QWidget> m_preOverlayHost;
    QPointer<QWidget> m_preStatusBarHost;
    AiReflowRequest m_request;
    QVector<QRectF> m_requestRects;
    QString m_openPosition = QStringLiteral("toolbar");
    bool m_accessCheckPending = false;
    QPointer<QWidget> m_toast;
    bool m_windowHooked = false;
    QPointer<QWidget> m_docTabBar;
    QPointer<QWidget> m_mainWindow;
    bool m_suspended = false;
    QTimer *m_tipBarTimer = nullptr;
    QTimer *m_timeoutTimer = nullptr;
    bool m_timedOut = false;
};

} // namespace lumoai
