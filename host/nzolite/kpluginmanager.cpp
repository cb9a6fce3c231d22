/*
 * Static functions over one map from name to weak object pointer, created on first use and guarded
 * by its own mutex.
 */
#include "nzolite/kpluginmanager.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>

namespace {

struct Registry
{
    QMutex mutex;
    QHash<QString, QPointer<QObject>> instances;
};

Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

QObject *KPluginManager::getPluginInstanceObject(const QString &name)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    // A name that was never registered gives the same null answer as an object that has since been
    // destroyed.
    return r.instances.value(name).data();
}

void KPluginManager::registerPluginInstance(const QString &name, QObject *instance)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    if (instance)
        r.instances.insert(name, instance);
    else
        r.instances.remove(name);
}

void KPluginManager::unregisterPluginInstance(const QString &name)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.instances.remove(name);
}
