// The outcome of a session: the worker's finished(code, message) becomes the
// end of the session and exactly one toast. The worker's message is only
// logged, and only for failures.
#include "controller/uicontroller.h"

#include "controller/identifiers.h"
#include "events/usageevents.h"
#include "log.h"
#include "worker/worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace lumoai {

AiReflowUndoContext KAiReflowUiController::makeUndoContext() const
{
    AiReflowUndoContext context;
    context.controller = const_cast<KAiReflowUiController *>(this);
    context.undone = QSharedPointer<bool>::create(false);
    context.use.openPosition = m_openPosition;
    context.use.requestId = appProperty(props::requestId);
    context.use.sessionId = appProperty(props::sessionId);
    context.use.trackId = appProperty(props::trackId);
    context.use.actionId = appProperty(props::actionId);
    context.use.requestSource = appProperty(props::requestSource);
    return context;
}

void KAiReflowUiController::onWorkerFinished(KAiReflowWorker *worker, int code,
                                             const QString &message)
{
    // A worker that reset, a document switch or a login change forgot may
    // report while a newer session runs; that session keeps its lock, its
    // surfaces and its time-out.
    const bool newerSessionRuns = m_worker && m_worker != worker;

    bool wasTimedOut = false;
    if (!newerSessionRuns) {
        if (m_timeoutTimer)
            m_timeoutTimer->stop();
        wasTimedOut = m_timedOut;
        m_timedOut = false;
        hideOverlay();
        hideStatusBar();
        endSession();
    }

    if (code == -7) {
        if (worker->pageReplaced() && m_host)
            m_host->undoReplace();
        if (wasTimedOut)
            showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
        else
            showToast(tr("Generation stopped"), 0, QString(), {});
    } else if (code == 0) {
        const AiReflowUndoContext context = makeUndoContext();
        showToast(tr("Fixed"), 2, tr("Undo"), [context] { undoLastFix(context); });
        if (m_toast) {
            connect(m_toast.data(), &QObject::destroyed, this,
                    [context] { onToastDestroyed(context); });
        }
    } else if (code == 1) {
        showToast(
            QCoreApplication::translate("lumoai::KAiReflowUiController", "Layout is optimal."), 0,
            QString(), {});
    } else {
        LUMO_WARNING() << "Reflow FAILED before toast: errCode=" << code << "errMsg=" << message
                       << "openPosition=" << m_openPosition
                       << "requestId=" << appProperty(props::requestId)
                       << "sessionId=" << appProperty(props::sessionId)
                       << "trackId=" << appProperty(props::trackId);
        LUMO_DEBUG() << "Reflow failed: errCode=" << code << "errMsg=" << message;
        showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
    }

    if (m_host) {
        m_host->prepareForReflow();
        m_host->refreshView();
    }

    if (code == -7 && wasTimedOut)
        postFinishRequest(m_openPosition, m_host, QStringLiteral("regular"),
                          QStringLiteral("timeout"));
    else if (code == -7)
        postFinishRequest(m_openPosition, m_host, QStringLiteral("artificial"),
                          QStringLiteral("user_cancel"));
    else
        postFinishRequest(m_openPosition, m_host, QString(), QString());

    if (!newerSessionRuns)
        m_openPosition = QStringLiteral("toolbar");
    worker->deleteLater();
}

void KAiReflowUiController::undoLastFix(const AiReflowUndoContext &context)
{
    *context.undone = true;
    if (context.controller && context.controller->m_host)
        context.controller->m_host->undoReplace();
    postResultUse(context.use, context.controller ? context.controller->m_host : nullptr,
                  QStringLiteral("revoke"));
}

void KAiReflowUiController::onToastDestroyed(const AiReflowUndoContext &context)
{
    if (*context.undone)
        return;
    postResultUse(context.use, context.controller ? context.controller->m_host : nullptr,
                  QStringLiteral("adopt"));
}

} // namespace lumoai
