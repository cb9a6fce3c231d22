// Writes a download into its file on a pool thread, so that a slow or busy
// disk never holds the GUI thread.
//
// write() queues the bytes (they are implicitly shared, not copied) and
// returns; a pool thread writes them in the order they came. finish() is
// called after the last write: once everything queued is written, the file
// is closed and `done(writeError)` runs on the context's thread through its
// event loop, never inside finish(). A write that the file refuses or cuts
// short sets the error; later bytes are then dropped.
//
// Memory stays bounded: while more than maxQueuedBytes wait, write() waits
// for the disk (only a disk slower than the network gets there).
//
// The writer must be destroyed before its context. Its destructor drops what
// is still queued, waits for a write in progress and closes the file, so the
// caller may remove the file right after; a `done` that was already posted
// still arrives.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

class QObject;

namespace lumoai {

class KAiReflowFileWriter
{
public:
    static constexpr qint64 maxQueuedBytes = 4 * 1024 * 1024;

    explicit KAiReflowFileWriter(const QString &path);
    ~KAiReflowFileWriter();
    KAiReflowFileWriter(const KAiReflowFileWriter &) = delete;
    KAiReflowFileWriter &operator=(const KAiReflowFileWriter &) = delete;

    // Opens the existing file for writing, unbuffered, so that each write
    // reaches the file and a full disk shows in the write it hit. False when
    // it cannot be opened.
    bool open();
    void write(const QByteArray &bytes);
    void finish(QObject *context, std::function<void(bool writeError)> done);

private:
    struct State;
    static void drain(const std::shared_ptr<State> &state);

    std::shared_ptr<State> m_state;
};

} // namespace lumoai
