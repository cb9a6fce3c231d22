#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

namespace pavlink {
namespace internal {

// Reads one HTTP/1.x answer from the bytes of its connection, as they come:
// the head (interim 1xx answers skipped), then the body by its framing
// (Content-Length, chunked or up to the connection's end), undone of the
// chunked coding.
//
// Whatever a server sends, it ends in Done or Failed and holds at most one
// head (64 KiB) and what append() gave it beyond that; bounds are checked
// before anything is kept.
class AnswerParser
{
public:
    enum class Event {
        // Nothing more to tell until more bytes come.
        NeedMore,
        // The head is read: status() and headers() hold it.
        Head,
        // Body bytes, undone of their coding.
        Body,
        // The answer is whole.
        Done,
        // The answer is malformed, or cut short (see isCut()).
        Failed,
    };
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // An answer to HEAD has no body whatever its head says.
    explicit AnswerParser(bool answersHead = false) : m_answersHead(answersHead) { }

    void append(const QByteArray &bytes) { m_in += bytes; }
    // The next thing the bytes so far tell; `body` receives the bytes of a
    // Body event.
    Event next(QByteArray *body);
    // The connection has ended: Done when the answer ran up to its end,
    // Failed when it was cut short. Call it once next() says NeedMore.
    Event closed();

    int status() const { return m_status; }
    const QByteArray &reason() const { return m_reason; }
    const Headers &headers() const { return m_headers; }
    bool headDone() const { return m_phase != Phase::Head; }
    const QString &failure() const { return m_failure; }
    // Failed because the connection ended early, not because of what came.
    bool isCut() const { return m_cut; }

private:
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Failed };

    Event readHead();
    Event readChunked(QByteArray *body);
    Event fail(const char *why);
    // Where the chunked framing line that starts the bytes ends (its CR);
    // -1 while it has not come whole, lineTooLong past the bound.
    static constexpr int lineTooLong = -2;
    int lineEnd() const;
    // Moves what has come of the m_left bytes still due into `body`.
    void takeUpTo(QByteArray *body);

    bool m_answersHead;
    Phase m_phase = Phase::Head;
    QByteArray m_in;
    int m_status = 0;
    QByteArray m_reason;
    Headers m_headers;
    qint64 m_left = 0;
    QString m_failure;
    bool m_cut = false;
};

} // namespace internal
} // namespace pavlink
