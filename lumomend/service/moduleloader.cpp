/*
 * Loads a shared module and looks up symbols in it through one interface for Windows and dlopen
 * platforms, giving null for an empty path or a null argument.
 */
#include "service/moduleloader.h"

#include "log.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace lumoai {

ModuleHandle loadModule(const QString &path)
{
    if (path.isEmpty())
        return nullptr;
#if defined(_WIN32)
    const QString native = QDir::toNativeSeparators(path);
    return LoadLibraryW(reinterpret_cast<LPCWSTR>(native.utf16()));
#else
    // RTLD_NOW makes unresolved functions fail the load here instead of at their first call;
    // RTLD_LOCAL keeps the module's symbols from serving modules loaded later.
    ModuleHandle module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        LUMO_DEBUG() << "module not loaded:" << QString::fromLocal8Bit(dlerror());
    return module;
#endif
}

void *resolveModuleSymbol(ModuleHandle module, const char *symbol)
{
    if (!module || !symbol)
        return nullptr;
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), symbol));
#else
    return dlsym(module, symbol);
#endif
}

} // namespace lumoai
