/*
 * Keeps a cached access state for the current user, fed by two routes. refresh() asks the plug-in
 * synchronously and may retry by timer; start() launches an asynchronous check whose answer
 * arrives in onCheckAIAccessFinished. Both overwrite the same state and user id, and a login
 * change clears them before refreshing again.
 */
#include "controller/accesscheck.h"

#include "events/usageevents.h"
#include "log.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "pxr/pxr.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

namespace lumoai {

namespace {

constexpr int accessRetries = 2;
constexpr int accessRetryDelayMs = 1000;

const QString &accessPluginName()
{
    static const QString name = QStringLiteral("tessaplug");
    return name;
}

KAccountSdkProxy *accountService()
{
    KCoreApplication *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->getAccountSDK() : nullptr;
}

} // namespace

KAiReflowAccessCheck::KAiReflowAccessCheck(QObject *parent) : QObject(parent)
{
    if (accountService())
        hookLoginChanges();
}

void KAiReflowAccessCheck::hookLoginChanges()
{
    KAccountSdkProxy *accounts = accountService();
    if (!accounts)
        return;
    // The slot is connected by name, so renaming onLoginStatusChanged breaks the link without a
    // compile error.
    accounts->connectToLoginInfoChanged(QStringLiteral("pdf_ai_reflow"), this,
                                        SLOT(onLoginStatusChanged()));
    m_loginHooked = true;
}

QString KAiReflowAccessCheck::currentUserId() const
{
    KAccountSdkProxy *accounts = accountService();
    IAccount *account = accounts ? accounts->getAccount(QString()) : nullptr;
    if (account && account->isLogined())
        return account->userId();
    return QString();
}

bool KAiReflowAccessCheck::queryAiPrivilege(bool &privileged)
{
    QObject *plugin = KPluginManager::getPluginInstanceObject(accessPluginName());
    if (!plugin)
        return false;
    bool result = false;
    // A false return means no answer was obtained, which refresh() treats as Unknown and retries;
    // it differs from an answer of "not privileged".
    if (!QMetaObject::invokeMethod(plugin, "hasAiPrivilege", Qt::DirectConnection,
                                   Q_RETURN_ARG(bool, result)))
        return false;
    privileged = result;
    return true;
}

void KAiReflowAccessCheck::refresh()
{
    // The constructor hooks only if the account service already exists; otherwise each refresh
    // tries again until it succeeds.
    if (!m_loginHooked)
        hookLoginChanges();

    const QString uid = currentUserId();
    if (uid.isEmpty()) {
        m_userId.clear();
        m_state = Denied;
        Q_EMIT accessDenied();
        return;
    }

    bool privileged = false;
    const bool answered = queryAiPrivilege(privileged);
    m_userId = uid;
    if (answered) {
        m_state = privileged ? Granted : Denied;
        if (!privileged)
            Q_EMIT accessDenied();
        return;
    }
    m_state = Unknown;
    // With m_retries at 2, attempts run at about 0, 1000 and 2000 ms; after the third the state
    // stays Unknown. Only a login change refills the budget.
    if (m_retries > 0) {
        --m_retries;
        QTimer::singleShot(accessRetryDelayMs, this, [this] { refresh(); });
    }
}

bool KAiReflowAccessCheck::start(const QString &openPosition)
{
    // Set before the call, so that an answer delivered while checkAIAccess is still running is not
    // discarded as stale.
    m_pending = true;
    QObject *plugin = KPluginManager::getPluginInstanceObject(accessPluginName());
    if (!plugin) {
        LUMO_CDEBUG(lcLumoController) << "tessaplug plugin not available, reflow blocked";
        m_pending = false;
        return false;
    }
    QVariantMap parameters;
    parameters.insert(QStringLiteral("entryId"), QString());
    parameters.insert(QStringLiteral("comp"), pxr::appName());
    parameters.insert(QStringLiteral("ai_app"), QString());
    parameters.insert(QStringLiteral("ai_type"), usage::aiType());
    parameters.insert(QStringLiteral("open_position"), openPosition);
    parameters.insert(QStringLiteral("product_name"), usage::productName());
    parameters.insert(QStringLiteral("intention_code"), usage::intentionCode());

    bool accepted = false;
    // Qt cannot return a value through a queued call, so a plug-in living in another thread makes
    // this fail and the check counts as not started.
    const bool invoked = QMetaObject::invokeMethod(
        plugin, "checkAIAccess", Qt::AutoConnection, Q_RETURN_ARG(bool, accepted),
        Q_ARG(QVariantMap, parameters), Q_ARG(QObject *, this),
        Q_ARG(QString, QStringLiteral("onCheckAIAccessFinished")));
    if (invoked && accepted)
        return true;
    LUMO_CDEBUG(lcLumoController) << "checkAIAccess returned false, reflow blocked";
    m_pending = false;
    return false;
}

void KAiReflowAccessCheck::onCheckAIAccessFinished(bool granted, const QVariantMap &info)
{
    Q_UNUSED(info);
    // Ignores an answer after dropPending(), leaving the cached state untouched.
    if (!m_pending)
        return;
    m_pending = false;
    // Read again now, since the user may have changed after start().
    m_userId = currentUserId();
    m_state = granted ? Granted : Denied;
    Q_EMIT answered(granted);
}

void KAiReflowAccessCheck::onLoginStatusChanged()
{
    const QString uid = currentUserId();
    // A repeated notice for the same user with a known state changes nothing. An empty id always
    // passes on, so signing out reaches refresh() and becomes Denied.
    if (uid == m_userId && m_state != Unknown && !uid.isEmpty())
        return;
    m_state = Unknown;
    m_userId.clear();
    Q_EMIT loginChanged();
    m_retries = accessRetries;
    refresh();
}

} // namespace lumoai
