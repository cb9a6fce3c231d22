#include "nzolite/kdcinfo.h"

KDcInfoC::KDcInfoC(QObject *parent) : QObject(parent) { }

void KDcInfoC::postGeneralEvent(const QString &name, const QHash<QString, QString> &fields,
                                unsigned int reserved1, unsigned int reserved2,
                                KDcProbability probability, bool immediate)
{
    Q_UNUSED(reserved1);
    Q_UNUSED(reserved2);
    Q_UNUSED(immediate);
    if (probability == KDcProbabilityNever || name.isEmpty())
        return;
    m_events.push_back(KDcEvent { name, fields });
    Q_EMIT eventPosted(name);
}
