// The upload stage over the real network module against a loopback server:
// the bytes that arrive, the parallel start, the failures a server causes,
// and the proxy with credentials that never reach a log line. CTest runs it
// on our own module ("upload") and on the strict one ("upload_strictnet"),
// where the form goes whole and the answer is read whole.
#include "fakehost.h"
#include "fakenetwork.h"
#include "httpfixture.h"
#include "testapp.h"

#include "service/networkmanager.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "pavlink/capabilities.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::HttpAnswer;
using lumotest::HttpFixture;
using lumotest::RecordedRequest;

namespace {

// Every log line of the process, for the check that secrets stay out.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void recordLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

struct Run
{
    std::unique_ptr<KAiReflowWorker> worker;
    QStringList outcomes;
};

} // namespace

class TestUpload : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    std::unique_ptr<HttpFixture> m_server;
    FakeHost m_host;

    void start(Run &run)
    {
        run.worker = std::make_unique<KAiReflowWorker>();
        run.worker->setExportCallback([this](std::vector<int> &pages, const std::wstring &path) {
            return m_host.exportPages(pages, path);
        });
        run.worker->setPageCount(5);
        QObject::connect(run.worker.get(), &KAiReflowWorker::finished, run.worker.get(),
                         [&run](int code, const QString &message) {
                             run.outcomes << QString::number(code) + QLatin1Char(' ') + message;
                         });
        run.worker->start(lumotest::sampleRequest(0));
    }

    QStringList addOnFiles() const
    {
        return QDir(QDir::tempPath()).entryList({ QStringLiteral("ai_reflow_*") }, QDir::Files);
    }

    static QString fileName(const RecordedRequest &request)
    {
        const int start = request.body.indexOf("filename=\"") + 10;
        return QString::fromUtf8(request.body.mid(start, request.body.indexOf('"', start) - start));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        g_previousHandler = qInstallMessageHandler(recordLogLine);
    }

    void init()
    {
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);
        m_server = std::make_unique<HttpFixture>();
        QVERIFY(m_server->isListening());
        qputenv("LUMO_AI_UPLOAD_ENDPOINT", m_server->url(QStringLiteral("/upload")).toUtf8());
        // The next stage has nowhere to go: its outcome ends each run.
        qputenv("LUMO_AI_GATEWAY_ENDPOINT", m_server->url(QStringLiteral("/v1/reflow")).toUtf8());
        m_host = FakeHost();
    }

    void cleanup()
    {
        m_server.reset();
        QCOMPARE(addOnFiles(), QStringList());
    }

    // Both files arrive as multipart forms, byte for byte, with the SHA-1 of
    // their content, and the second is sent before the first is answered.
    void uploadsBothFilesInParallel()
    {
        QAtomicInt answered;
        m_server->post("/upload", [this, &answered](const RecordedRequest &request) {
            // Hold every answer until both requests are in.
            for (int i = 0; i < 200 && m_server->requestCount() < 2; ++i)
                QThread::msleep(10);
            answered.ref();
            const QString name = fileName(request);
            return HttpAnswer::text(
                201, QStringLiteral("{\"url\":\"http://127.0.0.1/stored/%1\"}").arg(name).toUtf8());
        });
        m_host.exportContent = QByteArrayLiteral("%PDF-1.4\n") + QByteArray(70000, 'x')
            + QByteArrayLiteral("\n%%EOF\n");
        Run run;
        start(run);
        QVERIFY(m_server->waitForRequests(2));
        QTRY_COMPARE(run.outcomes.size(), 1);
        QCOMPARE(answered.loadAcquire(), 2);
        // Both uploads succeeded; the run went on to the gateway, which the
        // fixture does not serve.
        QVERIFY2(!run.outcomes[0].startsWith(QLatin1String("-3")), qPrintable(run.outcomes[0]));

        const QList<RecordedRequest> requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        QSet<QString> names;
        for (int i = 0; i < 2; ++i) {
            const RecordedRequest &request = requests[i];
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.path, QByteArray("/upload"));
            const QByteArray contentType = request.header("Content-Type");
            QVERIFY2(contentType.startsWith("multipart/form-data; boundary=----AiReflowBoundary"),
                     contentType.constData());
            const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1);
            const QString name = fileName(request);
            names << name;
            const QByteArray sha
                = QCryptographicHash::hash(m_host.exportContent, QCryptographicHash::Sha1).toHex();
            QByteArray expected;
            expected += "--" + boundary + "\r\n";
            expected += "Content-Disposition: form-data; name=\"fsha\"\r\n\r\n";
            expected += sha + "\r\n";
            expected += "--" + boundary + "\r\n";
            expected += "Content-Disposition: form-data; name=\"file\"; filename=\"" + name.toUtf8()
                + "\"\r\nContent-Type: application/pdf\r\n\r\n";
            expected += m_host.exportContent + "\r\n";
            expected += "--" + boundary + "--\r\n";
            QCOMPARE(request.body, expected);
        }
        QCOMPARE(names.size(), 2);
        for (const QString &name : qAsConst(names))
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^ai_reflow_(pre|post)_\\d+_[0-9a-f]{16}\\.pdf$"))
                         .match(name)
                         .hasMatch(),
                     qPrintable(name));
        QCOMPARE(requests[2].path, QByteArray("/v1/reflow"));
    }

    // The post-edit page is read while the host exports the pre-edit one.
    // A host that writes it again in that time (here: longer, after the
    // early read is done) has the page as it left it uploaded, with the
    // digest of those bytes.
    void postPageRewrittenDuringThePreExportIsSentAsLeft()
    {
        m_server->post("/upload", [](const RecordedRequest &) {
            return HttpAnswer::text(200, "{\"url\":\"http://127.0.0.1/stored/x.pdf\"}");
        });
        const QByteArray first = QByteArrayLiteral("%PDF-1.4\n") + QByteArray(30000, 'a');
        const QByteArray rewritten = QByteArrayLiteral("%PDF-1.4\n") + QByteArray(30500, 'b');
        QString postPath;
        Run run;
        run.worker = std::make_unique<KAiReflowWorker>();
        run.worker->setExportCallback([&](std::vector<int> &, const std::wstring &path) {
            QFile file(QString::fromStdWString(path));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            if (postPath.isEmpty()) {
                postPath = file.fileName();
                return file.write(first) == first.size();
            }
            file.write(first);
            // The early read of the post-edit page has ended by now.
            if (!QThreadPool::globalInstance()->waitForDone(10000))
                return false;
            QFile post(postPath);
            return post.open(QIODevice::WriteOnly | QIODevice::Truncate)
                && post.write(rewritten) == rewritten.size();
        });
        run.worker->setPageCount(5);
        QObject::connect(run.worker.get(), &KAiReflowWorker::finished, run.worker.get(),
                         [&run](int code, const QString &message) {
                             run.outcomes << QString::number(code) + QLatin1Char(' ') + message;
                         });
        run.worker->start(lumotest::sampleRequest(0));
        QVERIFY(m_server->waitForRequests(2));
        QTRY_COMPARE(run.outcomes.size(), 1);

        const QList<RecordedRequest> requests = m_server->requests();
        QVERIFY(requests.size() >= 2);
        const RecordedRequest &post = fileName(requests[0]).startsWith(QLatin1String("ai_reflow_post"))
            ? requests[0]
            : requests[1];
        QVERIFY(fileName(post).startsWith(QLatin1String("ai_reflow_post")));
        const QByteArray sha = QCryptographicHash::hash(rewritten, QCryptographicHash::Sha1).toHex();
        QVERIFY(post.body.contains("name=\"fsha\"\r\n\r\n" + sha + "\r\n"));
        QVERIFY(post.body.contains("\r\n\r\n" + rewritten + "\r\n--"));
    }

    // Only what the module says it offers is used: the streamed form and
    // replies taken as they arrive; otherwise the form goes whole through
    // setBody() and each reply, the gateway's too, is read whole at its end.
    void formAndRepliesAsTheModuleOffers_data()
    {
        QTest::addColumn<quint32>("capabilities");
        QTest::newRow("a host's module") << quint32(0);
        QTest::newRow("streamed form only") << quint32(pavlink::CapabilityBodyDevice);
        QTest::newRow("unbuffered replies only")
            << quint32(pavlink::CapabilityUnbufferedAnyRequest);
        QTest::newRow("ours") << quint32(pavlink::moduleCapabilities);
    }
    void formAndRepliesAsTheModuleOffers()
    {
        QFETCH(quint32, capabilities);
        const bool streamed = capabilities & pavlink::CapabilityBodyDevice;
        const bool unbuffered = capabilities & pavlink::CapabilityUnbufferedAnyRequest;
        FakeNetwork net;
        setNetworkManagerFactory([&net] { return &net; }, capabilities);
        const auto restore = qScopeGuard([] { setNetworkManagerFactory({}); });
        m_host.exportContent = QByteArrayLiteral("%PDF-1.4\n") + QByteArray(5000, 'x');
        Run run;
        start(run);
        QTRY_COMPARE(net.sent.size(), size_t(2));
        for (const FakeNetwork::Sent &sent : net.sent) {
            QCOMPARE(sent.request->bodyDeviceSize != -1, streamed);
            QVERIFY(sent.request->body.startsWith("------AiReflowBoundary"));
            QVERIFY(sent.request->body.contains("\r\n\r\n" + m_host.exportContent + "\r\n--"));
            QCOMPARE(sent.request->buffered, !unbuffered);
        }
        FakeNetwork::Reply stored;
        stored.body = "{\"url\":\"http://127.0.0.1/stored/1.pdf\"}";
        QVERIFY(net.complete(net.sent[0].handle, stored));
        QVERIFY(net.complete(net.sent[1].handle, stored));
        QCOMPARE(net.sent.size(), size_t(3));
        const FakeNetwork::Sent gateway = net.sent[2];
        QVERIFY(gateway.streaming);
        QCOMPARE(gateway.request->buffered, !unbuffered);
        FakeNetwork::Reply refused;
        refused.body = "event:end\ndata:{\"code\":500,\"msg\":\"busy\"}\n\n";
        QVERIFY(net.complete(gateway.handle, refused));
        QCOMPARE(run.outcomes, QStringList { QStringLiteral("-5 Server error 500: busy") });
        run.worker.reset();
    }

    void serverFaults_data()
    {
        QTest::addColumn<QString>("endpoint"); // empty: the fixture's /upload
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("HTTP 500") << QString() << 500 << QByteArray("{\"url\":\"http://h/x\"}")
                                  << false << QStringLiteral("-3 Upload failed: HTTP 500");
        QTest::newRow("not JSON") << QString() << 200 << QByteArray("<html>ok</html>") << false
                                  << QStringLiteral("-3 Upload completed but no URL returned");
        QTest::newRow("ftp url with a message")
            << QString() << 200 << QByteArray("{\"url\":\"ftp://h/x\",\"msg\":\"quota\"}") << false
            << QStringLiteral("-3 quota");
        QTest::newRow("connection dropped") << QString() << 200 << QByteArray() << true
                                            << QStringLiteral("-3 Upload failed: HTTP 0");
        QTest::newRow("endpoint with a file scheme")
            << QStringLiteral("file:///tmp/upload") << 200 << QByteArray() << false
            << QStringLiteral("-4 Failed to create upload request");
        QTest::newRow("nothing listening")
            << QStringLiteral("http://127.0.0.1:9/upload") << 200 << QByteArray() << false
            << QStringLiteral("-3 Upload failed: HTTP 0");
    }
    void serverFaults()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(QString, outcome);
        if (!endpoint.isEmpty())
            qputenv("LUMO_AI_UPLOAD_ENDPOINT", endpoint.toUtf8());
        m_server->post("/upload", [status, body, drop](const RecordedRequest &) {
            HttpAnswer answer = HttpAnswer::text(status, body);
            if (drop)
                answer.drop = HttpAnswer::Drop::BeforeAnswer;
            return answer;
        });
        Run run;
        start(run);
        QTRY_COMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes[0], outcome);
        QTest::qWait(100); // the other upload's late answer changes nothing
        QCOMPARE(run.outcomes.size(), 1);
        run.worker.reset();
        QCOMPARE(addOnFiles(), QStringList());
        QVERIFY(registeredTempFiles().isEmpty());
    }

    // A redirect must neither take the page to another server nor become a
    // GET whose answer passes for the upload's: it fails as its status.
    void redirectedUploadFails_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("otherServer");
        QTest::newRow("302 on the same server") << 302 << false;
        QTest::newRow("303 on the same server") << 303 << false;
        QTest::newRow("307 to another server") << 307 << true;
        QTest::newRow("308 to another server") << 308 << true;
    }
    void redirectedUploadFails()
    {
        QFETCH(int, status);
        QFETCH(bool, otherServer);
        HttpFixture other;
        const auto stored = [](const RecordedRequest &) {
            return HttpAnswer::text(200, "{\"url\":\"http://127.0.0.1/stored/1.pdf\"}");
        };
        other.any("/elsewhere", stored);
        m_server->any("/elsewhere", stored);
        const QByteArray target = otherServer
            ? other.url(QStringLiteral("/elsewhere")).toLatin1()
            : QByteArray("/elsewhere");
        m_server->post("/upload", [status, target](const RecordedRequest &) {
            return HttpAnswer::text(status, "moved").withHeader("Location", target);
        });
        Run run;
        start(run);
        QTRY_COMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes[0], QStringLiteral("-3 Upload failed: HTTP %1").arg(status));
        QTest::qWait(100);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(other.requestCount(), 0);
        for (const RecordedRequest &request : m_server->requests())
            QCOMPARE(request.path, QByteArray("/upload"));
        run.worker.reset();
        QCOMPARE(addOnFiles(), QStringList());
    }

    // A stop, or the worker's end, while both forms are still going out:
    // the server takes the request heads and a little of the bodies, then
    // reads no more, so the module is left writing pages that it reads from
    // their files. A stop ends in one outcome; an end in none; either way
    // both page files are gone.
    void stopWhileTheFormsAreSent_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("stop") << false;
        QTest::newRow("destruction") << true;
    }
    void stopWhileTheFormsAreSent()
    {
        QFETCH(bool, destroy);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QList<QTcpSocket *> sockets;
        connect(&server, &QTcpServer::newConnection, &server, [&server, &sockets] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Read no more than this: the rest waits in the sender.
                socket->setReadBufferSize(64 * 1024);
                sockets << socket;
            }
        });
        qputenv("LUMO_AI_UPLOAD_ENDPOINT",
                QStringLiteral("http://127.0.0.1:%1/upload").arg(server.serverPort()).toUtf8());
        const int pageSize = 16 * 1024 * 1024;
        m_host.exportContent = QByteArrayLiteral("%PDF-1.4\n") + QByteArray(pageSize, 'p');

        Run run;
        start(run);
        const auto bodiesStarted = [&sockets] {
            if (sockets.size() < 2)
                return false;
            for (QTcpSocket *socket : qAsConst(sockets)) {
                const QByteArray seen = socket->peek(socket->bytesAvailable());
                const int head = seen.indexOf("\r\n\r\n");
                if (head < 0 || seen.size() - head - 4 < 1024)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(bodiesStarted(), 10000);
        QVERIFY(run.outcomes.isEmpty());
        const QStringList files = addOnFiles();
        QCOMPARE(files.size(), 2);

        if (destroy) {
            run.worker.reset();
        } else {
            run.worker->cancel();
            QTRY_COMPARE(run.outcomes, QStringList { QStringLiteral("-7 Generation stopped") });
        }
        QCOMPARE(addOnFiles(), QStringList());
        QVERIFY(registeredTempFiles().isEmpty());
        QTest::qWait(100); // nothing else comes
        QCOMPARE(run.outcomes.size(), destroy ? 0 : 1);
        run.worker.reset();
    }

    // The proxy's password holds ":" and "@"; the user ends at the first
    // colon, the password at the last "@".
    void uploadsThroughTheProxyWithoutLoggingItsPassword()
    {
        HttpFixture origin;
        m_server->setFallback([](const RecordedRequest &request) {
            if (!request.hasHeader("Proxy-Authorization"))
                return HttpAnswer::text(407, "credentials, please")
                    .withHeader("Proxy-Authenticate", "Basic realm=\"fixture\"");
            return HttpAnswer::text(200, "{\"url\":\"http://127.0.0.1/stored/1.pdf\"}");
        });
        qputenv("LUMO_AI_UPLOAD_ENDPOINT", origin.url(QStringLiteral("/upload")).toUtf8());
        qputenv(
            "LUMO_AI_PROXY",
            QStringLiteral("http://user:p@ss:word@127.0.0.1:%1").arg(m_server->port()).toUtf8());
        {
            QMutexLocker lock(&g_logMutex);
            g_log.clear();
        }
        // The network module's debug lines name the proxy it uses.
        QLoggingCategory::setFilterRules(QStringLiteral("pavlink.debug=true"));
        const auto quiet = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        Run run;
        start(run);
        QTRY_COMPARE(run.outcomes.size(), 1);
        QCOMPARE(origin.requestCount(), 0);

        QList<RecordedRequest> uploads;
        for (const RecordedRequest &request : m_server->requests()) {
            if (request.path == "/upload" && request.hasHeader("Proxy-Authorization"))
                uploads << request;
        }
        QCOMPARE(uploads.size(), 2);
        for (const RecordedRequest &request : qAsConst(uploads)) {
            QVERIFY(request.isAbsoluteForm());
            QCOMPARE(request.target, origin.url(QStringLiteral("/upload")).toLatin1());
            QCOMPARE(request.header("Proxy-Authorization"),
                     "Basic " + QByteArray("user:p@ss:word").toBase64());
        }
        QMutexLocker lock(&g_logMutex);
        QVERIFY(!g_log.filter(QStringLiteral("proxy")).isEmpty());
        for (const QString &line : qAsConst(g_log))
            QVERIFY2(!line.contains(QLatin1String("ss:word")), qPrintable(line));
    }
};

LUMO_TEST_MAIN(TestUpload)
#include "tst_upload.moc"
