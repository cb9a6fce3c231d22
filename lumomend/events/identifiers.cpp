/*
 * Builds the identifiers that tie one use's events together and reads or writes them on the
 * application object. A request identifier joins the current time, a per-process suffix taken from
 * the network addresses, and random digits. SessionIdentifiers::fromApplication() copies the
 * shared properties at one moment, so later writes to them do not reach the copy.
 */
#include "events/identifiers.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>

namespace lumoai {

QString newUuidText()
{
    // Id128 omits braces and hyphens, so cutting the text to 12 characters still leaves only
    // hexadecimal digits.
    return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
}

QString identifierHostPart(const QVector<IdentifierAddress> &addresses)
{
    for (const IdentifierAddress &address : addresses) {
        if (address.loopback || !address.ipv4)
            continue;
        const QStringList parts = address.text.split(QLatin1Char('.'));
        if (parts.size() != 4)
            continue;
        return parts.at(2) + QLatin1Char('.') + parts.at(3);
    }
    // With no usable address the process suffix becomes "_0.0_", so the identifier keeps its
    // three-part shape.
    return QStringLiteral("0.0");
}

const QString &identifierProcessSuffix()
{
    // The static's initialiser runs once, even with several threads calling; a network change
    // afterwards does not alter the suffix.
    static const QString suffix = []() -> QString {
        QVector<IdentifierAddress> addresses;
        const QList<QHostAddress> all = QNetworkInterface::allAddresses();
        for (const QHostAddress &address : all)
            addresses.push_back({ address.toString(), address.isLoopback(),
                                  address.protocol() == QAbstractSocket::IPv4Protocol });
        return QLatin1Char('_') + identifierHostPart(addresses) + QLatin1Char('_');
    }();
    return suffix;
}

QString newRequestIdentifier()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch()) + identifierProcessSuffix()
        + newUuidText().left(12);
}

QString appProperty(const char *name)
{
    QCoreApplication *app = QCoreApplication::instance();
    return app ? app->property(name).toString() : QString();
}

void setAppProperty(const char *name, const QVariant &value)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->setProperty(name, value);
}

SessionIdentifiers SessionIdentifiers::fromApplication()
{
    SessionIdentifiers ids;
    ids.trackId = appProperty(props::trackId);
    ids.actionId = appProperty(props::actionId);
    ids.requestId = appProperty(props::requestId);
    ids.sessionId = appProperty(props::sessionId);
    ids.requestSource = appProperty(props::requestSource);
    // A missing or non-numeric property converts to 0, which totalDurationMs() takes as no click
    // time.
    if (QCoreApplication *app = QCoreApplication::instance())
        ids.clickStartMs = app->property(props::clickStartMs).toLongLong();
    return ids;
}

} // namespace lumoai
