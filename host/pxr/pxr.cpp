/*
 * Keeps the application name behind a mutex, derives the host's directories from the path of the
 * module that holds this code, and wraps the platform's calls for loading modules and finding
 * symbols. The paths build on each other: moduleDirPath() turns an address into a directory,
 * frameworks() applies it to an anchor function in this library, and plugins() appends to that
 * result. loadPluginModule() looks there for the file before it calls loadModuleFile(), whose
 * handle resolveSymbol() takes.
 */
#include "pxr/pxr.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pxr {

namespace {

QMutex &nameMutex()
{
    // Built on first use, so the lock is ready even for a caller that runs during static
    // initialisation.
    static QMutex mutex;
    return mutex;
}

QString &storedName()
{
    static QString name = QStringLiteral("zuv-pdf");
    return name;
}

// Anchor inside this library, used to find the library's own file.
void pxrAnchor() { }

} // namespace

QString appName()
{
    QMutexLocker lock(&nameMutex());
    // The copy is made before the lock is released, so the caller never reads the guarded string
    // itself.
    return storedName();
}

void setAppName(const QString &name)
{
    QMutexLocker lock(&nameMutex());
    storedName() = name;
}

namespace dirs {

QString moduleDirPath(const void *moduleAddress)
{
    if (!moduleAddress)
        return QString();
#if defined(_WIN32)
    HMODULE module = nullptr;
    // The address stands in place of a module name, and the reference count is left alone, so this
    // lookup does not keep the module loaded.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                                | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(moduleAddress), &module))
        return QString();
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (length == 0)
        return QString();
    return QFileInfo(QString::fromWCharArray(buffer, int(length))).absolutePath();
#else
    Dl_info info {};
    if (dladdr(moduleAddress, &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
#endif
}

QString frameworks(const QString &subPath, bool *exists)
{
    // Resolved on the first call and kept; if that gave an empty path, exists reports false
    // whatever subPath is.
    static const QString base = moduleDirPath(reinterpret_cast<const void *>(&pxrAnchor));
    QString path = base;
    if (!subPath.isEmpty())
        path += QLatin1Char('/') + subPath;
    if (exists)
        *exists = !base.isEmpty() && QFileInfo(path).isDir();
    return path;
}

QString plugins(const QString &subPath)
{
    QString path = frameworks(QString(), nullptr) + QStringLiteral("/plugins");
    if (!subPath.isEmpty())
        path += QLatin1Char('/') + subPath;
    return path;
}

QString getLibRelativePath(const QString &name, const QString &subDir)
{
#if defined(_WIN32)
    const QString file = name + QStringLiteral(".dll");
#elif defined(__APPLE__)
    const QString file = QStringLiteral("lib") + name + QStringLiteral(".dylib");
#else
    const QString file = QStringLiteral("lib") + name + QStringLiteral(".so");
#endif
    return subDir.isEmpty() ? file : subDir + QLatin1Char('/') + file;
}

QString pluginResourceDirPath(const void *moduleAddress, const QString &name)
{
    const QString moduleDir = moduleDirPath(moduleAddress);
    if (moduleDir.isEmpty() || name.isEmpty())
        return QString();
    const QString path = moduleDir + QStringLiteral("/resources/") + name;
    return QFileInfo(path).isDir() ? path : QString();
}

} // namespace dirs

void *loadModuleFile(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
#if defined(_WIN32)
    return LoadLibraryW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()));
#else
    // RTLD_NOW makes an unresolved function fail the load here instead of at a later call;
    // RTLD_LOCAL keeps the module's symbols from serving modules loaded after it.
    return dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void *loadPluginModule(const QString &name, const QString &subDir)
{
    if (name.isEmpty())
        return nullptr;
    // On Linux, name "viewer" with subDir "pdf" gives plugins/pdf/libviewer.so below the
    // frameworks directory.
    const QString path = dirs::plugins(dirs::getLibRelativePath(name, subDir));
    if (!QFile::exists(path))
        return nullptr;
    return loadModuleFile(path);
}

void *resolveSymbol(void *module, const char *symbol)
{
    if (!module || !symbol)
        return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), symbol));
#else
    return dlsym(module, symbol);
#endif
}

} // namespace pxr
