#include "worker/tempfiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>

#if defined(Q_OS_UNIX)
#include <cerrno>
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

// Removes the file, with QFile::remove()'s result. Freeing a file's blocks
// keeps the file system busy: for a page file of tens of MiB for
// milliseconds, and even for one of 100 KiB written a moment ago for a few
// hundred microseconds, on a busy machine for milliseconds, and the add-on
// removes its files on the GUI thread, in the middle of a fix. Where an
// open file can be unlinked, unlinking only drops its name (gone at once,
// for everyone) and the blocks are freed at the last close: that close is
// left to a pool thread.
bool removeFile(const QString &path)
{
#if defined(Q_OS_UNIX)
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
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

// Tries before createTempPdf() gives up on names that are all taken. Each
// name is new and unguessable, so only a directory filled on purpose with
// that many of them, or a broken random source, gets there.
constexpr int maxCreateAttempts = 16;

} // namespace

QString tempPdfPath(const char *kind)
{
    // The time keeps the names in the order they were made, for whoever
    // looks into the directory; the random part is what makes them
    // unguessable, so nobody else sharing the temporary directory can take
    // a name before the add-on does or point it at another file.
    const quint64 random = QRandomGenerator::system()->generate64();
    return QDir::tempPath() + QStringLiteral("/ai_reflow_") + QLatin1String(kind)
        + QLatin1Char('_') + QString::number(QDateTime::currentMSecsSinceEpoch())
        + QLatin1Char('_') + QStringLiteral("%1").arg(random, 16, 16, QLatin1Char('0'))
        + QStringLiteral(".pdf");
}

namespace {

enum class Created { Yes, NameTaken, Refused };

Created createPrivateFile(const QString &path)
{
#if defined(Q_OS_UNIX)
    // Made readable by the user only from the first moment: the temporary
    // directory is shared, and the file holds the user's pages.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? Created::NameTaken : Created::Refused;
    ::close(fd);
    return Created::Yes;
#else
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QFileInfo::exists(path) ? Created::NameTaken : Created::Refused;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return Created::Yes;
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
    for (int attempt = 0; attempt < maxCreateAttempts; ++attempt) {
        const QString path = tempPdfPath(kind);
        switch (createPrivateFile(path)) {
        case Created::Yes:
            return path;
        case Created::NameTaken:
            // Told by the creation itself, not by a look afterwards: the
            // file that held the name may be gone again by then.
            continue;
        case Created::Refused:
            // The directory itself refuses; no other name will do better.
            return QString();
        }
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
