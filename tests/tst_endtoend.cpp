// The whole feature against a loopback server: uploads, the gateway's event
// stream, the download and the host's replacement, through the real network
// module. Each fault row ends with exactly one outcome and one toast, and
// leaves no file of the add-on behind.
//
// CTest runs it twice: "endtoend" on our own network module, which offers
// the streamed form and unbuffered replies, and "endtoend_strictnet" on the
// strict module (tests/support/strictnetwork.h), a host's module as the
// add-on may rely on it, found by the add-on's own lookup in place of ours.
#include "fakehost.h"
#include "reflowserver.h"
#include "recordingcontroller.h"
#include "testapp.h"

#include "strictnetpaths.h"

#include "controller/uicontroller_p.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "pavlink/capabilities.h"
#include "pavlink/pavlink.h"
#include "pxr/pxr.h"

#include "nzolite/kaccountsdk.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include <dlfcn.h>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::HttpAnswer;
using lumotest::RecordedRequest;
using lumotest::RecordingController;
using lumotest::ReflowServer;

namespace {

// What the gateway, the upload endpoint and the file server do in one row.
struct Scenario
{
    // Rows that fail before the download leave download at its default and set only this answer.
    HttpAnswer gateway;
    HttpAnswer download;
    QByteArray downloadPath = "/results/fixed.pdf";
    // Where runSession() interrupts the session. The first three points go through stopReflow(),
    // as a user's stop would; the TimeOut ones invoke onReflowTimeout. The worker's outcome can be
    // the same for both, so the toast is what tells them apart.
    enum class Stop {
        None,
        DuringGateway,
        DuringDownload,
        DuringReplace,
        TimeOutDuringReplace,
        TimeOutDuringGateway,
        TimeOutDuringDownload
    } stop = Stop::None;
    bool replaceSucceeds = true;
    // When false, runSession() clears the worker's callback after the session has started.
    bool replaceCallback = true;
    // Imitated with a file size limit on the process, so nothing has to fill a real disk.
    bool fullDisk = false;
};

// Written by the lambda that runSession() connects to the worker's finished signal.
struct RecordedOutcome
{
    // Incremented on each signal, not just set, so that a second outcome shows up as 2 and fails
    // the comparison with 1.
    int count = 0;
    // A value no test expects, so that a missing outcome cannot pass for the success code 0.
    int code = 999;
    QString message;
};

} // namespace

// Lets faults_data() put a Scenario into a QVariant and faults() take it out again. The macro
// specializes a Qt template, so it has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Scenario)

class TestEndToEnd : public QObject
{
    Q_OBJECT

private:
    // Becomes TMPDIR in initTestCase(), so files of other processes cannot turn up in
    // addOnFiles(). It is declared before the server and therefore removed after the server is
    // gone.
    QTemporaryDir m_tmp;
    std::unique_ptr<ReflowServer> m_server;
    const QByteArray m_pdf = ReflowServer::resultPdf(1 << 20);

    // Looks in QDir::tempPath(), so it depends on initTestCase() having redirected TMPDIR.
    // QDir::System adds entries that are not regular files, such as broken links and sockets,
    // which would otherwise be missed as leftovers.
    QStringList addOnFiles() const
    {
        return QDir(QDir::tempPath())
            .entryList({ QStringLiteral("ai_reflow_*") }, QDir::Files | QDir::System);
    }

    // Runs one session to its outcome under the scenario.
    void runSession(RecordingController &controller, FakeHost &host, const Scenario &scenario,
                    RecordedOutcome &outcome)
    {
        // Both answers have to be in place before requestReflow(), since the server is shared by
        // the tests and would otherwise still hold those of the previous session.
        m_server->setGatewayAnswer(scenario.gateway);
        m_server->setDownloadAnswer(scenario.download);
        host.replaceSucceeds = scenario.replaceSucceeds;
        if (scenario.stop == Scenario::Stop::DuringReplace)
            host.duringReplace = [&controller] { controller.stopReflow(); };
        if (scenario.stop == Scenario::Stop::TimeOutDuringReplace) {
            // The warning is announced only when the callback runs. Qt Test fails a test whose
            // ignored message never arrives, so this also demands that the time-out really logs
            // it.
            host.duringReplace = [&controller] {
                QTest::ignoreMessage(QtWarningMsg,
                                     "[AI Reflow] Reflow timeout after 20000 ms, cancel waiting");
                QMetaObject::invokeMethod(&controller, "onReflowTimeout");
            };
        }

        controller.setHost(&host);
        controller.requestReflow(lumotest::sampleRequest(1), {});
        // The worker is looked up after requestReflow() because it belongs to the session just
        // started. The signal is connected before this function waits for anything, so an outcome
        // that arrives through the event loop is not missed.
        KAiReflowWorker *worker = inspect(controller).worker();
        // A failed check returns from this helper only, not from the test that called it. Callers
        // therefore ask QTest::currentTestFailed() before they look at the outcome.
        QVERIFY(worker);
        connect(worker, &KAiReflowWorker::finished, this,
                [&outcome](int code, const QString &message) {
                    ++outcome.count;
                    outcome.code = code;
                    outcome.message = message;
                });
        // Has to follow requestReflow(), which is where the worker comes from, and precede the
        // waits below, during which the download could finish.
        if (!scenario.replaceCallback)
            worker->setReplaceCallback({});

        if (scenario.stop == Scenario::Stop::DuringGateway) {
            // A session sends two uploads, then the gateway request, then the download. The third
            // request in the server's record therefore means that the gateway has been asked, the
            // fourth that the download has begun. If the request never comes, nothing is stopped
            // and the checks on the outcome fail instead.
            if (m_server->http().waitForRequests(3))
                controller.stopReflow();
        } else if (scenario.stop == Scenario::Stop::DuringDownload) {
            if (m_server->http().waitForRequests(4))
                controller.stopReflow();
        } else if (scenario.stop == Scenario::Stop::TimeOutDuringGateway
                   || scenario.stop == Scenario::Stop::TimeOutDuringDownload) {
            // The session's own timer, fired rather than waited for.
            const int requests = scenario.stop == Scenario::Stop::TimeOutDuringGateway ? 3 : 4;
            if (m_server->http().waitForRequests(requests)) {
                QTimer *timer = inspect(controller).timeoutTimer();
                // Invoking the slot by hand bypasses the timer, so these two checks are what
                // proves that the session armed it, and with 20000 ms.
                QVERIFY(timer->isActive());
                QCOMPARE(timer->interval(), 20000);
                QTest::ignoreMessage(QtWarningMsg,
                                     "[AI Reflow] Reflow timeout after 20000 ms, cancel waiting");
                QVERIFY(QMetaObject::invokeMethod(&controller, "onReflowTimeout"));
            }
        }

        // Filled and restored only under fullDisk; other rows leave the process's limits alone.
        struct rlimit saved
        {
        };
        if (scenario.fullDisk) {
            // The disk fills up once the download has begun.
            QTRY_VERIFY_WITH_TIMEOUT(m_server->http().requestCount() >= 4, 10000);
            // Only the soft limit is lowered. The hard limit stays as it was, so the process may
            // raise the soft one again without privileges.
            getrlimit(RLIMIT_FSIZE, &saved);
            struct rlimit small = saved;
            // 64 * 1024 is 65536 bytes, less than one 300000-byte chunk of the row that uses it,
            // so the write fails well before the download is complete. The limit holds for the
            // whole process, not just for the add-on's file.
            small.rlim_cur = 64 * 1024;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        QTRY_VERIFY_WITH_TIMEOUT(outcome.count > 0, 20000);
        // Lifted as soon as the outcome is in, so that later writes, those of the following tests
        // included, are not cut off.
        if (scenario.fullDisk)
            setrlimit(RLIMIT_FSIZE, &saved);
        // Nothing more arrives afterwards.
        QTest::qWait(50);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Writes past a file size limit fail instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        // Everything below builds on this directory; a failure in initTestCase() keeps the tests
        // from running.
        QVERIFY(m_tmp.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        // Proves that the redirection took effect before any test relies on it. tempPath()
        // resolves symbolic links, hence the canonical form on the other side.
        QCOMPARE(QDir::tempPath(), QDir(m_tmp.path()).canonicalPath());
        // A proxy configured in the surrounding environment could otherwise receive the requests
        // meant for the loopback server.
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);

        m_server = std::make_unique<ReflowServer>();
        QVERIFY(m_server->isListening());

        // The gateway request is later expected to carry this "u1" in its AI-Gateway-Uid header.
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                              QStringLiteral("User"), true);
    }

    void init()
    {
        // The server outlives the single test, while runSession() waits for the third or fourth
        // request and the fix test reads requests by index. Both need the record to start empty.
        m_server->clearRequests();
    }

    // Runs after the test's own host and controller have gone out of scope. processEvents() does
    // not reliably carry out deleteLater(), so the deferred deletions are sent explicitly and
    // nothing of this session lingers into the next.
    void cleanup()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The run's module is the one the add-on found, and it says what it
    // offers: ours everything it declares, the strict one nothing.
    void findsTheNetworkModuleOfThisRun()
    {
        const bool strict = qEnvironmentVariableIsSet("LUMO_TEST_STRICTNET");
        if (strict)
            QCOMPARE(pxr::dirs::frameworks(QString(), nullptr), QStringLiteral(STRICTNET_DIR));
        // The same lookup the add-on uses, so the answer concerns the module the sessions of this
        // run will really get.
        AiNetworkManager *manager = loadNetworkManager();
        QVERIFY(manager);
        const quint32 capabilities = networkCapabilities(manager);
        // Released before the comparison, because a failing QCOMPARE returns at once and would
        // skip it. The capabilities are already copied into a local.
        manager->release();
        QCOMPARE(capabilities, strict ? 0u : quint32(pavlink::moduleCapabilities));
        if (strict) {
            // Loaded by the add-on's lookup, from the run's own directory.
            void *module = dlopen(STRICTNET_MODULE, RTLD_NOW | RTLD_NOLOAD);
            // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the
            // process, so a null here means the lookup picked another file.
            QVERIFY(module);
            QVERIFY(!dlsym(module, "pavlink_capabilities"));
            // Gives back just the reference that the dlopen() above added.
            dlclose(module);
        }
    }

    // What a host's module lacks ends the process on the strict module,
    // naming the slot, rather than landing wherever that slot points.
    void strictModuleRefusesWhatAHostsModuleLacks_data()
    {
        // Passed to the probe as its second argument; the report is text that must appear in its
        // error output.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("report");
        QTest::newRow("request url") << QStringLiteral("request-url")
                                     << QStringLiteral("AiNetworkRequest slot 6 called");
        QTest::newRow("request setBodyDevice") << QStringLiteral("request-setBodyDevice")
                                               << QStringLiteral("AiNetworkRequest slot 7 called");
        QTest::newRow("reply errorString") << QStringLiteral("reply-errorString")
                                           << QStringLiteral("INetworkReply slot 4 called");
    }
    void strictModuleRefusesWhatAHostsModuleLacks()
    {
        QFETCH(QString, call);
        QFETCH(QString, report);
        // A separate process, since the call is expected to kill whoever makes it.
        QProcess probe;
        probe.start(QStringLiteral(STRICTNET_PROBE), { QStringLiteral(STRICTNET_MODULE), call });
        // Also false when the probe cannot be started at all.
        QVERIFY(probe.waitForFinished(60000));
        const QString errors = QString::fromLocal8Bit(probe.readAllStandardError());
        // A crash alone would prove little, as any fault gives one. The report checked next ties
        // it to the intended slot.
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        QVERIFY2(errors.contains(report), qPrintable(errors));
    }

    void fixReplacesThePageAndUndoRevertsIt()
    {
        FakeHost host;
        RecordingController controller;
        controller.refreshAiAccess();
        Scenario scenario;
        scenario.gateway = HttpAnswer::text(200, ReflowServer::eventStream(m_server->successJson()));
        scenario.gateway.contentType = "text/event-stream";
        scenario.download = HttpAnswer::text(200, m_pdf);
        scenario.download.contentType = "application/pdf";
        // The pieces cover bytes 0 to 299999, 300000 to 699999 and the rest, so joined in order
        // they are m_pdf again. A lost, repeated or swapped piece changes the digest compared
        // below.
        scenario.download.chunks
            = { m_pdf.left(300000), m_pdf.mid(300000, 400000), m_pdf.mid(700000) };
        RecordedOutcome outcome;
        runSession(controller, host, scenario, outcome);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(outcome.count, 1);
        QCOMPARE(outcome.code, 0);
        QCOMPARE(outcome.message, QString());

        QCOMPARE(host.replaces.size(), size_t(1));
        QCOMPARE(QCryptographicHash::hash(host.replaces[0].content, QCryptographicHash::Sha1),
                 QCryptographicHash::hash(m_pdf, QCryptographicHash::Sha1));
        QCOMPARE(host.replaces[0].pages, (std::vector<int> { 2, 3, 4 }));
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Fixed"));
        QCOMPARE(controller.toasts[0].type, 2);
        QCOMPARE(controller.toasts[0].buttonText, QStringLiteral("Undo"));
        // Calls the button's handler directly in place of a click; the host must still be alive,
        // as the undo lands there.
        controller.toasts[0].onButton();
        QCOMPARE(host.undoCount, 1);
        QCOMPARE(addOnFiles(), QStringList());

        // What the gateway was told: both uploaded files and the block.
        const QList<RecordedRequest> requests = m_server->http().requests();
        // Two uploads, one gateway request, one download; a retry or a skipped step would change
        // the number.
        QCOMPARE(requests.size(), 4);
        const RecordedRequest &gateway = requests[2];
        QCOMPARE(gateway.path, QByteArray("/v1/reflow"));
        QCOMPARE(gateway.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(gateway.header("AI-Gateway-Product-Name"), QByteArray("zuv-pdf-pc"));
        QCOMPARE(gateway.header("AI-Gateway-Intention-Code"), QByteArray("zuv_pdf_ai_fix"));
        QCOMPARE(gateway.header("AI-Gateway-Audit-From"), QByteArray("AI_ZUV_AI_ORGANIZE"));
        QCOMPARE(gateway.header("AI-Gateway-Uid"), QByteArray("u1"));
        QVERIFY(!gateway.header("Client-Request-Id").isEmpty());
        const QJsonObject body = QJsonDocument::fromJson(gateway.body).object();
        // Compared as sets because either upload may be numbered first. If both fields named the
        // same file, the set would have one element and the comparison would fail.
        const QSet<QString> uploaded { m_server->url(QStringLiteral("/files/1.pdf")),
                                       m_server->url(QStringLiteral("/files/2.pdf")) };
        QCOMPARE((QSet<QString> { body.value(QLatin1String("pdf_url")).toString(),
                                  body.value(QLatin1String("pdf_saved_url")).toString() }),
                 uploaded);
        QCOMPARE(body.value(QLatin1String("use_vlm")), QJsonValue(true));
        QCOMPARE(body.value(QLatin1String("modify")).toArray().size(), 1);
        QCOMPARE(requests[3].method, QByteArray("GET"));
    }

    // The rows share one Scenario that is changed step by step. Settings carry over to the
    // following rows until s or the member is assigned anew, so inserting or moving a row can
    // alter those after it.
    void faults_data()
    {
        QTest::addColumn<QVariant>("scenarioHolder");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // a regular expression
        QTest::addColumn<QString>("toast");
        QTest::addColumn<int>("toastType");
        // Zero in every row: no fault, stop or time-out may make the host undo anything.
        QTest::addColumn<int>("undos");

        const QString failed = QStringLiteral("AI Reflow failed, please retry");
        // The scenario is copied into the row, so later changes to s do not reach rows already
        // added.
        const auto row = [](const char *name, const Scenario &scenario, int code,
                            const QString &message, const QString &toast, int type, int undos = 0) {
            QTest::newRow(name) << QVariant::fromValue(scenario) << code << message << toast << type
                                << undos;
        };
        const HttpAnswer pdf = HttpAnswer::text(200, ReflowServer::resultPdf(200000));

        Scenario s;
        s.gateway = HttpAnswer::text(500, "boom");
        row("gateway HTTP 500", s, -5, QStringLiteral("^HTTP 500: boom$"), failed, 3);

        s = Scenario();
        s.gateway = HttpAnswer::text(
            200, "event:start\ndata:{\"code\":100}\n\nevent:progress\ndata:{\"code\":101}\n\n");
        s.gateway.contentType = "text/event-stream";
        s.gateway.drop = HttpAnswer::Drop::MidBody;
        // The pattern takes any status number, since the row is about the failure being reported
        // as a gateway error, not about which status was seen.
        row("transfer drops mid-stream", s, -5, QStringLiteral("^HTTP \\d+: "), failed, 3);
        // Every event arrives, but not the stream's end.
        s.gateway.chunks = { "event:start\ndata:{\"code\":100}\n\n",
                             "event:progress\ndata:{\"code\":101}\n\n" };
        row("chunked stream drops mid-stream", s, -5, QStringLiteral("^HTTP \\d+: "), failed, 3);

        s = Scenario();
        s.gateway = HttpAnswer::text(
            200, ReflowServer::eventStream("{\"code\":200004,\"data\":{\"url\":\"http://127.0.0.1:9/x\"}}"));
        // The answer carries a URL, yet the expected outcome is still code 1 with the neutral
        // toast, not a download attempt.
        row("layout already optimal", s, 1, QStringLiteral("^Already optimal$"),
            QStringLiteral("Layout is optimal."), 0);

        s = Scenario();
        s.gateway = HttpAnswer::text(200, ReflowServer::eventStream("{\"code\":200,\"data\":{}}"));
        row("success without URL", s, -6, QStringLiteral("^No result URL in response$"), failed, 3);

        s = Scenario();
        s.gateway = HttpAnswer::text(200, "<html>bad gateway</html>");
        // The -6 inside the message is part of the text; the outcome's own code is -5.
        row("not an event stream", s, -5, QStringLiteral("^Server error -6: JSON parse failed: "),
            failed, 3);

        s = Scenario();
        // faults() replaces this marker with the server's success answer. The rows below keep this
        // gateway answer and vary what follows it.
        s.gateway = HttpAnswer::text(200, ReflowServer::eventStream("SUCCESS_RESULT_URL"));
        s.download = HttpAnswer::text(404, "gone");
        row("download 404", s, -4, QStringLiteral("^Download failed: HTTP 404$"), failed, 3);

        // Status 200 is not enough: an empty body has to fail before the host is asked to replace
        // anything.
        s.download = HttpAnswer::text(200, QByteArray());
        row("download empty", s, -4, QStringLiteral("^Downloaded file is empty$"), failed, 3);

        // A page cut short must never go into the document.
        s.download = pdf;
        s.download.drop = HttpAnswer::Drop::MidBody;
        row("download drops mid-body", s, -4, QStringLiteral("^Download failed: "), failed, 3);
        s.download.chunks = { ReflowServer::resultPdf(100000), ReflowServer::resultPdf(100000) };
        row("chunked download drops mid-body", s, -4, QStringLiteral("^Download failed: "), failed,
            3);

        s.download = pdf;
        // Assigning pdf just above also cleared the drop and the chunks of the previous rows, so
        // the host's refusal is the only fault left.
        s.replaceSucceeds = false;
        row("replacement refused", s, -1, QStringLiteral("^Page replacement failed$"), failed, 3);

        s.replaceSucceeds = true;
        s.replaceCallback = false;
        // Without a callback the outcome still counts as success; only the message says that no
        // page was replaced.
        row("no replace callback", s, 0, QStringLiteral("^Downloaded \\(no replace handler\\)$"),
            QStringLiteral("Fixed"), 2);

        s.replaceCallback = true;
        s.download = HttpAnswer::text(200, QByteArray());
        s.download.chunks = { ReflowServer::resultPdf(300000), ReflowServer::resultPdf(300000),
                              ReflowServer::resultPdf(300000) };
        // The pauses keep the download running while runSession() notices the fourth request and
        // lowers the limit; sent in one go, the file might be complete first.
        s.download.chunkDelayMs = 150;
        s.fullDisk = true;
        row("disk full during download", s, -1,
            QStringLiteral("^File write error during download$"), failed, 3);

        s.fullDisk = false;
        // Relies on the slow chunks of the row above, which leave time for the stop to arrive
        // mid-download.
        s.stop = Scenario::Stop::DuringDownload;
        row("stop during download", s, -7, QStringLiteral("^Generation stopped$"),
            QStringLiteral("Generation stopped"), 0);

        s = Scenario();
        s.gateway = HttpAnswer::text(200, ReflowServer::eventStream("SUCCESS_RESULT_URL"));
        // Holds the answer back for three seconds so that the stop meets a request still pending.
        s.gateway.delayMs = 3000;
        s.stop = Scenario::Stop::DuringGateway;
        row("stop during gateway request", s, -7, QStringLiteral("^Generation stopped$"),
            QStringLiteral("Generation stopped"), 0);

        s.gateway.delayMs = 0;
        s.download = pdf;
        s.stop = Scenario::Stop::DuringReplace;
        // Once the host is replacing the page, a stop comes too late: the session ends as a
        // success, with code 0 and the "Fixed" toast.
        row("stop while the host replaces the page", s, 0, QStringLiteral("^$"),
            QStringLiteral("Fixed"), 2, 0);
        s.stop = Scenario::Stop::TimeOutDuringReplace;
        row("time-out while the host replaces the page", s, 0, QStringLiteral("^$"),
            QStringLiteral("Fixed"), 2, 0);

        s = Scenario();
        s.gateway = HttpAnswer::text(200, ReflowServer::eventStream("SUCCESS_RESULT_URL"));
        s.gateway.delayMs = 3000;
        s.stop = Scenario::Stop::TimeOutDuringGateway;
        // The worker reports the same -7 and text as for a stop, but the user did not ask for it,
        // so the toast is the failure one.
        row("time-out during gateway request", s, -7, QStringLiteral("^Generation stopped$"),
            failed, 3);

        s.gateway.delayMs = 0;
        s.download = HttpAnswer::text(200, QByteArray());
        s.download.chunks = { ReflowServer::resultPdf(100000), ReflowServer::resultPdf(100000) };
        s.download.chunkDelayMs = 3000;
        s.stop = Scenario::Stop::TimeOutDuringDownload;
        row("time-out during download", s, -7, QStringLiteral("^Generation stopped$"), failed, 3);

        // Here the address comes under "result_url" with code 200002, and must lead to an ordinary
        // success.
        s = Scenario();
        s.gateway = HttpAnswer::text(
            200, ReflowServer::eventStream("{\"code\":200002,\"data\":{\"result_url\":\"RESULT_URL\"}}"));
        s.download = pdf;
        row("result_url only", s, 0, QStringLiteral("^$"), QStringLiteral("Fixed"), 2);
    }
    void faults()
    {
        QFETCH(QVariant, scenarioHolder);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, toast);
        QFETCH(int, toastType);
        QFETCH(int, undos);
        Scenario scenario = scenarioHolder.value<Scenario>();
        const QByteArray fixedUrl = m_server->url(QStringLiteral("/results/fixed.pdf")).toUtf8();
        // The order matters. RESULT_URL is also the tail of SUCCESS_RESULT_URL, so replacing it
        // first would leave "SUCCESS_" glued to an address. The quoted form goes before the bare
        // one so that the JSON object does not end up inside quotes. The key "result_url" is
        // untouched, as the replacement is case-sensitive.
        scenario.gateway.body.replace("\"SUCCESS_RESULT_URL\"", m_server->successJson());
        scenario.gateway.body.replace("SUCCESS_RESULT_URL", m_server->successJson());
        scenario.gateway.body.replace("RESULT_URL", fixedUrl);

        FakeHost host;
        RecordingController controller;
        controller.refreshAiAccess();
        // A stop that the time-out made is a failure too, but not one the
        // worker reported.
        if (toastType == 3 && code != -7)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Reflow FAILED")));
        RecordedOutcome outcome;
        runSession(controller, host, scenario, outcome);
        if (QTest::currentTestFailed())
            return;
        // runSession() waited a little after the first outcome, so a second one would have been
        // counted by now.
        QCOMPARE(outcome.count, 1);
        QCOMPARE(outcome.code, code);
        // Matches anywhere in the text, so the rows anchor their patterns themselves. "^Download
        // failed: " without a closing $ accepts whatever reason the network gives.
        QVERIFY2(QRegularExpression(message).match(outcome.message).hasMatch(),
                 qPrintable(outcome.message));
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, toast);
        QCOMPARE(controller.toasts[0].type, toastType);
        QCOMPARE(host.undoCount, undos);
        QVERIFY(!inspect(controller).isBusy());
        // Retried, because the files may be removed slightly after the outcome is reported.
        QTRY_COMPARE(addOnFiles(), QStringList());
        // The add-on's own list of temporary files must be empty too, not just the directory.
        QVERIFY(registeredTempFiles().isEmpty());
    }
};

// The test class is defined in a .cpp file, so its moc output has to be included here, after the
// class.
LUMO_TEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
