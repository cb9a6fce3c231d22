// One reflow session: made when a session starts, dropped when it ends. It
// holds everything that belongs to that one use, so that nothing of an
// ended session can leak into a newer one: the identifiers its events carry,
// where it was opened from, whether it timed out, its own toast and its
// worker.
#pragma once

#include "events/identifiers.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

namespace lumoai {

class KAiReflowWorker;

struct AiReflowSession
{
    SessionIdentifiers ids;
    QString openPosition;
    bool timedOut = false;
    // The last toast this session showed.
    QPointer<QWidget> toast;
    // Owned by itself: it deletes itself after its outcome, also once the
    // session has been abandoned.
    QPointer<KAiReflowWorker> worker;
};

// Why a session is dropped before its worker's outcome arrived.
enum class AbandonReason {
    Reset,
    DocumentSwitched,
    LoginChanged,
    ControllerGone,
};

} // namespace lumoai
