/*
 * Records posted events in memory, appends each as a JSON line when a log path is set, then
 * signals the event's name. Setting the path only tests that the file opens; each post opens it
 * again, so if that fails later the line is lost but the event in memory is kept.
 */
#include "nzolite/kdcinfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

KDcInfoC::KDcInfoC(QObject *parent) : QObject(parent) { }

void KDcInfoC::postGeneralEvent(const QString &name, const QHash<QString, QString> &fields,
                                unsigned int reserved1, unsigned int reserved2,
                                KDcProbability probability, bool immediate)
{
    Q_UNUSED(reserved1);
    Q_UNUSED(reserved2);
    Q_UNUSED(immediate);
    // A dropped event leaves no entry, no line and no signal.
    if (probability == KDcProbabilityNever || name.isEmpty())
        return;
    m_events.push_back(KDcEvent { name, fields });
    if (!m_logPath.isEmpty()) {
        QJsonObject values;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            values.insert(it.key(), it.value());
        QJsonObject line;
        line.insert(QStringLiteral("name"), name);
        line.insert(QStringLiteral("time_ms"), QDateTime::currentMSecsSinceEpoch());
        line.insert(QStringLiteral("fields"), values);
        QFile file(m_logPath);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    }
    Q_EMIT eventPosted(name);
}

bool KDcInfoC::setEventLogFile(const QString &path)
{
    // Cleared first, so a path that cannot be opened turns logging off instead of continuing with
    // the former file.
    m_logPath.clear();
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    m_logPath = path;
    return true;
}
