// The input lock of a running session: an event filter on the application
// object that swallows mouse presses and key presses, lets clicks on the
// add-on's own surfaces pass, stops the session on Esc, and announces a
// swallowed click at most once per 2500 ms. After 60000 ms it removes itself,
// whatever the session does, so a session that never ends cannot keep the
// application locked.
#pragma once

#include "controller/aireflow.h"

#include <QtCore/QtGlobal>

#include <functional>

class QObject;

namespace lumoai {

// Makes a new lock filter without parent; the caller installs it on the
// application object.
QObject *createLockFilter(AiReflowAction busyNotice, AiReflowAction escapeAction,
                          AiReflowPointTest passThrough);

// The wall clock of the lock, in milliseconds since the epoch. Tests replace
// it; an empty function restores the real clock.
using LockClock = std::function<qint64()>;
void setLockClock(LockClock clock);
qint64 lockNowMs();

} // namespace lumoai
