// The outcome of a session: the worker's finished(outcome, message) becomes
// the end of the session and exactly one toast. The worker's message is only
// logged, and only for failures. The outcome of an abandoned session's
// worker speaks only while no newer session runs.
#include "controller/uicontroller.h"

#include "events/usageevents.h"
#include "log.h"
#include "service/outcome.h"
#include "worker/worker.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QWidget>

namespace lumoai {

// Shared by the success toast's "Undo" action and its destroyed() handler.
struct AiReflowUndoContext
{
    QPointer<KAiReflowUiController> controller;
    QSharedPointer<bool> undone;
    // Open position and identifiers of the session that succeeded.
    AiReflowResultUse use;
};

void KAiReflowUiController::onWorkerFinished(const std::shared_ptr<AiReflowSession> &session,
                                             KAiReflowWorker *worker, int code,
                                             const QString &message)
{
    const Outcome outcome = outcomeFromCode(code);
    const bool current = m_session == session;
    // A worker that reset, a document switch or a login change forgot may
    // report while a newer session runs; that session keeps its lock, its
    // surfaces, its time-out, its toasts and the host's view.
    const bool newerSessionRuns = m_session && !current;
    const bool wasTimedOut = current && session->timedOut;
    if (current)
        endSession();

    if (outcome == Outcome::Stopped && worker->pageReplaced() && m_host)
        m_host->undoReplace();

    if (newerSessionRuns) {
        if (outcome != Outcome::Stopped && outcome != Outcome::Replaced
            && outcome != Outcome::NothingToChange)
            LUMO_CDEBUG(lcLumoController)
                << "Reflow failed: errCode=" << code << "errMsg=" << escapedForLog(message);
        postFinishRequest(session->openPosition, session->ids, m_host,
                          outcome == Outcome::Stopped ? QStringLiteral("artificial") : QString(),
                          outcome == Outcome::Stopped ? QStringLiteral("user_cancel") : QString());
        worker->deleteLater();
        return;
    }

    switch (outcome) {
    case Outcome::Stopped:
        if (wasTimedOut)
            showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
        else
            showToast(tr("Generation stopped"), 0, QString(), {});
        session->toast = m_toastOfLastCall;
        break;
    case Outcome::Replaced: {
        AiReflowUndoContext context;
        context.controller = this;
        context.undone = QSharedPointer<bool>::create(false);
        context.use.openPosition = session->openPosition;
        context.use.ids = session->ids;
        showToast(tr("Fixed"), 2, tr("Undo"), [context] { undoLastFix(context); });
        // Only this session's own success toast stands for the fix; when it
        // was not shown, nothing is adopted.
        session->toast = m_toastOfLastCall;
        if (session->toast) {
            connect(session->toast.data(), &QObject::destroyed, this,
                    [context] { onToastDestroyed(context); });
        }
        break;
    }
    case Outcome::NothingToChange:
        showToast(
            QCoreApplication::translate("lumoai::KAiReflowUiController", "Layout is optimal."), 0,
            QString(), {});
        session->toast = m_toastOfLastCall;
        break;
    default:
        LUMO_CWARNING(lcLumoController)
            << "Reflow FAILED before toast: errCode=" << code << "errMsg=" << escapedForLog(message)
            << "openPosition=" << session->openPosition << "requestId=" << session->ids.requestId
            << "sessionId=" << session->ids.sessionId << "trackId=" << session->ids.trackId;
        LUMO_CDEBUG(lcLumoController)
            << "Reflow failed: errCode=" << code << "errMsg=" << escapedForLog(message);
        showToast(tr("AI Reflow failed, please retry"), 3, QString(), {});
        session->toast = m_toastOfLastCall;
        break;
    }

    if (m_host) {
        m_host->prepareForReflow();
        m_host->refreshView();
    }

    if (outcome == Outcome::Stopped && wasTimedOut)
        postFinishRequest(session->openPosition, session->ids, m_host, QStringLiteral("regular"),
                          QStringLiteral("timeout"));
    else if (outcome == Outcome::Stopped)
        postFinishRequest(session->openPosition, session->ids, m_host,
                          QStringLiteral("artificial"), QStringLiteral("user_cancel"));
    else
        postFinishRequest(session->openPosition, session->ids, m_host, QString(), QString());

    m_openPosition = usage::fromToolbar();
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
