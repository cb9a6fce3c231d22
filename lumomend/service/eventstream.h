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
// of the body, trimmed. A body without a readable JSON object, or with a key
// repeated in one object, gives code -6.
AiReflowResult parseEventStream(const QByteArray &body);

// Keeps, of a stream that arrives in pieces, only what parseEventStream can
// still pick: from the decisive "data:" on (the last one so far, or the first
// after "event:end"), or everything while no "data:" came. So
// parseEventStream(tail.retained()) reads as parseEventStream(whole body)
// reads, while the add-on holds at most limit bytes however long the stream.
class EventStreamTail
{
public:
    explicit EventStreamTail(int limit) : m_limit(limit) { }

    void append(const QByteArray &bytes);
    // More than limit bytes would have had to be kept; nothing more is taken.
    bool overflowed() const { return m_overflowed; }
    const QByteArray &retained() const { return m_kept; }
    // The first bytes of the whole body, up to 512, for error messages.
    const QByteArray &head() const { return m_head; }

private:
    int m_limit = 0;
    QByteArray m_kept;
    QByteArray m_head;
    int m_endAt = -1; // where the first "event:end" starts in m_kept
    bool m_fixed = false; // m_kept starts at the first "data:" after "event:end"
    bool m_overflowed = false;
};

} // namespace lumoai
