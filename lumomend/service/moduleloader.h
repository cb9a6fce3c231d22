// A small portable layer over the platform's module loader: LoadLibraryW and
// GetProcAddress on Windows, dlopen and dlsym elsewhere.
#pragma once

#include <QtCore/QString>

namespace lumoai {

using ModuleHandle = void *;

// Loads the module at the path; null when it cannot be loaded. Modules are
// never unloaded.
ModuleHandle loadModule(const QString &path);
void *resolveModuleSymbol(ModuleHandle module, const char *symbol);

} // namespace lumoai
