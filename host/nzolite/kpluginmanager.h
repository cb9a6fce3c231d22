// The host's plug-in manager: a process-wide registry of plug-in instance
// objects by name, filled by the host.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QObject>
#include <QtCore/QString>

class NZOLITE_EXPORT KPluginManager
{
public:
    // The live instance registered under the name, or null.
    static QObject *getPluginInstanceObject(const QString &name);

    // The host's side. The registry does not own the object; it forgets it
    // when the object is destroyed.
    static void registerPluginInstance(const QString &name, QObject *instance);
    static void unregisterPluginInstance(const QString &name);
};
