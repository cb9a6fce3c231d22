// Choosing the decisive JSON object of the gateway's event stream.
#include "service/eventstream.h"

#include <QtTest/QtTest>

using lumoai::AiReflowResult;
using lumoai::EventStreamTail;
using lumoai::parseEventStream;

// Feeds raw response bodies to parseEventStream and compares the code, message and url it returns
// with fixed expectations. The table of parse_data also serves tailReadsAsTheWholeBody, which
// sends the same bodies through EventStreamTail in pieces, so a row added there tests both paths.
// A refused body gives code -6 and a message of "JSON parse failed: " plus a reason; further tests
// pin that reason down, asking QJsonDocument for the words where Qt itself refuses the text. The
// slots share no state and can run in any order.
class TestEventStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // For rows with code -6 the message column stays empty and parse() checks just the prefix of
    // the message. The url column is compared for those rows too, so a refused body must leave the
    // url empty.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("url");

        // Codes 100 and 101 come first, but the data line behind event:end wins, so 200 is
        // expected.
        QTest::newRow("event:end decides")
            << QByteArray("event:progress\ndata:{\"code\":100,\"msg\":\"working\"}\n\n"
                          "event:progress\ndata:{\"code\":101}\n\n"
                          "event:end\ndata:{\"code\":200,\"msg\":\"ok\",\"data\":{\"url\":"
                          "\"http://h/r.pdf\"}}\n\n")
            << 200 << QStringLiteral("ok") << QStringLiteral("http://h/r.pdf");
        // With no event:end the last "data:" decides: 200003, not the 100 before it. The newline
        // after the object does no harm, and an absent msg reads as an empty string.
        QTest::newRow("last data line without event:end")
            << QByteArray("data:{\"code\":100}\n\ndata:{\"code\":200003,\"data\":{\"pdf_url\":"
                          "\"http://h/p.pdf\"}}\n")
            << 200003 << QString() << QStringLiteral("http://h/p.pdf");
        QTest::newRow("data line with a space after the colon")
            << QByteArray("event:end\ndata: {\"code\":200004}\n") << 200004 << QString()
            << QString();
        QTest::newRow("plain JSON without data:")
            << QByteArray("{\"code\":200,\"data\":{\"result_url\":\"https://h/x\"}}") << 200
            << QString() << QStringLiteral("https://h/x");
        QTest::newRow("url wins over pdf_url and result_url")
            << QByteArray("data:{\"code\":200,\"data\":{\"url\":\"u\",\"pdf_url\":\"p\","
                          "\"result_url\":\"r\"}}")
            << 200 << QString() << QStringLiteral("u");
        // An empty string counts as no url at all, so the search goes on to the next key.
        QTest::newRow("empty url falls through to pdf_url")
            << QByteArray("data:{\"code\":200,\"data\":{\"url\":\"\",\"pdf_url\":\"p\"}}") << 200
            << QString() << QStringLiteral("p");
        // -1 means that the object was read but held no usable code, so its msg still arrives; -6
        // would mean that there was no object to read.
        QTest::newRow("missing code reads -1") << QByteArray("data:{\"msg\":\"refused\"}") << -1
                                               << QStringLiteral("refused") << QString();
        // 200.5 must not be cut to 200, which would turn a malformed answer into a success.
        QTest::newRow("fractional code reads -1")
            << QByteArray("data:{\"code\":200.5}") << -1 << QString() << QString();
        QTest::newRow("data without a data object")
            << QByteArray("data:{\"code\":200,\"data\":\"http://h/r.pdf\"}") << 200 << QString()
            << QString();
        // The candidate runs to the end of the body, so these do not parse.
        QTest::newRow("event:end as the last line falls back and fails")
            << QByteArray("data:{\"code\":200}\nevent:end\n") << -6 << QString() << QString();
        // The candidate here is the object plus "\nid:7\n". Text after the object makes it
        // invalid, although event:end did pick the right line.
        QTest::newRow("chosen line followed by more lines fails")
            << QByteArray("event:end\ndata:{\"code\":200}\nid:7\n") << -6 << QString() << QString();
        // Nothing but blanks follows "data:", so the body from its first byte is parsed instead,
        // and "event:end" is not JSON.
        QTest::newRow("data: followed by white space parses the whole body")
            << QByteArray("event:end\ndata:   \n") << -6 << QString() << QString();
        QTest::newRow("not JSON at all")
            << QByteArray("<html>bad gateway</html>") << -6 << QString() << QString();
        QTest::newRow("an array is not an object")
            << QByteArray("data:[1,2]") << -6 << QString() << QString();
        // In tailReadsAsTheWholeBody this row appends nothing, so it also checks what a fresh tail
        // hands to the parser.
        QTest::newRow("empty body") << QByteArray() << -6 << QString() << QString();
    }
    void parse()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, url);
        const AiReflowResult result = parseEventStream(body);
        QCOMPARE(result.code, code);
        QCOMPARE(result.url, url);
        if (code == -6)
            QVERIFY2(result.message.startsWith(QLatin1String("JSON parse failed: ")),
                     qPrintable(result.message));
        else
            QCOMPARE(result.message, message);
    }

    // Qt keeps every value a repeated key replaced; such an object is refused.
    void repeatedKeyIsRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Both values are 200: a repeated key is refused even when the choice between its values
        // would not matter.
        QTest::newRow("top level") << QByteArray("data:{\"code\":200,\"code\":200}");
        QTest::newRow("nested") << QByteArray(
            "data:{\"code\":200,\"data\":{\"url\":\"a\",\"url\":\"b\"}}");
        QTest::newRow("escaped spelling") << QByteArray("data:{\"code\":1,\"c\\u006fde\":2}");
    }
    void repeatedKeyIsRefused()
    {
        QFETCH(QByteArray, body);
        const AiReflowResult result = parseEventStream(body);
        QCOMPARE(result.code, -6);
        QCOMPARE(result.message, QStringLiteral("JSON parse failed: duplicate key"));
    }

    // Only strict JSON reaches Qt: what Qt would take all the same ("1.", a
    // lone surrogate, ...) is refused too, or repeated keys behind it would
    // reach Qt unseen. Every refusal names its reason in Qt's words; where
    // Qt refuses the text itself (no reason given here), in the very words
    // Qt gives for it.
    void refusedInQtsWords_data()
    {
        QTest::addColumn<QByteArray>("json");
        // An empty reason tells refusedInQtsWords to ask Qt for the expected words.
        QTest::addColumn<QString>("reason");

        // Each text built with this tail has two faults, an ill-formed value and then the key "m"
        // twice. The expected reason names the first one, not "duplicate key".
        const QByteArray repeated = QByteArrayLiteral(",\"m\":[0],\"m\":[0],\"code\":200}");
        QTest::newRow("1. before repeated keys")
            << (QByteArrayLiteral("{\"n\":1.") + repeated) << QStringLiteral("illegal number");
        QTest::newRow("1.e5 before repeated keys")
            << (QByteArrayLiteral("{\"n\":1.e5") + repeated) << QStringLiteral("illegal number");
        QTest::newRow("lone surrogate before repeated keys")
            << (QByteArrayLiteral("{\"n\":\"\\ud800\"") + repeated)
            << QStringLiteral("invalid escape sequence");
        QTest::newRow("lone low surrogate")
            << QByteArray("{\"code\":200,\"msg\":\"\\udc00\"}")
            << QStringLiteral("invalid escape sequence");
        QTest::newRow("high surrogate before a letter")
            << QByteArray("{\"code\":200,\"msg\":\"\\ud800\\u0041\"}")
            << QStringLiteral("invalid escape sequence");
        QTest::newRow("fraction without its integer")
            << QByteArray("{\"code\":.5}") << QStringLiteral("illegal value");
        QTest::newRow("unknown escape")
            << QByteArray("{\"msg\":\"\\x\"}") << QStringLiteral("invalid escape sequence");
        // The C++ escape puts a real tab byte into the JSON text, where control characters below
        // 0x20 must be escaped.
        QTest::newRow("raw tab in a string")
            << QByteArray("{\"msg\":\"a\tb\"}") << QStringLiteral("illegal value");

        QTest::newRow("cut after a name") << QByteArray("{\"code\":") << QString();
        QTest::newRow("cut in an array") << QByteArray("{\"a\":[1}") << QString();
        QTest::newRow("cut in a string") << QByteArray("{\"msg\":\"abc") << QString();
        QTest::newRow("no colon") << QByteArray("{\"a\" 1}") << QString();
        QTest::newRow("text after the object") << QByteArray("{\"code\":200}\nid:7") << QString();
        QTest::newRow("a value after the object")
            << QByteArray("{\"code\":200} {\"code\":1}") << QString();
        QTest::newRow("minus alone") << QByteArray("{\"code\":-}") << QString();
        QTest::newRow("exponent without digits") << QByteArray("{\"code\":1e}") << QString();
        // 1e400 follows the number grammar but exceeds the largest double, about 1.8e308.
        QTest::newRow("number too large") << QByteArray("{\"code\":1e400}") << QString();
        // The byte 0xff occurs nowhere in valid UTF-8. The hex escape ends at the backslash of the
        // quote behind it.
        QTest::newRow("bad UTF-8") << QByteArray("{\"msg\":\"\xff\"}") << QString();
        QTest::newRow("not JSON") << QByteArray("<html>bad gateway</html>") << QString();
    }
    void refusedInQtsWords()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, reason);
        if (reason.isEmpty()) {
            QJsonParseError error;
            QJsonDocument::fromJson(json, &error);
            // If Qt took the text, errorString() would describe no error and the comparison below
            // would mean nothing; such a row needs a reason of its own.
            QVERIFY(error.error != QJsonParseError::NoError);
            reason = error.errorString();
        }
        const AiReflowResult result = parseEventStream(QByteArrayLiteral("data:") + json);
        QCOMPARE(result.code, -6);
        QCOMPARE(result.message, QStringLiteral("JSON parse failed: ") + reason);
    }

    // What the tail keeps of a stream that arrives in pieces reads exactly as
    // the whole body does.
    void tailReadsAsTheWholeBody_data() { parse_data(); }
    void tailReadsAsTheWholeBody()
    {
        QFETCH(QByteArray, body);
        const AiReflowResult whole = parseEventStream(body);
        // Pieces of one byte split "data:" and "event:end" at each possible place; 5 and 64 bytes
        // put the cuts elsewhere or take short bodies whole.
        for (int piece : { 1, 5, 64 }) {
            EventStreamTail tail(1 << 20);
            // mid() stops at the end of the body, so the last piece may be shorter.
            for (int at = 0; at < body.size(); at += piece)
                tail.append(body.mid(at, piece));
            QVERIFY(!tail.overflowed());
            const AiReflowResult kept = parseEventStream(tail.retained());
            QCOMPARE(kept.code, whole.code);
            QCOMPARE(kept.url, whole.url);
            if (whole.code != -6)
                QCOMPARE(kept.message, whole.message);
        }
    }

    // However long the stream of progress lines, the tail keeps only the last
    // one; a decisive line beyond the limit overflows.
    void tailStaysWithinItsLimit()
    {
        EventStreamTail tail(4096);
        const QByteArray line = QByteArrayLiteral("data:{\"code\":100,\"msg\":\"working\"}\n\n");
        // A line is 35 bytes, so about 3.5 MB pass through a tail limited to 4096 bytes.
        for (int i = 0; i < 100000; ++i)
            tail.append(line);
        QVERIFY(!tail.overflowed());
        QCOMPARE(tail.retained(), line);
        // Fifteen lines already make 525 bytes, so head() has long reached its 512 and must not
        // grow with the stream.
        QCOMPARE(tail.head().size(), 512);
        // The 5000 bytes belong to the line that event:end marks, so they cannot be dropped like a
        // progress line and exceed 4096. retained() is then empty, so no cut object can be parsed.
        tail.append(QByteArrayLiteral("event:end\ndata:") + QByteArray(5000, 'x'));
        QVERIFY(tail.overflowed());
        QVERIFY(tail.retained().isEmpty());
    }

    void parseErrorNamesTheParsersReason()
    {
        QJsonParseError error;
        QJsonDocument::fromJson("{\"code\":", &error);
        QCOMPARE(parseEventStream("data:{\"code\":").message,
                 QStringLiteral("JSON parse failed: ") + error.errorString());
    }
};

QTEST_GUILESS_MAIN(TestEventStream)
#include "tst_eventstream.moc"
