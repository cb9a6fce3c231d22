#include "store.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumogw {

namespace {

const int nameLength = 44; // 40 hex digits and ".pdf"

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1 << 20), 'f', bytes % (1 << 20) ? 2 : 0)
        + QStringLiteral(" MiB");
}

// Sets the file's modification time: its life is counted on the store's
// clock, which tests replace.
void stamp(const QString &path, qint64 ms)
{
    timespec times[2];
    times[0].tv_sec = time_t(ms / 1000);
    times[0].tv_nsec = long(ms % 1000) * 1000000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

} // namespace

FileStore::FileStore(const QString &dataDir, const StoreLimits &limits) : m_limits(limits)
{
    QDir base(dataDir);
    if (dataDir.isEmpty() || !base.mkpath(QStringLiteral("files")))
        return;
    m_dir = QDir(base.filePath(QStringLiteral("files"))).canonicalPath();
    m_valid = !m_dir.isEmpty();
}

bool FileStore::isWellFormedName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{40}\\.pdf$"));
    return form.match(name).hasMatch();
}

QString FileStore::nameFor(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex())
        + QStringLiteral(".pdf");
}

qint64 FileStore::now() const
{
    return m_limits.clock ? m_limits.clock() : QDateTime::currentMSecsSinceEpoch();
}

bool FileStore::expired(qint64 modifiedMs, qint64 nowMs) const
{
    return m_limits.expiryMs > 0 && nowMs - modifiedMs >= m_limits.expiryMs;
}

bool FileStore::present(const QString &name) const
{
    const QString path = m_dir + QLatin1Char('/') + name;
    // lstat: a link in the directory (to anywhere) is no stored file.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    if (expired(modifiedMs, now())) {
        QFile::remove(path);
        return false;
    }
    return true;
}

qint64 FileStore::sweep()
{
    if (!m_valid)
        return 0;
    QMutexLocker lock(&m_mutex);
    return sweepLocked();
}

qint64 FileStore::sweepLocked()
{
    const qint64 nowMs = now();
    qint64 held = 0;
    QDirIterator it(m_dir, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = info.fileName();
        // A stored file, or what a write of one left behind ("NAME.XXXXXX").
        if (isWellFormedName(name.left(nameLength))
            && expired(info.lastModified().toMSecsSinceEpoch(), nowMs)
            && QFile::remove(info.filePath()))
            continue;
        held += info.size();
    }
    return held;
}

QString FileStore::put(const QByteArray &data, QString *error, PutFailure *failure)
{
    const auto refuse = [error, failure](PutFailure why, const QString &message) {
        if (error)
            *error = message;
        if (failure)
            *failure = why;
        return QString();
    };
    if (!m_valid)
        return refuse(NotStored, QStringLiteral("the store has no directory"));
    const QString name = nameFor(data);
    QMutexLocker lock(&m_mutex);
    const QString path = m_dir + QLatin1Char('/') + name;
    if (present(name)) {
        // Renewed, not written again. Another instance that found it expired
        // a moment ago may have removed it meanwhile: then it is written.
        stamp(path, now());
        if (present(name))
            return name;
    }
    // A link of that name (put there by hand: the store makes none) goes
    // first, or the write would follow it out of the directory.
    struct stat entry {};
    const QByteArray encoded = QFile::encodeName(path);
    const bool regular = ::lstat(encoded.constData(), &entry) == 0 && S_ISREG(entry.st_mode);
    if (!regular && S_ISLNK(entry.st_mode))
        ::unlink(encoded.constData());
    const qint64 held = sweepLocked();
    // A file of that name already holds these bytes' space.
    const qint64 needed = regular ? 0 : qint64(data.size());
    if (m_limits.maxBytes > 0 && held + needed > m_limits.maxBytes)
        return refuse(Full,
                      QStringLiteral("the store is full: its files hold %1 of its limit of %2, "
                                     "and this file needs %3; try again later")
                          .arg(mebibytes(held), mebibytes(m_limits.maxBytes), mebibytes(needed)));
    // Opening looks at the file of that name first (whether it may be
    // written); another instance that removes it at that moment makes the
    // open fail for a file that is no longer there, so that is tried again.
    QSaveFile file(path);
    bool opened = file.open(QIODevice::WriteOnly);
    for (int retry = 0; !opened && retry < 3 && !QFileInfo::exists(path); ++retry) {
        file.setFileName(path);
        opened = file.open(QIODevice::WriteOnly);
    }
    if (!opened || file.write(data) != data.size() || !file.commit())
        return refuse(NotStored, file.errorString());
    stamp(path, now());
    return name;
}

bool FileStore::contains(const QString &name) const
{
    if (!isWellFormedName(name))
        return false;
    QMutexLocker lock(&m_mutex);
    return present(name);
}

QByteArray FileStore::read(const QString &name) const
{
    QFile file;
    return open(name, &file) ? file.readAll() : QByteArray();
}

bool FileStore::open(const QString &name, QFile *file) const
{
    if (!contains(name))
        return false;
    // Not through a link put there after the check.
    const int fd = ::open(QFile::encodeName(m_dir + QLatin1Char('/') + name).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace lumogw
