#include "answerparser.h"

namespace pavlink {
namespace internal {

namespace {

// An answer's head, and one line of chunked framing, may be no longer.
constexpr int maxHeadBytes = 64 * 1024;
constexpr int maxHeadLines = 256;
constexpr int maxChunkLine = 4096;

// The value of a chunk-size line (its extensions left out), -1 when it is
// not one.
qint64 chunkSize(const QByteArray &line)
{
    int end = line.indexOf(';');
    if (end < 0)
        end = line.size();
    const QByteArray digits = line.left(end).trimmed();
    // Fifteen hex digits are far beyond any body and far below overflow.
    if (digits.isEmpty() || digits.size() > 15)
        return -1;
    qint64 value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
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
            if (digits.isEmpty() || digits.size() > 18)
                return -2;
            for (const char c : digits) {
                if (c < '0' || c > '9')
                    return -2;
            }
            const qint64 value = digits.toLongLong();
            if (length >= 0 && value != length)
                return -2;
            length = value;
        }
    }
    return length;
}

bool isChunked(const AnswerParser::Headers &headers)
{
    bool chunked = false;
    for (const auto &header : headers) {
        if (header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            chunked = header.second.split(',').last().trimmed().toLower() == "chunked";
    }
    return chunked;
}

} // namespace

AnswerParser::Event AnswerParser::fail(const char *why)
{
    m_phase = Phase::Failed;
    m_failure = QString::fromLatin1(why);
    m_in.clear();
    return Event::Failed;
}

void AnswerParser::takeUpTo(QByteArray *body)
{
    if (m_in.size() <= m_left) {
        *body = m_in;
        m_in.clear();
    } else {
        *body = m_in.left(int(m_left));
        m_in.remove(0, int(m_left));
    }
    m_left -= body->size();
}

AnswerParser::Event AnswerParser::next(QByteArray *body)
{
    switch (m_phase) {
    case Phase::Head:
        return readHead();
    case Phase::Length: {
        if (m_left == 0) {
            m_phase = Phase::Done;
            return Event::Done;
        }
        if (m_in.isEmpty())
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
        if (m_in.isEmpty())
            return Event::NeedMore;
        *body = m_in;
        m_in.clear();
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
        const int end = m_in.indexOf("\r\n\r\n");
        if (end < 0) {
            // Three bytes more may be the start of the head's end.
            if (m_in.size() > maxHeadBytes + 3)
                return fail("the answer's head is too long");
            return Event::NeedMore;
        }
        if (end > maxHeadBytes)
            return fail("the answer's head is too long");
        const QList<QByteArray> lines = m_in.left(end).split('\n');
        m_in.remove(0, end + 4);
        const QByteArray statusLine = lines.value(0).trimmed();
        // "HTTP/1.x NNN reason"
        bool ok = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12
            && statusLine.at(8) == ' ' && (statusLine.size() == 12 || statusLine.at(12) == ' ');
        const int status = ok ? statusLine.mid(9, 3).toInt(&ok) : 0;
        if (!ok || status < 100 || lines.size() > maxHeadLines)
            return fail("the answer is not HTTP/1.x");
        if (status == 101)
            return fail("the server switched protocols");
        // An interim answer (100 Continue and the like): the real one follows.
        if (status < 200)
            continue;

        Headers headers;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray &raw = lines.at(i);
            const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
            const int colon = line.indexOf(':');
            // A folded line or one without a name is no header.
            if (colon <= 0 || line.at(0) == ' ' || line.at(0) == '\t')
                return fail("the answer has a malformed header");
            headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        }
        m_status = status;
        m_reason = statusLine.mid(13);
        m_headers = headers;

        if (m_answersHead || status == 204 || status == 304) {
            m_phase = Phase::Length;
            m_left = 0;
        } else if (isChunked(headers)) {
            m_phase = Phase::ChunkSize;
        } else {
            const qint64 length = contentLength(headers);
            if (length == -2)
                return fail("the answer's length is not one number");
            m_phase = length >= 0 ? Phase::Length : Phase::UntilClose;
            m_left = qMax<qint64>(length, 0);
        }
        return Event::Head;
    }
}

int AnswerParser::lineEnd() const
{
    const int end = m_in.indexOf("\r\n");
    // One byte more may be the start of the line's end.
    if (end > maxChunkLine || (end < 0 && m_in.size() > maxChunkLine + 1))
        return lineTooLong;
    return end;
}

AnswerParser::Event AnswerParser::readChunked(QByteArray *body)
{
    for (;;) {
        switch (m_phase) {
        case Phase::ChunkSize: {
            const int end = lineEnd();
            if (end == lineTooLong)
                return fail("a chunk of the answer is malformed");
            if (end < 0)
                return Event::NeedMore;
            const qint64 size = chunkSize(m_in.left(end));
            m_in.remove(0, end + 2);
            if (size < 0)
                return fail("a chunk of the answer is malformed");
            m_left = size;
            m_phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
            break;
        }
        case Phase::ChunkData: {
            if (m_in.isEmpty())
                return Event::NeedMore;
            takeUpTo(body);
            if (m_left == 0)
                m_phase = Phase::ChunkEnd;
            return Event::Body;
        }
        case Phase::ChunkEnd:
            if (m_in.size() < 2)
                return Event::NeedMore;
            if (!m_in.startsWith("\r\n"))
                return fail("a chunk of the answer is malformed");
            m_in.remove(0, 2);
            m_phase = Phase::ChunkSize;
            break;
        case Phase::Trailers: {
            const int end = lineEnd();
            if (end == lineTooLong)
                return fail("the answer's trailer is malformed");
            if (end < 0)
                return Event::NeedMore;
            m_in.remove(0, end + 2);
            if (end == 0) {
                m_phase = Phase::Done;
                return Event::Done;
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
    case Phase::UntilClose:
        m_phase = Phase::Done;
        return Event::Done;
    case Phase::Done:
        return Event::Done;
    case Phase::Failed:
        return Event::Failed;
    default:
        m_cut = true;
        return fail(m_phase == Phase::Head ? "connection closed before an answer arrived"
                                           : "connection closed before the whole body arrived");
    }
}

} // namespace internal
} // namespace pavlink
