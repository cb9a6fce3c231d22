// The upload's form body, read from the page file while it is sent, and the
// file's SHA-1 computed away from the GUI thread.
//
// A page file can be tens of MiB. Reading it whole, hashing it and copying it
// into a form body on the GUI thread freezes the editor for as long and holds
// the file three times in memory. Here the digest is computed on a pool
// thread, and the body is a device that produces the form's bytes as the
// network module asks for them, a few KiB at a time. A small page is read
// once instead: its bytes are hashed where they are and the form is made
// around them, with no second reading of the file.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace lumoai {

// The form body of one page upload, byte for byte what the upload stage
// sends:
//   --<boundary> CRLF
//   Content-Disposition: form-data; name="fsha" CRLF CRLF
//   <digest> CRLF
//   --<boundary> CRLF
//   Content-Disposition: form-data; name="file"; filename="<name, UTF-8>" CRLF
//   Content-Type: application/pdf CRLF CRLF
//   <the first fileSize bytes of the file>
//   CRLF --<boundary>-- CRLF
//
// A random-access device of a fixed size(): the network module declares that
// length, reads the body as it sends it, and can rewind it (seek) to send it
// again, which Qt does on a kept-alive connection that turns out closed. The
// file is opened by open() and closed as soon as its last byte has been read,
// so that the stage can remove it once the answer is in (Windows refuses to
// remove an open file); a rewind opens it again.
//
// A file that has fewer than fileSize bytes when they are read makes read()
// fail (-1) with an error string, so the transfer fails rather than sending a
// body shorter than its declared length. Bytes beyond fileSize are not sent.
// Belongs to the thread that reads it; nothing here is thread-safe.
class KAiReflowMultipartBody final : public QIODevice
{
public:
    // `fileName` is what the form names the file (the stage passes the
    // path's file name); `fsha` the file's digest; `fileSize` the number of
    // file bytes to send (the size that was hashed). An empty `boundary`
    // takes the stage's usual one: "----AiReflowBoundary" and the current
    // time in milliseconds since the epoch.
    KAiReflowMultipartBody(const QString &filePath, const QString &fileName,
                           const QByteArray &fsha, qint64 fileSize,
                           const QByteArray &boundary = QByteArray());
    // The same form around bytes already in memory (a small page, read once
    // for its digest): no file is opened, and the bytes are shared, not
    // copied.
    KAiReflowMultipartBody(const QByteArray &fileBytes, const QString &fileName,
                           const QByteArray &fsha, const QByteArray &boundary = QByteArray());
    ~KAiReflowMultipartBody() override;

    // Opens the file (bytes in memory have none); false (with errorString())
    // when it cannot be read. Only ReadOnly is accepted.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray boundary() const { return m_boundary; }
    // "multipart/form-data; boundary=<boundary>", for the request's header.
    QString contentType() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void makeHeadAndTail(const QByteArray &fsha, const QString &fileName);
    bool openFile();

    QFile m_file;
    QByteArray m_boundary;
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_fileSize = 0;
    qint64 m_offset = 0;
    // The file's bytes when they were given in memory; then m_file is unused.
    QByteArray m_bytes;
    bool m_inMemory = false;
};

// What hashing a page file found.
struct AiReflowFileDigest
{
    // 40 lower-case hexadecimal characters; empty when the file could not be
    // opened or read to its end, or when the hash was cancelled.
    QByteArray fsha;
    // The number of bytes hashed: the whole file when fsha is set.
    qint64 size = -1;
    bool isValid() const { return !fsha.isEmpty(); }
};

// Set to true to stop a hash early; its callback then gets an invalid digest.
using AiReflowHashCancel = std::shared_ptr<std::atomic_bool>;

// The digest of bytes in memory, as hashing a file of them gives it.
AiReflowFileDigest digestOf(const QByteArray &bytes);

// A small page file read whole and hashed on a thread of the global pool
// while the caller's thread does something else (the host exporting the
// other page), to be taken when the page is needed. Nothing waits for it:
// take() gives what the task found only once the task has finished and
// while the file still has the size and modification time it had when it
// was read; otherwise it gives nothing (and a task still running stops),
// and the caller reads the file itself, as without a read-ahead.
// take() and the destructor belong to the thread that started it.
class KAiReflowPageReadAhead
{
public:
    struct Page
    {
        QByteArray bytes;
        AiReflowFileDigest digest;
    };

    // Starts reading `path` at once; the file should be at most
    // maxInlineHashBytes long.
    explicit KAiReflowPageReadAhead(const QString &path);
    ~KAiReflowPageReadAhead();
    KAiReflowPageReadAhead(const KAiReflowPageReadAhead &) = delete;
    KAiReflowPageReadAhead &operator=(const KAiReflowPageReadAhead &) = delete;

    QString path() const { return m_path; }
    // At most once with a page; every later call gives nothing.
    std::optional<Page> take();

private:
    struct State;
    QString m_path;
    std::shared_ptr<State> m_state;
};

// Hashes the file at `path` (SHA-1) on a thread of the global thread pool.
// `done` runs once, on `context`'s thread through its event loop, never
// inside this call, with the digest; it does not run when `context` is
// destroyed first. The file is read in slices, so memory stays small
// whatever its size.
AiReflowHashCancel hashFileInBackground(const QString &path, QObject *context,
                                        std::function<void(const AiReflowFileDigest &)> done);

// How the upload stage hashes its page files: hashFileInBackground(), unless
// another hasher was put in its place. Same contract as
// hashFileInBackground().
AiReflowHashCancel hashPageFile(const QString &path, QObject *context,
                                std::function<void(const AiReflowFileDigest &)> done);

// Up to this size the upload stage may hash a page file on its own thread:
// about half a millisecond of SHA-1 at most, where the trip to a pool
// thread and back costs a small page more than its hashing.
constexpr qint64 maxInlineHashBytes = 256 * 1024;

// Whether a page file of `size` bytes may be read and hashed on the stage's
// own thread (digestOf() of its bytes): at most maxInlineHashBytes, and no
// other hasher was put in place (setPageFileHasher()). Otherwise it goes
// through hashPageFile().
bool mayHashPageFileNow(qint64 size);

// Replaces the hasher of hashPageFile() for this process; an empty function
// restores it. Only tests set it, to decide when each digest arrives.
using PageFileHasher = std::function<AiReflowHashCancel(
    const QString &, QObject *, std::function<void(const AiReflowFileDigest &)>)>;
void setPageFileHasher(PageFileHasher hasher);

} // namespace lumoai
