// The extension manager: plug-ins register the JavaScript extensions that
// pages may ask for, by name, each with the creator function that makes its
// page-side object. The manager exists only while the host runs its
// extension service, so plug-ins must be ready to find none and ask again
// later.
#pragma once

#include "nzolite/kjsextention.h"
#include "nzolite/nzolite.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Called by the framework for each page that asks for the extension: hands
// the extension object to the JavaScript core's value factory together
// with the two arguments, which fills result with the page-side object.
using KJSExtentionCreator = HRESULT (*)(KJSContext *context, KJSObject **result);

class NZOLITE_EXPORT KZuvExtentionAPIMgr
{
public:
    // The running manager, or null while the host runs no extension service.
    static KZuvExtentionAPIMgr *getInstance();

    // Registers the extension under the name; a later registration of the
    // same name replaces the creator and answers S_FALSE. The third
    // argument is reserved and must be null.
    virtual HRESULT RegisterExtention(const QString &name, KJSExtentionCreator creator,
                                      void *reserved);
    virtual HRESULT UnregisterExtention(const QString &name);
    // The creator registered under the name, or null.
    virtual KJSExtentionCreator creator(const QString &name) const;
    virtual QStringList extentionNames() const;
    // How many times the name was registered, for the host's diagnostics.
    virtual int registrationCount(const QString &name) const;

    virtual ~KZuvExtentionAPIMgr();

    // The host's side: starts and stops the extension service. Stopping
    // forgets every registration.
    static KZuvExtentionAPIMgr *startService();
    static void stopService();

protected:
    KZuvExtentionAPIMgr();

private:
    struct Registration
    {
        KJSExtentionCreator creator = nullptr;
        int count = 0;
    };

    mutable QMutex m_mutex;
    QHash<QString, Registration> m_registrations;
};
