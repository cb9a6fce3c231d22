#include "controller/uicontroller.h"

#include "controller/identifiers.h"
#include "controller/lockfilter.h"
#include "events/usageevents.h"
#include "log.h"
#include "ui/jsbridge.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "nzolite/kcoreapplication.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace lumoai {

namespace {

constexpr int sessionTimeoutMs = 20000;

} // namespace

KAiReflowUiController::KAiReflowUiController(QObject *parent) : QObject(parent)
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

    if (KCoreApplication *app = KCoreApplication::instance(); app && app->getAccountSDK())
        hookLoginChanges();
}

KAiReflowUiController::~KAiReflowUiController()
{
    KAiReflowJsHandler::instance()->disconnect(this);
    unhookHostWindow();
    if (m_warmWindow)
        m_warmWindow->close();
    // Widgets and the lock may only be touched on their own thread; a
    // controller destroyed elsewhere leaves them to their own ends.
    if (thread() == QThread::currentThread())
        stopSessionNow();
    cleanupTempFiles();
}

void KAiReflowUiController::setHost(IAiReflowHost *host)
{
    if (m_host && !host)
        cleanupTempFiles();
    m_host = host;
}

void KAiReflowUiController::onFixClicked()
{
    if (m_tipBarTimer)
        m_tipBarTimer->stop();
    m_openPosition = QStringLiteral("toast");

    const QString trackId = newUuidText();
    const QString actionId = newUuidText();
    const QString requestId = newRequestIdentifier();
    const QString sessionId = newRequestIdentifier();
    setAppProperty(props::trackId, trackId);
    setAppProperty(props::actionId, actionId);
    setAppProperty(props::requestId, requestId);
    setAppProperty(props::sessionId, sessionId);
    setAppProperty(props::requestSource, QStringLiteral("request"));
    setAppProperty(props::clickStartMs, QDateTime::currentMSecsSinceEpoch());

    if (usageCollector()) {
        EventFields click = eventBase(m_openPosition);
        click.insert(QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix"));
        addHostIdentity(click, m_host);
        click.insert(QStringLiteral("rp"), QStringLiteral("1"));
        click.insert(QStringLiteral("function_name"), usageFunctionName());
        click.insert(QStringLiteral("click_operate"), QStringLiteral("use"));
        postUsageEvent(QStringLiteral("ai_click"), click);

        EventFields request = eventBase(m_openPosition);
        addHostIdentity(request, m_host);
        addFunction(request);
        request.insert(QStringLiteral("request_source"), QStringLiteral("request"));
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
    if (!m_host || m_busy || m_worker || m_accessCheckPending)
        return;
    m_request = request;
    m_requestRects = rects;
    switch (m_accessState) {
    case 1:
        startSession(m_request, m_requestRects);
        return;
    case 2:
        m_openPosition = QStringLiteral("toolbar");
        return;
    default:
        m_accessCheckPending = true;
        if (startAccessCheck())
            return;
        m_accessCheckPending = false;
        m_openPosition = QStringLiteral("toolbar");
        return;
    }
}

void KAiReflowUiController::startSession(const AiReflowRequest &request,
                                         const QVector<QRectF> &rects)
{
    if (!m_host || m_busy || m_worker)
        return;
    hideTipBar();
    m_host->prepareForReflow();

    auto *worker = new KAiReflowWorker(nullptr);
    QPointer<KAiReflowUiController> self(this);
    worker->setExportCallback([self](std::vector<int> &pages, const std::wstring &path) {
        return self && self->m_host && self->m_host->exportPages(pages, path);
    });
    worker->setReplaceCallback([self](const std::vector<int> &pages, const std::wstring &path) {
        return self && self->m_host && self->m_host->replacePages(pages, path);
    });
    worker->setPageCount(m_host->pageCount());
    worker->setPageSpan(m_host->pageSpan());
    worker->setOpenPosition(m_openPosition);
    QString integrityCheckValue;
    QString cloudFileId;
    if (m_host->fileIdentity(integrityCheckValue, cloudFileId))
        worker->setFileIdentity(integrityCheckValue, cloudFileId);
    m_worker = worker;

    lockInput();
    showStatusBar();

    QVector<QRectF> overlayRects = rects;
    if (overlayRects.isEmpty()) {
        const auto rectOf = [](const AiReflowBox &box) {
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

    m_timedOut = false;
    if (!m_timeoutTimer) {
        m_timeoutTimer = new QTimer(this);
        m_timeoutTimer->setSingleShot(true);
        connect(m_timeoutTimer, &QTimer::timeout, this, &KAiReflowUiController::onReflowTimeout);
    }
    m_timeoutTimer->start(sessionTimeoutMs);

    // The worker, not the controller, is the context: the handler must still
    // run after the controller is gone, so that the worker is deleted.
    connect(worker, &KAiReflowWorker::finished, worker,
            [self, worker](int code, const QString &message) {
                if (!self) {
                    worker->deleteLater();
                    return;
                }
                self->onWorkerFinished(worker, code, message);
            });
    worker->start(request);
}

void KAiReflowUiController::stopReflow()
{
    if (m_worker)
        m_worker->cancel();
}

void KAiReflowUiController::onReflowTimeout()
{
    if (!m_worker && !m_busy)
        return;
    LUMO_WARNING() << "Reflow timeout after" << sessionTimeoutMs << "ms, cancel waiting";
    m_timedOut = true;
    if (m_worker) {
        m_worker->cancel();
        return;
    }
    hideOverlay();
    hideStatusBar();
    endSession();
    showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
    m_timedOut = false;
}

void KAiReflowUiController::lockInput()
{
    m_busy = true;
    // The lock calls back directly, without posting: it runs inside the
    // application's event dispatch on this thread.
    QObject *filter = createLockFilter(
            [this] { showToast(tr("Fixing..."), 1, QString(), {}); }, [this] { stopReflow(); },
            [this](const QPoint &point) { return isOnSurface(point); });
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(filter);
    m_lockFilter = filter;
}

bool KAiReflowUiController::isOnSurface(const QPoint &globalPoint) const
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

void KAiReflowUiController::releaseInputLock()
{
    if (m_lockFilter && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(m_lockFilter);
        m_lockFilter->deleteLater();
    }
    m_lockFilter = nullptr;
}

void KAiReflowUiController::endSession()
{
    m_busy = false;
    releaseInputLock();
    hideOverlay();
    hideStatusBar();
    m_worker = nullptr;
}

void KAiReflowUiController::stopSessionNow()
{
    if (m_timeoutTimer)
        m_timeoutTimer->stop();
    m_timedOut = false;
    m_suspended = false;
    unhookHostWindow();
    hideTipBar();
    closeStandbyHosts();
    hideOverlay();
    hideStatusBar();
    m_busy = false;
    releaseInputLock();
    if (m_worker) {
        m_worker->cancel();
        m_worker = nullptr;
    }
}

void KAiReflowUiController::reset()
{
    if (postToOwnThread([this] { reset(); }))
        return;
    stopSessionNow();
}

} // namespace lumoai
