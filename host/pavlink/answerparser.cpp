/*
 * Turns the bytes of a connection into events: a head, then pieces of body, then the end or a
 * failure. append() fills a shared buffer in which m_pos marks what is consumed and m_scan how far
 * the search for a line's end has gone. readHead() takes lines up to the blank one, startBody()
 * picks the framing, and next() goes on by the phase that this set. The caller repeats next()
 * until it answers NeedMore before appending again, and calls closed() when the connection ends.
 * Done and Failed are final phases.
 */
#include "answerparser.h"

#include <cstring>

namespace pavlink {
namespace internal {

namespace {

// An answer's head, and its trailers, may be no longer; nor one line of
// chunked framing.
constexpr int maxHeadBytes = 64 * 1024;
constexpr int maxHeadLines = 256;
constexpr int maxChunkLine = 4096;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The value of a chunk-size line (its extensions left out), -1 when it is
// not one.
qint64 chunkSize(const char *line, int length)
{
    // The line "1A;x=1" is read as "1A", which gives 1 * 16 + 10 = 26.
    const void *semicolon = std::memchr(line, ';', size_t(length));
    const char *begin = line;
    const char *end = semicolon ? static_cast<const char *>(semicolon) : line + length;
    while (begin < end && isSpace(*begin))
        ++begin;
    while (end > begin && isSpace(end[-1]))
        --end;
    // Fifteen hex digits are far beyond any body and far below overflow.
    if (begin == end || end - begin > 15)
        return -1;
    qint64 value = 0;
    for (const char *c = begin; c < end; ++c) {
        int digit;
        if (*c >= '0' && *c <= '9')
            digit = *c - '0';
        else if (*c >= 'a' && *c <= 'f')
            digit = *c - 'a' + 10;
        else if (*c >= 'A' && *c <= 'F')
            digit = *c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// A Content-Length: digits only, and the same when it comes more than once;
// -1 when there is none, -2 when it is not one number.
qint64 contentLength(const AnswerParser::Headers &headers)
{
    qint64 length = -1;
    for (const auto &header : headers) {
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : header.second.split(',')) {
            const QByteArray digits = part.trimmed();
            // Eighteen digits stay below the qint64 limit of about 9.2e18, so toLongLong() cannot
            // overflow. An empty part, as in "5,", is refused too.
            if (digits.isEmpty() || digits.size() > 18)
                return -2;
            for (const char c : digits) {
                if (c < '0' || c > '9')
                    return -2;
            }
            const qint64 value = digits.toLongLong();
            // The value is compared across list parts and across repeated headers alike: "5, 5"
            // gives 5, "5, 6" gives -2.
            if (length >= 0 && value != length)
                return -2;
            length = value;
        }
    }
    return length;
}

// The transfer codings of every Transfer-Encoding header, in order.
QList<QByteArray> transferCodings(const AnswerParser::Headers &headers)
{
    QList<QByteArray> codings;
    for (const auto &header : headers) {
        if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : header.second.split(',')) {
            const QByteArray coding = part.trimmed().toLower();
            if (!coding.isEmpty())
                codings.append(coding);
        }
    }
    return codings;
}

// Whether a Connection header names `token`.
bool hasConnectionToken(const AnswerParser::Headers &headers, const char *token)
{
    for (const auto &header : headers) {
        if (header.first.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &part : header.second.split(',')) {
            // Each list part is compared whole, so "close" matches in "Keep-Alive, Close" but not
            // in "closed".
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

bool AnswerParser::leavesConnectionOpen() const
{
    // Bytes left over would be taken for the start of the next answer, so their presence rules out
    // another request.
    if (m_phase != Phase::Done || m_endedByClose || available() > 0)
        return false;
    return m_http11 ? !hasConnectionToken(m_headers, "close")
                    : hasConnectionToken(m_headers, "keep-alive");
}

void AnswerParser::append(const QByteArray &bytes)
{
    // Whatever follows the end of the answer is not kept.
    if (m_phase == Phase::Done || m_phase == Phase::Failed || bytes.isEmpty())
        return;
    if (m_pos > 0 && m_pos >= m_in.size() / 2) {
        m_in.remove(0, m_pos);
        // m_scan indexes the same buffer and moves back with m_pos: with 300 of 500 bytes consumed
        // and m_scan at 420, it becomes 120. It can lag behind m_pos after a line is consumed,
        // hence the floor of 0.
        m_scan = qMax(m_scan - m_pos, 0);
        m_pos = 0;
    }
    m_in += bytes;
}

// Drops the buffered bytes but leaves the status and headers as they were. The text is read as
// Latin-1.
AnswerParser::Event AnswerParser::fail(const char *why)
{
    m_phase = Phase::Failed;
    m_failure = QString::fromLatin1(why);
    m_in.clear();
    m_pos = 0;
    m_scan = 0;
    return Event::Failed;
}

int AnswerParser::lineEnd(int limit)
{
    // Past `limit` bytes the line is too long wherever its LF is, so the
    // search goes no further.
    const int stop = int(qMin<qint64>(m_in.size(), qint64(m_pos) + qMax(limit, 0) + 1));
    const int from = qMax(m_scan, m_pos);
    if (from < stop) {
        const void *found = std::memchr(m_in.constData() + from, '\n', size_t(stop - from));
        if (found) {
            const int end = int(static_cast<const char *>(found) - m_in.constData());
            // The mark rests on the LF, not after it, so asking again for an unconsumed line finds
            // the same end at once.
            m_scan = end;
            // With a limit of 4, "abcd" and its LF pass, while "abcde" is too long even before its
            // LF has come. A negative limit, which readHead() passes once the head is over its
            // budget, makes even an empty line too long.
            return end - m_pos > limit ? lineTooLong : end;
        }
    }
    m_scan = qMax(stop, m_scan);
    return available() > limit ? lineTooLong : -1;
}

void AnswerParser::takeUpTo(QByteArray *body)
{
    // Bounded by m_left, so framing bytes that follow the body stay in the buffer.
    const int count = int(qMin<qint64>(m_left, available()));
    if (body->isEmpty() && m_pos == 0 && count == m_in.size()) {
        // All of it: handed on without a copy.
        *body = m_in;
        m_in.clear();
        // A mark left beyond the emptied buffer would make lineEnd() skip the start of bytes that
        // come later.
        m_scan = 0;
    } else {
        body->append(m_in.constData() + m_pos, count);
        m_pos += count;
    }
    m_left -= count;
}

AnswerParser::Event AnswerParser::next(QByteArray *body)
{
    // Emptied on each call, so the caller must take the bytes of one Body event before asking for
    // the next.
    body->clear();
    switch (m_phase) {
    case Phase::Head:
        return readHead();
    case Phase::Length: {
        // A length of 0 gives Done without a Body event. With 5 bytes due and 3 here, the calls
        // give 3, NeedMore, then 2 once they come, and Done after that.
        if (m_left == 0) {
            m_phase = Phase::Done;
            return Event::Done;
        }
        if (available() == 0)
            return Event::NeedMore;
        takeUpTo(body);
        return Event::Body;
    }
    case Phase::ChunkSize:
    case Phase::ChunkData:
    case Phase::ChunkEnd:
    case Phase::Trailers:
        return readChunked(body);
    case Phase::UntilClose:
        if (available() == 0)
            return Event::NeedMore;
        // No length is known, so whatever has come counts as due; closed() is what ends this
        // phase.
        m_left = available();
        takeUpTo(body);
        return Event::Body;
    case Phase::Done:
        return Event::Done;
    case Phase::Failed:
        return Event::Failed;
    }
    return Event::Failed;
}

AnswerParser::Event AnswerParser::readHead()
{
    for (;;) {
        // The limit is what remains of the head's budget, so it bounds the sum of the lines and
        // not each line alone.
        const int end = lineEnd(maxHeadBytes - m_headBytes);
        if (end == lineTooLong)
            return fail("the answer's head is too long");
        if (end < 0)
            return Event::NeedMore;
        const char *line = m_in.constData() + m_pos;
        int length = end - m_pos;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        // Line endings count toward the budget too. `line` stays valid after m_pos moves, because
        // m_in itself is not changed while the line is parsed.
        m_headBytes += end + 1 - m_pos;
        m_pos = end + 1;

        if (m_headLines == 0) {
            // "HTTP/1.x NNN reason"
            const QByteArray statusLine = QByteArray(line, length).trimmed();
            // In "HTTP/1.1 200 OK" the minor version is at index 7, the status at 9 to 11 and the
            // reason from 13. A line of exactly 12 characters has no reason.
            bool ok = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12
                && statusLine.at(8) == ' '
                && (statusLine.size() == 12 || statusLine.at(12) == ' ');
            const int status = ok ? statusLine.mid(9, 3).toInt(&ok) : 0;
            if (!ok || status < 100)
                return fail("the answer is not HTTP/1.x");
            // Tested here because 101 is below 200 and would otherwise be skipped as an interim
            // answer, with bytes of another protocol read as the next head.
            if (status == 101)
                return fail("the server switched protocols");
            m_headLines = 1;
            m_http11 = statusLine.at(7) != '0';
            m_status = status;
            m_reason = statusLine.mid(13);
            m_headers.clear();
            continue;
        }

        if (length == 0) {
            // An interim answer (100 Continue and the like): the real one
            // follows, unless the server sends nothing else.
            if (m_status < 200) {
                // This count is not reset with the fields below, so it bounds the whole series:
                // 100 interim answers pass and the next one fails.
                if (++m_interimAnswers > maxInterimAnswers)
                    return fail("the server sent too many interim answers");
                m_headBytes = 0;
                m_headLines = 0;
                m_status = 0;
                m_reason.clear();
                m_headers.clear();
                continue;
            }
            return startBody();
        }

        // The status line counts as the first, so 255 header lines pass and one more fails.
        if (++m_headLines > maxHeadLines)
            return fail("the answer's head has too many lines");
        const int colon = int(QByteArray::fromRawData(line, length).indexOf(':'));
        // A folded line, one without a name, or one with a bare CR is no
        // header.
        if (colon <= 0 || line[0] == ' ' || line[0] == '\t'
            || std::memchr(line, '\r', size_t(length)))
            return fail("the answer has a malformed header");
        m_headers.append({ QByteArray(line, colon).trimmed(),
                           QByteArray(line + colon + 1, length - colon - 1).trimmed() });
    }
}

AnswerParser::Event AnswerParser::startBody()
{
    // Comes before any look at the framing headers, since a Content-Length here describes a body
    // that is not sent. Zero bytes due makes the following next() answer Done.
    if (m_answersHead || m_status == 204 || m_status == 304) {
        m_phase = Phase::Length;
        m_left = 0;
        return Event::Head;
    }
    // Transfer codings are looked at first: a chunked answer never has its Content-Length read.
    const QList<QByteArray> codings = transferCodings(m_headers);
    if (!codings.isEmpty()) {
        if (codings.size() != 1 || codings.first() != "chunked")
            return fail("the answer uses a transfer coding other than chunked");
        m_phase = Phase::ChunkSize;
        return Event::Head;
    }
    const qint64 length = contentLength(m_headers);
    if (length == -2)
        return fail("the answer's length is not one number");
    m_phase = length >= 0 ? Phase::Length : Phase::UntilClose;
    m_left = qMax<qint64>(length, 0);
    return Event::Head;
}

AnswerParser::Event AnswerParser::readChunked(QByteArray *body)
{
    // What was gathered goes out before whatever stops the gathering; a
    // fault is found again by the next call, which starts where this one
    // stopped.
    const auto waitForMore = [body] { return body->isEmpty() ? Event::NeedMore : Event::Body; };
    const auto failAfterBody = [this, body](const char *why) {
        return body->isEmpty() ? fail(why) : Event::Body;
    };
    for (;;) {
        switch (m_phase) {
        case Phase::ChunkSize: {
            const int end = lineEnd(maxChunkLine);
            if (end == lineTooLong)
                return failAfterBody("a chunk of the answer is malformed");
            if (end < 0)
                return waitForMore();
            const char *line = m_in.constData() + m_pos;
            int length = end - m_pos;
            if (length > 0 && line[length - 1] == '\r')
                --length;
            const qint64 size = chunkSize(line, length);
            if (size < 0)
                return failAfterBody("a chunk of the answer is malformed");
            // Moved only once the size is accepted, so a fault held back behind gathered body
            // bytes is met again on the same line.
            m_pos = end + 1;
            m_left = size;
            m_trailerBytes = 0;
            // Size 0 is the last chunk and has no data or line end of its own. For a chunk of 5
            // and then the last one, the phases run ChunkSize, ChunkData, ChunkEnd, ChunkSize,
            // Trailers, Done.
            m_phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
            break;
        }
        case Phase::ChunkData:
            if (available() == 0)
                return waitForMore();
            takeUpTo(body);
            if (m_left == 0)
                m_phase = Phase::ChunkEnd;
            break;
        case Phase::ChunkEnd: {
            if (available() == 0)
                return waitForMore();
            const char first = m_in.at(m_pos);
            if (first == '\r') {
                // The LF may come with later bytes, so the CR stays unconsumed until both are
                // here.
                if (available() < 2)
                    return waitForMore();
                if (m_in.at(m_pos + 1) != '\n')
                    return failAfterBody("a chunk of the answer is malformed");
                m_pos += 2;
            } else if (first == '\n') {
                m_pos += 1;
            } else {
                return failAfterBody("a chunk of the answer is malformed");
            }
            m_phase = Phase::ChunkSize;
            break;
        }
        case Phase::Trailers: {
            // Tested before each line, so the total can pass the limit by the one line that
            // crosses it.
            if (m_trailerBytes > maxHeadBytes)
                return failAfterBody("the answer's trailers are too long");
            const int end = lineEnd(maxChunkLine);
            if (end == lineTooLong)
                return failAfterBody("the answer's trailer is malformed");
            if (end < 0)
                return waitForMore();
            // A blank line is a lone LF or CR LF. Other trailer lines are counted and dropped;
            // they do not reach headers().
            const bool empty = end == m_pos || (end == m_pos + 1 && m_in.at(m_pos) == '\r');
            m_trailerBytes += end + 1 - m_pos;
            m_pos = end + 1;
            if (empty) {
                m_phase = Phase::Done;
                // The phase is already Done, so when body bytes go out here the next call tells
                // the end.
                return body->isEmpty() ? Event::Done : Event::Body;
            }
            break;
        }
        default:
            return Event::Failed;
        }
    }
}

AnswerParser::Event AnswerParser::closed()
{
    switch (m_phase) {
    // Bytes not yet fetched could no longer be told once the phase is Done, which is why next()
    // must have answered NeedMore first.
    case Phase::UntilClose:
        m_phase = Phase::Done;
        m_endedByClose = true;
        return Event::Done;
    case Phase::Done:
        return Event::Done;
    case Phase::Failed:
        return Event::Failed;
    default:
        // A body whose last byte was just handed out is still in the Length phase until next() is
        // called again, and would count as cut here.
        m_cut = true;
        return fail(m_phase == Phase::Head ? "connection closed before an answer arrived"
                                           : "connection closed before the whole body arrived");
    }
}

} // namespace internal
} // namespace pavlink
