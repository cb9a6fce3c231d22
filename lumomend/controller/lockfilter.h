// The input lock of a running session: an event filter on the application
// object that holds back what could change or close the document while the
// worker exports and replaces its pages. It swallows mouse presses, touch
// and tablet presses, context-menu requests, key presses, shortcut overrides
// and shortcuts; it lets presses pass only inside the frame of the status
// bar or of an overlay window (a toast or tip bar is no exception); it stops
// the session on Esc; and it announces a swallowed press or menu request at
// most once per 2500 ms. After 60000 ms it removes itself, whatever the
// session does, so a session that never ends cannot keep the application
// locked.
#pragma once

#include "api/reflowtypes.h"

#include <QtCore/QtGlobal>

#include <functional>

class QObject;

namespace lumoai {

// Makes a new lock filter without parent; the caller installs it on the
// application object. passThrough tells the global points at which presses
// pass.
QObject *createLockFilter(AiReflowAction busyNotice, AiReflowAction escapeAction,
                          AiReflowPointTest passThrough);

// The wall clock of the lock, in milliseconds since the epoch. Tests replace
// it; an empty function restores the real clock.
using LockClock = std::function<qint64()>;
void setLockClock(LockClock clock);
qint64 lockNowMs();

} // namespace lumoai
