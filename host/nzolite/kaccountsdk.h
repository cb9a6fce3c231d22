// The host's account service: who is signed in, and whether that user holds
// the AI privilege. The host signs users in and out; interested objects are
// told through connectToLoginInfoChanged().
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

class NZOLITE_EXPORT IAccount
{
public:
    virtual ~IAccount() = default;
    virtual bool isLogined() const = 0;
    virtual QString userId() const = 0;
    virtual QString userName() const = 0;
    virtual bool hasAiPrivilege() const = 0;
};

class NZOLITE_EXPORT KAccountSdkProxy : public QObject
{
    Q_OBJECT
public:
    explicit KAccountSdkProxy(QObject *parent = nullptr);
    ~KAccountSdkProxy() override;

    // The account for the key; an empty key means the current account. Null
    // when no account is known. The account belongs to the service and lives
    // until the next sign-in or sign-out.
    IAccount *getAccount(const QString &key) const;

    // Calls `slot` (Qt's string form, as made by SLOT()) on the receiver
    // whenever a user signs in or out. One connection per key and receiver.
    bool connectToLoginInfoChanged(const QString &key, QObject *receiver, const char *slot);
    void disconnectFromLoginInfoChanged(const QString &key);

    // The host's side.
    void signIn(const QString &userId, const QString &userName, bool aiPrivilege);
    void signOut();
    void setAiPrivilege(bool aiPrivilege);

Q_SIGNALS:
    void loginInfoChanged();

private:
    class Account;
    Account *m_account = nullptr;
    QHash<QString, QMetaObject::Connection> m_connections;
};
