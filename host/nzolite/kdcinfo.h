// The host's usage-event collector. Events are kept in memory in the order
// posted, for the host to read, and can also be appended to a file, one JSON
// object per line: {"name": ..., "time_ms": ..., "fields": {...}}.
#pragma once

#include "nzolite/nzolite.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVector>

enum KDcProbability : int {
    KDcProbabilityNever = 0,
    KDcProbabilityAlways = 1,
};

struct KDcEvent
{
    QString name;
    QHash<QString, QString> fields;
};

class NZOLITE_EXPORT KDcInfoC : public QObject
{
    Q_OBJECT
public:
    explicit KDcInfoC(QObject *parent = nullptr);

    // Posts one event. An event with probability KDcProbabilityNever is
    // dropped; the two numbers and the flag are the host's own routing
    // details and are kept with nothing else.
    void postGeneralEvent(const QString &name, const QHash<QString, QString> &fields,
                          unsigned int reserved1, unsigned int reserved2,
                          KDcProbability probability, bool immediate);

    QVector<KDcEvent> events() const { return m_events; }
    void clearEvents() { m_events.clear(); }

    // Appends every event posted from now on to the file; an empty path
    // stops. False when the file cannot be opened for appending.
    bool setEventLogFile(const QString &path);
    QString eventLogFile() const { return m_logPath; }

Q_SIGNALS:
    void eventPosted(const QString &name);

private:
    QVector<KDcEvent> m_events;
    QString m_logPath;
};
