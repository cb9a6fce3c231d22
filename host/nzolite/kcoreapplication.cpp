/*
 * Builds the application object with default translators, event collector and account service,
 * each replaceable later. Those three are QObject children watched through QPointer, so one
 * deleted elsewhere reads as null; the user-information provider is held by unique_ptr. The
 * default provider asks the application for the account service on each call, so it follows a
 * later setAccountSDK.
 */
#include "nzolite/kcoreapplication.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kdcinfo.h"
#include "pxr/pxr.h"

namespace {

// Describes the account service's current account.
class AccountUserInfo : public IUserInfoProvider
{
public:
    explicit AccountUserInfo(const KCoreApplication *app) : m_app(app) { }

    bool getUserInfo(KUserInfoRecord &record) override
    {
        KAccountSdkProxy *accounts = m_app->getAccountSDK();
        IAccount *account = accounts ? accounts->getAccount(QString()) : nullptr;
        // No service, no account and a logged-out account all give false and leave the caller's
        // record untouched.
        if (!account || !account->isLogined())
            return false;
        // Starts from an empty record, because privileges are appended below and would otherwise
        // pile up on reuse.
        record = KUserInfoRecord {};
        record.userId = account->userId();
        record.nickName = account->userName();
        record.loginMethod = QStringLiteral("password");
        record.loginState = QStringLiteral("online");
        if (account->hasAiPrivilege())
            record.privileges << QStringLiteral("ai");
        return true;
    }

private:
    const KCoreApplication *m_app;
};

} // namespace

namespace {

// Before the application object exists: the browser engine of the web view
// containers shares its GL context with the application's, which must be
// asked for before the GUI starts.
int &prepareForWebViews(int &argc)
{
    // Runs while the base-class argument is evaluated, so before QApplication is constructed; the
    // constructor body would be too late.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    return argc;
}

} // namespace

KCoreApplication::KCoreApplication(int &argc, char **argv)
    : QApplication(prepareForWebViews(argc), argv)
    , m_translator(new KAppTranslators(this))
    , m_dcInfo(new KDcInfoC(this))
    , m_account(new KAccountSdkProxy(this))
    , m_userInfo(std::make_unique<AccountUserInfo>(this))
{ }

KCoreApplication::~KCoreApplication() = default;

void KCoreApplication::setTranslator(KAppTranslators *translator)
{
    // Passing the object already held must not delete it. Deleting null is harmless.
    if (m_translator != translator)
        delete m_translator.data();
    m_translator = translator;
    if (translator)
        translator->setParent(this);
}

void KCoreApplication::setDcInfo(KDcInfoC *dcInfo)
{
    if (m_dcInfo != dcInfo)
        delete m_dcInfo.data();
    m_dcInfo = dcInfo;
    if (dcInfo)
        dcInfo->setParent(this);
}

void KCoreApplication::setAccountSDK(KAccountSdkProxy *account)
{
    if (m_account != account)
        delete m_account.data();
    m_account = account;
    if (account)
        account->setParent(this);
}

void KCoreApplication::setUserInfoProvider(std::unique_ptr<IUserInfoProvider> provider)
{
    // Destroys the former provider, so pointers obtained earlier from userInfoProvider() end here.
    m_userInfo = std::move(provider);
}

KCoreApplication *KCoreApplication::instance()
{
    // Null when there is no application object or it is of another class.
    return qobject_cast<KCoreApplication *>(QCoreApplication::instance());
}
