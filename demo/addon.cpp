/*
 * Finds the add-on's shared library, loads it once per process and calls its exported factory for
 * a new controller, where each step that fails returns null and fills the optional problem text.
 */
#include "addon.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLibrary>

namespace lumodemo {

QString addOnLibraryPath()
{
    const QString fromEnvironment = qEnvironmentVariable("LUMO_ADDON_LIBRARY");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    // A program in /opt/demo/bin gives /opt/demo/bin/../lib/liblumomend.so, which the caller's
    // cleanPath folds to /opt/demo/lib/liblumomend.so.
    return QDir(QCoreApplication::applicationDirPath())
        .absoluteFilePath(QStringLiteral("../lib/liblumomend.so"));
}

lumoai::IAiReflowUiController *createAddOnController(QString *problem)
{
    using Factory = lumoai::IAiReflowUiController *(*)(QObject *);
    // Never unloaded: controllers and their widgets run code of the library
    // until the process ends.
    static QLibrary library;
    // After a failed load the next call works out the path again and retries.
    if (!library.isLoaded()) {
        library.setFileName(QDir::cleanPath(addOnLibraryPath()));
        if (!library.load()) {
            if (problem)
                *problem = library.errorString();
            return nullptr;
        }
    }
    // The lookup is by name alone, so Factory must match the exported function's signature.
    const auto factory = reinterpret_cast<Factory>(library.resolve("lumoai_createUiController"));
    if (!factory) {
        if (problem)
            *problem
                = QStringLiteral("%1 has no lumoai_createUiController").arg(library.fileName());
        return nullptr;
    }
    lumoai::IAiReflowUiController *controller = factory(nullptr);
    if (!controller && problem)
        *problem = QStringLiteral("lumoai_createUiController returned no controller");
    return controller;
}

} // namespace lumodemo
