#include "service/multipartbody.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QObject>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThreadPool>
#include <QtCore/QWaitCondition>

#include <chrono>
#include <cstring>

namespace lumoai {

namespace {

constexpr qint64 hashSlice = 256 * 1024;
// The longest take() waits for a read-ahead that is under way: about what
// reading and hashing a small page here costs.
constexpr int maxReadAheadWaitUs = 500;

PageFileHasher &pageFileHasher()
{
    static PageFileHasher hasher;
    return hasher;
}

QByteArray defaultBoundary()
{
    return QByteArrayLiteral("----AiReflowBoundary")
        + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

KAiReflowMultipartBody::KAiReflowMultipartBody(const QString &filePath, const QString &fileName,
                                               const QByteArray &fsha, qint64 fileSize,
                                               const QByteArray &boundary)
    : m_file(filePath),
      m_boundary(boundary.isEmpty() ? defaultBoundary() : boundary),
      m_fileSize(qMax<qint64>(fileSize, 0))
{
    makeHeadAndTail(fsha, fileName);
}

KAiReflowMultipartBody::KAiReflowMultipartBody(const QByteArray &fileBytes,
                                               const QString &fileName, const QByteArray &fsha,
                                               const QByteArray &boundary)
    : m_boundary(boundary.isEmpty() ? defaultBoundary() : boundary),
      m_fileSize(fileBytes.size()),
      m_bytes(fileBytes),
      m_inMemory(true)
{
    makeHeadAndTail(fsha, fileName);
}

void KAiReflowMultipartBody::makeHeadAndTail(const QByteArray &fsha, const QString &fileName)
{
    const QByteArray crlf = QByteArrayLiteral("\r\n");
    m_head = "--" + m_boundary + crlf
        + QByteArrayLiteral("Content-Disposition: form-data; name=\"fsha\"") + crlf + crlf + fsha
        + crlf + "--" + m_boundary + crlf
        + QByteArrayLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"")
        + fileName.toUtf8() + "\"" + crlf + QByteArrayLiteral("Content-Type: application/pdf")
        + crlf + crlf;
    m_tail = crlf + "--" + m_boundary + "--" + crlf;
}

KAiReflowMultipartBody::~KAiReflowMultipartBody()
{
    m_file.close();
}

bool KAiReflowMultipartBody::open(OpenMode mode)
{
    if ((mode & ReadWrite) != ReadOnly) {
        setErrorString(QStringLiteral("the form body can only be read"));
        return false;
    }
    if (!openFile())
        return false;
    m_offset = 0;
    // QIODevice's own buffer would only copy the bytes once more.
    return QIODevice::open(ReadOnly | Unbuffered);
}

void KAiReflowMultipartBody::close()
{
    m_file.close();
    QIODevice::close();
}

qint64 KAiReflowMultipartBody::size() const
{
    return m_head.size() + m_fileSize + m_tail.size();
}

bool KAiReflowMultipartBody::seek(qint64 pos)
{
    if (pos < 0 || pos > size() || !QIODevice::seek(pos))
        return false;
    m_offset = pos;
    return true;
}

bool KAiReflowMultipartBody::atEnd() const
{
    return !isOpen() || m_offset >= size();
}

QString KAiReflowMultipartBody::contentType() const
{
    return QStringLiteral("multipart/form-data; boundary=") + QLatin1String(m_boundary);
}

bool KAiReflowMultipartBody::openFile()
{
    if (m_inMemory || m_file.isOpen())
        return true;
    if (!m_file.open(QIODevice::ReadOnly)) {
        setErrorString(m_file.errorString());
        return false;
    }
    return true;
}

qint64 KAiReflowMultipartBody::readData(char *data, qint64 maxSize)
{
    const qint64 headEnd = m_head.size();
    const qint64 fileEnd = headEnd + m_fileSize;
    const qint64 total = size();
    qint64 produced = 0;
    while (produced < maxSize && m_offset < total) {
        const qint64 room = maxSize - produced;
        qint64 count = 0;
        if (m_offset < headEnd) {
            count = qMin(room, headEnd - m_offset);
            memcpy(data + produced, m_head.constData() + m_offset, size_t(count));
        } else if (m_offset < fileEnd && m_inMemory) {
            count = qMin(room, fileEnd - m_offset);
            memcpy(data + produced, m_bytes.constData() + (m_offset - headEnd), size_t(count));
        } else if (m_offset < fileEnd) {
            const qint64 fileOffset = m_offset - headEnd;
            if (!openFile() || (m_file.pos() != fileOffset && !m_file.seek(fileOffset))) {
                setErrorString(m_file.errorString());
                return produced > 0 ? produced : -1;
            }
            count = m_file.read(data + produced, qMin(room, m_fileSize - fileOffset));
            if (count <= 0) {
                // Shorter than it was when it was hashed: the declared length
                // can no longer be met.
                setErrorString(QStringLiteral("page file ended before its size"));
                return produced > 0 ? produced : -1;
            }
            if (m_offset + count == fileEnd)
                m_file.close();
        } else {
            count = qMin(room, total - m_offset);
            memcpy(data + produced, m_tail.constData() + (m_offset - fileEnd), size_t(count));
        }
        produced += count;
        m_offset += count;
    }
    return produced;
}

qint64 KAiReflowMultipartBody::writeData(const char *, qint64)
{
    return -1;
}

namespace {

// What the pool task hands its digest to: a child of the context, on the
// context's thread. The task may end after the context is gone; the
// receiver's destruction clears the link under its mutex, and the task posts
// only while the receiver is there. An event posted to it before that is
// dropped with it.
struct DigestLink
{
    QMutex mutex;
    QObject *receiver = nullptr;
};

class DigestReceiver final : public QObject
{
public:
    DigestReceiver(QObject *context, std::shared_ptr<DigestLink> link)
        : QObject(context), m_link(std::move(link))
    {
        m_link->receiver = this;
    }
    ~DigestReceiver() override
    {
        QMutexLocker lock(&m_link->mutex);
        m_link->receiver = nullptr;
    }

private:
    std::shared_ptr<DigestLink> m_link;
};

AiReflowFileDigest hashFile(const QString &path, const std::atomic_bool &cancel)
{
    AiReflowFileDigest digest;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return digest;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // No larger than the file needs: a small page is read in one slice
    // (and a second read that finds the end), without a buffer of a
    // quarter MiB to map and unmap for it.
    const qint64 sliceSize = qBound<qint64>(4096, file.size() + 1, hashSlice);
    QByteArray slice(int(sliceSize), Qt::Uninitialized);
    qint64 total = 0;
    while (!cancel.load()) {
        const qint64 count = file.read(slice.data(), sliceSize);
        if (count < 0)
            return digest;
        if (count == 0) {
            digest.fsha = hash.result().toHex();
            digest.size = total;
            return digest;
        }
        hash.addData(slice.constData(), int(count));
        total += count;
    }
    return digest;
}

} // namespace

AiReflowFileDigest digestOf(const QByteArray &bytes)
{
    AiReflowFileDigest digest;
    digest.fsha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
    digest.size = bytes.size();
    return digest;
}

struct KAiReflowPageReadAhead::State
{
    QMutex mutex;
    QWaitCondition finishedChanged;
    bool started = false;
    bool finished = false;
    bool taken = false;
    // No longer wanted: the task reads nothing more.
    bool cancelled = false;
    KAiReflowPageReadAhead::Page page;
    // The file as it was before it was read.
    qint64 size = -1;
    QDateTime modified;
};

namespace {

// What tells a file that was rewritten after it was read from the same file.
std::pair<qint64, QDateTime> fileStamp(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return { -1, QDateTime() };
    return { info.size(), info.lastModified() };
}

} // namespace

KAiReflowPageReadAhead::KAiReflowPageReadAhead(const QString &path)
    : m_path(path), m_state(std::make_shared<State>())
{
    QThreadPool::globalInstance()->start([path, state = m_state] {
        const auto wanted = [&state] {
            QMutexLocker lock(&state->mutex);
            return !state->cancelled;
        };
        {
            QMutexLocker lock(&state->mutex);
            state->started = true;
        }
        const std::pair<qint64, QDateTime> stamp = fileStamp(path);
        Page page;
        QFile file(path);
        if (stamp.first > 0 && stamp.first <= maxInlineHashBytes && wanted()
            && file.open(QIODevice::ReadOnly)) {
            page.bytes = file.readAll();
            file.close();
            // Read whole, as long as it was: anything else is left to the
            // caller's own reading, which reports it.
            if (page.bytes.size() == stamp.first && wanted())
                page.digest = digestOf(page.bytes);
        }
        QMutexLocker lock(&state->mutex);
        state->size = stamp.first;
        state->modified = stamp.second;
        if (page.digest.isValid())
            state->page = std::move(page);
        state->finished = true;
        state->finishedChanged.wakeAll();
    });
}

KAiReflowPageReadAhead::~KAiReflowPageReadAhead()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->cancelled = true;
}

std::optional<KAiReflowPageReadAhead::Page> KAiReflowPageReadAhead::take()
{
    State &state = *m_state;
    Page page;
    std::pair<qint64, QDateTime> stamp;
    {
        QMutexLocker lock(&state.mutex);
        // A task that is reading or hashing has less left to do than a
        // reading of the file here would take: its end is waited for, up to
        // a bound for a pool thread that lost its processor meanwhile.
        if (state.started && !state.finished && !state.taken) {
            const QDeadlineTimer limit { std::chrono::microseconds(maxReadAheadWaitUs) };
            while (!state.finished && state.finishedChanged.wait(&state.mutex, limit)) { }
        }
        const bool ready = state.finished && !state.taken && state.page.digest.isValid();
        state.taken = true;
        if (!ready) {
            state.cancelled = true;
            return std::nullopt;
        }
        page = std::move(state.page);
        stamp = { state.size, state.modified };
    }
    // Rewritten since it was read: what the task has is no longer the page.
    if (fileStamp(m_path) != stamp)
        return std::nullopt;
    return page;
}

AiReflowHashCancel hashFileInBackground(const QString &path, QObject *context,
                                        std::function<void(const AiReflowFileDigest &)> done)
{
    auto cancel = std::make_shared<std::atomic_bool>(false);
    auto link = std::make_shared<DigestLink>();
    new DigestReceiver(context, link);
    // One posted call back to the context's thread, the digest in it.
    QThreadPool::globalInstance()->start([path, cancel, link, done = std::move(done)] {
        const AiReflowFileDigest digest = hashFile(path, *cancel);
        QMutexLocker lock(&link->mutex);
        QObject *target = link->receiver;
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target,
            [target, done, digest] {
                // Not from inside its own event: deleted a turn later.
                target->deleteLater();
                done(digest);
            },
            Qt::QueuedConnection);
    });
    return cancel;
}

AiReflowHashCancel hashPageFile(const QString &path, QObject *context,
                                std::function<void(const AiReflowFileDigest &)> done)
{
    if (const PageFileHasher &hasher = pageFileHasher())
        return hasher(path, context, std::move(done));
    return hashFileInBackground(path, context, std::move(done));
}

bool mayHashPageFileNow(qint64 size)
{
    return size <= maxInlineHashBytes && !pageFileHasher();
}

void setPageFileHasher(PageFileHasher hasher)
{
    pageFileHasher() = std::move(hasher);
}

} // namespace lumoai
