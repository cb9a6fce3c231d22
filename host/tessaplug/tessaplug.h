// tessaplug: the host's AI access plug-in. The host registers one instance
// with its plug-in manager under "tessaplug"; other plug-ins call it by
// method name through Qt's meta-object system.
//
// Its decision is the signed-in account's AI privilege, as the host's account
// service holds it at the moment of the question.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#if defined(TESSAPLUG_LIBRARY)
#define TESSAPLUG_EXPORT Q_DECL_EXPORT
#else
#define TESSAPLUG_EXPORT Q_DECL_IMPORT
#endif

class TESSAPLUG_EXPORT KTessaPlugin : public QObject
{
    Q_OBJECT
public:
    explicit KTessaPlugin(QObject *parent = nullptr);

    // Whether the signed-in user holds the AI privilege; false when nobody is
    // signed in or the host has no account service.
    Q_INVOKABLE bool hasAiPrivilege() const;

    // Accepts the question at once (returns true) and answers on a later
    // event-loop turn by invoking `slot` on `receiver` with (bool granted,
    // QVariantMap info). Returns false without answering when the receiver or
    // the slot name is missing, or while the host has paused acceptance.
    Q_INVOKABLE bool checkAIAccess(const QVariantMap &parameters, QObject *receiver,
                                   const QString &slot);

    // The host's side.
    void setAccepting(bool accepting) { m_accepting = accepting; }
    QVariantMap lastParameters() const { return m_lastParameters; }
    int checkCount() const { return m_checkCount; }
    int privilegeQueryCount() const { return m_privilegeQueries; }

    static constexpr const char *registeredName = "tessaplug";

private:
    bool m_accepting = true;
    QVariantMap m_lastParameters;
    int m_checkCount = 0;
    mutable int m_privilegeQueries = 0;
};
