// The AI access check. The decision belongs to the host's access plug-in,
// reached by name through the plug-in manager and called by method name; the
// check caches it per signed-in user and follows login changes.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace lumoai {

class KAiReflowAccessCheck : public QObject
{
    Q_OBJECT
public:
    enum State { Unknown = 0, Granted = 1, Denied = 2 };

    explicit KAiReflowAccessCheck(QObject *parent = nullptr);

    int state() const { return m_state; }
    bool isPending() const { return m_pending; }
    // Forgets a running check: its answer, when it comes, starts nothing.
    void dropPending() { m_pending = false; }

    // Asks the plug-in's cached privilege for the signed-in user; retried
    // twice, a second apart, while the plug-in cannot answer.
    void refresh();
    // Starts the plug-in's asynchronous check; false when it did not start.
    bool start(const QString &openPosition);
    void hookLoginChanges();

Q_SIGNALS:
    // No user, or the privilege is denied: the tip bar must go.
    void accessDenied();
    // The answer of the check that start() began.
    void answered(bool granted);
    // Another user signed in, or the user signed out; the state is unknown
    // again and the refresh has not yet run.
    void loginChanged();

private Q_SLOTS:
    void onCheckAIAccessFinished(bool granted, const QVariantMap &info);
    void onLoginStatusChanged();

private:
    QString currentUserId() const;
    bool queryAiPrivilege(bool &privileged);

    int m_state = Unknown;
    QString m_userId;
    bool m_loginHooked = false;
    bool m_pending = false;
    int m_retries = 2;
};

} // namespace lumoai
