// Usage events of whole uses of the feature, against the loopback service:
// each scenario is what the user and the server do, compared with the exact
// sequence of events and their complete fields.
#include "fakehost.h"
#include "recordingcontroller.h"
#include "reflowserver.h"
#include "testapp.h"

#include "controller/uicontroller_p.h"
#include "events/identifiers.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::HttpAnswer;
using lumotest::RecordingController;
using lumotest::ReflowServer;

namespace {

using Fields = QHash<QString, QString>;

// What one scenario does, step by step.
enum class Step {
    ShowTipBar, // the host's detection finds a faulty block
    TipBarTimesOut, // nobody touches the tip bar
    FixNow, // the user presses "Fix Now"; the host then requests the reflow
    HostRequests, // the host requests a reflow without a tip bar
    WaitForGateway, // the gateway has received the request
    Stop, // the user presses Stop
    TimeOut, // the session's time-out fires
    WaitForOutcome, // the outcome's toast is shown
    Undo, // the user presses "Undo"
    CloseToast, // the toast goes away
};

// One expected event with its complete field set. scenarios() compares the keys as well as the
// values, so a field missing here fails the test just as a wrong value does.
struct ExpectedEvent
{
    QString name;
    Fields fields; // values: exact, or "{uuid}", "{id}", "{ms}", "{any}"
};

// Looked up again at each call instead of being cached, because noCollectorNoEvents() replaces the
// collector object while the tests run.
KDcInfoC *collector()
{
    return KCoreApplication::instance()->getDcInfo();
}

// The six fields that every expected event starts from. Only the open position varies: "toast" for
// a use begun with "Fix Now", "toolbar" for one begun by the host.
Fields common(const QString &openPosition)
{
    return { { QStringLiteral("comp"), QStringLiteral("pdf") },
             { QStringLiteral("open_position"), openPosition },
             { QStringLiteral("ai_type"), QStringLiteral("ZUV_AI") },
             { QStringLiteral("rp"), QStringLiteral("1") },
             { QStringLiteral("function_name"), QStringLiteral("AI Fix") },
             { QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix") } };
}

// Merges two field sets. The first is taken by value, so the shared constants stay untouched, and
// insert() overwrites, so on a duplicate key the value from the second set wins.
Fields with(Fields fields, const Fields &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        fields.insert(it.key(), it.value());
    return fields;
}

// Compared literally, so these values must be exactly what the feature reports for the test's
// document. The tip bar's ai_funcshow is the one expected event without them.
const Fields identity { { QStringLiteral("integritycheckvalue"), QStringLiteral("icv-1") },
                        { QStringLiteral("cloud_file_id"), QStringLiteral("cloud-1") } };
const Fields function { { QStringLiteral("function_code"), QStringLiteral("zuv_pdf_ai_fix") } };

// One pattern serves both the track and the action id. An empty pattern still puts both keys into
// the set, so a host-started use must send the two fields, only without a value.
Fields ids(const QString &track)
{
    return { { QStringLiteral("session_id"), QStringLiteral("{id}") },
             { QStringLiteral("request_id"), QStringLiteral("{id}") },
             { QStringLiteral("track_id"), track },
             { QStringLiteral("action_id"), track } };
}

// Carries ids that are already filled in, but neither the document's identity nor a session or
// request id, since no request exists when the tip bar appears. That makes 6 + 1 + 4 = 11 fields.
ExpectedEvent funcShow()
{
    return { QStringLiteral("ai_funcshow"),
             with(common(QStringLiteral("toast")),
                  with(function,
                       { { QStringLiteral("func_name"), QStringLiteral("AI Fix") },
                         { QStringLiteral("track_id"), QStringLiteral("{uuid}") },
                         { QStringLiteral("action_id"), QStringLiteral("{uuid}") },
                         { QStringLiteral("clickable"), QStringLiteral("other") } })) };
}

// Has no track or action id, unlike the ai_funcshow before it and the ai_clickrequest after it.
// The operate value is "use" for the button and "auto_close" when the tip bar's time runs out.
ExpectedEvent click(const QString &operate)
{
    Fields fields = with(common(QStringLiteral("toast")), identity);
    fields.insert(QStringLiteral("click_operate"), operate);
    return { QStringLiteral("ai_click"), fields };
}

// Here request_source is fixed to "request", and there is no session or request id yet; those
// start with the events built on requestFields().
ExpectedEvent clickRequest()
{
    return { QStringLiteral("ai_clickrequest"),
             with(with(common(QStringLiteral("toast")), identity),
                  with(function,
                       { { QStringLiteral("request_source"), QStringLiteral("request") },
                         { QStringLiteral("track_id"), QStringLiteral("{uuid}") },
                         { QStringLiteral("action_id"), QStringLiteral("{uuid}") } })) };
}

// The request's events carry the worker's copies of identity and ids; a use
// started by the host has no track or action id.
Fields requestFields(const QString &openPosition, const QString &track, const QString &source)
{
    return with(with(with(common(openPosition), identity), function),
                with(ids(track), { { QStringLiteral("request_source"), source } }));
}

ExpectedEvent createRequest(const QString &openPosition, const QString &track,
                            const QString &source)
{
    return { QStringLiteral("ai_createrequest"), requestFields(openPosition, track, source) };
}

// The fail reason is added only when one is given, so for results such as "success" or "no_result"
// the key must be absent from the posted event, not merely empty.
ExpectedEvent requestResult(const QString &openPosition, const QString &track,
                            const QString &source, const QString &result,
                            const QString &failReason = QString())
{
    Fields fields = with(requestFields(openPosition, track, source),
                         { { QStringLiteral("duration"), QStringLiteral("{ms}") },
                           { QStringLiteral("result"), result } });
    if (!failReason.isEmpty())
        fields.insert(QStringLiteral("fail_reason"), failReason);
    return { QStringLiteral("ai_requestresult"), fields };
}

// The reason alone decides the scene. Without one the use counts as finished, even when the server
// answered with an error, and the type is ignored. With one, for example "regular" and "timeout",
// the scene is "discontinue" and both values are expected as well.
ExpectedEvent finishRequest(const QString &openPosition, const QString &track,
                            const QString &source, const QString &type = QString(),
                            const QString &reason = QString())
{
    Fields fields = with(requestFields(openPosition, track, source),
                         { { QStringLiteral("total_duration"), QStringLiteral("{ms}") } });
    if (reason.isEmpty()) {
        fields.insert(QStringLiteral("scene"), QStringLiteral("finish"));
    } else {
        fields.insert(QStringLiteral("scene"), QStringLiteral("discontinue"));
        fields.insert(QStringLiteral("discontinue_type"), type);
        fields.insert(QStringLiteral("discontinue_reason"), reason);
    }
    return { QStringLiteral("ai_finishrequest"), fields };
}

// Tells whether the user kept the result ("adopt") or took it back ("revoke"). It is expected only
// in scenarios that close the toast.
ExpectedEvent resultUse(const QString &openPosition, const QString &track, const QString &source,
                        const QString &answer)
{
    return { QStringLiteral("ai_resultuse"),
             with(requestFields(openPosition, track, source),
                  { { QStringLiteral("answer_use"), answer } }) };
}

// Compares one field's value with its pattern. Three placeholders check the form of values that
// differ from run to run; any other pattern has to be equal to the value, so an empty pattern
// accepts only an empty value.
bool matches(const QString &pattern, const QString &value)
{
    // Static, so each expression is compiled once although this function runs for every field. The
    // form is 32 lowercase hexadecimal digits, so a UUID written with braces or dashes fails.
    static const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{32}$"));
    // Thirteen digits, a decimal number and twelve lowercase hexadecimal digits, joined by
    // underscores: 1700000000000_12.5_0123456789ab matches, while the same id with a twelve-digit
    // first part does not.
    static const QRegularExpression id(QStringLiteral("^\\d{13}_\\d+\\.\\d+_[0-9a-f]{12}$"));
    static const QRegularExpression ms(QStringLiteral("^\\d+$"));
    if (pattern == QLatin1String("{uuid}"))
        return uuid.match(value).hasMatch();
    if (pattern == QLatin1String("{id}"))
        return id.match(value).hasMatch();
    if (pattern == QLatin1String("{ms}"))
        return ms.match(value).hasMatch();
    return pattern == value;
}

} // namespace

// QTest::addColumn() and QFETCH need both vector types known to the meta-type system. The macro
// specializes a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(QVector<Step>)
Q_DECLARE_METATYPE(QVector<ExpectedEvent>)

class TestUsageEvents : public QObject
{
    Q_OBJECT

private:
    // Holds the event file of eventFileJoinsByTheSession() and is removed together with the test
    // object.
    QTemporaryDir m_tmp;
    // One server serves all tests. init() drops its recorded requests, but the gateway's answer
    // stays as it was set, so each test sets its own before it starts a reflow.
    std::unique_ptr<ReflowServer> m_server;
    const QByteArray m_pdf = ReflowServer::resultPdf(64 * 1024);

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // With a proxy from the developer's environment, requests meant for the loopback server
        // could be sent elsewhere.
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);
        m_server = std::make_unique<ReflowServer>();
        QVERIFY(m_server->isListening());
    }

    // Runs before every test function and every data row, because the server, the collector and
    // the application object outlive a single row.
    void init()
    {
        m_server->clearRequests();
        collector()->clearEvents();
        // The ids of a use live as dynamic properties on the application, so they survive the
        // controller. Setting an invalid QVariant removes such a property; otherwise one row's
        // track id could turn up in the next row's events.
        for (const char *name : { props::trackId, props::actionId, props::requestId,
                                  props::sessionId, props::requestSource, props::clickStartMs })
            qApp->setProperty(name, QVariant());
    }

    void cleanup()
    {
        // processEvents() leaves objects scheduled with deleteLater() alone, so they are flushed
        // explicitly. Without this, widgets of one row could live on into the next.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each row streams its values in the order of the columns declared here. A scenario's expected
    // events are complete, so an event that must not occur is tested by leaving it out.
    void scenarios_data()
    {
        QTest::addColumn<QVector<Step>>("steps");
        QTest::addColumn<QString>("gateway"); // "success", "optimal", "no-url", "error", "slow"
        // Empties the texts of the request's second block before it is sent.
        QTest::addColumn<bool>("zeroNewBox");
        // False signs in a user without the privilege and leaves the controller to find that out
        // during the request.
        QTest::addColumn<bool>("privileged");
        QTest::addColumn<QVector<ExpectedEvent>>("events");
        const QString toast = QStringLiteral("toast");
        const QString toolbar = QStringLiteral("toolbar");
        const QString uuid = QStringLiteral("{uuid}");
        const QString request = QStringLiteral("request");

        // The longest sequence, with all seven kinds of event. The "adopt" event depends on the
        // last step: it comes when the toast closes without "Undo" having been pressed.
        QTest::newRow("tip bar use, kept")
            << QVector<Step> { Step::ShowTipBar, Step::FixNow, Step::WaitForOutcome,
                               Step::CloseToast }
            << QStringLiteral("success") << false << true
            << QVector<ExpectedEvent> { funcShow(),
                                        click(QStringLiteral("use")),
                                        clickRequest(),
                                        createRequest(toast, uuid, request),
                                        requestResult(toast, uuid, request,
                                                      QStringLiteral("success")),
                                        finishRequest(toast, uuid, request),
                                        resultUse(toast, uuid, request, QStringLiteral("adopt")) };
        // The toast is closed after "Undo" as well, to prove that closing does not add an "adopt"
        // to the "revoke" already posted.
        QTest::newRow("tip bar use, undone")
            << QVector<Step> { Step::ShowTipBar, Step::FixNow, Step::WaitForOutcome, Step::Undo,
                               Step::CloseToast }
            << QStringLiteral("success") << false << true
            << QVector<ExpectedEvent> { funcShow(),
                                        click(QStringLiteral("use")),
                                        clickRequest(),
                                        createRequest(toast, uuid, request),
                                        requestResult(toast, uuid, request,
                                                      QStringLiteral("success")),
                                        finishRequest(toast, uuid, request),
                                        resultUse(toast, uuid, request, QStringLiteral("revoke")) };
        // The slow answer keeps the request open while the user stops it. Waiting for the gateway
        // first guarantees that ai_createrequest is due; as no answer was used, there is no
        // ai_requestresult.
        QTest::newRow("stop after the gateway request")
            << QVector<Step> { Step::FixNow, Step::WaitForGateway, Step::Stop,
                               Step::WaitForOutcome }
            << QStringLiteral("slow") << false << true
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        createRequest(toast, uuid, request),
                                        finishRequest(toast, uuid, request,
                                                      QStringLiteral("artificial"),
                                                      QStringLiteral("user_cancel")) };
        // Takes the same path as the stop, but the discontinue type is "regular" instead of
        // "artificial", which tells a time-out from a user's decision.
        QTest::newRow("time-out") << QVector<Step> { Step::FixNow, Step::WaitForGateway,
                                                     Step::TimeOut, Step::WaitForOutcome }
                                  << QStringLiteral("slow") << false << true
                                  << QVector<ExpectedEvent> {
                                         click(QStringLiteral("use")), clickRequest(),
                                         createRequest(toast, uuid, request),
                                         finishRequest(toast, uuid, request,
                                                       QStringLiteral("regular"),
                                                       QStringLiteral("timeout"))
                                     };
        // Nothing was changed in the document, so the use ends as finished and no ai_resultuse
        // follows.
        QTest::newRow("already optimal")
            << QVector<Step> { Step::FixNow, Step::WaitForOutcome } << QStringLiteral("optimal")
            << false << true
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        createRequest(toast, uuid, request),
                                        requestResult(toast, uuid, request,
                                                      QStringLiteral("already_optimal")),
                                        finishRequest(toast, uuid, request) };
        // The request ends before anything is sent, so ai_createrequest and ai_requestresult are
        // both missing. The finish event must still carry a session and a request id, so these
        // have to exist before the first network call.
        QTest::newRow("new box of zeros")
            << QVector<Step> { Step::FixNow, Step::WaitForOutcome } << QStringLiteral("success")
            << true << true
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        finishRequest(toast, uuid, request) };
        // The answer has the success code 200 but an empty data object. It is reported as
        // "no_result" and not as a failure, so no fail reason is expected.
        QTest::newRow("success without URL")
            << QVector<Step> { Step::FixNow, Step::WaitForOutcome } << QStringLiteral("no-url")
            << false << true
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        createRequest(toast, uuid, request),
                                        requestResult(toast, uuid, request,
                                                      QStringLiteral("no_result")),
                                        finishRequest(toast, uuid, request) };
        // The reported reason is the feature's own "-5", not the server's code 500100. The scene
        // remains "finish", because the use ran to its end.
        QTest::newRow("server error")
            << QVector<Step> { Step::FixNow, Step::WaitForOutcome } << QStringLiteral("error")
            << false << true
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        createRequest(toast, uuid, request),
                                        requestResult(toast, uuid, request, QStringLiteral("fail"),
                                                      QStringLiteral("-5")),
                                        finishRequest(toast, uuid, request) };
        // There is no wait for an outcome here, so the finish event has to arrive by the end of
        // the short wait that follows the last step.
        QTest::newRow("access denied")
            << QVector<Step> { Step::FixNow } << QStringLiteral("success") << false << false
            << QVector<ExpectedEvent> { click(QStringLiteral("use")), clickRequest(),
                                        finishRequest(toast, uuid, request,
                                                      QStringLiteral("regular"),
                                                      QStringLiteral("no_ai_access")) };
        // Without a press there is no request, so neither event has a session id.
        QTest::newRow("tip bar left alone")
            << QVector<Step> { Step::ShowTipBar, Step::TipBarTimesOut } << QStringLiteral("success")
            << false << true
            << QVector<ExpectedEvent> { funcShow(), click(QStringLiteral("auto_close")) };
        // With no press before it, the use has no click events, its position is "toolbar", and the
        // track id, action id and request source are present but empty.
        QTest::newRow("host-started use without a tip bar")
            << QVector<Step> { Step::HostRequests, Step::WaitForOutcome, Step::CloseToast }
            << QStringLiteral("success") << false << true
            << QVector<ExpectedEvent> {
                   createRequest(toolbar, QString(), QString()),
                   requestResult(toolbar, QString(), QString(), QStringLiteral("success")),
                   finishRequest(toolbar, QString(), QString()),
                   resultUse(toolbar, QString(), QString(), QStringLiteral("adopt"))
               };
    }

    // Prepares the server and the account, plays the steps in order, then compares names, keys and
    // values in that order, so that a failure shows the coarsest difference first. A failed check
    // inside a step returns at once and skips the comparison.
    void scenarios()
    {
        QFETCH(QVector<Step>, steps);
        QFETCH(QString, gateway);
        QFETCH(bool, zeroNewBox);
        QFETCH(bool, privileged);
        QFETCH(QVector<ExpectedEvent>, events);

        if (gateway == QLatin1String("success")) {
            m_server->answerWithSuccess(m_pdf);
        } else if (gateway == QLatin1String("slow")) {
            m_server->answerWithSuccess(m_pdf);
            HttpAnswer slow
                = HttpAnswer::text(200, ReflowServer::eventStream(m_server->successJson()));
            // Long enough for the Stop or TimeOut step to run while the answer is still
            // outstanding.
            slow.delayMs = 2000;
            m_server->setGatewayAnswer(slow);
        } else {
            // Any name other than "optimal" and "no-url" ends up with the error answer, so a
            // misspelt gateway in a row shows as a server error.
            const QByteArray json = gateway == QLatin1String("optimal")
                ? QByteArray("{\"code\":200004}")
                : gateway == QLatin1String("no-url")
                ? QByteArray("{\"code\":200,\"data\":{}}")
                : QByteArray("{\"code\":500100,\"msg\":\"busy\"}");
            m_server->setGatewayAnswer(HttpAnswer::text(200, ReflowServer::eventStream(json)));
        }

        // Declared before the controller, which is given its address, so that the host is
        // destroyed after it.
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        KAccountSdkProxy *accounts = KCoreApplication::instance()->getAccountSDK();
        if (privileged) {
            accounts->signIn(QStringLiteral("u1"), QStringLiteral("User"), true);
            controller.refreshAiAccess();
        } else {
            // Undecided until the request asks the access plug-in.
            const bool blocked = accounts->blockSignals(true);
            // With signals blocked, the controller does not hear of the sign-in and cannot settle
            // the access question early. The previous blocking state is restored afterwards, not
            // simply switched off.
            accounts->signIn(QStringLiteral("u1"), QStringLiteral("User"), false);
            accounts->blockSignals(blocked);
        }
        // init() cleared the collector before this controller existed; this drops whatever the
        // sign-in and the access check may have posted.
        collector()->clearEvents();

        AiReflowRequest request = lumotest::sampleRequest(0);
        if (zeroNewBox)
            request.secondBlock.texts.clear();
        int requests = 0;
        const auto hostRequests = [&] {
            ++requests;
            controller.requestReflow(request, {});
        };

        for (Step step : qAsConst(steps)) {
            switch (step) {
            case Step::ShowTipBar:
                controller.showTipBar(0, request.secondBlock.bounds, 0);
                QTRY_VERIFY(inspect(controller).tipBar());
                break;
            case Step::TipBarTimesOut: {
                // Found by its object name, so renaming the timer in the controller breaks this
                // step.
                auto *timer = controller.findChild<QTimer *>(QStringLiteral("aiReflowTipBarTimer"));
                QVERIFY2(timer, "the tip bar's auto-hide timer");
                // The real interval is checked before the timer is restarted with 0, since after
                // that the five seconds could no longer be seen.
                QCOMPARE(timer->interval(), 5000);
                QVERIFY(timer->isActive());
                // Fires now instead of after five seconds.
                timer->start(0);
                QTRY_VERIFY(!inspect(controller).tipBar());
                break;
            }
            case Step::FixNow:
                // The controller only asks the host for the fix; the request itself is the host's
                // task. The test checks that the host was asked exactly once and then plays its
                // part.
                controller.onFixClicked();
                QCOMPARE(host.fixRequestedCount, 1);
                hostRequests();
                break;
            case Step::HostRequests:
                hostRequests();
                break;
            case Step::WaitForGateway:
                // The gateway's request is the third one the server gets in a use, so waiting for
                // fewer would let the next step run too early.
                QVERIFY(m_server->http().waitForRequests(3));
                break;
            case Step::Stop:
                controller.stopReflow();
                break;
            case Step::TimeOut:
                // Calls the slot by name, so the test need not wait for the session's timer. The
                // call returns false if no such slot exists, which catches a renamed one.
                QVERIFY(QMetaObject::invokeMethod(&controller, "onReflowTimeout"));
                break;
            case Step::WaitForOutcome:
                // The limit has to leave room for the slow gateway's 2000 ms on top of the rest of
                // the use.
                QTRY_VERIFY_WITH_TIMEOUT(!controller.toasts.isEmpty(), 15000);
                break;
            case Step::Undo:
                QVERIFY(controller.toasts.last().onButton);
                controller.toasts.last().onButton();
                break;
            case Step::CloseToast:
                QVERIFY(inspect(controller).toast());
                inspect(controller).toast()->close();
                // Deletes the closed toast now if it was scheduled with deleteLater(), as waiting
                // in a nested event processing may not do so.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QTRY_VERIFY(!inspect(controller).toast());
                break;
            }
        }
        // Gives late events time to arrive, so that a surplus one at the end is noticed too.
        QTest::qWait(20);

        const QVector<KDcEvent> posted = collector()->events();
        QStringList names;
        for (const KDcEvent &event : posted)
            names << event.name;
        QStringList expectedNames;
        for (const ExpectedEvent &event : qAsConst(events))
            expectedNames << event.name;
        // Equal lists also mean equal lengths, which makes the index into the expected events
        // valid in the loop below.
        QCOMPARE(names, expectedNames);
        for (int i = 0; i < posted.size(); ++i) {
            const Fields &actual = posted[i].fields;
            const Fields &expected = events[i].fields;
            QStringList keys = actual.keys();
            QStringList expectedKeys = expected.keys();
            // QHash returns its keys in no defined order, so both lists are sorted before they are
            // compared. The comparison finds surplus fields as well as missing ones.
            keys.sort();
            expectedKeys.sort();
            QCOMPARE(keys, expectedKeys);
            for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
                QVERIFY2(matches(it.value(), actual.value(it.key())),
                         qPrintable(posted[i].name + QLatin1Char(' ') + it.key()
                                    + QLatin1String(" = ") + actual.value(it.key())));
            }
        }
        // One use: every event that carries a session id carries the same.
        QSet<QString> sessions;
        for (const KDcEvent &event : posted) {
            if (event.fields.contains(QStringLiteral("session_id")))
                sessions << event.fields.value(QStringLiteral("session_id"));
        }
        // Zero is allowed, because a tip bar that is left alone posts no event with a session id.
        QVERIFY(sessions.size() <= 1);
    }

    // Without a collector nothing is posted and the feature is unchanged.
    void noCollectorNoEvents()
    {
        auto *app = KCoreApplication::instance();
        app->setDcInfo(nullptr);
        // Installs a new collector however the test ends; init() and the other tests use the
        // pointer without a null check. Declared before the controller, the guard runs after the
        // controller is gone, so the whole use passes without a collector.
        const auto restore = qScopeGuard([app] { app->setDcInfo(new KDcInfoC); });
        m_server->answerWithSuccess(m_pdf);
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                              QStringLiteral("User"), true);
        controller.refreshAiAccess();
        controller.showTipBar(0, lumotest::sampleRequest().secondBlock.bounds, 0);
        // The track and action ids are filled in only for the event.
        QVERIFY(qApp->property(props::trackId).toString().isEmpty());
        controller.onFixClicked();
        controller.requestReflow(lumotest::sampleRequest(), {});
        QTRY_VERIFY_WITH_TIMEOUT(!controller.toasts.isEmpty(), 15000);
        // The use must reach its normal success message, which shows that the missing collector
        // did not stop it on the way.
        QCOMPARE(controller.toasts.last().text, QStringLiteral("Fixed"));
    }

    // The collector can also write its events to a file, one JSON object per
    // line, which joins into one use by session id.
    void eventFileJoinsByTheSession()
    {
        const QString path = m_tmp.filePath(QStringLiteral("events.jsonl"));
        QVERIFY(collector()->setEventLogFile(path));
        // The collector outlives this test, so the path is reset even when a check fails.
        const auto stop = qScopeGuard([] { collector()->setEventLogFile(QString()); });
        m_server->answerWithSuccess(m_pdf);
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                              QStringLiteral("User"), true);
        controller.refreshAiAccess();
        controller.onFixClicked();
        controller.requestReflow(lumotest::sampleRequest(), {});
        QTRY_VERIFY_WITH_TIMEOUT(!controller.toasts.isEmpty(), 15000);

        // Read as soon as the toast appears, while logging is still on, so each event must have
        // reached the file by then.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList names;
        QSet<QString> sessions;
        for (const QByteArray &line : file.readAll().split('\n')) {
            // Splitting after a final line break yields one empty piece, which is not an event.
            if (line.isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            names << object.value(QLatin1String("name")).toString();
            const QJsonObject fields = object.value(QLatin1String("fields")).toObject();
            if (fields.contains(QLatin1String("session_id")))
                sessions << fields.value(QLatin1String("session_id")).toString();
        }
        // The parentheses keep the commas of the braced list from being taken as macro arguments.
        // No tip bar was shown and the toast is still open, so ai_funcshow and ai_resultuse are
        // not in the list.
        QCOMPARE(
            names,
            (QStringList { QStringLiteral("ai_click"), QStringLiteral("ai_clickrequest"),
                           QStringLiteral("ai_createrequest"), QStringLiteral("ai_requestresult"),
                           QStringLiteral("ai_finishrequest") }));
        // Exactly one here, unlike in scenarios(): a request was made, so a session id must be
        // present, and its events must share it.
        QCOMPARE(sessions.size(), 1);
    }
};

// The generated .moc file is included below because the Q_OBJECT class is declared in a source
// file and not in a header.
LUMO_TEST_MAIN(TestUsageEvents)
#include "tst_usageevents.moc"
