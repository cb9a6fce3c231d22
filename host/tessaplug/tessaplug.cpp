/*
 * Answers whether the signed-in account may use AI, at once or through a deferred callback.
 * checkAIAccess only validates and queues; the queued step runs hasAiPrivilege, so both routes
 * read the account service afresh.
 */
#include "tessaplug/tessaplug.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

KTessaPlugin::KTessaPlugin(QObject *parent) : QObject(parent) { }

bool KTessaPlugin::hasAiPrivilege() const
{
    ++m_privilegeQueries;
    KCoreApplication *app = KCoreApplication::instance();
    KAccountSdkProxy *accounts = app ? app->getAccountSDK() : nullptr;
    IAccount *account = accounts ? accounts->getAccount(QString()) : nullptr;
    return account && account->isLogined() && account->hasAiPrivilege();
}

bool KTessaPlugin::checkAIAccess(const QVariantMap &parameters, QObject *receiver,
                                 const QString &slot)
{
    ++m_checkCount;
    // Recorded before the refusal test, so lastParameters() and checkCount() reflect refused
    // questions too.
    m_lastParameters = parameters;
    if (!m_accepting || !receiver || slot.isEmpty())
        return false;
    // The QPointer turns null if the receiver dies before the timer fires, which drops the answer.
    // The lambda keeps its own copy of the slot name, because constData() must stay valid until
    // the call.
    QPointer<QObject> target(receiver);
    const QByteArray method = slot.toUtf8();
    // The answer is decided when it is given, not when the question came,
    // just as a round trip to an access service would.
    QTimer::singleShot(0, this, [this, target, method] {
        if (!target)
            return;
        const bool granted = hasAiPrivilege();
        QVariantMap info;
        info.insert(QStringLiteral("granted"), granted);
        QMetaObject::invokeMethod(target.data(), method.constData(), Qt::DirectConnection,
                                  Q_ARG(bool, granted), Q_ARG(QVariantMap, info));
    });
    return true;
}
