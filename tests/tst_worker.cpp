// KAiReflowWorker from start() to the end of the upload stage: page list,
// export, temporary files, identity and the two uploads, against a recording
// host and a network manager whose requests the test ends by hand.
#include "fakehost.h"
#include "fakenetwork.h"
#include "reflowserver.h"
#include "testapp.h"

#include "events/identifiers.h"
#include "service/multipartbody.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::HttpAnswer;
using lumotest::NetworkManagerOverride;
using lumotest::ReflowServer;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

const char uploadUrl[] = "http://127.0.0.1:9/upload";
const QString stopped = QStringLiteral("Generation stopped");

QStringList outcome(int code, const QString &message)
{
    return { QString::number(code) + QLatin1Char(' ') + message };
}

bool gone(const QString &path)
{
    return !path.isEmpty() && !QFile::exists(path) && !registeredTempFiles().contains(path);
}

bool kept(const QString &path)
{
    return QFile::exists(path) && registeredTempFiles().contains(path);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

FakeNetwork::Reply reply(int status, const QByteArray &body, int error = 0)
{
    FakeNetwork::Reply r;
    r.status = status;
    r.body = body;
    r.errorCode = error;
    return r;
}

FakeNetwork::Reply okReply()
{
    return reply(200, QByteArrayLiteral("{\"url\":\"http://127.0.0.1:8790/files/page.pdf\"}"));
}

// The form the upload endpoint expects, written out independently of the
// worker's own builder.
QByteArray expectedBody(const QByteArray &boundary, const QByteArray &content,
                        const QString &fileName)
{
    const QByteArray fsha = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"fsha\"\r\n\r\n";
    body += fsha + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"";
    body += fileName.toUtf8();
    body += "\"\r\nContent-Type: application/pdf\r\n\r\n";
    body += content;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// Takes the place of the background hasher: each page file the upload stage
// wants hashed waits here until the test hands its digest over, so that a
// stop or a destruction can come at any point of the hashing.
class HashControl
{
public:
    struct Pending
    {
        QString path;
        QPointer<QObject> context;
        std::function<void(const AiReflowFileDigest &)> done;
        AiReflowHashCancel cancel;
        bool delivered = false;
    };

    HashControl()
    {
        setPageFileHasher([this](const QString &path, QObject *context,
                                 std::function<void(const AiReflowFileDigest &)> done) {
            auto cancel = std::make_shared<std::atomic_bool>(false);
            pending.push_back({ path, context, std::move(done), cancel });
            return cancel;
        });
    }
    ~HashControl() { setPageFileHasher({}); }
    HashControl(const HashControl &) = delete;
    HashControl &operator=(const HashControl &) = delete;

    // Hands over the digest of the i-th hash as the real hasher would: none
    // when its context is gone, an invalid one when it was cancelled, the
    // file cannot be read or `unreadable` says so. False when nothing ran.
    bool deliver(size_t i, bool unreadable = false)
    {
        if (i >= pending.size() || pending[i].delivered)
            return false;
        Pending &hash = pending[i];
        hash.delivered = true;
        if (!hash.context)
            return false;
        AiReflowFileDigest digest;
        QFile file(hash.path);
        if (!unreadable && !hash.cancel->load() && file.open(QIODevice::ReadOnly)) {
            const QByteArray content = file.readAll();
            digest.fsha = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            digest.size = content.size();
        }
        // A copy: the callback may make the stage ask for more hashes.
        const auto done = hash.done;
        done(digest);
        return true;
    }
    void deliverAll()
    {
        for (size_t i = 0; i < pending.size(); ++i)
            deliver(i);
    }
    bool allCancelled() const
    {
        for (const Pending &hash : pending) {
            if (!hash.delivered && !hash.cancel->load())
                return false;
        }
        return true;
    }

    std::vector<Pending> pending;
};

// One worker with its host and network. The override is in place before the
// worker is made, and the worker goes before the network it points at.
struct Rig
{
    enum class Network { Fake, None };

    explicit Rig(Network network = Network::Fake)
        : networkOverride(network == Network::Fake ? &net : nullptr)
        , worker(new KAiReflowWorker(nullptr))
    {
        // A later stage may send from inside a completion; keep the records
        // from moving under a running callback.
        net.sent.reserve(32);
        worker->setExportCallback([this](std::vector<int> &pages, const std::wstring &path) {
            return host.exportPages(pages, path);
        });
        worker->setPageCount(host.pages);
        QObject::connect(
            worker.get(), &KAiReflowWorker::finished, worker.get(),
            [this](int code, const QString &message) { outcomes << outcome(code, message); });
    }

    // Starts the worker and lets the posted run go, and then, unless the
    // test holds them, the digests of the page files, so that the uploads
    // are sent. False when start() emitted by itself.
    bool run(const AiReflowRequest &request = lumotest::sampleRequest(1))
    {
        const int before = outcomes.size();
        worker->start(request);
        const bool quiet = outcomes.size() == before;
        settle();
        if (!holdHashes)
            hashes.deliverAll();
        return quiet;
    }

    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    bool uploading() const { return net.sent.size() == 2 && outcomes.isEmpty(); }
    // The worker sends the pre-edit upload first; the export callback is
    // asked for the post-edit file first.
    qint64 preHandle() const { return net.sent.at(0).handle; }
    qint64 postHandle() const { return net.sent.at(1).handle; }
    QString postFile() const { return host.exports.at(0).path; }
    QString preFile() const { return host.exports.at(1).path; }

    void completeNull(qint64 handle)
    {
        FakeNetwork::Sent *sent = net.find(handle);
        QVERIFY(sent && !sent->ended);
        sent->ended = true;
        sent->onFinished(nullptr);
    }

    // Delivers the completion every outstanding request still owes, as the
    // module does after an abort, until nothing is left.
    void finishOutstanding()
    {
        net.completeAllOutstanding();
    }

    FakeHost host;
    FakeNetwork net;
    NetworkManagerOverride networkOverride;
    HashControl hashes;
    bool holdHashes = false;
    std::unique_ptr<KAiReflowWorker> worker;
    QStringList outcomes;
};

struct EnvironmentGuard
{
    EnvironmentGuard(const char *name, const QByteArray &value) : name(name)
    {
        if (!value.isEmpty())
            qputenv(name, value);
    }
    ~EnvironmentGuard() { qunsetenv(name); }
    const char *name;
};

// One worker against the loopback service through the real network module,
// for what only a real transfer shows: the flow of a long body, and when the
// worker stops taking it.
struct LoopbackRig
{
    LoopbackRig() : worker(new KAiReflowWorker(nullptr))
    {
        worker->setPageCount(host.pages);
        worker->setExportCallback([this](std::vector<int> &pages, const std::wstring &path) {
            return host.exportPages(pages, path);
        });
        worker->setReplaceCallback([this](const std::vector<int> &pages, const std::wstring &path) {
            return host.replacePages(pages, path);
        });
        QObject::connect(
            worker.get(), &KAiReflowWorker::finished, worker.get(),
            [this](int code, const QString &message) { outcomes << outcome(code, message); });
    }
    ~LoopbackRig()
    {
        worker.reset();
        // The other tests' uploads go to the address they expect.
        qputenv("LUMO_AI_UPLOAD_ENDPOINT", uploadUrl);
    }

    static QStringList resultFiles()
    {
        return QDir(QDir::tempPath())
            .entryList({ QStringLiteral("ai_reflow_result_*") }, QDir::Files | QDir::System);
    }

    ReflowServer server; // before the worker, gone after it
    FakeHost host;
    std::unique_ptr<KAiReflowWorker> worker;
    QStringList outcomes;
};

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString readyMade(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(name);
        return writeFile(path, content) ? path : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);
        qputenv("LUMO_AI_UPLOAD_ENDPOINT", uploadUrl);
    }

    void init()
    {
        cleanupTempFiles();
        QVERIFY(registeredTempFiles().isEmpty());
    }

    void cleanup() { cleanupTempFiles(); }

    // ---- preparation and export ------------------------------------------

    void pageList_data()
    {
        QTest::addColumn<bool>("useFirstBlock");
        QTest::addColumn<int>("firstIndex");
        QTest::addColumn<int>("secondIndex");
        QTest::addColumn<int>("span"); // INT_MIN: not set
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<std::vector<int>>("expected");

        QTest::newRow("second block, default span")
            << false << 7 << 1 << INT_MIN << 10 << std::vector<int> { 2, 3, 4 };
        QTest::newRow("first block, clipped to page count")
            << true << 4 << 0 << 3 << 6 << std::vector<int> { 5, 6 };
        QTest::newRow("span 0 stores 1") << false << 0 << 2 << 0 << 10 << std::vector<int> { 3 };
        QTest::newRow("span -2 stores 1") << false << 0 << 2 << -2 << 10 << std::vector<int> { 3 };
        QTest::newRow("last page") << false << 0 << 9 << 3 << 10 << std::vector<int> { 10 };
        QTest::newRow("page count 0") << false << 0 << 0 << 3 << 0 << std::vector<int> {};
        QTest::newRow("block beyond the document")
            << false << 0 << 12 << 3 << 10 << std::vector<int> {};
    }
    void pageList()
    {
        QFETCH(bool, useFirstBlock);
        QFETCH(int, firstIndex);
        QFETCH(int, secondIndex);
        QFETCH(int, span);
        QFETCH(int, pageCount);
        QFETCH(std::vector<int>, expected);

        Rig rig;
        if (span != INT_MIN)
            rig.worker->setPageSpan(span);
        rig.worker->setPageCount(pageCount);
        AiReflowRequest request = lumotest::sampleRequest();
        request.useFirstBlock = useFirstBlock;
        request.firstBlock.pageIndex = firstIndex;
        request.secondBlock.pageIndex = secondIndex;
        QVERIFY(rig.run(request));

        // An empty list is still handed to the host, which decides.
        QCOMPARE(rig.host.exports.size(), size_t(2));
        QCOMPARE(rig.host.exports[0].pages, expected);
        QCOMPARE(rig.host.exports[1].pages, expected);
        QCOMPARE(rig.worker->pages(), expected);
    }

    void exportsPostEditThenPreEdit()
    {
        Rig rig;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(rig.run());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(rig.uploading());
        QCOMPARE(rig.host.calls,
                 QStringList({ QStringLiteral("exportPages"), QStringLiteral("exportPages") }));

        qint64 stamps[2] = {};
        const char *kinds[2] = { "post", "pre" };
        for (int i = 0; i < 2; ++i) {
            const QString path = rig.host.exports.at(size_t(i)).path;
            const QRegularExpression pattern(
                QLatin1Char('^') + QRegularExpression::escape(QDir::tempPath())
                + QStringLiteral("/ai_reflow_") + QLatin1String(kinds[i])
                + QStringLiteral("_(\\d+)_[0-9a-f]{16}\\.pdf$"));
            const QRegularExpressionMatch match = pattern.match(path);
            QVERIFY2(match.hasMatch(), qPrintable(path));
            stamps[i] = match.captured(1).toLongLong();
            QVERIFY(stamps[i] >= before && stamps[i] <= after);
            // Registered so that a file outliving its worker is still removed.
            QVERIFY2(kept(path), qPrintable(path));
            // The user's page, in a shared directory: the user's alone.
            QCOMPARE(QFile::permissions(path)
                         & (QFileDevice::ReadGroup | QFileDevice::ReadOther
                            | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                     QFileDevice::Permissions());
        }
        QVERIFY(stamps[0] <= stamps[1]);
    }

    // What the host leaves in the list is what the pre-edit export and, later,
    // the replacement get.
    void hostMayRewritePageList()
    {
        Rig rig;
        rig.host.exportRewritesPages = { 7, 8 };
        QVERIFY(rig.run());
        QCOMPARE(rig.host.exports.size(), size_t(2));
        QCOMPARE(rig.host.exports[0].pages, (std::vector<int> { 2, 3, 4 }));
        QCOMPARE(rig.host.exports[1].pages, (std::vector<int> { 7, 8 }));
        QCOMPARE(rig.worker->pages(), (std::vector<int> { 7, 8 }));
    }

    void alreadyOptimal_data()
    {
        QTest::addColumn<bool>("zeroSecondBox");
        QTest::addColumn<bool>("clearFirstTexts");
        QTest::addColumn<bool>("clearSecondTexts");
        QTest::addColumn<bool>("optimal");

        QTest::newRow("second box all zero") << true << false << false << true;
        QTest::newRow("edit removed every text") << false << false << true << true;
        // Without text on either side the second box still counts.
        QTest::newRow("no text on either side") << false << true << true << false;
    }
    void alreadyOptimal()
    {
        QFETCH(bool, zeroSecondBox);
        QFETCH(bool, clearFirstTexts);
        QFETCH(bool, clearSecondTexts);
        QFETCH(bool, optimal);

        AiReflowRequest request = lumotest::sampleRequest(1);
        if (zeroSecondBox)
            request.secondBlock.bounds = AiReflowBox {};
        if (clearFirstTexts)
            request.firstBlock.texts.clear();
        if (clearSecondTexts)
            request.secondBlock.texts.clear();
        request.preEditPdfPath = readyMade(QStringLiteral("optimal-pre.pdf"), "pre");
        request.postEditPdfPath = readyMade(QStringLiteral("optimal-post.pdf"), "post");

        Rig rig;
        QVERIFY(rig.run(request));
        if (optimal) {
            QCOMPARE(rig.outcomes, outcome(1, QStringLiteral("Already optimal")));
            QVERIFY(rig.host.calls.isEmpty());
            QCOMPARE(rig.net.createCalls, 0);
            QVERIFY(gone(request.preEditPdfPath));
            QVERIFY(gone(request.postEditPdfPath));
        } else {
            QVERIFY(rig.uploading());
        }
    }

    void startThenCancelBeforeRun()
    {
        AiReflowRequest request = lumotest::sampleRequest(1);
        request.preEditPdfPath = readyMade(QStringLiteral("cancel-pre.pdf"), "pre");
        request.postEditPdfPath = readyMade(QStringLiteral("cancel-post.pdf"), "post");

        Rig rig;
        rig.worker->start(request);
        rig.worker->cancel();
        QVERIFY(rig.outcomes.isEmpty());
        Rig::settle();
        Rig::settle();
        QCOMPARE(rig.outcomes, outcome(-7, stopped));
        QVERIFY(rig.host.calls.isEmpty());
        QCOMPARE(rig.net.createCalls, 0);
        QVERIFY(gone(request.preEditPdfPath));
        QVERIFY(gone(request.postEditPdfPath));
    }

    // A stop that arrives while the host exports is turned into the outcome
    // once both files exist; nothing is uploaded.
    void cancelDuringExport()
    {
        Rig rig;
        rig.worker->setExportCallback([&rig](std::vector<int> &pages, const std::wstring &path) {
            const bool ok = rig.host.exportPages(pages, path);
            if (rig.host.exports.size() == 2)
                rig.worker->cancel();
            return ok;
        });
        QVERIFY(rig.run());
        QCOMPARE(rig.outcomes, outcome(-7, stopped));
        QCOMPARE(rig.net.createCalls, 0);
        QVERIFY(gone(rig.postFile()));
        QVERIFY(gone(rig.preFile()));
    }

    void exportFailures_data()
    {
        QTest::addColumn<bool>("noCallback");
        QTest::addColumn<int>("failCall");
        QTest::addColumn<bool>("readyMadePost");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("exportCalls");

        const QString post = QStringLiteral("Post-edit page export failed");
        const QString pre = QStringLiteral("Pre-edit page export failed");
        QTest::newRow("no export callback") << true << -1 << false << post << 0;
        QTest::newRow("post-edit export fails") << false << 0 << false << post << 1;
        QTest::newRow("pre-edit export fails") << false << 1 << false << pre << 2;
        QTest::newRow("pre-edit export fails, ready-made post-edit")
            << false << 0 << true << pre << 1;
    }
    void exportFailures()
    {
        QFETCH(bool, noCallback);
        QFETCH(int, failCall);
        QFETCH(bool, readyMadePost);
        QFETCH(QString, message);
        QFETCH(int, exportCalls);

        Rig rig;
        AiReflowRequest request = lumotest::sampleRequest(1);
        if (readyMadePost)
            request.postEditPdfPath = readyMade(QStringLiteral("failing-post.pdf"), "post");
        if (noCallback) {
            rig.worker->setExportCallback({});
        } else {
            // A host that fails half way may leave a partial file behind.
            rig.host.failExportCall = failCall;
            rig.worker->setExportCallback(
                [&rig](std::vector<int> &pages, const std::wstring &path) {
                    const bool ok = rig.host.exportPages(pages, path);
                    if (!ok)
                        writeFile(QString::fromStdWString(path), "partial");
                    return ok;
                });
        }

        QVERIFY(rig.run(request));
        QCOMPARE(rig.outcomes, outcome(-1, message));
        QCOMPARE(rig.host.exports.size(), size_t(exportCalls));
        QCOMPARE(rig.host.calls.size(), exportCalls);
        QCOMPARE(rig.net.createCalls, 0);
        for (const FakeHost::ExportCall &call : rig.host.exports)
            QVERIFY2(gone(call.path), qPrintable(call.path));
        if (readyMadePost)
            QVERIFY(gone(request.postEditPdfPath));
        QVERIFY(registeredTempFiles().isEmpty());
    }

    void missingReadyMadeFileIsExported()
    {
        AiReflowRequest request = lumotest::sampleRequest(1);
        request.postEditPdfPath = m_dir.filePath(QStringLiteral("never-written.pdf"));

        Rig rig;
        QVERIFY(rig.run(request));
        QVERIFY(rig.uploading());
        QCOMPARE(rig.host.exports.size(), size_t(2));
        QVERIFY(rig.postFile().startsWith(QDir::tempPath() + QStringLiteral("/ai_reflow_post_")));
        QVERIFY(!registeredTempFiles().contains(request.postEditPdfPath));
    }

    // Ready-made files are uploaded as they are, under their own names, and
    // deleted like exported ones.
    void readyMadeFilesAreTakenOver()
    {
        AiReflowRequest request = lumotest::sampleRequest(1);
        request.preEditPdfPath = readyMade(QStringLiteral("pre \u00e4.pdf"), "pre bytes");
        request.postEditPdfPath = readyMade(QStringLiteral("post.pdf"), "post bytes");

        Rig rig;
        QVERIFY(rig.run(request));
        QVERIFY(rig.uploading());
        QVERIFY(rig.host.calls.isEmpty());
        QVERIFY(kept(request.preEditPdfPath));
        QVERIFY(kept(request.postEditPdfPath));

        const QByteArray contents[2] = { "pre bytes", "post bytes" };
        const QString names[2] = { QStringLiteral("pre \u00e4.pdf"), QStringLiteral("post.pdf") };
        for (int i = 0; i < 2; ++i) {
            const FakeNetwork::Request *sent = rig.net.sent.at(size_t(i)).request;
            const QByteArray boundary = sent->contentType.section(QLatin1Char('='), 1).toLatin1();
            QCOMPARE(sent->body, expectedBody(boundary, contents[i], names[i]));
        }

        QVERIFY(rig.net.complete(rig.preHandle(), okReply()));
        QVERIFY(gone(request.preEditPdfPath));
        QVERIFY(kept(request.postEditPdfPath));
        QVERIFY(rig.net.complete(rig.postHandle(), reply(500, QByteArray())));
        QCOMPARE(rig.outcomes, outcome(-3, QStringLiteral("Upload failed: HTTP 500")));
        QVERIFY(gone(request.postEditPdfPath));
    }

    // ---- identity -----------------------------------------------------------

    void identity_data()
    {
        QTest::addColumn<QVariant>("requestId");
        QTest::addColumn<QVariant>("sessionId");

        QTest::newRow("unset") << QVariant() << QVariant();
        QTest::newRow("empty") << QVariant(QString()) << QVariant(QString());
        QTest::newRow("given") << QVariant(QStringLiteral("req-1"))
                               << QVariant(QStringLiteral("s-1"));
        QTest::newRow("request given, session empty")
            << QVariant(QStringLiteral("req-2")) << QVariant(QString());
    }
    void identity()
    {
        QFETCH(QVariant, requestId);
        QFETCH(QVariant, sessionId);
        qApp->setProperty(props::requestId, requestId);
        qApp->setProperty(props::sessionId, sessionId);

        Rig rig;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(rig.run());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(rig.uploading());

        const QRegularExpression format(
            QStringLiteral("^(\\d+)_\\d{1,3}\\.\\d{1,3}_[0-9a-f]{12}$"));
        const struct
        {
            QString given;
            QString used;
            const char *property;
        } ids[] = { { requestId.toString(), rig.worker->requestId(), props::requestId },
                    { sessionId.toString(), rig.worker->sessionId(), props::sessionId } };
        for (const auto &id : ids) {
            if (id.given.isEmpty()) {
                const QRegularExpressionMatch match = format.match(id.used);
                QVERIFY2(match.hasMatch(), qPrintable(id.used));
                const qint64 stamp = match.captured(1).toLongLong();
                QVERIFY(stamp >= before && stamp <= after);
            } else {
                QCOMPARE(id.used, id.given);
            }
            QCOMPARE(qApp->property(id.property).toString(), id.used);
        }
    }

    // ---- upload -------------------------------------------------------------

    void noNetworkManager()
    {
        Rig rig(Rig::Network::None);
        QVERIFY(rig.run());
        QCOMPARE(rig.outcomes, outcome(-4, QStringLiteral("Network manager unavailable")));
        QCOMPARE(rig.host.exports.size(), size_t(2));
        // No upload took the files: the failed stage removes them itself.
        QVERIFY(gone(rig.postFile()));
        QVERIFY(gone(rig.preFile()));
        QVERIFY(registeredTempFiles().isEmpty());
    }

    void uploadRequests()
    {
        Rig rig;
        // Different bytes per file, so a swapped body would show.
        rig.worker->setExportCallback([&rig](std::vector<int> &pages, const std::wstring &path) {
            const QString name = QFileInfo(QString::fromStdWString(path)).fileName();
            return rig.host.exportPages(pages, path)
                && writeFile(QString::fromStdWString(path),
                             rig.host.exportContent + name.toLatin1());
        });
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(rig.run());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        // Both are under way before either has an answer.
        QVERIFY(rig.uploading());
        QCOMPARE(rig.net.created.size(), size_t(2));
        const QString files[2] = { rig.preFile(), rig.postFile() };
        const QRegularExpression typeFormat(
            QStringLiteral("^multipart/form-data; boundary=(----AiReflowBoundary(\\d+))$"));
        const QRegularExpression fshaField(QStringLiteral("name=\"fsha\"\r\n\r\n([^\r]*)\r\n"));
        for (int i = 0; i < 2; ++i) {
            const FakeNetwork::Sent &sent = rig.net.sent.at(size_t(i));
            const FakeNetwork::Request *request = sent.request;
            QVERIFY(request == rig.net.created.at(size_t(i)).get());
            QCOMPARE(request->targetUrl, QString::fromLatin1(uploadUrl));
            QCOMPARE(request->method, 4);
            QCOMPARE(request->timeout, qint64(120000));
            QCOMPARE(request->scene, QStringLiteral("ai_reflow_upload"));
            // Each upload has an owner of its own below the worker, so its
            // unbuffered answer reaches only its own data handler.
            QVERIFY(sent.owner && sent.owner->parent() == rig.worker.get());
            QVERIFY(!request->buffered);
            // An explicit no-proxy, in place before the request was made.
            QCOMPARE(request->proxy.type(), QNetworkProxy::NoProxy);

            const QRegularExpressionMatch type = typeFormat.match(request->contentType);
            QVERIFY2(type.hasMatch(), qPrintable(request->contentType));
            const qint64 stamp = type.captured(2).toLongLong();
            QVERIFY(stamp >= before && stamp <= after);
            QCOMPARE(request->headers.keys(), QStringList { QStringLiteral("Content-Type") });
            QCOMPARE(request->headers.value(QStringLiteral("Content-Type")).toString(),
                     request->contentType);

            QFile file(files[i]);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray content = file.readAll();
            // Streamed from the file, never built in memory; the whole form
            // is its declared length.
            QCOMPARE(request->bodyDeviceSize, qint64(request->body.size()));
            QCOMPARE(
                request->body,
                expectedBody(type.captured(1).toLatin1(), content, QFileInfo(files[i]).fileName()));
            const QString fsha = fshaField.match(QString::fromLatin1(request->body)).captured(1);
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(fsha).hasMatch(),
                     qPrintable(fsha));
        }
    }

    void uploadProxy_data()
    {
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("none") << QByteArray() << int(QNetworkProxy::NoProxy) << QString() << 0;
        QTest::newRow("LUMO_AI_PROXY")
            << QByteArrayLiteral("http://127.0.0.1:3128") << int(QNetworkProxy::HttpProxy)
            << QStringLiteral("127.0.0.1") << 3128;
    }
    void uploadProxy()
    {
        QFETCH(QByteArray, environment);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        const EnvironmentGuard proxy("LUMO_AI_PROXY", environment);

        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.uploading());
        for (const auto &request : rig.net.created) {
            QCOMPARE(int(request->proxy.type()), type);
            if (!host.isEmpty()) {
                QCOMPARE(request->proxy.hostName(), host);
                QCOMPARE(int(request->proxy.port()), port);
            }
        }
    }

    // The spellings of a proxy setting people write, and what the requests
    // go through.
    void proxySpellings_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        const int http = int(QNetworkProxy::HttpProxy);
        const int socks = int(QNetworkProxy::Socks5Proxy);
        const int none = int(QNetworkProxy::NoProxy);
        const QString noText;
        QTest::newRow("host:port") << QStringLiteral("proxy:3128") << http
                                   << QStringLiteral("proxy") << 3128 << noText << noText;
        QTest::newRow("trailing slash") << QStringLiteral("http://proxy:3128/") << http
                                        << QStringLiteral("proxy") << 3128 << noText << noText;
        QTest::newRow("credentials and trailing slash")
            << QStringLiteral("http://u:p@proxy:3128/") << http << QStringLiteral("proxy") << 3128
            << QStringLiteral("u") << QStringLiteral("p");
        QTest::newRow("percent-encoded credentials")
            << QStringLiteral("https://us%40er:p%3As%2Fs%25@proxy:8080") << http
            << QStringLiteral("proxy") << 8080 << QStringLiteral("us@er")
            << QStringLiteral("p:s/s%");
        QTest::newRow("raw @ and : in the password")
            << QStringLiteral("http://user:p@ss:word@127.0.0.1:3128") << http
            << QStringLiteral("127.0.0.1") << 3128 << QStringLiteral("user")
            << QStringLiteral("p@ss:word");
        QTest::newRow("IPv6 in brackets") << QStringLiteral("http://[::1]:3128") << http
                                          << QStringLiteral("::1") << 3128 << noText << noText;
        QTest::newRow("IPv6 in brackets, no scheme")
            << QStringLiteral("[fe80::1]:3128/") << http << QStringLiteral("fe80::1") << 3128
            << noText << noText;
        QTest::newRow("upper-case scheme") << QStringLiteral("HTTP://proxy:3128") << http
                                           << QStringLiteral("proxy") << 3128 << noText << noText;
        QTest::newRow("socks5") << QStringLiteral("socks5://h:1080") << socks
                                << QStringLiteral("h") << 1080 << noText << noText;
        QTest::newRow("socks5h with credentials")
            << QStringLiteral("socks5h://u:p@h:1080") << socks << QStringLiteral("h") << 1080
            << QStringLiteral("u") << QStringLiteral("p");
        // Never the scheme taken as a host.
        QTest::newRow("socks4 is refused")
            << QStringLiteral("socks4://h:1080") << none << noText << 0 << noText << noText;
        QTest::newRow("no port") << QStringLiteral("http://proxy/") << none << noText << 0 << noText
                                 << noText;
        QTest::newRow("port out of range") << QStringLiteral("proxy:70000") << none << noText << 0
                                           << noText << noText;
        QTest::newRow("unclosed bracket") << QStringLiteral("[::1:3128") << none << noText << 0
                                          << noText << noText;
        QTest::newRow("name of several labels with hyphens")
            << QStringLiteral("http://proxy-1.corp-net.example:3128") << http
            << QStringLiteral("proxy-1.corp-net.example") << 3128 << noText << noText;
        QTest::newRow("IPv6 with a zone")
            << QStringLiteral("[fe80::1%eth0]:3128") << http << QStringLiteral("fe80::1%eth0")
            << 3128 << noText << noText;
    }
    void proxySpellings()
    {
        QFETCH(QString, setting);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, user);
        QFETCH(QString, password);
        if (setting.startsWith(QLatin1String("socks4")))
            QTest::ignoreMessage(QtWarningMsg,
                                 "[AI Reflow] proxy scheme not supported, requests go without a "
                                 "proxy: socks4");
        const QNetworkProxy proxy = makeProxy(parseProxySetting(setting));
        QCOMPARE(int(proxy.type()), type);
        if (type == int(QNetworkProxy::NoProxy))
            return;
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QCOMPARE(proxy.user(), user);
        QCOMPARE(proxy.password(), password);
    }

    // A host that is neither a DNS name, an IPv4 address nor a bracketed
    // IPv6 address gives no proxy, and a warning that names neither the
    // value nor its user and password.
    void proxyHostMustBeAHost_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::newRow("bracket inside the host") << QStringLiteral("h[:h:3128");
        QTest::newRow("IPv6 without its opening bracket") << QStringLiteral("1::1]:3128");
        QTest::newRow("IPv6 without brackets") << QStringLiteral("http://fe80::1:3128");
        QTest::newRow("control character") << QStringLiteral("http://u:secret@pro\x01xy:3128");
        QTest::newRow("space") << QStringLiteral("pro xy:3128");
        QTest::newRow("underscore") << QStringLiteral("my_proxy:3128");
        QTest::newRow("label starting with a hyphen") << QStringLiteral("-proxy:3128");
        QTest::newRow("label ending with a hyphen") << QStringLiteral("proxy-.example:3128");
        QTest::newRow("empty label") << QStringLiteral("proxy..example:3128");
        QTest::newRow("label of 64 characters")
            << (QString(64, QLatin1Char('a')) + QStringLiteral(".example:3128"));
        QTest::newRow("name beyond 253 characters")
            << (QStringLiteral("a.").repeated(127) + QStringLiteral("ab:3128"));
        QTest::newRow("non-ASCII letter") << QStringLiteral("b\u00fccher.example:3128");
        QTest::newRow("IPv4 in brackets") << QStringLiteral("[10.0.0.1]:3128");
        QTest::newRow("IPv4 of two parts") << QStringLiteral("127.1:3128");
        QTest::newRow("IPv4 in octal") << QStringLiteral("010.0.0.1:3128");
        QTest::newRow("IPv4 part above 255") << QStringLiteral("10.0.0.256:3128");
        QTest::newRow("five numeric parts") << QStringLiteral("1.2.3.4.5:3128");
        QTest::newRow("not IPv6 in brackets") << QStringLiteral("[proxy]:3128");
        QTest::newRow("space in brackets") << QStringLiteral("[ ::1]:3128");
        QTest::newRow("empty zone") << QStringLiteral("[fe80::1%]:3128");
        QTest::newRow("zone with a control character") << QStringLiteral("[fe80::1%e\tx]:3128");
    }
    void proxyHostMustBeAHost()
    {
        QFETCH(QString, setting);
        QTest::ignoreMessage(QtWarningMsg,
                             "[AI Reflow] proxy host not valid, requests go without a proxy");
        QCOMPARE(int(makeProxy(parseProxySetting(setting)).type()), int(QNetworkProxy::NoProxy));
    }

    // The first reply, for the pre-edit upload, while the post-edit one runs.
    void uploadReply_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("nullReply");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("message");

        const QString noUrl = QStringLiteral("Upload completed but no URL returned");
        const QByteArray url = QByteArrayLiteral("{\"url\":\"http://127.0.0.1:8790/f/a.pdf\"}");
        QTest::newRow("200 with url") << 200 << 0 << url << false << true << QString();
        QTest::newRow("201 with url") << 201 << 0 << url << false << true << QString();
        QTest::newRow("url in msg")
            << 200 << 0 << QByteArrayLiteral("{\"msg\":\"https://127.0.0.1/f/a.pdf\"}") << false
            << true << QString();
        QTest::newRow("upper-case scheme")
            << 200 << 0 << QByteArrayLiteral("{\"url\":\"HTTP://127.0.0.1/f/a.pdf\"}") << false
            << true << QString();
        QTest::newRow("ftp url, msg")
            << 200 << 0 << QByteArrayLiteral("{\"url\":\"ftp://127.0.0.1/a.pdf\",\"msg\":\"bad\"}")
            << false << false << QStringLiteral("bad");
        QTest::newRow("ftp url, empty msg")
            << 200 << 0 << QByteArrayLiteral("{\"url\":\"ftp://127.0.0.1/a.pdf\",\"msg\":\"\"}")
            << false << false << noUrl;
        QTest::newRow("url without host")
            << 200 << 0 << QByteArrayLiteral("{\"url\":\"http:///a.pdf\"}") << false << false
            << noUrl;
        QTest::newRow("relative url")
            << 200 << 0 << QByteArrayLiteral("{\"url\":\"/f/a.pdf\"}") << false << false << noUrl;
        QTest::newRow("not json") << 200 << 0 << QByteArrayLiteral("<html>stored</html>") << false
                                  << false << noUrl;
        QTest::newRow("transfer error with 200")
            << 200 << 99 << url << false << false << QStringLiteral("Upload failed: HTTP 200");
        QTest::newRow("500") << 500 << 0 << url << false << false
                             << QStringLiteral("Upload failed: HTTP 500");
        QTest::newRow("null reply")
            << 0 << 0 << QByteArray() << true << false << QStringLiteral("Upload reply is null");
        // Qt's parser would keep every replaced value; such a reply is refused.
        QTest::newRow("repeated key")
            << 200 << 0
            << QByteArrayLiteral("{\"url\":\"http://127.0.0.1/a.pdf\",\"url\":\"http://127.0.0.1/b.pdf\"}")
            << false << false << noUrl;
        QTest::newRow("answer over 64 KiB")
            << 200 << 0
            << (QByteArrayLiteral("{\"pad\":\"") + QByteArray(70 * 1024, 'x')
                + QByteArrayLiteral("\",\"url\":\"http://127.0.0.1/a.pdf\"}"))
            << false << false << QStringLiteral("Upload reply too large");
    }
    void uploadReply()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(QByteArray, body);
        QFETCH(bool, nullReply);
        QFETCH(bool, accepted);
        QFETCH(QString, message);

        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.uploading());
        const qint64 pre = rig.preHandle();
        const qint64 post = rig.postHandle();
        const QString preFile = rig.preFile();
        const QString postFile = rig.postFile();

        if (nullReply)
            rig.completeNull(pre);
        else
            QVERIFY(rig.net.complete(pre, reply(status, body, error)));

        if (accepted) {
            // A stored file is deleted at once; the request waits for the other.
            QVERIFY(rig.outcomes.isEmpty());
            QVERIFY(rig.net.aborts.empty());
            QVERIFY(gone(preFile));
            QVERIFY(kept(postFile));
            QVERIFY(rig.net.complete(post, okReply()));
            // The last one goes a turn later, once the gateway request that
            // it completes is on its way.
            QTRY_VERIFY(gone(postFile));
            // What follows belongs to the gateway stage; it is no upload failure.
            QVERIFY(rig.outcomes.size() <= 1);
            for (const QString &o : qAsConst(rig.outcomes))
                QVERIFY2(!o.startsWith(QLatin1String("-3 ")), qPrintable(o));
        } else {
            QCOMPARE(rig.outcomes, outcome(-3, message));
            QCOMPARE(rig.net.aborts, std::vector<qint64> { post });
            QVERIFY(gone(preFile));
            QVERIFY(gone(postFile));
            QVERIFY(rig.net.completeAborted(post));
            QCOMPARE(rig.outcomes, outcome(-3, message));
        }
    }

    // The gateway's stream is kept only from its decisive data line on, up
    // to 1 MiB; a longer stream of progress lines still succeeds, a decisive
    // line beyond the limit is a clear failure, and a repeated key is refused.
    void gatewayStreamIsKeptSmall_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("outcome"); // empty: the download starts
        const QByteArray result = QByteArrayLiteral(
            "event:end\ndata:{\"code\":200,\"data\":{\"url\":\"http://127.0.0.1:9/r.pdf\"}}\n\n");
        QByteArray progress;
        while (progress.size() < 3 * 1024 * 1024)
            progress += QByteArrayLiteral("data:{\"code\":100,\"msg\":\"working\"}\n\n");
        QTest::newRow("3 MiB of progress, then the result") << progress + result << QString();
        QTest::newRow("a 2 MiB decisive line")
            << (QByteArrayLiteral("event:end\ndata:{\"code\":200,\"msg\":\"")
                + QByteArray(2 * 1024 * 1024, 'x') + QByteArrayLiteral("\"}"))
            << QStringLiteral("-5 Gateway reply too large");
        QTest::newRow("repeated key")
            << QByteArrayLiteral("data:{\"code\":200,\"code\":200,\"data\":{\"url\":\"http://127.0.0.1:9/r.pdf\"}}")
            << QStringLiteral("-5 Server error -6: JSON parse failed: duplicate key");
    }
    void gatewayStreamIsKeptSmall()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, outcome);
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.net.complete(rig.preHandle(), okReply()));
        QVERIFY(rig.net.complete(rig.postHandle(), okReply()));
        QCOMPARE(rig.net.sent.size(), size_t(3));
        const FakeNetwork::Sent gateway = rig.net.sent[2];
        QVERIFY(gateway.streaming);
        QVERIFY(!gateway.request->buffered);
        // In pieces, as it arrives.
        for (int at = 0; at < stream.size(); at += 64 * 1024)
            rig.net.deliver(gateway.owner, stream.mid(at, 64 * 1024));
        QVERIFY(rig.net.complete(gateway.handle, reply(200, QByteArray())));
        if (outcome.isEmpty()) {
            QVERIFY(rig.outcomes.isEmpty());
            QCOMPARE(rig.net.sent.size(), size_t(4));
            QCOMPARE(rig.net.sent[3].request->targetUrl, QStringLiteral("http://127.0.0.1:9/r.pdf"));
        } else {
            QCOMPARE(rig.outcomes, QStringList { outcome });
        }
        rig.finishOutstanding();
    }

    // The result's file is made while the gateway works, so the download
    // starts as soon as the stream names the result; however the request
    // ends before a download, that file goes with it.
    void resultFileMadeWhileTheGatewayWorks_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("expected"); // empty: no outcome at all
        QTest::newRow("gateway fails") << QStringLiteral("502") << QStringLiteral("-5 ");
        QTest::newRow("stop") << QStringLiteral("stop") << QStringLiteral("-7 ") + stopped;
        QTest::newRow("destruction") << QStringLiteral("destroy") << QString();
    }
    void resultFileMadeWhileTheGatewayWorks()
    {
        QFETCH(QString, ending);
        QFETCH(QString, expected);
        const auto resultFiles = [] {
            QStringList files;
            for (const QString &path : registeredTempFiles()) {
                if (QFileInfo(path).fileName().startsWith(QLatin1String("ai_reflow_result_"))
                    && QFile::exists(path))
                    files << path;
            }
            return files;
        };
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.net.complete(rig.preHandle(), okReply()));
        QVERIFY(rig.net.complete(rig.postHandle(), okReply()));
        QCOMPARE(rig.net.sent.size(), size_t(3));
        const QStringList made = resultFiles();
        QCOMPARE(made.size(), 1);
        QCOMPARE(QFileInfo(made.at(0)).size(), qint64(0));

        if (ending == QLatin1String("502")) {
            QVERIFY(rig.net.complete(rig.net.sent[2].handle, reply(502, QByteArray())));
        } else if (ending == QLatin1String("stop")) {
            rig.worker->cancel();
            QVERIFY(!QFile::exists(made.at(0)));
            rig.finishOutstanding();
        } else {
            rig.worker.reset();
        }
        if (expected.isEmpty())
            QVERIFY(rig.outcomes.isEmpty());
        else
            QTRY_COMPARE(rig.outcomes.size(), 1);
        QVERIFY2(rig.outcomes.isEmpty() || rig.outcomes.at(0).startsWith(expected),
                 qPrintable(rig.outcomes.join(QLatin1Char('|'))));
        QCOMPARE(resultFiles(), QStringList());
        QVERIFY(!QFile::exists(made.at(0)));
    }

    // The result is written to its file off the worker's thread. However
    // the download ends, and whenever a stop or the worker's end comes,
    // even while the last bytes are still being written, there is one
    // outcome (none after a destruction) and no result file is left,
    // except the one the host was given.
    void downloadEndings_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("expected"); // empty: no outcome at all
        QTest::newRow("answered") << QStringLiteral("answered") << QStringLiteral("0 ");
        QTest::newRow("answered 404")
            << QStringLiteral("404") << QStringLiteral("-4 Download failed: HTTP 404");
        QTest::newRow("stop while it arrives")
            << QStringLiteral("stop") << QStringLiteral("-7 ") + stopped;
        QTest::newRow("answered, stop while the file is written")
            << QStringLiteral("answered, stop") << QStringLiteral("-7 ") + stopped;
        QTest::newRow("destruction while it arrives") << QStringLiteral("destroy") << QString();
        QTest::newRow("answered, destruction while the file is written")
            << QStringLiteral("answered, destroy") << QString();
    }
    void downloadEndings()
    {
        QFETCH(QString, ending);
        QFETCH(QString, expected);
        Rig rig;
        rig.worker->setReplaceCallback(
            [&rig](const std::vector<int> &pages, const std::wstring &path) {
                return rig.host.replacePages(pages, path);
            });
        QVERIFY(rig.run());
        QVERIFY(rig.net.complete(rig.preHandle(), okReply()));
        QVERIFY(rig.net.complete(rig.postHandle(), okReply()));
        QCOMPARE(rig.net.sent.size(), size_t(3));
        QVERIFY(rig.net.complete(
            rig.net.sent[2].handle,
            reply(200, QByteArrayLiteral("event:end\ndata:{\"code\":200,\"data\":{\"url\":"
                                         "\"http://127.0.0.1:9/r.pdf\"}}\n\n"))));
        QCOMPARE(rig.net.sent.size(), size_t(4));
        const FakeNetwork::Sent download = rig.net.sent[3];
        QString resultFile;
        for (const QString &path : registeredTempFiles()) {
            if (QFileInfo(path).fileName().startsWith(QLatin1String("ai_reflow_result_")))
                resultFile = path;
        }
        QVERIFY(QFile::exists(resultFile));

        // More than the writer holds back, so writing is still under way
        // when the answer is complete.
        QByteArray content;
        for (int i = 0; i < 96; ++i) {
            const QByteArray part(96 * 1024, char('a' + i % 26));
            content += part;
            rig.net.deliver(download.owner, part);
        }
        if (ending.startsWith(QLatin1String("answered")) || ending == QLatin1String("404"))
            QVERIFY(rig.net.complete(download.handle,
                                     reply(ending == QLatin1String("404") ? 404 : 200,
                                           QByteArray())));
        if (ending.endsWith(QLatin1String("stop"))) {
            rig.worker->cancel();
            QVERIFY(rig.outcomes.isEmpty());
        } else if (ending.endsWith(QLatin1String("destroy"))) {
            rig.worker.reset();
            QVERIFY(!QFile::exists(resultFile));
        }

        if (expected.isEmpty()) {
            QTest::qWait(50);
            QVERIFY(rig.outcomes.isEmpty());
        } else {
            QTRY_COMPARE(rig.outcomes, QStringList { expected });
        }
        QTest::qWait(20);
        QCOMPARE(rig.outcomes.size(), expected.isEmpty() ? 0 : 1);
        QVERIFY(gone(resultFile));
        if (expected == QLatin1String("0 ")) {
            QCOMPARE(rig.host.replaces.size(), size_t(1));
            QCOMPARE(rig.host.replaces[0].path, resultFile);
            QVERIFY(rig.host.replaces[0].content == content);
        } else {
            QVERIFY(rig.host.replaces.empty());
        }
    }

    // The result may be at most max(64 MiB, 4 x the larger page). Beyond
    // that, whether its length is announced or it has none and no end, and
    // on a full disk, the download ends as soon as the worker finds it, with
    // its failure, the partial file removed and nothing put in. The service
    // goes a little past the point where the worker must stop and then
    // sends nothing, holding the connection open: the transfer never ends,
    // so the session ends only if the worker acts on the bytes it has, on
    // any machine and under any load.
    void resultBeyondItsBound_data()
    {
        constexpr qint64 mib = 1024 * 1024;
        QTest::addColumn<qint64>("pageBytes");
        QTest::addColumn<qint64>("resultBytes"); // HttpAnswer::endless: chunked, no end
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<QString>("expected");
        // The service has sent more than this: the worker had that much.
        QTest::addColumn<qint64>("sentAbove");
        // Where the service stalls; 0: it sends the whole result.
        QTest::addColumn<qint64>("stallAfter");
        const QString tooLarge = QStringLiteral("-4 Download failed: result larger than %1 bytes");
        QTest::newRow("announced beyond the floor")
            << qint64(0) << 256 * mib << false << tooLarge.arg(64 * mib) << 64 * mib
            << 65 * mib;
        QTest::newRow("no length and no end")
            << qint64(0) << HttpAnswer::endless << false << tooLarge.arg(64 * mib) << 64 * mib
            << 65 * mib;
        QTest::newRow("exactly the floor") << qint64(0) << 64 * mib << false
                                           << QStringLiteral("0 ") << 64 * mib - 1 << qint64(0);
        QTest::newRow("larger pages, larger bound, no end")
            << 20 * mib << HttpAnswer::endless << false << tooLarge.arg(80 * mib) << 80 * mib
            << 81 * mib;
        // The file may grow to 1 MiB.
        QTest::newRow("full disk, no end")
            << qint64(0) << HttpAnswer::endless << true
            << QStringLiteral("-1 File write error during download") << qint64(-1) << 16 * mib;
    }
    void resultBeyondItsBound()
    {
        QFETCH(qint64, pageBytes);
        QFETCH(qint64, resultBytes);
        QFETCH(bool, fullDisk);
        QFETCH(QString, expected);
        QFETCH(qint64, sentAbove);
        QFETCH(qint64, stallAfter);

        LoopbackRig rig;
        QVERIFY(rig.server.isListening());
        if (pageBytes > 0)
            rig.host.exportContent = QByteArray(int(pageBytes), 'p');
        rig.server.answerWithSuccess(QByteArray());
        HttpAnswer result;
        result.contentType = "application/pdf";
        result.generatedBytes = resultBytes;
        result.generatedStallAfter = stallAfter;
        result.generatedSent = std::make_shared<std::atomic<qint64>>(0);
        rig.server.setDownloadAnswer(result);

        // A file may grow to 1 MiB: every later write of the result fails,
        // as on a full disk. The page files are far smaller.
        struct rlimit saved {};
        if (fullDisk) {
            signal(SIGXFSZ, SIG_IGN);
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit small = saved;
            small.rlim_cur = 1024 * 1024;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        // The event loop runs without a pause, as the application's does
        // (QTRY's waits would pace the transfer). The timer is a backstop
        // only, for a worker that waits for the stalled transfer's end: a
        // session ends in well under a second.
        QEventLoop loop;
        QObject::connect(rig.worker.get(), &KAiReflowWorker::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        rig.worker->start(lumotest::sampleRequest(1));
        loop.exec();
        if (fullDisk)
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
        const qint64 sent = result.generatedSent->load();

        QCOMPARE(rig.outcomes, QStringList { expected });
        QVERIFY2(sent > sentAbove, qPrintable(QString::number(sent)));
        if (expected == QLatin1String("0 ")) {
            QCOMPARE(rig.host.replaces.size(), size_t(1));
            QCOMPARE(qint64(rig.host.replaces[0].content.size()), resultBytes);
        } else {
            QVERIFY(rig.host.replaces.empty());
        }
        QCOMPARE(LoopbackRig::resultFiles(), QStringList());
        QTest::qWait(50);
        QCOMPARE(rig.outcomes.size(), 1);
    }

    // Another local user who made every name that used to be predictable
    // (kind and millisecond, for the next seconds) stops no session, and
    // sessions started together each get files of their own.
    void plantedNamesStopNoSession()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QStringList planted;
        // Removed however the test ends, so that no later test meets them.
        const std::unique_ptr<QStringList, void (*)(QStringList *)> removal(
            &planted, [](QStringList *names) {
                for (const QString &name : qAsConst(*names))
                    QFile::remove(name);
            });
        for (const char *kind : { "post", "pre", "result" }) {
            for (qint64 stamp = now; stamp < now + 2000; ++stamp) {
                const QString name = QDir::tempPath()
                    + QStringLiteral("/ai_reflow_%1_%2.pdf").arg(QLatin1String(kind)).arg(stamp);
                QVERIFY(writeFile(name, "planted"));
                planted << name;
            }
        }
        std::vector<std::unique_ptr<Rig>> rigs;
        QSet<QString> files;
        for (int i = 0; i < 5; ++i) {
            rigs.push_back(std::make_unique<Rig>());
            QVERIFY(rigs.back()->run());
        }
        for (const std::unique_ptr<Rig> &rig : rigs) {
            QVERIFY2(rig->uploading(), qPrintable(rig->outcomes.join(QLatin1Char(';'))));
            for (const QString &path : { rig->postFile(), rig->preFile() }) {
                QVERIFY(kept(path));
                QVERIFY(!planted.contains(path));
                files.insert(path);
            }
        }
        QCOMPARE(files.size(), 10);
        for (const std::unique_ptr<Rig> &rig : rigs)
            rig->worker.reset();
    }

    void uploadSetupFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("createCalls");
        QTest::addColumn<bool>("preSent");

        const QString noRequest = QStringLiteral("Failed to create upload request");
        QTest::newRow("pre-edit request not created")
            << QStringLiteral("create 0") << -4 << noRequest << 1 << false;
        QTest::newRow("post-edit request not created")
            << QStringLiteral("create 1") << -4 << noRequest << 2 << true;
        QTest::newRow("send fails")
            << QStringLiteral("send") << -4 << QStringLiteral("Failed to start upload request") << 1
            << false;
        QTest::newRow("empty page file")
            << QStringLiteral("empty") << -3 << QStringLiteral("Upload file read incomplete") << 0
            << false;
        QTest::newRow("page file missing")
            << QStringLiteral("missing") << -3 << QStringLiteral("Failed to open PDF for upload")
            << 0 << false;
    }
    void uploadSetupFailures()
    {
        QFETCH(QString, setup);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, createCalls);
        QFETCH(bool, preSent);

        Rig rig;
        if (setup == QLatin1String("create 0"))
            rig.net.failCreateCall = 0;
        else if (setup == QLatin1String("create 1"))
            rig.net.failCreateCall = 1;
        else if (setup == QLatin1String("send"))
            rig.net.sendFails = true;
        else if (setup == QLatin1String("empty"))
            rig.host.exportContent.clear();
        else if (setup == QLatin1String("missing"))
            rig.worker->setExportCallback([&rig](std::vector<int> &pages,
                                                 const std::wstring &path) {
                const bool ok = rig.host.exportPages(pages, path);
                if (rig.host.exports.size() == 2)
                    QFile::remove(QString::fromStdWString(path)); // the host claims a file it lost
                return ok;
            });

        QVERIFY(rig.run());
        QCOMPARE(rig.outcomes, outcome(code, message));
        QCOMPARE(rig.net.createCalls, createCalls);
        QCOMPARE(rig.net.sent.size(), size_t(preSent ? 1 : 0));
        QVERIFY(gone(rig.preFile()));
        // A file that no upload took is removed with the failure too.
        QVERIFY(gone(rig.postFile()));

        if (preSent) {
            const qint64 pre = rig.net.sent.at(0).handle;
            QCOMPARE(rig.net.aborts, std::vector<qint64> { pre });
            // A success that raced with the abort (the module may already
            // have ended the request) changes nothing.
            rig.net.complete(pre, okReply());
            QCOMPARE(rig.outcomes, outcome(code, message));
        }
    }

    void cancelWhileUploading()
    {
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.uploading());
        const qint64 pre = rig.preHandle();
        const qint64 post = rig.postHandle();

        rig.worker->cancel();
        QVERIFY(rig.outcomes.isEmpty());
        std::vector<qint64> aborts = rig.net.aborts;
        std::sort(aborts.begin(), aborts.end());
        QCOMPARE(aborts, (std::vector<qint64> { pre, post }));
        QVERIFY(gone(rig.preFile()));
        QVERIFY(gone(rig.postFile()));

        QVERIFY(rig.net.completeAborted(post));
        QCOMPARE(rig.outcomes, outcome(-7, stopped));
        QVERIFY(rig.net.completeAborted(pre));
        QCOMPARE(rig.outcomes, outcome(-7, stopped));
    }

    // Every ordering of a stop, the two digests and the two replies gives
    // exactly one outcome: the one of the first event that decides the
    // request. A reply comes only after its upload was sent: the pre-edit
    // one once its digest is in, the post-edit one once both are (it goes
    // out after the pre-edit one). Sets without digest events have both
    // digests in before the first event.
    void orderings_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("expected"); // empty: the gateway stage's own outcome

        const QString preHashed = QStringLiteral("pre hashed");
        const QString postHashed = QStringLiteral("post hashed");
        const QVector<QStringList> sets = {
            { QStringLiteral("cancel"), QStringLiteral("post ok"), QStringLiteral("pre ok") },
            { QStringLiteral("cancel"), QStringLiteral("post ok"), QStringLiteral("pre error") },
            { QStringLiteral("cancel"), preHashed, postHashed, QStringLiteral("pre ok"),
              QStringLiteral("post ok") },
            { QStringLiteral("cancel"), preHashed, QStringLiteral("post unreadable"),
              QStringLiteral("pre ok") },
        };
        for (QStringList events : sets) {
            std::sort(events.begin(), events.end());
            do {
                const auto at = [&events](const QString &event) { return events.indexOf(event); };
                const bool hashEvents = events.contains(preHashed);
                if (hashEvents && at(QStringLiteral("pre ok")) < at(preHashed))
                    continue;
                if (hashEvents && events.contains(QStringLiteral("post ok"))
                    && (at(QStringLiteral("post ok")) < at(preHashed)
                        || at(QStringLiteral("post ok")) < at(postHashed)))
                    continue;
                QString expected;
                int ok = 0;
                for (const QString &event : qAsConst(events)) {
                    if (event == QLatin1String("cancel"))
                        expected = QStringLiteral("-7 ") + stopped;
                    else if (event == QLatin1String("pre error"))
                        expected = QStringLiteral("-3 Upload failed: HTTP 500");
                    else if (event == QLatin1String("post unreadable"))
                        expected = QStringLiteral("-3 Upload file read incomplete");
                    else if (!event.endsWith(QLatin1String(" ok")) || ++ok < 2)
                        continue;
                    break;
                }
                QTest::newRow(qPrintable(events.join(QLatin1String(", ")))) << events << expected;
            } while (std::next_permutation(events.begin(), events.end()));
        }
    }
    void orderings()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, expected);

        Rig rig;
        rig.holdHashes = events.contains(QLatin1String("pre hashed"));
        QVERIFY(rig.run());
        QCOMPARE(rig.hashes.pending.size(), size_t(2));
        if (!rig.holdHashes)
            QVERIFY(rig.uploading());
        const QString files[2] = { rig.preFile(), rig.postFile() };
        // The pre-edit upload is always sent first.
        const auto complete = [&rig](size_t index, const FakeNetwork::Reply &answer) {
            if (rig.net.sent.size() > index)
                rig.net.complete(rig.net.sent[index].handle, answer);
        };

        for (const QString &event : qAsConst(events)) {
            if (event == QLatin1String("cancel")) {
                // Only what is still open is aborted, and only once; a hash
                // in progress is told to stop.
                std::vector<qint64> open;
                for (const FakeNetwork::Sent &sent : rig.net.sent) {
                    if (!sent.ended && !sent.aborted)
                        open.push_back(sent.handle);
                }
                const size_t before = rig.net.aborts.size();
                const QStringList outcomesBefore = rig.outcomes;
                rig.worker->cancel();
                QCOMPARE(rig.outcomes, outcomesBefore);
                std::vector<qint64> aborted(rig.net.aborts.begin() + long(before),
                                            rig.net.aborts.end());
                std::sort(aborted.begin(), aborted.end());
                QCOMPARE(aborted, open);
                QVERIFY(rig.hashes.allCancelled());
            } else if (event == QLatin1String("pre hashed")) {
                rig.hashes.deliver(0);
            } else if (event == QLatin1String("post hashed")) {
                rig.hashes.deliver(1);
            } else if (event == QLatin1String("post unreadable")) {
                rig.hashes.deliver(1, true);
            } else if (event == QLatin1String("pre ok")) {
                complete(0, okReply());
            } else if (event == QLatin1String("post ok")) {
                complete(1, okReply());
            } else if (event == QLatin1String("pre error")) {
                complete(0, reply(500, QByteArray()));
            }
        }
        // What the pool and the module still owe comes in the end.
        rig.hashes.deliverAll();
        rig.finishOutstanding();
        Rig::settle();

        QCOMPARE(rig.outcomes.size(), 1);
        if (expected.isEmpty())
            QVERIFY2(!rig.outcomes.first().startsWith(QLatin1String("-3 ")),
                     qPrintable(rig.outcomes.first()));
        else
            QCOMPARE(rig.outcomes.first(), expected);
        for (const QString &file : files)
            QVERIFY2(gone(file), qPrintable(file));
    }

    // ---- destruction, threads, restarts -------------------------------------

    void destroyWhileUploading()
    {
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.uploading());
        const qint64 pre = rig.preHandle();
        const qint64 post = rig.postHandle();
        const QString preFile = rig.preFile();
        const QString postFile = rig.postFile();

        rig.worker.reset();
        QVERIFY(rig.net.released);
        std::vector<qint64> aborts = rig.net.aborts;
        std::sort(aborts.begin(), aborts.end());
        QCOMPARE(aborts, (std::vector<qint64> { pre, post }));
        QVERIFY(gone(preFile));
        QVERIFY(gone(postFile));
        QVERIFY(!rig.net.complete(pre, okReply()));
        QVERIFY(!rig.net.completeAborted(post));
        QVERIFY(rig.outcomes.isEmpty());
    }

    // Destroyed while a page file is hashed (the other one hashed or not):
    // no outcome, no request, the hash told to stop, its digest never
    // delivered, both files gone.
    void destroyWhileHashing_data()
    {
        QTest::addColumn<bool>("preHashed");
        QTest::newRow("both hashing") << false;
        QTest::newRow("post-edit hashing, pre-edit sent") << true;
    }
    void destroyWhileHashing()
    {
        QFETCH(bool, preHashed);
        Rig rig;
        rig.holdHashes = true;
        QVERIFY(rig.run());
        QCOMPARE(rig.hashes.pending.size(), size_t(2));
        if (preHashed)
            QVERIFY(rig.hashes.deliver(0));
        QCOMPARE(rig.net.sent.size(), size_t(preHashed ? 1 : 0));
        const QString preFile = rig.preFile();
        const QString postFile = rig.postFile();

        rig.worker.reset();
        QVERIFY(rig.net.released);
        QVERIFY(rig.hashes.allCancelled());
        QCOMPARE(rig.net.aborts.size(), size_t(preHashed ? 1 : 0));
        QVERIFY(!rig.hashes.deliver(1));
        QVERIFY(gone(preFile));
        QVERIFY(gone(postFile));
        Rig::settle();
        QVERIFY(rig.outcomes.isEmpty());
        QCOMPARE(rig.net.sent.size(), size_t(preHashed ? 1 : 0));
    }

    // A digest that a restart made stale is not used for the new request.
    void digestOfAnEarlierStartIsIgnored()
    {
        Rig rig;
        rig.holdHashes = true;
        QVERIFY(rig.run());
        QCOMPARE(rig.hashes.pending.size(), size_t(2));
        rig.worker->cancel();
        QVERIFY(rig.run());
        QCOMPARE(rig.hashes.pending.size(), size_t(4));
        // The first start's digests arrive late: nothing is sent for them.
        rig.hashes.deliver(0);
        rig.hashes.deliver(1);
        QVERIFY(rig.net.sent.empty());
        rig.hashes.deliver(2);
        rig.hashes.deliver(3);
        QCOMPARE(rig.net.sent.size(), size_t(2));
        QVERIFY(rig.outcomes.isEmpty());
    }

    void destroyBeforeRun()
    {
        AiReflowRequest request = lumotest::sampleRequest(1);
        request.preEditPdfPath = readyMade(QStringLiteral("destroyed-pre.pdf"), "pre");
        request.postEditPdfPath = readyMade(QStringLiteral("destroyed-post.pdf"), "post");

        Rig rig;
        rig.worker->start(request);
        rig.worker.reset();
        Rig::settle();
        QVERIFY(rig.outcomes.isEmpty());
        QVERIFY(rig.host.calls.isEmpty());
        QVERIFY(rig.net.released);
        QVERIFY(gone(request.preEditPdfPath));
        QVERIFY(gone(request.postEditPdfPath));
    }

    void finishedOnTheWorkersThread()
    {
        const NetworkManagerOverride noNetwork(nullptr);
        QThread thread;
        auto *worker = new KAiReflowWorker(nullptr);
        std::atomic<int> count { 0 };
        std::atomic<QThread *> emittedOn { nullptr };
        std::atomic<bool> destroyed { false };
        connect(
            worker, &KAiReflowWorker::finished, worker,
            [&](int, const QString &) {
                emittedOn = QThread::currentThread();
                ++count;
            },
            Qt::DirectConnection);
        connect(
            worker, &QObject::destroyed, worker, [&destroyed] { destroyed = true; },
            Qt::DirectConnection);
        worker->moveToThread(&thread);
        thread.start();

        // No export callback: the run ends at the export, on the worker's thread.
        const AiReflowRequest request = lumotest::sampleRequest(1);
        QMetaObject::invokeMethod(
            worker, [worker, request] { worker->start(request); }, Qt::QueuedConnection);
        QTRY_COMPARE(count.load(), 1);
        QCOMPARE(emittedOn.load(), &thread);

        worker->deleteLater();
        thread.quit();
        QVERIFY(thread.wait(10000));
        QVERIFY(destroyed.load());
        QCOMPARE(count.load(), 1);
    }

    // Each start has its own outcome; a previous failure does not linger.
    void eachStartHasItsOwnOutcome()
    {
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.net.complete(rig.preHandle(), reply(500, QByteArray())));
        QVERIFY(rig.net.completeAborted(rig.postHandle()));
        QCOMPARE(rig.outcomes.size(), 1);

        QVERIFY(rig.run());
        QCOMPARE(rig.net.sent.size(), size_t(4));
        QCOMPARE(rig.outcomes.size(), 1);
        QVERIFY(rig.net.complete(rig.net.sent.at(2).handle, reply(502, QByteArray())));
        QCOMPARE(rig.outcomes,
                 QStringList({ QStringLiteral("-3 Upload failed: HTTP 500"),
                               QStringLiteral("-3 Upload failed: HTTP 502") }));
    }
};

LUMO_TEST_MAIN(TestWorker)
#include "tst_worker.moc"
