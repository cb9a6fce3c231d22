/*
 * Runs one reflow session at a time and joins the host, the access check, the floating surfaces
 * and the background worker. A click stamps identifiers on the application and tells the host; the
 * host's request then passes the access check, at once or after an answer, before a session
 * starts. Starting locks input, shows the surfaces, arms a timer and launches the worker last.
 * Stop and timeout merely cancel the worker, whose finished signal leads to the session's end,
 * while a reset, login change or document switch abandons the session without waiting. Surface
 * calls made on another thread are mostly posted to the controller's own.
 */
#include "controller/uicontroller.h"

#include "controller/accesscheck.h"
#include "controller/lockfilter.h"
#include "controller/windowtracking.h"
#include "events/identifiers.h"
#include "events/usageevents.h"
#include "log.h"
#include "ui/jsbridge.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace lumoai {

namespace {

// 20 seconds, counted from just before the worker starts, so time spent on the access check is not
// included.
constexpr int sessionTimeoutMs = 20000;

const char *reasonText(AbandonReason reason)
{
    switch (reason) {
    case AbandonReason::Reset:
        return "reset";
    case AbandonReason::DocumentSwitched:
        return "document switched";
    case AbandonReason::LoginChanged:
        return "login changed";
    case AbandonReason::ControllerGone:
        return "controller gone";
    }
    // The switch has no default, which lets the compiler point out a reason added without a text;
    // a value outside the enumeration gives an empty text.
    return "";
}

} // namespace

KAiReflowUiController::KAiReflowUiController(QObject *parent)
    : QObject(parent)
    , m_access(new KAiReflowAccessCheck(this))
    , m_windowTracker(new KAiReflowWindowTracker(this))
    , m_surfaces(new KAiReflowSurfaces(this))
{
    // Page calls reach the controller only through the relay, and always a
    // turn of the event loop later, on this thread.
    KAiReflowJsHandler *relay = KAiReflowJsHandler::instance();
    connect(relay, &KAiReflowJsHandler::reflowRequested, this, &KAiReflowUiController::onFixClicked,
            Qt::QueuedConnection);
    connect(relay, &KAiReflowJsHandler::stopRequested, this, &KAiReflowUiController::stopReflow,
            Qt::QueuedConnection);
    connect(relay, &KAiReflowJsHandler::tipBarDismissRequested, this,
            &KAiReflowUiController::onTipBarDismissRequested, Qt::QueuedConnection);
    connect(m_surfaces, &KAiReflowSurfaces::tipBarTimedOut, this,
            &KAiReflowUiController::onTipBarTimeout);
    // Not queued: the Qt tip bar closes itself after this signal, and the click has to be handled
    // before that.
    connect(m_surfaces, &KAiReflowSurfaces::fixRequested, this,
            &KAiReflowUiController::onFixClicked);
    // A plain connection is enough, because the surfaces already queue the Stop of the Qt status
    // bar before passing it on.
    connect(m_surfaces, &KAiReflowSurfaces::stopRequested, this,
            &KAiReflowUiController::stopReflow);
    // Toasts count as surfaces here too, so hook runs again for each one shown.
    connect(m_surfaces, &KAiReflowSurfaces::surfaceShown, m_windowTracker,
            &KAiReflowWindowTracker::hook);

    connect(m_access, &KAiReflowAccessCheck::accessDenied, this,
            &KAiReflowUiController::hideTipBar);
    connect(m_access, &KAiReflowAccessCheck::answered, this,
            &KAiReflowUiController::onAccessAnswered);
    connect(m_access, &KAiReflowAccessCheck::loginChanged, this,
            &KAiReflowUiController::onLoginChanged);
    connect(m_windowTracker, &KAiReflowWindowTracker::documentChanged, this,
            &KAiReflowUiController::onDocSwitched);
    connect(m_windowTracker, &KAiReflowWindowTracker::deactivated, this,
            &KAiReflowUiController::onHostWindowDeactivated);
    connect(m_windowTracker, &KAiReflowWindowTracker::activated, this,
            &KAiReflowUiController::onHostWindowActivated);
}

KAiReflowUiController::~KAiReflowUiController()
{
    // First, so that no new page call is queued for a controller that is being taken down.
    KAiReflowJsHandler::instance()->disconnect(this);
    m_windowTracker->unhook();
    m_surfaces->closeWarmUpWindow();
    // Widgets and the lock may only be touched on their own thread; a
    // controller destroyed elsewhere leaves them to their own ends.
    if (thread() == QThread::currentThread()) {
        hideTipBar();
        m_surfaces->closeStandbyHosts();
        abandonSession(AbandonReason::ControllerGone);
        // Last, because closing the status bar in abandonSession schedules a new standby bar;
        // dropping also withdraws that request, not just the bar itself.
        m_surfaces->dropStandbyStatusBar();
    }
    cleanupTempFiles();
}

void KAiReflowUiController::setHost(IAiReflowHost *host)
{
    // Temporary files go when the host is taken away, not when one host directly replaces another.
    if (m_host && !host)
        cleanupTempFiles();
    m_host = host;
    m_surfaces->setHost(host);
}

int KAiReflowUiController::aiAccessState()
{
    return m_access->state();
}

bool KAiReflowUiController::hasAiAccess()
{
    // An undecided state counts as no access, so showTipBar stays quiet until access has been
    // granted.
    return m_access->state() == KAiReflowAccessCheck::Granted;
}

void KAiReflowUiController::refreshAiAccess()
{
    m_access->refresh();
}

void KAiReflowUiController::onFixClicked()
{
    // Otherwise the auto-hide could still fire and report "auto_close" for a bar the user has just
    // clicked.
    m_surfaces->stopTipBarTimer();
    m_openPosition = usage::fromTipBar();

    // The identifiers travel as application properties: startSession reads them back through
    // SessionIdentifiers::fromApplication, so the session's events can be matched to this click.
    const QString trackId = newUuidText();
    const QString actionId = newUuidText();
    setAppProperty(props::trackId, trackId);
    setAppProperty(props::actionId, actionId);
    setAppProperty(props::requestId, newRequestIdentifier());
    setAppProperty(props::sessionId, newRequestIdentifier());
    setAppProperty(props::requestSource, usage::requestSource());
    setAppProperty(props::clickStartMs, QDateTime::currentMSecsSinceEpoch());

    if (usageCollector()) {
        EventFields click = eventBase(m_openPosition);
        click.insert(QStringLiteral("intention_code"), usage::intentionCode());
        addHostIdentity(click, m_host);
        click.insert(QStringLiteral("rp"), QStringLiteral("1"));
        click.insert(QStringLiteral("function_name"), usageFunctionName());
        click.insert(QStringLiteral("click_operate"), QStringLiteral("use"));
        postUsageEvent(QStringLiteral("ai_click"), click);

        EventFields request = eventBase(m_openPosition);
        addHostIdentity(request, m_host);
        addFunction(request);
        request.insert(QStringLiteral("request_source"), usage::requestSource());
        request.insert(QStringLiteral("track_id"), trackId);
        request.insert(QStringLiteral("action_id"), actionId);
        postUsageEvent(QStringLiteral("ai_clickrequest"), request);
    }

    if (m_host)
        m_host->onFixRequested();
}

void KAiReflowUiController::requestReflow(const AiReflowRequest &request,
                                          const QVector<QRectF> &rects)
{
    // A request made during a session or a pending check is dropped, not queued. Accepting it
    // would overwrite m_request, which the pending answer is going to start.
    if (!m_host || m_session || m_access->isPending())
        return;
    // Kept in members because the access answer may come long after the caller's references have
    // ended.
    m_request = request;
    m_requestRects = rects;
    switch (m_access->state()) {
    case KAiReflowAccessCheck::Granted:
        startSession(m_request, m_requestRects);
        return;
    case KAiReflowAccessCheck::Denied:
        // The open position falls back to the toolbar whenever a request goes no further, so that
        // the next request is not reported as coming from the tip bar.
        m_openPosition = usage::fromToolbar();
        return;
    default:
        if (!m_access->start(m_openPosition))
            m_openPosition = usage::fromToolbar();
        return;
    }
}

void KAiReflowUiController::onAccessAnswered(bool granted)
{
    // The host may have gone while the check ran; startSession tests for it again.
    if (granted) {
        startSession(m_request, m_requestRects);
        return;
    }
    hideTipBar();
    LUMO_CDEBUG(lcLumoController) << "AI access denied";
    // No session exists yet, so the identifiers come straight from the application properties set
    // by the click.
    postFinishRequest(m_openPosition, SessionIdentifiers::fromApplication(), m_host,
                      QStringLiteral("regular"), QStringLiteral("no_ai_access"));
    m_openPosition = usage::fromToolbar();
}

void KAiReflowUiController::onLoginChanged()
{
    hideTipBar();
    // Read before dropPending, so that a check still waiting for its answer counts as running too.
    const bool running = m_session || m_access->isPending();
    m_access->dropPending();
    if (running)
        abandonSession(AbandonReason::LoginChanged);
}

void KAiReflowUiController::startSession(const AiReflowRequest &request,
                                         const QVector<QRectF> &rects)
{
    if (!m_host || m_session)
        return;
    hideTipBar();
    m_host->prepareForReflow();

    // Shared, because the finished handler keeps its own reference and may need the session after
    // m_session has been reset.
    auto session = std::make_shared<AiReflowSession>();
    session->openPosition = m_openPosition;
    // The identifiers of the click that asked for this session; a session
    // the host started on its own gets fresh request and session ids.
    session->ids = SessionIdentifiers::fromApplication();
    if (session->ids.requestId.isEmpty()) {
        session->ids.requestId = newRequestIdentifier();
        // Written back so that later readers of the application properties see the same identifier
        // as the session.
        setAppProperty(props::requestId, session->ids.requestId);
    }
    if (session->ids.sessionId.isEmpty()) {
        session->ids.sessionId = newRequestIdentifier();
        setAppProperty(props::sessionId, session->ids.sessionId);
    }

    // Without a parent, so that destroying the controller does not destroy a worker still on its
    // way to its outcome.
    auto *worker = new KAiReflowWorker(nullptr);
    QPointer<KAiReflowUiController> self(this);
    // Both callbacks look up the controller and its host at the time of the call. If either has
    // gone by then they return false, and the worker sees a failed export or replacement.
    worker->setExportCallback([self](std::vector<int> &pages, const std::wstring &path) {
        return self && self->m_host && self->m_host->exportPages(pages, path);
    });
    worker->setReplaceCallback([self](const std::vector<int> &pages, const std::wstring &path) {
        return self && self->m_host && self->m_host->replacePages(pages, path);
    });
    worker->setPageCount(m_host->pageCount());
    worker->setPageSpan(m_host->pageSpan());
    worker->setOpenPosition(session->openPosition);
    worker->setSessionIdentifiers(session->ids);
    QString integrityCheckValue;
    QString cloudFileId;
    if (m_host->fileIdentity(integrityCheckValue, cloudFileId))
        worker->setFileIdentity(integrityCheckValue, cloudFileId);
    session->worker = worker;
    // Set before the lock and the surfaces appear, so that a Stop finds its session and a second
    // request is refused from here on.
    m_session = session;

    lockInput();
    showStatusBar();

    QVector<QRectF> overlayRects = rects;
    // Without rectangles from the host the overlay covers the second block, or the first when the
    // second is empty and the request uses it. If both are empty the list stays empty, and the
    // session runs without an overlay.
    if (overlayRects.isEmpty()) {
        const auto rectOf = [](const AiReflowBox &box) {
            // QRectF counts a negative width or height as empty, so the box is normalized before
            // the test: (100, 700, 200, -50) becomes (100, 650, 200, 50).
            return QRectF(box.left, box.top, box.width(), box.height()).normalized();
        };
        QRectF r = rectOf(request.secondBlock.bounds);
        if (r.isEmpty() && request.useFirstBlock)
            r = rectOf(request.firstBlock.bounds);
        if (!r.isEmpty())
            overlayRects.append(r);
    }
    showOverlay(request.secondBlock.pageIndex, overlayRects);
    m_host->refreshView();

    // Made once and reused; starting it again restarts the full time for the new session.
    if (!m_timeoutTimer) {
        m_timeoutTimer = new QTimer(this);
        m_timeoutTimer->setSingleShot(true);
        connect(m_timeoutTimer, &QTimer::timeout, this, &KAiReflowUiController::onReflowTimeout);
    }
    m_timeoutTimer->start(sessionTimeoutMs);

    // The worker, not the controller, is the context: the handler must still
    // run after the controller is gone, so that the worker is deleted. It
    // holds its own session, which may have been abandoned by then.
    connect(worker, &KAiReflowWorker::finished, worker,
            [self, worker, session](int code, const QString &message) {
                if (!self) {
                    worker->deleteLater();
                    return;
                }
                self->onWorkerFinished(session, worker, code, message);
            });
    // Last, once the finished handler is connected, so that even an immediate outcome is not
    // missed.
    worker->start(request);
}

// Only asks the worker to cancel. The lock, overlay and status bar stay until the worker reports
// its outcome; without a session nothing happens.
void KAiReflowUiController::stopReflow()
{
    if (m_session && m_session->worker)
        m_session->worker->cancel();
}

void KAiReflowUiController::onReflowTimeout()
{
    if (!m_session)
        return;
    LUMO_CWARNING(lcLumoController) << "Reflow timeout after" << sessionTimeoutMs
                                    << "ms, cancel waiting";
    // Marked before the cancel, so that the outcome handler can tell a timeout from a Stop by the
    // user.
    m_session->timedOut = true;
    if (m_session->worker) {
        m_session->worker->cancel();
        return;
    }
    // No worker is left to report an outcome, so the session ends here, and the input lock is gone
    // before the error toast appears.
    endSession();
    showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
}

// The filter's callbacks hold a bare pointer to the controller, so the filter has to be removed
// before the controller goes; abandonSession does that from the destructor.
void KAiReflowUiController::lockInput()
{
    // The lock calls back directly, without posting: it runs inside the
    // application's event dispatch on this thread.
    QObject *filter = createLockFilter(
            [this] { showToast(tr("Fixing..."), 1, QString(), {}); }, [this] { stopReflow(); },
            [this](const QPoint &point) { return m_surfaces->isOnSurface(point); });
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(filter);
    m_lockFilter = filter;
}

void KAiReflowUiController::releaseInputLock()
{
    if (m_lockFilter && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(m_lockFilter);
        // Deleted later, since the release may be reached from inside one of the filter's own
        // callbacks.
        m_lockFilter->deleteLater();
    }
    m_lockFilter = nullptr;
}

// The regular end: the worker is not cancelled, and a toast on screen is left to run out by
// itself.
void KAiReflowUiController::endSession()
{
    if (m_timeoutTimer)
        m_timeoutTimer->stop();
    releaseInputLock();
    hideOverlay();
    hideStatusBar();
    m_session.reset();
}

void KAiReflowUiController::abandonSession(AbandonReason reason)
{
    if (m_session)
        LUMO_CDEBUG(lcLumoController) << "session abandoned:" << reasonText(reason);
    if (m_timeoutTimer)
        m_timeoutTimer->stop();
    // The surfaces and the lock go even without a session, for instance when the login changes
    // while the access check is still pending.
    hideOverlay();
    hideStatusBar();
    releaseInputLock();
    if (!m_session)
        return;
    // The worker goes on to its outcome, which finds the session forgotten.
    if (m_session->worker)
        m_session->worker->cancel();
    // The worker's handler still shares this object; cleared so that the late outcome does not
    // look like a timeout.
    m_session->timedOut = false;
    m_session.reset();
}

void KAiReflowUiController::reset()
{
    // On another thread the call posts itself to the controller's thread and this pass ends; the
    // surface methods below follow the same pattern.
    if (postToOwnThread([this] { reset(); }))
        return;
    // A suspension left set would make updateGeometry return early for surfaces shown later.
    m_surfaces->clearSuspended();
    m_windowTracker->unhook();
    hideTipBar();
    m_surfaces->closeStandbyHosts();
    abandonSession(AbandonReason::Reset);
    // After the session's end, which would make the next bar ready.
    m_surfaces->dropStandbyStatusBar();
}

// -- the surfaces of the host's interface ---------------------------------
// Callable from any thread; each takes effect on the controller's thread.

void KAiReflowUiController::showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody)
{
    // The box is captured by value, because the caller's reference may be gone when the posted
    // call runs. Access is checked in that later call, not at the time of posting.
    if (postToOwnThread([this, pageIndex, blockBox, exceedsBody] {
            showTipBar(pageIndex, blockBox, exceedsBody);
        }))
        return;
    if (!hasAiAccess())
        return;
    m_surfaces->showTipBar(pageIndex, blockBox, exceedsBody);
}

void KAiReflowUiController::hideTipBar()
{
    if (postToOwnThread([this] { hideTipBar(); }))
        return;
    m_surfaces->hideTipBar();
}

void KAiReflowUiController::showToast(const QString &text, int toastType, const QString &buttonText,
                                      std::function<void()> onButton)
{
    // Null when the view is inactive and no toast was made.
    m_toastOfLastCall = m_surfaces->showToast(text, toastType, buttonText, std::move(onButton));
}

void KAiReflowUiController::onTipBarTimeout()
{
    postTipBarClosed(m_host, QStringLiteral("auto_close"));
    hideTipBar();
    // The web tip bar prepared these pages for a session that is not coming now. hideTipBar leaves
    // them alone, because startSession calls it just before it uses them.
    m_surfaces->closeStandbyHosts();
}

void KAiReflowUiController::onTipBarDismissRequested()
{
    postTipBarClosed(m_host, QStringLiteral("manual_close"));
    hideTipBar();
    m_surfaces->closeStandbyHosts();
}

void KAiReflowUiController::showOverlay(int pageIndex, const QVector<QRectF> &rects)
{
    if (postToOwnThread([this, pageIndex, rects] { showOverlay(pageIndex, rects); }))
        return;
    // Replaces an overlay already shown; empty rectangles still remove the old one.
    m_surfaces->showOverlay(pageIndex, rects);
}

void KAiReflowUiController::hideOverlay()
{
    if (postToOwnThread([this] { hideOverlay(); }))
        return;
    m_surfaces->hideOverlay();
}

void KAiReflowUiController::showStatusBar()
{
    if (postToOwnThread([this] { showStatusBar(); }))
        return;
    m_surfaces->showStatusBar();
}

void KAiReflowUiController::hideStatusBar()
{
    if (postToOwnThread([this] { hideStatusBar(); }))
        return;
    m_surfaces->hideStatusBar();
}

void KAiReflowUiController::updateGeometry()
{
    if (postToOwnThread([this] { updateGeometry(); }))
        return;
    // Has no effect while the surfaces are suspended or the view is inactive; resume places them
    // again.
    m_surfaces->updateGeometry();
}

} // namespace lumoai
