#include "events/usageevents.h"

#include "controller/identifiers.h"

#include "nzolite/kcoreapplication.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

namespace lumoai {

KDcInfoC *usageCollector()
{
    KCoreApplication *app = KCoreApplication::instance();
    return app ? app->getDcInfo() : nullptr;
}

QString usageFunctionName()
{
    return QCoreApplication::translate("common.mainwindow.commands", "AI Fix");
}

EventFields eventBase(const QString &openPosition)
{
    EventFields fields;
    fields.insert(QStringLiteral("comp"), QStringLiteral("pdf"));
    fields.insert(QStringLiteral("open_position"), openPosition);
    fields.insert(QStringLiteral("ai_type"), QStringLiteral("ZUV_AI"));
    return fields;
}

void addHostIdentity(EventFields &fields, IAiReflowHost *host)
{
    QString integrityCheckValue;
    QString cloudFileId;
    if (host)
        host->fileIdentity(integrityCheckValue, cloudFileId);
    fields.insert(QStringLiteral("integritycheckvalue"), integrityCheckValue);
    fields.insert(QStringLiteral("cloud_file_id"), cloudFileId);
}

void addFunction(EventFields &fields)
{
    fields.insert(QStringLiteral("rp"), QStringLiteral("1"));
    fields.insert(QStringLiteral("function_name"), usageFunctionName());
    fields.insert(QStringLiteral("function_code"), QStringLiteral("zuv_pdf_ai_fix"));
    fields.insert(QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix"));
}

void postUsageEvent(const QString &name, const EventFields &fields)
{
    if (KDcInfoC *collector = usageCollector())
        collector->postGeneralEvent(name, fields, 0, 0, KDcProbabilityAlways, true);
}

void postTipBarShown(IAiReflowHost *hostForIdentity, bool withIdentity)
{
    if (!usageCollector())
        return;
    if (appProperty(props::trackId).isEmpty())
        setAppProperty(props::trackId, newUuidText());
    if (appProperty(props::actionId).isEmpty())
        setAppProperty(props::actionId, newUuidText());
    EventFields fields = eventBase(QStringLiteral("toast"));
    fields.insert(QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix"));
    if (withIdentity)
        addHostIdentity(fields, hostForIdentity);
    addFunction(fields);
    fields.insert(QStringLiteral("func_name"), usageFunctionName());
    fields.insert(QStringLiteral("track_id"), appProperty(props::trackId));
    fields.insert(QStringLiteral("action_id"), appProperty(props::actionId));
    fields.insert(QStringLiteral("clickable"), QStringLiteral("other"));
    postUsageEvent(QStringLiteral("ai_funcshow"), fields);
}

void postTipBarClosed(IAiReflowHost *host, const QString &clickOperate)
{
    if (!usageCollector())
        return;
    EventFields fields = eventBase(QStringLiteral("toast"));
    fields.insert(QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix"));
    addHostIdentity(fields, host);
    fields.insert(QStringLiteral("rp"), QStringLiteral("1"));
    fields.insert(QStringLiteral("function_name"), usageFunctionName());
    fields.insert(QStringLiteral("click_operate"), clickOperate);
    postUsageEvent(QStringLiteral("ai_click"), fields);
}

void postResultUse(const AiReflowResultUse &use, IAiReflowHost *host, const QString &answer)
{
    if (!usageCollector())
        return;
    EventFields fields = eventBase(use.openPosition);
    addHostIdentity(fields, host);
    addFunction(fields);
    fields.insert(QStringLiteral("session_id"), use.sessionId);
    fields.insert(QStringLiteral("request_id"), use.requestId);
    fields.insert(QStringLiteral("track_id"), use.trackId);
    fields.insert(QStringLiteral("action_id"), use.actionId);
    fields.insert(QStringLiteral("request_source"), use.requestSource);
    fields.insert(QStringLiteral("answer_use"), answer);
    postUsageEvent(QStringLiteral("ai_resultuse"), fields);
}

qint64 totalDurationMs()
{
    QCoreApplication *app = QCoreApplication::instance();
    const qint64 clicked = app ? app->property(props::clickStartMs).toLongLong() : 0;
    return clicked > 0 ? QDateTime::currentMSecsSinceEpoch() - clicked : 0;
}

void postFinishRequest(const QString &openPosition, IAiReflowHost *host,
                       const QString &discontinueType, const QString &discontinueReason)
{
    if (!usageCollector())
        return;
    EventFields fields = eventBase(openPosition);
    addHostIdentity(fields, host);
    addFunction(fields);
    fields.insert(QStringLiteral("session_id"), appProperty(props::sessionId));
    fields.insert(QStringLiteral("request_id"), appProperty(props::requestId));
    fields.insert(QStringLiteral("track_id"), appProperty(props::trackId));
    fields.insert(QStringLiteral("action_id"), appProperty(props::actionId));
    fields.insert(QStringLiteral("total_duration"), QString::number(totalDurationMs()));
    fields.insert(QStringLiteral("request_source"), appProperty(props::requestSource));
    if (discontinueReason.isEmpty()) {
        fields.insert(QStringLiteral("scene"), QStringLiteral("finish"));
    } else {
        fields.insert(QStringLiteral("scene"), QStringLiteral("discontinue"));
        fields.insert(QStringLiteral("discontinue_type"), discontinueType);
        fields.insert(QStringLiteral("discontinue_reason"), discontinueReason);
    }
    postUsageEvent(QStringLiteral("ai_finishrequest"), fields);
}

} // namespace lumoai
