// The network module's reading of an HTTP answer to a request with a body,
// as the bytes of a connection bring it.
// Calls: AnswerParser (host/pavlink/answerparser.h), as DirectReply drives it.
//
// The input is the connection's bytes; its first byte also picks where the
// bytes are cut into the pieces reads would give. Beyond not crashing:
// - the answer ends, once the connection has, in Done or Failed, and stays
//   there;
// - the body never holds more bytes than came;
// - the pieces change nothing: read whole, the same bytes give the same
//   outcome, status and body;
// - a Body event takes all the body bytes that have come: two in a row with
//   no bytes appended between them mean the parser hands out a stream of
//   tiny chunks one by one;
// - LF alone ends a line of the head as CR LF does: the same bytes with CR
//   LF for every bare LF of the heads read alike;
// - an answer that opens with a flood of interim answers, or whose final
//   head names a transfer coding other than chunked alone, fails.
#include "answerparser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using pavlink::internal::AnswerParser;

namespace {

struct Reading
{
    AnswerParser::Event end = AnswerParser::Event::NeedMore;
    int status = 0;
    QByteArray body;
    bool cut = false;
};

[[noreturn]] void wrong(const char *what)
{
    std::fprintf(stderr, "http answer: %s\n", what);
    std::abort();
}

// Far more interim answers than a server that means to answer sends, and
// far more than the parser lets through.
constexpr int interimFlood = 1000;

// Drains the parser; false once it has ended.
bool drain(AnswerParser &parser, Reading &reading)
{
    bool afterBody = false;
    // Every event but NeedMore consumes bytes or ends the answer, so this
    // many events are more than any input can give.
    for (int i = 0; i < 1 << 20; ++i) {
        QByteArray piece;
        const AnswerParser::Event event = parser.next(&piece);
        if (event == AnswerParser::Event::Body && afterBody)
            wrong("body bytes that had come were handed out in more than one piece");
        afterBody = event == AnswerParser::Event::Body;
        switch (event) {
        case AnswerParser::Event::NeedMore:
            return true;
        case AnswerParser::Event::Head:
            reading.status = parser.status();
            break;
        case AnswerParser::Event::Body:
            if (piece.isEmpty())
                wrong("an empty body event");
            reading.body += piece;
            break;
        case AnswerParser::Event::Done:
            reading.end = AnswerParser::Event::Done;
            return false;
        case AnswerParser::Event::Failed:
            reading.end = AnswerParser::Event::Failed;
            return false;
        }
    }
    wrong("the parser does not stop");
}

Reading read(const QByteArray &bytes, uint32_t seed, bool whole)
{
    AnswerParser parser;
    Reading reading;
    int at = 0;
    bool open = true;
    while (open && at < bytes.size()) {
        int length = bytes.size() - at;
        if (!whole) {
            seed = seed * 1103515245u + 12345u;
            length = qMin(length, int(1 + (seed >> 16) % 97));
        }
        parser.append(bytes.mid(at, length));
        at += length;
        open = drain(parser, reading);
    }
    if (open) {
        reading.end = parser.closed();
        if (reading.end == AnswerParser::Event::NeedMore)
            wrong("closed() left the answer open");
    }
    reading.cut = parser.isCut();
    QByteArray piece;
    if (parser.next(&piece) != reading.end)
        wrong("the answer did not stay ended");
    return reading;
}

// The heads the bytes open with, found independently of the parser: each
// runs up to a line that is empty or holds a CR alone; those whose status
// line says 1xx are interim, and the first other one is the last.
struct Heads
{
    int interim = 0;
    // Where the last head ends; -1 when it has not come whole.
    int end = -1;
    // Its status and transfer codings (lower case, in order).
    int status = 0;
    QList<QByteArray> codings;
};

Heads scanHeads(const QByteArray &bytes)
{
    Heads heads;
    int at = 0;
    for (;;) {
        const int statusEnd = bytes.indexOf('\n', at);
        if (statusEnd < 0)
            return heads;
        const QByteArray statusLine = bytes.mid(at, statusEnd - at);
        const bool interim = statusLine.startsWith("HTTP/1.") && statusLine.size() > 9
            && statusLine.at(9) == '1';
        QList<QByteArray> codings;
        int line = statusEnd + 1;
        for (;;) {
            const int lineEnd = bytes.indexOf('\n', line);
            if (lineEnd < 0)
                return heads;
            const QByteArray text = bytes.mid(line, lineEnd - line);
            line = lineEnd + 1;
            if (text.isEmpty() || text == "\r")
                break;
            const int colon = text.indexOf(':');
            if (colon > 0 && text.left(colon).trimmed().toLower() == "transfer-encoding") {
                for (const QByteArray &part : text.mid(colon + 1).split(',')) {
                    const QByteArray coding = part.trimmed().toLower();
                    if (!coding.isEmpty())
                        codings.append(coding);
                }
            }
        }
        at = line;
        if (!interim) {
            heads.end = at;
            heads.status = statusLine.mid(9, 3).toInt();
            heads.codings = codings;
            return heads;
        }
        ++heads.interim;
    }
}

// The bytes with CR LF for every bare LF before `end`.
QByteArray withCrLf(const QByteArray &bytes, int end)
{
    QByteArray out;
    out.reserve(bytes.size() + end);
    for (int i = 0; i < end; ++i) {
        if (bytes.at(i) == '\n' && (i == 0 || bytes.at(i - 1) != '\r'))
            out += '\r';
        out += bytes.at(i);
    }
    out += bytes.mid(end);
    return out;
}

void checkHeads(const QByteArray &bytes, const Reading &whole)
{
    const Heads heads = scanHeads(bytes);
    if (heads.interim > interimFlood && whole.end != AnswerParser::Event::Failed)
        wrong("a flood of interim answers passed");
    if (heads.end < 0)
        return;
    const bool bodyless = heads.status == 204 || heads.status == 304;
    const bool chunkedAlone = heads.codings.size() == 1 && heads.codings.first() == "chunked";
    if (!heads.codings.isEmpty() && !chunkedAlone && !bodyless
        && whole.end != AnswerParser::Event::Failed)
        wrong("an answer in a transfer coding other than chunked passed");
    // Far from the head's bound, so that the added CRs cannot cross it.
    if (heads.end > 16 * 1024)
        return;
    const QByteArray crlf = withCrLf(bytes, heads.end);
    if (crlf == bytes)
        return;
    const Reading converted = read(crlf, 0, true);
    if (converted.end != whole.end || converted.status != whole.status
        || converted.body != whole.body || converted.cut != whole.cut)
        wrong("a head with bare LF read otherwise than with CR LF");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const Reading whole = read(bytes, 0, true);
    const Reading pieces = read(bytes, data[0], false);
    if (whole.body.size() > bytes.size())
        wrong("more body than bytes");
    if (whole.end != pieces.end || whole.status != pieces.status || whole.body != pieces.body
        || whole.cut != pieces.cut)
        wrong("pieces read otherwise than the whole");
    checkHeads(bytes, whole);
    return 0;
}
