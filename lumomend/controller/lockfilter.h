// The input lock of a running session: an event filter on the application
// object that holds back what could change or close the document while the
// worker exports and replaces its pages. It swallows mouse presses, touch
// and tablet presses, context-menu requests, key presses, shortcut overrides
// and shortcuts; it lets presses on the add-on's own surfaces pass; it stops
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

// True for an object that belongs to one of the add-on's own surfaces.
using AiReflowObjectTest = std::function<bool(const QObject *)>;

// Makes a new lock filter without parent; the caller installs it on the
// application object. passThrough tells the global points, ownSurface the
// receivers, whose presses pass.
QObject *createLockFilter(AiReflowAction busyNotice, AiReflowAction escapeAction,
                          AiReflowPointTest passThrough, AiReflowObjectTest ownSurface = {});

// The wall clock of the lock, in milliseconds since the epoch. Tests replace
// it; an empty function restores the real clock.
using LockClock = std::function<qint64()>;
void setLockClock(LockClock clock);
qint64 lockNowMs();

} // namespace lumoai
