/*
 * Finds the one JSON object that matters in an event-stream reply and reads its code, message and
 * link. EventStreamTail applies the same choice of marker while the bytes arrive, dropping what
 * can no longer be picked; parseEventStream makes the final choice and parses it. Both use the
 * same marker functions, and a change to the selection in one has to be matched in the other.
 */
#include "service/eventstream.h"

#include "service/json.h"
#include "service/outcome.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace lumoai {

namespace {

const QByteArray &dataMarker()
{
    static const QByteArray marker = QByteArrayLiteral("data:");
    return marker;
}

const QByteArray &endMarker()
{
    static const QByteArray marker = QByteArrayLiteral("event:end");
    return marker;
}

constexpr int headBytes = 512;

} // namespace

AiReflowResult parseEventStream(const QByteArray &body)
{
    const QByteArray &data = dataMarker();
    QByteArray payload = body;

    int position = -1;
    const int end = body.indexOf(endMarker());
    if (end >= 0)
        position = body.indexOf(data, end);
    if (position < 0)
        position = body.lastIndexOf(data);
    if (position >= 0) {
        const QByteArray candidate = body.mid(position + data.size()).trimmed();
        if (!candidate.isEmpty())
            payload = candidate;
    }

    AiReflowResult result;
    const UntrustedJson json = parseUntrustedJson(payload);
    if (!json.error.isEmpty() || !json.document.isObject()) {
        result.code = outcomeCode(Outcome::NoResult);
        // Valid JSON that is an array ends here too, with an empty reason after the colon.
        result.message = QStringLiteral("JSON parse failed: %1").arg(json.error);
        return result;
    }
    const QJsonObject object = json.document.object();
    // A missing code, or one that is not a whole number, reads as -1.
    result.code = object.value(QLatin1String("code")).toInt(-1);
    result.message = object.value(QLatin1String("msg")).toString();
    const QJsonObject resultData = object.value(QLatin1String("data")).toObject();
    for (const char *key : { "url", "pdf_url", "result_url" }) {
        result.url = resultData.value(QLatin1String(key)).toString();
        if (!result.url.isEmpty())
            break;
    }
    return result;
}

void EventStreamTail::append(const QByteArray &bytes)
{
    if (m_overflowed || bytes.isEmpty())
        return;
    if (m_head.size() < headBytes)
        m_head += bytes.left(headBytes - m_head.size());
    // Only the bytes a marker may straddle are searched again.
    const int searchFrom = qMax(0, m_kept.size() - int(endMarker().size()));
    m_kept += bytes;
    if (!m_fixed) {
        // The stored offset stays valid because the front of m_kept is cut only before the end
        // marker is found, or once the first "data:" after it is fixed.
        if (m_endAt < 0) {
            const int end = m_kept.indexOf(endMarker(), searchFrom);
            if (end >= 0)
                m_endAt = end;
        }
        if (m_endAt >= 0) {
            // Searching from the end marker on each call also finds a "data:" split between
            // pieces: "data:1\nevent:end\nda" and then "ta:2" give m_endAt 7 and first 17.
            const int first = m_kept.indexOf(dataMarker(), m_endAt);
            if (first >= 0) {
                m_fixed = true;
                m_kept.remove(0, first);
            }
        } else {
            // Before the end marker only the last "data:" can be picked.
            const int last = m_kept.lastIndexOf(dataMarker());
            if (last > 0)
                m_kept.remove(0, last);
        }
    }
    // Checked after trimming, so bytes already dropped do not count towards the limit.
    if (m_kept.size() > m_limit) {
        m_overflowed = true;
        m_kept.clear();
    }
}

} // namespace lumoai
