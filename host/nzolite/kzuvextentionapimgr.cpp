/*
 * Keeps at most one running manager in an atomic pointer and, inside it, a table from extension
 * name to creator and registration count. Starting and stopping change the pointer under a service
 * mutex, while getInstance() reads it without a lock. The table has a mutex of its own, held by
 * each method that touches it. An entry with a null creator counts as not registered.
 */
#include "nzolite/kzuvextentionapimgr.h"

#include <QtCore/QMutexLocker>

#include <atomic>

namespace {

std::atomic<KZuvExtentionAPIMgr *> runningManager { nullptr };

QMutex &serviceMutex()
{
    static QMutex mutex;
    return mutex;
}

// The manager of this host needs nothing beyond the base class; the
// subclass only makes it constructible here.
class KZuvExtentionAPIMgrImpl : public KZuvExtentionAPIMgr
{
};

} // namespace

KZuvExtentionAPIMgr::KZuvExtentionAPIMgr() = default;
KZuvExtentionAPIMgr::~KZuvExtentionAPIMgr() = default;

KZuvExtentionAPIMgr *KZuvExtentionAPIMgr::getInstance()
{
    return runningManager.load();
}

KZuvExtentionAPIMgr *KZuvExtentionAPIMgr::startService()
{
    QMutexLocker lock(&serviceMutex());
    // Tested under the mutex, so two threads starting at once make one manager; a later start
    // returns the one already running.
    if (!runningManager.load())
        runningManager.store(new KZuvExtentionAPIMgrImpl);
    return runningManager.load();
}

void KZuvExtentionAPIMgr::stopService()
{
    QMutexLocker lock(&serviceMutex());
    // The pointer is null before the delete begins. With no manager running, this deletes null,
    // which does nothing.
    delete runningManager.exchange(nullptr);
}

HRESULT KZuvExtentionAPIMgr::RegisterExtention(const QString &name, KJSExtentionCreator creator,
                                               void *reserved)
{
    if (name.isEmpty() || !creator || reserved)
        return E_INVALIDARG;
    QMutexLocker lock(&m_mutex);
    Registration &registration = m_registrations[name];
    const bool replaced = registration.creator != nullptr;
    registration.creator = creator;
    ++registration.count;
    return replaced ? S_FALSE : S_OK;
}

HRESULT KZuvExtentionAPIMgr::UnregisterExtention(const QString &name)
{
    QMutexLocker lock(&m_mutex);
    Registration &registration = m_registrations[name];
    if (!registration.creator)
        return S_FALSE;
    // The entry stays so that its count survives: register, unregister and register again answers
    // S_OK and leaves a count of 2.
    registration.creator = nullptr;
    return S_OK;
}

KJSExtentionCreator KZuvExtentionAPIMgr::creator(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return m_registrations.value(name).creator;
}

QStringList KZuvExtentionAPIMgr::extentionNames() const
{
    QMutexLocker lock(&m_mutex);
    QStringList names;
    for (auto it = m_registrations.cbegin(); it != m_registrations.cend(); ++it) {
        if (it->creator)
            names << it.key();
    }
    // QHash keeps no defined order, so the sort makes the list repeatable.
    names.sort();
    return names;
}

int KZuvExtentionAPIMgr::registrationCount(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return m_registrations.value(name).count;
}
