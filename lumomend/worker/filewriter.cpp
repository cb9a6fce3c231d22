#include "worker/filewriter.h"

#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QObject>
#include <QtCore/QThreadPool>
#include <QtCore/QWaitCondition>

#include <algorithm>
#include <deque>

namespace lumoai {

namespace {

// A pool of the writers' own: write() may wait for a drain task, and one in
// a pool that the host keeps busy could take long to start.
QThreadPool &writerPool()
{
    static QThreadPool pool;
    return pool;
}

} // namespace

// Up to this size a file whose bytes are all written is closed by finish()
// itself.
constexpr qint64 maxInlineCloseBytes = 1024 * 1024;
// The first bytes of a file, up to this many in all, are written by write()
// itself while nothing waits for the pool: a small result (a page of a
// hundred KiB) goes to the file in a few tens of microseconds, where
// waking a pool thread for it and hearing back costs the download's end
// several times that. The bound keeps what the caller's thread ever spends
// on one file that small, however the bytes arrive.
constexpr qint64 maxInlineWriteBytes = 256 * 1024;

// Shared with the pool task, which may still be returning when the writer
// is gone. Everything but the file is guarded by the mutex; the file is
// touched by one thread at a time: the writer's own thread while no task
// runs (open(), the small first writes, the close of a finished file), else
// only the running task.
struct KAiReflowFileWriter::State
{
    State(const QString &path, qint64 maxBytes) : maxBytes(maxBytes), file(path) { }

    QMutex mutex;
    QWaitCondition changed;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    bool running = false; // a pool task drains the queue
    Failure failure = Failure::None;
    const qint64 maxBytes;
    qint64 accepted = 0; // bytes write() has taken in all
    bool abandoned = false;
    bool finishing = false;
    qint64 written = 0; // bytes the task has written so far
    QObject *context = nullptr;
    std::function<void(Failure)> done;
    QObject *failureContext = nullptr;
    std::function<void(Failure)> failureHandler;
    QFile file;
};

KAiReflowFileWriter::KAiReflowFileWriter(const QString &path, qint64 maxBytes)
    : m_state(std::make_shared<State>(path, maxBytes))
{
}

KAiReflowFileWriter::~KAiReflowFileWriter()
{
    State &state = *m_state;
    QMutexLocker lock(&state.mutex);
    state.abandoned = true;
    state.queue.clear();
    state.queuedBytes = 0;
    state.changed.wakeAll();
    // At most the one write in progress.
    while (state.running)
        state.changed.wait(&state.mutex);
    state.file.close();
}

bool KAiReflowFileWriter::open()
{
    // Appended to, not truncated: the file is empty already, and a file
    // that is truncated and then written has some file systems (ext4, XFS)
    // start its write-back when it is closed, which for a small result is
    // done on the caller's thread, in the middle of the fix.
    QFile &file = m_state->file;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly
                   | QIODevice::Unbuffered))
        return false;
    // Someone else's bytes in it would end up in front of the download.
    if (file.isSequential() || file.size() == 0)
        return true;
    file.close();
    return false;
}

void KAiReflowFileWriter::onFailure(QObject *context, std::function<void(Failure)> failed)
{
    State &state = *m_state;
    QMutexLocker lock(&state.mutex);
    state.failureContext = context;
    state.failureHandler = std::move(failed);
}

void KAiReflowFileWriter::fail(State &state, Failure failure)
{
    if (state.failure != Failure::None)
        return;
    state.failure = failure;
    state.queue.clear();
    state.queuedBytes = 0;
    if (state.failureContext && state.failureHandler) {
        // Posted from whichever thread found it; the context outlives the
        // writer, whose destructor waits for the pool task.
        QMetaObject::invokeMethod(
            state.failureContext,
            [failed = std::move(state.failureHandler), failure] { failed(failure); },
            Qt::QueuedConnection);
        state.failureHandler = nullptr;
    }
}

void KAiReflowFileWriter::write(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    State &state = *m_state;
    QMutexLocker lock(&state.mutex);
    while (state.queuedBytes > maxQueuedBytes && state.failure == Failure::None
           && !state.abandoned)
        state.changed.wait(&state.mutex);
    if (state.failure != Failure::None || state.abandoned || state.finishing)
        return;
    // Counted before anything is queued, so that the limit holds for what
    // reaches the file, not only for what has been written so far.
    if (bytes.size() > state.maxBytes - state.accepted) {
        fail(state, Failure::TooLarge);
        state.changed.wakeAll();
        return;
    }
    state.accepted += bytes.size();
    if (!state.running && state.queue.empty()
        && state.written <= maxInlineWriteBytes - bytes.size()) {
        // No task runs, so this thread may touch the file, and nothing
        // written before waits: the order holds.
        const bool written = state.file.write(bytes) == bytes.size();
        state.written += bytes.size();
        if (!written)
            fail(state, Failure::WriteRefused);
        return;
    }
    state.queue.push_back(bytes);
    state.queuedBytes += bytes.size();
    if (!state.running) {
        state.running = true;
        writerPool().start([s = m_state] { drain(s); });
    }
}

void KAiReflowFileWriter::finish(QObject *context, std::function<void(Failure)> done)
{
    State &state = *m_state;
    QMutexLocker lock(&state.mutex);
    if (state.finishing || state.abandoned)
        return;
    state.finishing = true;
    if (!state.running && state.written <= maxInlineCloseBytes) {
        // Everything is written already (the usual case for a small result,
        // whose last bytes went out before its reply ended): closing it is
        // only the release of its descriptor, so it is done here rather
        // than through a pool task and a second hop back. A large file's
        // close may start its write-back (file systems do that for a file
        // that was truncated and written again), which is left to the pool.
        // No task runs, so this thread may touch the file.
        state.file.close();
        const Failure failure = state.failure;
        QMetaObject::invokeMethod(
            context, [done = std::move(done), failure] { done(failure); },
            Qt::QueuedConnection);
        return;
    }
    // The task that drains the queue also closes the file and tells; with
    // nothing queued, one is started for that.
    state.context = context;
    state.done = std::move(done);
    if (!state.running) {
        state.running = true;
        writerPool().start([s = m_state] { drain(s); });
    }
}

void KAiReflowFileWriter::drain(const std::shared_ptr<State> &shared)
{
    State &state = *shared;
    QMutexLocker lock(&state.mutex);
    for (;;) {
        if (state.abandoned)
            break;
        if (state.queue.empty()) {
            if (state.finishing) {
                state.file.close();
                const Failure failure = state.failure;
                // The context outlives the writer, whose destructor waits for
                // this task: it is there to be posted to.
                QMetaObject::invokeMethod(
                    state.context, [done = std::move(state.done), failure] { done(failure); },
                    Qt::QueuedConnection);
                state.done = nullptr;
            }
            break;
        }
        const QByteArray bytes = std::move(state.queue.front());
        state.queue.pop_front();
        const bool write = state.failure == Failure::None;
        lock.unlock();
        const bool written = !write || state.file.write(bytes) == bytes.size();
        lock.relock();
        // The queue may have been dropped meanwhile, its count with it.
        state.queuedBytes = std::max<qint64>(0, state.queuedBytes - bytes.size());
        if (write)
            state.written += bytes.size();
        if (!written)
            fail(state, Failure::WriteRefused);
        state.changed.wakeAll();
    }
    state.running = false;
    state.changed.wakeAll();
}

} // namespace lumoai
