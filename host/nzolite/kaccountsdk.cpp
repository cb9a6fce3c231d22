/*
 * Holds at most one signed-in account and tells subscribers when it is replaced or cleared.
 * Sign-in and sign-out free the old account, set the new pointer and then emit the signal, so a
 * slot that asks for the account sees the new state. Pointers handed out earlier dangle from then
 * on, so callers must fetch the account again.
 */
#include "nzolite/kaccountsdk.h"

class KAccountSdkProxy::Account : public IAccount
{
public:
    Account(const QString &id, const QString &name, bool privileged)
        : m_id(id), m_name(name), m_privileged(privileged)
    { }
    bool isLogined() const override { return !m_id.isEmpty(); }
    QString userId() const override { return m_id; }
    QString userName() const override { return m_name; }
    bool hasAiPrivilege() const override { return isLogined() && m_privileged; }
    void setPrivileged(bool privileged) { m_privileged = privileged; }

private:
    QString m_id;
    QString m_name;
    bool m_privileged;
};

KAccountSdkProxy::KAccountSdkProxy(QObject *parent) : QObject(parent) { }

KAccountSdkProxy::~KAccountSdkProxy()
{
    delete m_account;
}

IAccount *KAccountSdkProxy::getAccount(const QString &key) const
{
    // Only the current account is kept; other keys name nobody.
    return key.isEmpty() ? m_account : nullptr;
}

bool KAccountSdkProxy::connectToLoginInfoChanged(const QString &key, QObject *receiver,
                                                 const char *slot)
{
    if (!receiver || !slot)
        return false;
    // The id joins key and receiver address in hex: an empty key and a receiver at 0x7f10 give
    // "/7f10".
    const QString id
        = key + QLatin1Char('/') + QString::number(reinterpret_cast<quintptr>(receiver), 16);
    // Subscribing again replaces the earlier connection; otherwise the slot would run twice per
    // signal.
    if (m_connections.contains(id))
        QObject::disconnect(m_connections.take(id));
    const QMetaObject::Connection connection
        = QObject::connect(this, SIGNAL(loginInfoChanged()), receiver, slot);
    if (!connection)
        return false;
    m_connections.insert(id, connection);
    return true;
}

void KAccountSdkProxy::disconnectFromLoginInfoChanged(const QString &key)
{
    // An empty key gives the prefix "/", which matches "/7f10" and so drops the connections of
    // every receiver under that key.
    const QString prefix = key + QLatin1Char('/');
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it.key().startsWith(prefix)) {
            QObject::disconnect(it.value());
            // Erasing returns the next valid iterator, so only the other branch advances.
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void KAccountSdkProxy::signIn(const QString &userId, const QString &userName, bool aiPrivilege)
{
    delete m_account;
    // An empty user id leaves no account, the same state as signing out.
    m_account = userId.isEmpty() ? nullptr : new Account(userId, userName, aiPrivilege);
    Q_EMIT loginInfoChanged();
}

void KAccountSdkProxy::signOut()
{
    delete m_account;
    m_account = nullptr;
    Q_EMIT loginInfoChanged();
}

void KAccountSdkProxy::setAiPrivilege(bool aiPrivilege)
{
    // A change of privilege is not a login change: the add-on learns of it
    // at its next access check.
    if (m_account)
        m_account->setPrivileged(aiPrivilege);
}
