#include "service/eventstream.h"

#include "service/outcome.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace lumoai {

AiReflowResult parseEventStream(const QByteArray &body)
{
    static const QByteArray data = QByteArrayLiteral("data:");
    QByteArray payload = body;

    int position = -1;
    const int end = body.indexOf("event:end");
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
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        result.code = outcomeCode(Outcome::NoResult);
        result.message = QStringLiteral("JSON parse failed: %1").arg(error.errorString());
        return result;
    }
    const QJsonObject object = document.object();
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

} // namespace lumoai
