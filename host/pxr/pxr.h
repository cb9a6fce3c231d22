// pxr: the host's runtime library. Application identity, the host's
// directories, plug-in module loading and plug-in translations.
//
// Directories are found from the location of this library itself, so a build
// tree and an installed tree both work without any environment variable:
//   frameworks   the directory that holds libpxr (the host's shared libraries)
//   plug-ins     <frameworks>/plugins
// A plug-in's resources live in <its module's directory>/resources/<name>.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <vector>

#if defined(PXR_LIBRARY)
#define PXR_EXPORT Q_DECL_EXPORT
#else
#define PXR_EXPORT Q_DECL_IMPORT
#endif

class QTranslator;

namespace pxr {

// The host application's name; "zuv-pdf" until the host sets its own.
PXR_EXPORT QString appName();
PXR_EXPORT void setAppName(const QString &name);

namespace dirs {

// The frameworks directory, or a path below it when subPath is given. When
// exists is not null it tells whether that directory exists.
PXR_EXPORT QString frameworks(const QString &subPath, bool *exists);
// The host's plug-in directory, or a path below it.
PXR_EXPORT QString plugins(const QString &subPath);
// The platform's file name of a library: libNAME.so, NAME.dll, libNAME.dylib;
// prefixed with subDir and "/" when subDir is given.
PXR_EXPORT QString getLibRelativePath(const QString &name, const QString &subDir);
// The resource directory of the plug-in whose module contains the address:
// <module directory>/resources/<name>. Empty when the address lies in no
// loaded module or that directory does not exist.
PXR_EXPORT QString pluginResourceDirPath(const void *moduleAddress, const QString &name);
// The directory of the loaded module that contains the address; empty when
// there is none.
PXR_EXPORT QString moduleDirPath(const void *moduleAddress);

} // namespace dirs

// Loads a plug-in module from the plug-in directory (below subDir when
// given). Returns the platform's module handle, or null when the module is not
// there or cannot be loaded. Modules stay loaded for the process.
PXR_EXPORT void *loadPluginModule(const QString &name, const QString &subDir);
// Loads the module file at the path; null when it cannot be loaded. The
// module stays loaded for the process.
PXR_EXPORT void *loadModuleFile(const QString &path);
// Resolves a symbol of a module returned by loadPluginModule or loadModuleFile.
PXR_EXPORT void *resolveSymbol(void *module, const char *symbol);

} // namespace pxr

// The application's translators. Plug-ins install their own translation
// files, which are found from an address inside the plug-in's code.
class PXR_EXPORT KAppTranslators : public QObject
{
    Q_OBJECT
public:
    explicit KAppTranslators(QObject *parent = nullptr);
    ~KAppTranslators() override;

    // Loads <name>_<locale>.qm for each of fileNames from the translations
    // directory of the plug-in's resources and installs the translators that
    // loaded. Installing a name twice replaces the earlier set.
    void installPluginTranslation(const QString &name, const QStringList &fileNames,
                                  const void *moduleAddress);
    void uninstallPluginTranslation(const QString &name, const void *moduleAddress);

    // Names whose translators are installed now.
    QStringList installedPlugins() const;

private:
    struct Installed
    {
        QString name;
        std::vector<std::unique_ptr<QTranslator>> translators;
    };
    void remove(const QString &name);

    std::vector<Installed> m_installed;
};
