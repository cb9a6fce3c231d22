#include "worker/tempfiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumoai {

namespace {

struct Registry
{
    QMutex mutex;
    QSet<QString> paths;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Touched from the GUI thread only.
bool quitHookHandled = false;

void handleQuitHook()
{
    if (quitHookHandled)
        return;
    quitHookHandled = true;
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { cleanupTempFiles(); });
}

// From this size on, a file's blocks are freed on a pool thread.
constexpr qint64 largeFileBytes = 1024 * 1024;

// Removes the file, with QFile::remove()'s result. Freeing the blocks of a
// page file of tens of MiB keeps the file system busy for milliseconds, on
// a busy machine for over 20 ms, and the add-on removes its files on the
// GUI thread. Where an open file can be unlinked, unlinking only drops its
// name (gone at once, for everyone) and the blocks are freed at the last
// close: that close is left to a pool thread.
bool removeFile(const QString &path)
{
#if defined(Q_OS_UNIX)
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status;
        const bool large = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
            && status.st_size >= largeFileBytes;
        if (!large) {
            ::close(fd);
            return QFile::remove(path);
        }
        const bool removed = QFile::remove(path);
        QThreadPool::globalInstance()->start([fd] { ::close(fd); });
        return removed;
    }
#endif
    return QFile::remove(path);
}

} // namespace

void registerTempFile(const QString &path)
{
    if (path.isEmpty())
        return;
    handleQuitHook();
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.paths.insert(path);
}

void unregisterTempFile(const QString &path)
{
    if (path.isEmpty())
        return;
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.paths.remove(path);
}

void cleanupTempFiles()
{
    Registry &r = registry();
    QSet<QString> taken;
    {
        QMutexLocker lock(&r.mutex);
        taken.swap(r.paths);
    }
    // Removal happens without the lock, so a slow file system never blocks
    // a worker that registers a new file meanwhile.
    QStringList kept;
    for (const QString &path : qAsConst(taken)) {
        if (!path.isEmpty() && QFile::exists(path) && !removeFile(path))
            kept << path;
    }
    if (kept.isEmpty())
        return;
    QMutexLocker lock(&r.mutex);
    for (const QString &path : qAsConst(kept))
        r.paths.insert(path);
}

bool removeFileIfExists(const QString &path)
{
    if (path.isEmpty() || !QFile::exists(path))
        return true;
    return removeFile(path);
}

void deleteTempPath(QString &path)
{
    if (path.isEmpty())
        return;
    if (QFile::exists(path))
        removeFile(path);
    unregisterTempFile(path);
    path.clear();
}

namespace {

QString stampedPath(const char *kind, qint64 stamp)
{
    return QDir::tempPath() + QStringLiteral("/ai_reflow_") + QLatin1String(kind) + QLatin1Char('_')
        + QString::number(stamp) + QStringLiteral(".pdf");
}

} // namespace

QString tempPdfPath(const char *kind)
{
    return stampedPath(kind, QDateTime::currentMSecsSinceEpoch());
}

namespace {

bool createPrivateFile(const QString &path)
{
#if defined(Q_OS_UNIX)
    // Made readable by the user only from the first moment: the temporary
    // directory is shared, and the file holds the user's pages.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
#endif
}

} // namespace

bool makePrivate(const QString &path)
{
    return !path.isEmpty()
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString createTempPdf(const char *kind)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (qint64 stamp = now; stamp < now + 1000; ++stamp) {
        const QString path = stampedPath(kind, stamp);
        if (createPrivateFile(path))
            return path;
        // A name that is free but still cannot be created: the directory
        // itself refuses, and no other name will do better.
        if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
            break;
    }
    return QString();
}

QSet<QString> registeredTempFiles()
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    return r.paths;
}

} // namespace lumoai
