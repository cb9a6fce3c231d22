// The reflow request's body and headers.
#include "testapp.h"

#include "service/requestbody.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

using namespace lumoai;

namespace {

// Checks how a reflow request is turned into JSON bytes and gateway headers, by feeding fixed
// records to the service functions and comparing the results with literals or a checked-in file.
// The helper below builds text runs that differ only in content, font size and first-line indent,
// so the other members stay constant across tests. Header tests work through the application
// singleton, whose user info provider they replace and leave replaced. Since Qt Test runs slots in
// declaration order, the test of the default provider has to stay above them.
AiReflowTextRun run(const QString &content, double size, double firstLineIndent)
{
    AiReflowTextRun r;
    r.content = content;
    r.font = QStringLiteral("DejaVuSans-Bold");
    r.fontSize = size;
    r.bold = true;
    r.color = QStringLiteral("#1a1a1a");
    r.align = QStringLiteral("left");
    r.firstLineIndent = firstLineIndent;
    r.lineIndent = -0.125;
    r.leading = 14.4;
    return r;
}

// Fills `out` even when it answers false. A caller that ignores the return value would therefore
// pick up the user id, and the "provider knows nobody" row would fail.
class FixedUserInfo : public IUserInfoProvider
{
public:
    bool answers = true;
    KUserInfoRecord record;
    bool getUserInfo(KUserInfoRecord &out) override
    {
        out = record;
        return answers;
    }
};

} // namespace

class TestRequestBody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rounding_data()
    {
        // The expected values follow floor(value * 100 + 0.5) / 100, so halves move up and not
        // away from zero: -0.125 gives -12.5 + 0.5 = -12, thus -0.12, while -0.126 gives
        // floor(-12.1) = -13, thus -0.13.
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("rounded");
        QTest::newRow("0.125") << 0.125 << 0.13;
        QTest::newRow("-0.125") << -0.125 << -0.12;
        QTest::newRow("-0.126") << -0.126 << -0.13;
        QTest::newRow("-0.124") << -0.124 << -0.12;
        QTest::newRow("1.005 (binary below the half)") << 1.005 << 1.0;
        QTest::newRow("2.5") << 2.5 << 2.5;
        QTest::newRow("0") << 0.0 << 0.0;
        QTest::newRow("-7.994") << -7.994 << -7.99;
        // A value beyond the int range is clamped and not wrapped: the largest hundredths count is
        // INT_MAX - 1 = 2147483646, which reads back as 21474836.46.
        QTest::newRow("huge stays finite") << 1e300 << double(INT_MAX - 1) / 100.0;
    }
    void rounding()
    {
        QFETCH(double, value);
        QFETCH(double, rounded);
        QCOMPARE(roundToHundredths(value), rounded);
    }

    // A fixed request gives exactly the checked-in body: compact JSON with
    // sorted keys, the font size as text, indents rounded, no pdf_content.
    void bodyMatchesTheExpectedBytes()
    {
        AiReflowModifyRecord record;
        record.box = { 72, 100, 300, 130 };
        record.newBox = { 72, 100, 300, 160 };
        record.hasNewBox = true;
        // Sizes 12, 11.5 and 11.25 cover whole and fractional numbers written as text. Each run
        // also carries a line indent of -0.125, a negative half.
        record.originalTexts
            = { run(QStringLiteral("Revenue"), 12, 0.125), run(QStringLiteral(" grew"), 11.5, 0),
                run(QStringLiteral(" 4%"), 11.25, -0.126) };
        // The dash and the quotation marks make the expected bytes depend on both the UTF-8
        // encoding and the JSON escaping.
        record.newTexts = { run(QStringLiteral("Revenue grew 4% \u2013 \"again\""), 12, 0.125),
                            run(QStringLiteral("."), 12, 0) };
        AiReflowRequestBody body;
        body.pdfUrl = QStringLiteral("http://127.0.0.1:8790/files/pre.pdf");
        body.pdfSavedUrl = QStringLiteral("http://127.0.0.1:8790/files/post.pdf");
        body.modify = { record };

        const QByteArray actual = serializeRequestBody(body);
        QFile expected(QStringLiteral(LUMO_TEST_DATA_DIR "/reflow_request_body.json"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        // Only whitespace at the ends of the file is forgiven, such as a final newline from an
        // editor; within the body each byte counts.
        QCOMPARE(actual, expected.readAll().trimmed());
    }

    void optionalMembers()
    {
        AiReflowModifyRecord record;
        record.hasNewBox = false;
        AiReflowRequestBody body;
        // Neither URL is set, so both must be left out of the object and not sent as empty
        // strings. `keys()` returns sorted names, which fixes the order of the expected list.
        body.modify = { record };
        const QJsonObject object = QJsonDocument::fromJson(serializeRequestBody(body)).object();
        QCOMPARE(object.keys(),
                 (QStringList { QStringLiteral("modify"), QStringLiteral("use_vlm") }));
        const QJsonObject recordObject
            = object.value(QLatin1String("modify")).toArray().at(0).toObject();
        QVERIFY(!recordObject.contains(QLatin1String("new_bbox")));
        QCOMPARE(recordObject.value(QLatin1String("ori_texts")).toArray().size(), 0);
        QCOMPARE(recordObject.value(QLatin1String("new_texts")).toArray().size(), 0);
    }

    void modifyRecordFromTheRequest_data()
    {
        QTest::addColumn<int>("firstTexts");
        QTest::addColumn<int>("secondTexts");
        QTest::addColumn<bool>("zeroNewBox");
        QTest::newRow("three before, two after") << 3 << 2 << false;
        // The new box is zeroed only when text existed before and none remains. With no text on
        // either side, as in the next row, the second block's bounds are kept.
        QTest::newRow("text removed: nothing to lay out") << 2 << 0 << true;
        QTest::newRow("no text before or after") << 0 << 0 << false;
    }
    void modifyRecordFromTheRequest()
    {
        QFETCH(int, firstTexts);
        QFETCH(int, secondTexts);
        QFETCH(bool, zeroNewBox);
        AiReflowPageBlock first;
        first.bounds = { 1, 2, 3, 4 };
        for (int i = 0; i < firstTexts; ++i)
            first.texts.push_back({ run(QString::number(i), 10, 0), {}, {} });
        AiReflowPageBlock second;
        second.bounds = { 5, 6, 7, 8 };
        for (int i = 0; i < secondTexts; ++i)
            second.texts.push_back({ run(QStringLiteral("n%1").arg(i), 10, 0), {}, {} });
        const AiReflowModifyRecord record = modifyRecordFor(first, second);
        QCOMPARE(record.index, 0);
        // `hasNewBox` is expected even in the row with the zeroed box, so the member is still sent
        // there.
        QVERIFY(record.hasNewBox);
        QCOMPARE(record.box, first.bounds);
        QCOMPARE(record.newBox, zeroNewBox ? AiReflowBox {} : second.bounds);
        QCOMPARE(record.originalTexts.size(), firstTexts);
        QCOMPARE(record.newTexts.size(), secondTexts);
        for (int i = 0; i < firstTexts; ++i)
            QCOMPARE(record.originalTexts[i].content, QString::number(i));
    }

    // The host's own provider describes the account service's user. Runs
    // before the table below replaces the provider.
    void defaultProviderFollowsTheAccount()
    {
        KAccountSdkProxy *accounts = KCoreApplication::instance()->getAccountSDK();
        accounts->signIn(QStringLiteral("u-77"), QStringLiteral("Ada"), true);
        QCOMPARE(gatewayHeaders(QString()).value(QStringLiteral("AI-Gateway-Uid")),
                 QVariant(QStringLiteral("u-77")));
        accounts->signOut();
        QVERIFY(!gatewayHeaders(QString()).contains(QStringLiteral("AI-Gateway-Uid")));
    }

    void headers_data()
    {
        QTest::addColumn<int>("provider"); // 0 none, 1 answers, 2 refuses
        QTest::addColumn<QString>("field21");
        QTest::addColumn<bool>("uidSent");
        QTest::newRow("signed-in user") << 1 << QStringLiteral("online") << true;
        QTest::newRow("deciding field empty") << 1 << QString() << false;
        QTest::newRow("provider knows nobody") << 2 << QStringLiteral("online") << false;
        QTest::newRow("no provider") << 0 << QString() << false;
    }
    void headers()
    {
        QFETCH(int, provider);
        QFETCH(QString, field21);
        QFETCH(bool, uidSent);
        auto *app = KCoreApplication::instance();
        if (provider == 0) {
            app->setUserInfoProvider(nullptr);
        } else {
            auto info = std::make_unique<FixedUserInfo>();
            // Provider 2 holds the same record as provider 1 and differs only in its answer. The
            // record must be complete before the move below, which hands the object to the
            // application.
            info->answers = provider == 1;
            info->record.userId = QStringLiteral("user-42");
            info->record.loginState = field21;
            app->setUserInfoProvider(std::move(info));
        }
        QMap<QString, QVariant> expected {
            { QStringLiteral("Content-Type"), QStringLiteral("application/json") },
            { QStringLiteral("Client-Request-Id"), QStringLiteral("req-9") },
            { QStringLiteral("AI-Gateway-Product-Name"), QStringLiteral("zuv-pdf-pc") },
            { QStringLiteral("AI-Gateway-Intention-Code"), QStringLiteral("zuv_pdf_ai_fix") },
            { QStringLiteral("AI-Gateway-Audit-From"), QStringLiteral("AI_ZUV_AI_ORGANIZE") },
        };
        if (uidSent)
            expected.insert(QStringLiteral("AI-Gateway-Uid"), QStringLiteral("user-42"));
        // Comparing whole maps also catches a header too many, so the rows without a user id prove
        // that the header is absent and not merely empty.
        QCOMPARE(gatewayHeaders(QStringLiteral("req-9")), expected);
    }
};

LUMO_TEST_MAIN(TestRequestBody)
#include "tst_requestbody.moc"
