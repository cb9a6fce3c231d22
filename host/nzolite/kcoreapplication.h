// The host's application object. Beside being the QApplication it gives
// plug-ins the host's translators, usage-event collector and account service.
// Each of the three can be replaced or removed by the host (null is allowed),
// so plug-ins must cope with any of them missing.
#pragma once

#include "nzolite/kaccountsdk.h"
#include "nzolite/kdcinfo.h"
#include "nzolite/kuserinfo.h"
#include "nzolite/nzolite.h"
#include "pxr/pxr.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>

#include <memory>

class NZOLITE_EXPORT KCoreApplication : public QApplication
{
    Q_OBJECT
public:
    KCoreApplication(int &argc, char **argv);
    ~KCoreApplication() override;

    KAppTranslators *translator() const { return m_translator.data(); }
    KDcInfoC *getDcInfo() const { return m_dcInfo.data(); }
    KAccountSdkProxy *getAccountSDK() const { return m_account.data(); }
    // The user-information provider; by default one that describes the
    // account service's current account. Null when the host has none.
    virtual IUserInfoProvider *userInfoProvider() const { return m_userInfo.get(); }

    // The host's side: the application takes ownership of what it is given
    // and deletes what it held before.
    void setTranslator(KAppTranslators *translator);
    void setDcInfo(KDcInfoC *dcInfo);
    void setAccountSDK(KAccountSdkProxy *account);
    void setUserInfoProvider(std::unique_ptr<IUserInfoProvider> provider);

    static KCoreApplication *instance();

private:
    QPointer<KAppTranslators> m_translator;
    QPointer<KDcInfoC> m_dcInfo;
    QPointer<KAccountSdkProxy> m_account;
    std::unique_ptr<IUserInfoProvider> m_userInfo;
};
