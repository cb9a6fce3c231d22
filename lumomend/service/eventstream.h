// The gateway's event-stream reply, read once the request has ended.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace lumoai {

struct AiReflowResult
{
    int code = -1;
    QString message;
    QString url;
};

// Picks the decisive JSON object out of a complete event-stream body: the
// first "data:" line at or after "event:end", else the last "data:" line,
// else the whole body. The candidate runs from just after "data:" to the end
// of the body, trimmed. A body without a readable JSON object gives code -6.
AiReflowResult parseEventStream(const QByteArray &body);

} // namespace lumoai
