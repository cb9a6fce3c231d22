/*
 * Assembles each usage event as a map of text fields and hands it to the host's collector. The
 * post functions for a particular event first leave if there is no collector, then start from
 * eventBase(), let the add helpers fill in shared groups, add their own fields and finish in
 * postUsageEvent(). Tip bar events are built before any session copy is at hand and use the
 * application properties where they need identifiers; result and finish events use the identifiers
 * passed in, so a newer session cannot change them.
 */
#include "events/usageevents.h"

#include "events/identifiers.h"

#include "nzolite/kcoreapplication.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>

namespace lumoai {

KDcInfoC *usageCollector()
{
    // The cast gives null both without an application object and when the application is not the
    // host's own class, so callers have one null case to handle.
    KCoreApplication *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->getDcInfo() : nullptr;
}

QString usageFunctionName()
{
    // Looked up on each call, so the name follows the installed translation; the function code
    // stays the same in every language.
    return QCoreApplication::translate("common.mainwindow.commands", "AI Fix");
}

EventFields eventBase(const QString &openPosition)
{
    // The map keeps one value per key: a later insert under the same key replaces the earlier one,
    // so the order of the add helpers matters if their keys overlap.
    EventFields fields;
    fields.insert(QStringLiteral("comp"), usage::component());
    fields.insert(QStringLiteral("open_position"), openPosition);
    fields.insert(QStringLiteral("ai_type"), usage::aiType());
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
    fields.insert(QStringLiteral("function_code"), usage::intentionCode());
    // The same code goes out under two keys, and this insert also replaces an "intention_code" the
    // caller has already set, with the same value.
    fields.insert(QStringLiteral("intention_code"), usage::intentionCode());
}

void addSessionIdentifiers(EventFields &fields, const SessionIdentifiers &ids)
{
    fields.insert(QStringLiteral("session_id"), ids.sessionId);
    fields.insert(QStringLiteral("request_id"), ids.requestId);
    fields.insert(QStringLiteral("track_id"), ids.trackId);
    fields.insert(QStringLiteral("action_id"), ids.actionId);
}

void postUsageEvent(const QString &name, const EventFields &fields)
{
    // The collector is looked up again here, so this function can also be called directly without
    // a check beforehand.
    if (KDcInfoC *collector = usageCollector())
        collector->postGeneralEvent(name, fields, 0, 0, KDcProbabilityAlways, true);
}

void postTipBarShown(IAiReflowHost *hostForIdentity, bool withIdentity)
{
    if (!usageCollector())
        return;
    // Only empty identifiers are filled, so showing the tip bar again keeps the ones already set.
    // This must come before the fields are read below, or the first event would carry empty
    // identifiers.
    if (appProperty(props::trackId).isEmpty())
        setAppProperty(props::trackId, newUuidText());
    if (appProperty(props::actionId).isEmpty())
        setAppProperty(props::actionId, newUuidText());
    EventFields fields = eventBase(usage::fromTipBar());
    fields.insert(QStringLiteral("intention_code"), usage::intentionCode());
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
    // Unlike the shown event, this one carries neither track and action identifiers nor a function
    // code, which is why it sets its fields itself instead of calling addFunction().
    EventFields fields = eventBase(usage::fromTipBar());
    fields.insert(QStringLiteral("intention_code"), usage::intentionCode());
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
    // Taken from the copy in the use, not from the application properties, because the user may
    // choose after a newer session has replaced those.
    addSessionIdentifiers(fields, use.ids);
    fields.insert(QStringLiteral("request_source"), use.ids.requestSource);
    fields.insert(QStringLiteral("answer_use"), answer);
    postUsageEvent(QStringLiteral("ai_resultuse"), fields);
}

qint64 totalDurationMs(const SessionIdentifiers &ids)
{
    // A click at 1000 with the clock now at 4500 gives 3500; a start of 0 gives 0 instead of the
    // whole time since the epoch.
    return ids.clickStartMs > 0 ? QDateTime::currentMSecsSinceEpoch() - ids.clickStartMs : 0;
}

void postFinishRequest(const QString &openPosition, const SessionIdentifiers &ids,
                       IAiReflowHost *host, const QString &discontinueType,
                       const QString &discontinueReason)
{
    if (!usageCollector())
        return;
    EventFields fields = eventBase(openPosition);
    addHostIdentity(fields, host);
    addFunction(fields);
    addSessionIdentifiers(fields, ids);
    // Event fields hold text only, so the duration is sent as decimal digits.
    fields.insert(QStringLiteral("total_duration"), QString::number(totalDurationMs(ids)));
    fields.insert(QStringLiteral("request_source"), ids.requestSource);
    // The reason alone selects the scene: with an empty reason the event says "finish" and a given
    // discontinue type is ignored.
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
