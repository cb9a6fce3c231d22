#include "service/multipartbody.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFutureWatcher>
#include <QtCore/QObject>
#include <QtCore/QThreadPool>

#include <cstring>

namespace lumoai {

namespace {

constexpr qint64 hashSlice = 256 * 1024;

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
    if (m_file.isOpen())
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

AiReflowHashCancel hashFileInBackground(const QString &path, QObject *context,
                                        std::function<void(const AiReflowFileDigest &)> done)
{
    auto cancel = std::make_shared<std::atomic_bool>(false);
    // The watcher lives on the context's thread and goes with the context;
    // Qt hands it the result through its event loop, and a watcher that is
    // gone is simply not told.
    auto *watcher = new QFutureWatcher<AiReflowFileDigest>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, done = std::move(done)] {
                         watcher->deleteLater();
                         done(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [path, cancel] {
        AiReflowFileDigest digest;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return digest;
        QCryptographicHash hash(QCryptographicHash::Sha1);
        QByteArray slice(int(hashSlice), Qt::Uninitialized);
        qint64 total = 0;
        while (!cancel->load()) {
            const qint64 count = file.read(slice.data(), hashSlice);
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
    }));
    return cancel;
}

AiReflowHashCancel hashPageFile(const QString &path, QObject *context,
                                std::function<void(const AiReflowFileDigest &)> done)
{
    if (const PageFileHasher &hasher = pageFileHasher())
        return hasher(path, context, std::move(done));
    return hashFileInBackground(path, context, std::move(done));
}

void setPageFileHasher(PageFileHasher hasher)
{
    pageFileHasher() = std::move(hasher);
}

} // namespace lumoai
