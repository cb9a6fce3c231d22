// Usage events of the AI Fix feature, posted to the host's usage-event
// collector. Posting is fire-and-forget: without an application object or
// collector an event is simply not posted, and the feature is unchanged.
//
// The events of one use share the session identifiers (the application
// properties "lumo_ai_fix_*", copied into each session's
// SessionIdentifiers), so the host can join them.
#pragma once

#include "api/reflowtypes.h"
#include "events/identifiers.h"

#include <QtCore/QHash>
#include <QtCore/QString>

class KDcInfoC;

namespace lumoai {

// The values that several events, the access check and the gateway request
// share; the host's dashboards match them literally.
namespace usage {
inline QString component() { return QStringLiteral("pdf"); }
inline QString aiType() { return QStringLiteral("ZUV_AI"); }
inline QString intentionCode() { return QStringLiteral("zuv_pdf_ai_fix"); }
inline QString productName() { return QStringLiteral("zuv-pdf-pc"); }
// Open positions: from the tip bar, or from anywhere else.
inline QString fromTipBar() { return QStringLiteral("toast"); }
inline QString fromToolbar() { return QStringLiteral("toolbar"); }
inline QString requestSource() { return QStringLiteral("request"); }
} // namespace usage

using EventFields = QHash<QString, QString>;

// The host's collector, or null.
KDcInfoC *usageCollector();

// The feature's name as the host's command list shows it, translated now.
QString usageFunctionName();

// The fields every event starts with: "comp", "open_position", "ai_type".
EventFields eventBase(const QString &openPosition);
// "integritycheckvalue" and "cloud_file_id" as the host reports them now;
// both empty without a host.
void addHostIdentity(EventFields &fields, IAiReflowHost *host);
// "rp", "function_name", "function_code", "intention_code".
void addFunction(EventFields &fields);
// "session_id", "request_id", "track_id", "action_id".
void addSessionIdentifiers(EventFields &fields, const SessionIdentifiers &ids);

void postUsageEvent(const QString &name, const EventFields &fields);

// The tip bar was shown. Fills in empty track and action ids first, only
// when there is a collector. The web tip bar reports the host's file
// identity; the Qt tip bar does not.
void postTipBarShown(IAiReflowHost *hostForIdentity, bool withIdentity);
// The tip bar closed without being used: "auto_close" or "manual_close".
void postTipBarClosed(IAiReflowHost *host, const QString &clickOperate);

// The user's choice after a successful fix.
struct AiReflowResultUse
{
    QString openPosition;
    SessionIdentifiers ids;
};
void postResultUse(const AiReflowResultUse &use, IAiReflowHost *host, const QString &answer);

// The end of a session, or a refused access: "scene" "finish", or
// "discontinue" with its type and reason.
void postFinishRequest(const QString &openPosition, const SessionIdentifiers &ids,
                       IAiReflowHost *host, const QString &discontinueType,
                       const QString &discontinueReason);

// Milliseconds since the fix was clicked, or 0 without a click time.
qint64 totalDurationMs(const SessionIdentifiers &ids);

} // namespace lumoai
