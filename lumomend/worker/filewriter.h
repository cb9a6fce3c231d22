// Writes a download into its file on a pool thread, so that a slow or busy
// disk never holds the GUI thread.
//
// write() queues the bytes (they are implicitly shared, not copied) and
// returns; a pool thread writes them in the order they came. The first
// quarter MiB of a file, while nothing is queued, write() writes itself:
// cheaper for a small result than a trip to the pool. finish() is
// called after the last write: once everything queued is written, the file
// is closed and `done(failure)` runs on the context's thread through its
// event loop, never inside finish().
//
// Failures: a write that the file refuses or cuts short (a full disk) is
// WriteRefused; bytes beyond the writer's limit are TooLarge, and none of
// them is queued, so the file never grows past the limit. Either way later
// bytes are dropped. The first failure is also told at once, while the
// writing goes on, to the handler set with onFailure(): once, on its
// context's thread through its event loop, so that the caller can stop
// what feeds the writer rather than wait for its end.
//
// Memory stays bounded: while more than maxQueuedBytes wait, write() waits
// for the disk (only a disk slower than the network gets there).
//
// The writer must be destroyed before its context. Its destructor drops what
// is still queued, waits for a write in progress and closes the file, so the
// caller may remove the file right after; a `done` that was already posted
// still arrives, and so does a failure report that was already posted.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <limits>
#include <memory>

class QObject;

namespace lumoai {

class KAiReflowFileWriter
{
public:
    static constexpr qint64 maxQueuedBytes = 4 * 1024 * 1024;

    enum class Failure { None, WriteRefused, TooLarge };

    // maxBytes: the most the file may take in all.
    explicit KAiReflowFileWriter(const QString &path,
                                 qint64 maxBytes = std::numeric_limits<qint64>::max());
    ~KAiReflowFileWriter();
    KAiReflowFileWriter(const KAiReflowFileWriter &) = delete;
    KAiReflowFileWriter &operator=(const KAiReflowFileWriter &) = delete;

    // Opens the existing, empty file for writing, unbuffered, so that each
    // write reaches the file and a full disk shows in the write it hit. The
    // file is not truncated (its times stay as they were until the first
    // write). False when it cannot be opened or already holds bytes.
    bool open();
    // Set before the first write. The context must outlive the writer.
    void onFailure(QObject *context, std::function<void(Failure)> failed);
    void write(const QByteArray &bytes);
    void finish(QObject *context, std::function<void(Failure)> done);

private:
    struct State;
    static void drain(const std::shared_ptr<State> &state);
    // With the state's mutex held.
    static void fail(State &state, Failure failure);

    std::shared_ptr<State> m_state;
};

} // namespace lumoai
