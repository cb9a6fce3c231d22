// The session's floating surfaces and the toasts: tip bar, status bar,
// overlay windows, toasts, the web engine's warm-up and the standby hosts
// prepared for the overlay and the status bar. Owned by the controller,
// which moves every call to its own thread first; the surfaces themselves
// run on that (GUI) thread only.
#pragma once

#include "api/reflowtypes.h"
#include "ui/statusbar.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QSize>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

#include <functional>

class QTimer;

namespace lumoai {

struct AiReflowOverlayRecord
{
    int pageIndex = -1;
    QVector<QRectF> rects;
};

class KAiReflowSurfaces : public QObject
{
    Q_OBJECT
public:
    explicit KAiReflowSurfaces(QObject *parent = nullptr);
    ~KAiReflowSurfaces() override;

    void setHost(IAiReflowHost *host);

    void showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody);
    void hideTipBar();
    // The toast made, or null when none was shown (inactive view).
    QWidget *showToast(const QString &text, int toastType, const QString &buttonText,
                       std::function<void()> onButton);
    void closeToast();
    void showOverlay(int pageIndex, const QVector<QRectF> &rects);
    void hideOverlay();
    void showStatusBar();
    void hideStatusBar();
    void updateGeometry();
    void stopTipBarTimer();
    void closeStandbyHosts();
    void closeWarmUpWindow();
    // Deletes the Qt status bar kept ready for the next session.
    void dropStandbyStatusBar();

    // The host's main window lost or regained activation: the surfaces hide
    // and come back.
    void suspend();
    void resume();
    void clearSuspended() { m_suspended = false; }

    // True for a global point on the visible status bar or an overlay window,
    // where clicks pass the input lock.
    bool isOnSurface(const QPoint &globalPoint) const;
    // True for the add-on's own surface windows.
    bool isOwnSurface(const QWidget *window) const;

    // Read-only views.
    QWidget *toast() const { return m_toast.data(); }
    QWidget *statusBar() const { return m_statusBar.data(); }
    QWidget *tipBar() const { return m_tipBar.data(); }
    const QVector<QPointer<QWidget>> &overlayWindows() const { return m_overlays; }
    const QVector<AiReflowOverlayRecord> &overlayRecords() const { return m_overlayRecords; }
    bool isSuspended() const { return m_suspended; }
    QWidget *standbyStatusBar() const { return m_standbyStatusBar.data(); }

Q_SIGNALS:
    // The Qt tip bar's "Fix Now", directly, before the bar closes itself.
    void fixRequested();
    // The Qt status bar's Stop, a turn of the event loop later.
    void stopRequested();
    // A surface appeared: the host's windows are worth watching now.
    void surfaceShown();
    // The tip bar was left alone for its time.
    void tipBarTimedOut();

private:
    // False when the web tip bar could not be made; the Qt bar is used then.
    bool showWebTipBar(const QString &path, int x, int y, bool hasViewport, const QRect &viewport);
    void showQtTipBar(bool exceedsBody, int x, int y, bool hasViewport, const QRect &viewport);
    void showQtStatusBar();
    // The Qt status bar is made while nothing else happens (after the host
    // is set, while the tip bar is up, after a session), so that a session
    // only places and shows it.
    void scheduleStandbyStatusBar();
    void prepareStandbyStatusBar();
    // The ready bar when it was made for that parent and the current look;
    // a stale one is deleted and null returned.
    KAiReflowStatusBar *takeStandbyStatusBar(QWidget *parent);
    // Moves the tip bar with its block after the host's view changed.
    void placeTipBar();
    // Through the host when there is one, else near the parent's bottom.
    void placeStatusBarWidget(QWidget *widget, const QSize &size);
    // Where the host places the bar, kept inside the screen's available area.
    void placeStatusBar(QWidget *widget);
    // Re-placement after the host's view moved, and after reactivation.
    void replaceStatusBar();
    void placeOverlays();
    void warmUpWebEngine();
    QWidget *createStandbyHost(const QString &objectName);

    IAiReflowHost *m_host = nullptr;
    QPointer<QWidget> m_tipBar;
    QPointer<QWidget> m_warmWindow;
    QPointer<QWidget> m_statusBar;
    QVector<QPointer<QWidget>> m_overlays;
    QVector<AiReflowOverlayRecord> m_overlayRecords;
    bool m_webWarmed = false;
    QPointer<QWidget> m_preOverlayHost;
    QPointer<QWidget> m_preStatusBarHost;
    QPointer<QWidget> m_toast; // the latest toast
    QPointer<KAiReflowStatusBar> m_standbyStatusBar;
    StatusBarLook m_standbyLook;
    // A posted call is on its way, and whether it should still make the bar.
    bool m_standbyPosted = false;
    bool m_standbyWanted = false;
    bool m_suspended = false;
    QTimer *m_tipBarTimer = nullptr;
    // The block the tip bar was shown for, and the bar's offset from the
    // anchor point above it.
    int m_tipPage = -1;
    AiReflowBox m_tipBox;
    QPoint m_tipBarOffset;
};

} // namespace lumoai
