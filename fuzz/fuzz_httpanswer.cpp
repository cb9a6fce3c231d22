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
//   outcome, status and body.
#include "answerparser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// Drains the parser; false once it has ended.
bool drain(AnswerParser &parser, Reading &reading)
{
    // Every event but NeedMore consumes bytes or ends the answer, so this
    // many events are more than any input can give.
    for (int i = 0; i < 1 << 20; ++i) {
        QByteArray piece;
        switch (parser.next(&piece)) {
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
    return 0;
}
