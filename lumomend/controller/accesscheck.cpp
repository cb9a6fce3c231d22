// The AI access check of KAiReflowUiController. The decision belongs to the
// host's access plug-in, reached by name through the plug-in manager and
// called by method name; the controller caches it per signed-in user.
#include "controller/uicontroller.h"

#include "controller/identifiers.h"
#include "events/usageevents.h"
#include "log.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "pxr/pxr.h"

#include <QtCore/QTimer>

namespace lumoai {

namespace {

const QString &accessPluginName()
{
    static const QString name = QStringLiteral("tessaplug");
    return name;
}

KAccountSdkProxy *accountService()
{
    KCoreApplication *app = KCoreApplication::instance();
    return app ? app->getAccountSDK() : nullptr;
}

} // namespace

void KAiReflowUiController::hookLoginChanges()
{
    KAccountSdkProxy *accounts = accountService();
    if (!accounts)
        return;
    accounts->connectToLoginInfoChanged(QStringLiteral("pdf_ai_reflow"), this,
                                        SLOT(onLoginStatusChanged()));
    m_loginHooked = true;
}

QString KAiReflowUiController::currentUserId() const
{
    KAccountSdkProxy *accounts = accountService();
    IAccount *account = accounts ? accounts->getAccount(QString()) : nullptr;
    if (account && account->isLogined())
        return account->userId();
    return QString();
}

bool KAiReflowUiController::queryAiPrivilege(bool &privileged)
{
    QObject *plugin = KPluginManager::getPluginInstanceObject(accessPluginName());
    if (!plugin)
        return false;
    bool result = false;
    if (!QMetaObject::invokeMethod(plugin, "hasAiPrivilege", Qt::DirectConnection,
                                   Q_RETURN_ARG(bool, result)))
        return false;
    privileged = result;
    return true;
}

void KAiReflowUiController::refreshAiAccess()
{
    if (!m_loginHooked)
        hookLoginChanges();

    const QString uid = currentUserId();
    if (uid.isEmpty()) {
        m_userId.clear();
        m_accessState = 2;
        hideTipBar();
        return;
    }

    bool privileged = false;
    const bool answered = queryAiPrivilege(privileged);
    m_userId = uid;
    if (answered) {
        m_accessState = privileged ? 1 : 2;
        if (!privileged)
            hideTipBar();
        return;
    }
    m_accessState = 0;
    if (m_accessRetries > 0) {
        --m_accessRetries;
        QTimer::singleShot(1000, this, [this] { refreshAiAccess(); });
    }
}

bool KAiReflowUiController::startAccessCheck()
{
    QObject *plugin = KPluginManager::getPluginInstanceObject(accessPluginName());
    if (!plugin) {
        LUMO_DEBUG() << "tessaplug plugin not available, reflow blocked";
        return false;
    }
    QVariantMap parameters;
    parameters.insert(QStringLiteral("entryId"), QString());
    parameters.insert(QStringLiteral("comp"), pxr::appName());
    parameters.insert(QStringLiteral("ai_app"), QString());
    parameters.insert(QStringLiteral("ai_type"), QStringLiteral("ZUV_AI"));
    parameters.insert(QStringLiteral("open_position"), m_openPosition);
    parameters.insert(QStringLiteral("product_name"), QStringLiteral("zuv-pdf-pc"));
    parameters.insert(QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix"));

    bool accepted = false;
    const bool invoked = QMetaObject::invokeMethod(
        plugin, "checkAIAccess", Qt::AutoConnection, Q_RETURN_ARG(bool, accepted),
        Q_ARG(QVariantMap, parameters), Q_ARG(QObject *, this),
        Q_ARG(QString, QStringLiteral("onCheckAIAccessFinished")));
    if (invoked && accepted)
        return true;
    LUMO_DEBUG() << "checkAIAccess returned false, reflow blocked";
    return false;
}

void KAiReflowUiController::onCheckAIAccessFinished(bool granted, const QVariantMap &info)
{
    Q_UNUSED(info);
    if (!m_accessCheckPending)
        return;
    m_accessCheckPending = false;
    m_userId = currentUserId();
    if (granted) {
        m_accessState = 1;
        startSession(m_request, m_requestRects);
        return;
    }
    m_accessState = 2;
    hideTipBar();
    LUMO_DEBUG() << "AI access denied";
    postFinishRequest(m_openPosition, m_host, QStringLiteral("regular"),
                      QStringLiteral("no_ai_access"));
    m_openPosition = QStringLiteral("toolbar");
}

void KAiReflowUiController::onLoginStatusChanged()
{
    const QString uid = currentUserId();
    if (uid == m_userId && m_accessState != 0 && !uid.isEmpty())
        return;
    m_accessState = 0;
    m_userId.clear();
    hideTipBar();

    bool endSessionNow = m_busy || m_accessCheckPending;
    if (m_worker) {
        m_worker->cancel();
        m_worker = nullptr;
        endSessionNow = true;
    }
    if (endSessionNow) {
        m_accessCheckPending = false;
        m_timedOut = false;
        if (m_timeoutTimer)
            m_timeoutTimer->stop();
        hideOverlay();
        hideStatusBar();
        m_busy = false;
        releaseInputLock();
    }
    m_accessRetries = 2;
    refreshAiAccess();
}

} // namespace lumoai
