#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

namespace pavlink {
namespace internal {

// Reads one HTTP/1.x answer from the bytes of its connection, as they come:
// the head (interim 1xx answers skipped, at most maxInterimAnswers of them),
// then the body by its framing (Content-Length, chunked or up to the
// connection's end), undone of the chunked coding. A line may end in LF
// alone as well as in CR LF. An answer with any transfer coding but chunked
// fails: the request offers none (it sends no TE), so such an answer is one
// the parser cannot undo, and passing it on still coded would hand the
// client bytes it did not ask for.
//
// Whatever a server sends, it ends in Done or Failed and holds at most one
// head (64 KiB) and what append() gave it beyond that; bounds are checked
// before anything is kept. The work is linear in the bytes: each byte is
// looked at a bounded number of times however the bytes are cut into
// pieces, so a caller that hands it a bounded amount per turn does bounded
// work per turn.
//
// Body events are as large as the bytes allow: one next() gathers the body
// bytes of every chunk that has come whole or in part, so a stream of tiny
// chunks gives one Body event per append(), not one per chunk. Body bytes
// that precede the end, or a fault, are told before it.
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

    // A server may send a few interim answers (100 Continue, 102 Processing,
    // 103 Early Hints) before its answer; one that sends more is not
    // answering.
    static constexpr int maxInterimAnswers = 100;

    // An answer to HEAD has no body whatever its head says.
    explicit AnswerParser(bool answersHead = false) : m_answersHead(answersHead) { }

    void append(const QByteArray &bytes);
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
    // The answer ended by its own framing (Done from next(), not from
    // closed()), nothing came beyond it, and the server lets the connection
    // carry another request: HTTP/1.1 without "Connection: close", or
    // HTTP/1.0 with "Connection: keep-alive".
    bool leavesConnectionOpen() const;

private:
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose, Done, Failed };

    Event readHead();
    // The final head has come whole: chooses how the body is framed.
    Event startBody();
    Event readChunked(QByteArray *body);
    Event fail(const char *why);
    // Where the line that starts at m_pos ends (the index of its LF); -1
    // while it has not come whole, lineTooLong when it is, or would be,
    // longer than `limit` bytes (its CR included).
    static constexpr int lineTooLong = -2;
    int lineEnd(int limit);
    // Moves what has come of the m_left bytes still due to the end of `body`.
    void takeUpTo(QByteArray *body);
    int available() const { return m_in.size() - m_pos; }

    bool m_answersHead;
    Phase m_phase = Phase::Head;
    // What has come and not been consumed is m_in from m_pos on; the front is
    // dropped only once it is at least half the buffer, so dropping it costs
    // no more than reading it did.
    QByteArray m_in;
    int m_pos = 0;
    // How far the search for the current line's LF has gone, so that a line
    // arriving in pieces is searched once.
    int m_scan = 0;

    // The head being read (interim or final) and the interim ones before it.
    int m_headBytes = 0;
    int m_headLines = 0;
    int m_interimAnswers = 0;
    // Bytes of trailer lines read so far.
    int m_trailerBytes = 0;

    int m_status = 0;
    QByteArray m_reason;
    Headers m_headers;
    qint64 m_left = 0;
    QString m_failure;
    bool m_cut = false;
    bool m_http11 = false;
    bool m_endedByClose = false;
};

} // namespace internal
} // namespace pavlink
