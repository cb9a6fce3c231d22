// The floating surfaces: tip bar, status bar, overlay and toasts, each as a
// web page when the entry page exists and as a Qt widget otherwise. Every
// surface is a frameless tool window that deletes itself on close and is
// held through a QPointer, because the host may destroy any parent window at
// any time.
#include "controller/surfaces.h"


#include "events/usageevents.h"
#include "log.h"
#include "ui/overlay.h"
#include "ui/statusbar.h"
#include "ui/tipbar.h"
#include "ui/webhosting.h"

#include "nzolite/klitetoastwidget.h"

#include <QtCore/QPair>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace lumoai {

namespace {

constexpr int tipBarAutoHideMs = 5000;
constexpr int statusBarMargin = 20;
// Without a host the status bar sits this far above the parent's bottom.
constexpr int statusBarBottomGap = 40;
constexpr int toastMargin = 12;
constexpr int toastShowUpMs = 500;
constexpr int toastStayMs = 2500;
constexpr int toastStayWithButtonMs = 5000;

const QSize webTipBarSize(600, 100);
const QSize webStatusBarSize(400, 200);

// A plain window for a web page, with the surface window settings.
QWidget *createWebHost(const QString &objectName, const QSize &size)
{
    auto *host = new QWidget(parentWindow());
    host->setObjectName(objectName);
    applySurfaceWindowSettings(host);
    host->resize(size);
    return host;
}

// Centred near the bottom of the parent window; used when no host can place
// the bar.
void placeAtParentBottom(QWidget *widget, const QSize &size)
{
    QWidget *parent = parentWindow();
    if (!parent)
        return;
    const QRect frame = parent->frameGeometry();
    widget->move(frame.x() + (frame.width() - size.width()) / 2,
                 frame.y() + frame.height() - statusBarBottomGap - size.height());
}

bool isCandidateWindow(const QWidget *widget)
{
    return widget->isVisible() && !widget->isMinimized() && widget->windowType() != Qt::Tool;
}

// (message type, icon type) of the host's toast for one of our toast types.
QPair<int, int> toastLook(int toastType)
{
    switch (toastType) {
    case 2:
        return { KLiteToastWidget::SuccessMessage, KLiteToastWidget::SuccessIcon };
    case 3:
        return { KLiteToastWidget::ErrorMessage, KLiteToastWidget::ErrorIcon };
    default:
        return { KLiteToastWidget::InformationMessage, KLiteToastWidget::InformationIcon };
    }
}

} // namespace

// -- tip bar ------------------------------------------------------------

void KAiReflowSurfaces::showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody)
{
    // Once per controller and before anything else is decided, so that the
    // engine is warm by the time a session needs its pages.
    if (!m_webWarmed) {
        m_webWarmed = true;
        warmUpWebEngine();
    }
    hideTipBar();
    if (!m_host || !m_host->isViewActive())
        return;
    int x = 0;
    int y = 0;
    if (!m_host->mapPageRectToGlobal(pageIndex, blockBox, x, y))
        return;
    QRect viewport;
    const bool hasViewport = m_host->visibleViewportRect(viewport);

    const QString path = entryPagePath();
    if (path.isEmpty() || !showWebTipBar(path, x, y, hasViewport, viewport))
        showQtTipBar(exceedsBody != 0, x, y, hasViewport, viewport);
    // Where the bar sits from its block's anchor, kept when the view zooms
    // or scrolls (placeTipBar).
    m_tipPage = pageIndex;
    m_tipBox = blockBox;
    if (m_tipBar)
        m_tipBarOffset = m_tipBar->pos() - QPoint(x, y);

    if (!m_tipBarTimer) {
        m_tipBarTimer = new QTimer(this);
        m_tipBarTimer->setObjectName(QStringLiteral("aiReflowTipBarTimer"));
        m_tipBarTimer->setSingleShot(true);
        connect(m_tipBarTimer, &QTimer::timeout, this, &KAiReflowSurfaces::tipBarTimedOut);
    }
    m_tipBarTimer->start(tipBarAutoHideMs);
}

bool KAiReflowSurfaces::showWebTipBar(const QString &path, int x, int y, bool hasViewport,
                                          const QRect &viewport)
{
    const QSize size = scaledSurfaceSize(webTipBarSize, primaryScreenRatio());
    const QPoint topLeft = webTipBarTopLeft(x, y, size, hasViewport, viewport);
    QWidget *host = createWebHost(QStringLiteral("aiReflowTipBarHost"), size);
    if (!createWebView(host, path, PageStatusTipBar)) {
        host->deleteLater();
        return false;
    }
    host->move(topLeft);
    host->show();
    host->raise();
    postTipBarShown(m_host, true);
    m_tipBar = host;
    Q_EMIT surfaceShown();

    // Ready the session's pages now, so they appear without loading delay.
    closeStandbyHosts();
    if (QWidget *overlayHost = createStandbyHost(QStringLiteral("aiReflowPreOverlay"))) {
        if (createWebView(overlayHost, path, PageStatusOverlay))
            m_preOverlayHost = overlayHost;
        else
            overlayHost->deleteLater();
    }
    if (QWidget *statusHost = createStandbyHost(QStringLiteral("aiReflowPreStatusBar"))) {
        if (createWebView(statusHost, path, PageStatusStatusBar))
            m_preStatusBarHost = statusHost;
        else
            statusHost->deleteLater();
    }
    return true;
}

void KAiReflowSurfaces::showQtTipBar(bool exceedsBody, int x, int y, bool hasViewport,
                                         const QRect &viewport)
{
    auto *bar = new KAiReflowTipBar(exceedsBody, parentWindow());
    // Direct: the fix request runs before the bar closes itself.
    connect(bar, &KAiReflowTipBar::reflowRequested, this, &KAiReflowSurfaces::fixRequested);
    if (hasViewport) {
        bar->adjustSize();
        y = qtTipBarAnchorY(y, bar->sizeHint().height(), hasViewport, viewport);
    }
    bar->showAt(x, y);
    m_tipBar = bar;
    Q_EMIT surfaceShown();
    // "Fix Now" may follow.
    scheduleStandbyStatusBar();
}

void KAiReflowSurfaces::placeTipBar()
{
    if (!m_host || !m_tipBar)
        return;
    int x = 0;
    int y = 0;
    if (!m_host->mapPageRectToGlobal(m_tipPage, m_tipBox, x, y))
        return;
    const QPoint target = QPoint(x, y) + m_tipBarOffset;
    if (m_tipBar->pos() != target)
        m_tipBar->move(target);
}

void KAiReflowSurfaces::hideTipBar()
{
    if (m_tipBarTimer)
        m_tipBarTimer->stop();
    if (m_tipBar)
        m_tipBar->close();
    m_tipBar = nullptr;
}

// -- toasts -------------------------------------------------------------

QWidget *KAiReflowSurfaces::showToast(const QString &text, int toastType, const QString &buttonText,
                                      std::function<void()> onButton)
{
    if (m_host && !m_host->isViewActive())
        return nullptr;

    // The window under the centre of the document view, so the toast shows
    // over the document even while a floating window of the host is active.
    QWidget *parent = nullptr;
    QRect viewport;
    if (m_host && m_host->visibleViewportRect(viewport)) {
        const QPoint centre = viewport.center();
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (isCandidateWindow(window) && window->frameGeometry().contains(centre)) {
                parent = window;
                break;
            }
        }
    }
    if (!parent)
        parent = parentWindow();
    if (!parent)
        parent = QApplication::activeWindow();

    auto *toast = new KLiteToastWidget(parent, Qt::Tool, nullptr);
    toast->setAttribute(Qt::WA_DeleteOnClose, true);
    m_toast = toast;

    const QPair<int, int> look = toastLook(toastType);
    toast->setMessageType(KLiteToastWidget::MessageType(look.first));
    toast->setIconType(KLiteToastWidget::IconType(look.second));
    toast->setAutoHide(true);
    toast->setAutoVisible(true);
    toast->setShowUpDuration(toastShowUpMs);
    toast->setShowStayDuration(toastStayMs);
    toast->setAnchorOffset(QPoint(0, 0));
    toast->setShowOffDuration(toast->showUpDuration());
    toast->setDefaultText(text);

    if (!buttonText.isEmpty()) {
        toast->setOperationButtonText(buttonText);
        toast->setOperationButtonType(KLiteToastWidget::LinkButtonType);
        toast->setOperationButtonVisible(true);
        // Time to reach the button, and as long as the pointer rests on it.
        toast->setShowStayDuration(toastStayWithButtonMs);
        toast->setHoverStayModeEnabled(true);
        if (onButton) {
            connect(toast, &KLiteToastWidget::operationButtonClicked, toast,
                    [toast, onButton = std::move(onButton)] {
                        // The action may make the host destroy the toast's
                        // parent window, and the toast with it.
                        const QPointer<KLiteToastWidget> guard(toast);
                        onButton();
                        if (guard)
                            guard->close();
                    });
        }
    }

    toast->show(parent, Qt::AlignTop);
    if (m_host) {
        toast->adjustSize();
        const int width = qMax(1, toast->width());
        int x = 0;
        int y = 0;
        if (m_host->placeToast(width, toastMargin, x, y))
            toast->move(x, y);
    }
    toast->raise();
    Q_EMIT surfaceShown();
    return toast;
}

// -- overlay ------------------------------------------------------------

void KAiReflowSurfaces::showOverlay(int pageIndex, const QVector<QRectF> &rects)
{
    hideOverlay();
    if (!m_host || !m_host->isViewActive() || rects.isEmpty()) {
        if (rects.isEmpty())
            LUMO_WARNING() << "onShowOverlay: rects empty, skip";
        return;
    }
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    if (!m_host->mapPageRectsToGlobal(pageIndex, rects, x, y, width, height))
        return;
    hideTipBar();
    const QSize size(width, height);

    QWidget *host = nullptr;
    if (m_preOverlayHost) {
        host = m_preOverlayHost;
        m_preOverlayHost = nullptr;
        host->resize(size);
        fillWithChildren(host, size);
    } else {
        const QString path = entryPagePath();
        const bool debugLook = overlayDebugLookWanted();
        host = createOverlayHost(parentWindow());
        host->resize(size);
        if (!createWebView(host, path, PageStatusOverlay))
            addOverlayBackground(host, size, debugLook);
    }
    host->move(x, y);
    host->show();
    host->raise();
    m_overlays.append(host);
    m_overlayRecords.append(AiReflowOverlayRecord { pageIndex, rects });
    Q_EMIT surfaceShown();
}

void KAiReflowSurfaces::hideOverlay()
{
    for (const QPointer<QWidget> &overlay : qAsConst(m_overlays)) {
        if (overlay)
            overlay->close();
    }
    m_overlays.clear();
    m_overlayRecords.clear();
    if (!m_statusBar && !m_tipBar)
        m_suspended = false;
}

void KAiReflowSurfaces::placeOverlays()
{
    if (!m_host)
        return;
    for (int i = 0; i < m_overlays.size(); ++i) {
        QWidget *overlay = m_overlays.at(i);
        if (!overlay)
            continue;
        if (i >= m_overlayRecords.size())
            break;
        const AiReflowOverlayRecord &record = m_overlayRecords.at(i);
        int x = 0;
        int y = 0;
        int width = 1;
        int height = 1;
        if (!m_host->mapPageRectsToGlobal(record.pageIndex, record.rects, x, y, width, height))
            continue;
        const QSize size(width, height);
        if (overlay->size() != size || overlay->pos() != QPoint(x, y)) {
            overlay->setFixedSize(size);
            fillWithChildren(overlay, size);
            overlay->move(x, y);
        }
        if (overlay->isHidden())
            overlay->show();
        overlay->raise();
    }
}

// -- status bar ---------------------------------------------------------

void KAiReflowSurfaces::showStatusBar()
{
    if (!m_host || !m_host->isViewActive())
        return;
    hideStatusBar();
    const QSize size = scaledSurfaceSize(webStatusBarSize, primaryScreenRatio());

    if (m_preStatusBarHost) {
        QWidget *host = m_preStatusBarHost;
        m_preStatusBarHost = nullptr;
        host->resize(size);
        fillWithChildren(host, size);
        placeStatusBarWidget(host, size);
        host->show();
        host->raise();
        m_statusBar = host;
        Q_EMIT surfaceShown();
        return;
    }

    const QString path = entryPagePath();
    if (path.isEmpty()) {
        showQtStatusBar();
        return;
    }
    QWidget *host = createWebHost(QStringLiteral("aiReflowStatusBarHost"), size);
    if (!createWebView(host, path, PageStatusStatusBar)) {
        LUMO_DEBUG() << "StatusBar CEF creation failed";
        host->deleteLater();
        showQtStatusBar();
        return;
    }
    placeStatusBarWidget(host, size);
    host->show();
    host->raise();
    m_statusBar = host;
    Q_EMIT surfaceShown();
}

void KAiReflowSurfaces::showQtStatusBar()
{
    QWidget *parent = parentWindow();
    KAiReflowStatusBar *bar = takeStandbyStatusBar(parent);
    if (!bar)
        bar = new KAiReflowStatusBar(parent);
    // Queued: the session may end inside stopReflow(), and the bar must not
    // be closed while its own click handler still runs.
    connect(bar, &KAiReflowStatusBar::stopRequested, this, &KAiReflowSurfaces::stopRequested,
            Qt::QueuedConnection);
    bar->adjustSize();
    placeStatusBarWidget(bar, bar->size());
    bar->show();
    bar->raise();
    m_statusBar = bar;
    Q_EMIT surfaceShown();
}

void KAiReflowSurfaces::placeStatusBarWidget(QWidget *widget, const QSize &size)
{
    if (m_host)
        placeStatusBar(widget);
    else
        placeAtParentBottom(widget, size);
}

void KAiReflowSurfaces::placeStatusBar(QWidget *widget)
{
    int x = 0;
    int y = 0;
    if (!m_host->placeWidget(widget->width(), widget->height(), statusBarMargin, x, y))
        return;
    QScreen *screen = QGuiApplication::screenAt(QPoint(x, y));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        widget->move(x, y);
        return;
    }
    widget->move(clampIntoArea(QPoint(x, y), widget->size(), screen->availableGeometry()));
}

void KAiReflowSurfaces::replaceStatusBar()
{
    if (!m_statusBar || !m_host)
        return;
    placeStatusBar(m_statusBar);
    if (m_statusBar->isHidden())
        m_statusBar->show();
    m_statusBar->raise();
}

void KAiReflowSurfaces::hideStatusBar()
{
    if (m_statusBar) {
        m_statusBar->close();
        scheduleStandbyStatusBar();
    }
    m_statusBar = nullptr;
    if (m_overlays.isEmpty() && !m_tipBar)
        m_suspended = false;
}

// -- geometry -----------------------------------------------------------

void KAiReflowSurfaces::updateGeometry()
{
    if (m_host && !m_host->isViewActive())
        return;
    if (m_suspended)
        return;
    // The tip bar keeps to its block: left where it was shown, a zoom
    // would leave it over other lines or off the page.
    if (m_tipBar)
        placeTipBar();
    if (!m_overlays.isEmpty())
        placeOverlays();
    if (m_statusBar)
        replaceStatusBar();
}

} // namespace lumoai

namespace lumoai {

KAiReflowSurfaces::KAiReflowSurfaces(QObject *parent) : QObject(parent) { }

KAiReflowSurfaces::~KAiReflowSurfaces() = default;

void KAiReflowSurfaces::setHost(IAiReflowHost *host)
{
    m_host = host;
    if (host)
        scheduleStandbyStatusBar();
    else
        dropStandbyStatusBar();
}

// -- the status bar made ahead of a session -----------------------------

void KAiReflowSurfaces::scheduleStandbyStatusBar()
{
    if (m_standbyStatusBar || !m_host)
        return;
    m_standbyWanted = true;
    if (m_standbyPosted)
        return;
    m_standbyPosted = true;
    // Posted: the next turn of the event loop, once the caller's surfaces
    // are on screen.
    QMetaObject::invokeMethod(
            this,
            [this] {
                m_standbyPosted = false;
                if (!m_standbyWanted)
                    return;
                m_standbyWanted = false;
                prepareStandbyStatusBar();
            },
            Qt::QueuedConnection);
}

void KAiReflowSurfaces::prepareStandbyStatusBar()
{
    // Only the Qt form is made ahead here: with an entry page the session
    // shows the page (the web tip bar readies its own standby host).
    if (!m_host || !entryPagePath().isEmpty())
        return;
    QWidget *parent = parentWindow();
    // Without a main window the active one stands in, which right after a
    // session is its own toast: gone by the next session, and the bar with
    // it. The bar is made for no parent then; a session that still finds
    // such a window makes its own.
    if (parent && parent->windowType() == Qt::Tool)
        parent = nullptr;
    if (m_standbyStatusBar) {
        if (m_standbyLook == StatusBarLook::current(parent))
            return;
        dropStandbyStatusBar();
    }
    m_standbyLook = StatusBarLook::current(parent);
    m_standbyStatusBar = prepareStatusBar(parent);
}

KAiReflowStatusBar *KAiReflowSurfaces::takeStandbyStatusBar(QWidget *parent)
{
    // The next one is made when this session's bar goes.
    m_standbyWanted = false;
    KAiReflowStatusBar *bar = m_standbyStatusBar;
    m_standbyStatusBar = nullptr;
    if (bar && m_standbyLook != StatusBarLook::current(parent)) {
        delete bar;
        bar = nullptr;
    }
    m_standbyLook = StatusBarLook {};
    return bar;
}

void KAiReflowSurfaces::dropStandbyStatusBar()
{
    m_standbyWanted = false;
    // Never shown and running no handler of its own: deleted at once, not
    // later, so that nothing of it outlives the add-on.
    delete m_standbyStatusBar.data();
    m_standbyStatusBar = nullptr;
    m_standbyLook = StatusBarLook {};
}

void KAiReflowSurfaces::closeToast()
{
    if (m_toast)
        m_toast->close();
}

void KAiReflowSurfaces::stopTipBarTimer()
{
    if (m_tipBarTimer)
        m_tipBarTimer->stop();
}

void KAiReflowSurfaces::closeWarmUpWindow()
{
    if (m_warmWindow)
        m_warmWindow->close();
}

// -- the lock's view of the surfaces ------------------------------------

bool KAiReflowSurfaces::isOnSurface(const QPoint &globalPoint) const
{
    if (m_statusBar && m_statusBar->isVisible()
        && m_statusBar->frameGeometry().contains(globalPoint))
        return true;
    for (const QPointer<QWidget> &overlay : m_overlays) {
        if (overlay && overlay->isVisible() && overlay->frameGeometry().contains(globalPoint))
            return true;
    }
    return false;
}

bool KAiReflowSurfaces::isOwnSurface(const QWidget *window) const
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

// -- suspension while the host's main window is inactive ----------------

void KAiReflowSurfaces::suspend()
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

void KAiReflowSurfaces::resume()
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

} // namespace lumoai
