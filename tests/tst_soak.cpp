// A seeded random-fault soak: a host that loads liblumomend.so, as a real
// host does (public interface only), runs a few hundred sessions against the
// loopback fixture. Each request of a session (two uploads, the gateway, the
// download) may answer normally, late, with a bad status, with a truncated or
// broken body, or by dropping the connection; the host may stop the session
// or reset the controller at a random moment. Whatever happens, each session
// must end exactly once (the controller's closing prepareForReflow and
// refreshView), and once all have ended no ai_reflow_*.pdf may be left in
// the temporary directory (the test's own, set by CTest).
//
// LUMO_SOAK_SEED and LUMO_SOAK_SESSIONS repeat or widen a run; a failure
// names its seed and session, and the plan of that session.
#include "controller/aireflow.h"
#include "httpfixture.h"
#include "windowlesshost.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <iterator>
#include <memory>
#include <random>
#include <vector>

using lumoai::IAiReflowUiController;
using lumotest::HttpAnswer;
using lumotest::HttpFixture;
using Factory = IAiReflowUiController *(*)(QObject *);

namespace {

Factory g_factory = nullptr;

// How one request of a session is answered.
enum class Fault { None, Delay, BadStatus, DropBefore, DropMidBody, Truncated, Garbage };

const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::None: return "ok";
    case Fault::Delay: return "delay";
    case Fault::BadStatus: return "status";
    case Fault::DropBefore: return "drop";
    case Fault::DropMidBody: return "drop-mid-body";
    case Fault::Truncated: return "truncated";
    case Fault::Garbage: return "garbage";
    }
    return "?";
}

// What the host does while the session runs.
enum class HostAction { None, Stop, Reset };

struct Plan
{
    Fault upload = Fault::None;
    Fault gateway = Fault::None;
    Fault download = Fault::None;
    int delayMs = 0;
    int status = 500;
    HostAction action = HostAction::None;
    int actionAfterMs = 0;

    QString describe() const
    {
        static const char *const actions[] = { "none", "stop", "reset" };
        return QStringLiteral("upload=%1 gateway=%2 download=%3 delay=%4 status=%5 host=%6@%7ms")
            .arg(QLatin1String(faultName(upload)), QLatin1String(faultName(gateway)),
                 QLatin1String(faultName(download)))
            .arg(delayMs)
            .arg(status)
            .arg(QLatin1String(actions[int(action)]))
            .arg(actionAfterMs);
    }
};

// The answer of one request under a fault. `good` is the body of a normal
// answer; the fixture's routes call this on its own threads, with copies.
HttpAnswer answerFor(Fault fault, const Plan &plan, const QByteArray &good,
                     const QByteArray &contentType)
{
    HttpAnswer answer = HttpAnswer::text(200, good);
    answer.contentType = contentType;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Delay:
        answer.delayMs = plan.delayMs;
        break;
    case Fault::BadStatus:
        answer.status = plan.status;
        answer.body = QByteArrayLiteral("{\"code\":500,\"msg\":\"broken\nforged log line\"}");
        break;
    case Fault::DropBefore:
        answer.drop = HttpAnswer::Drop::BeforeAnswer;
        break;
    case Fault::DropMidBody:
        answer.chunks = { good.left(good.size() / 2), good.mid(good.size() / 2) };
        answer.drop = HttpAnswer::Drop::MidBody;
        break;
    case Fault::Truncated:
        // A complete HTTP answer whose content stops short.
        answer.body = good.left(good.size() / 3);
        break;
    case Fault::Garbage:
        answer.body = QByteArrayLiteral("\x00\xff<html>not this</html>\r\n\r\ndata:{");
        break;
    }
    return answer;
}

class Host : public lumotest::WindowlessHost
{
public:
    int session = -1; // written into every page it exports
    int prepared = 0;
    int refreshed = 0;
    int replaced = 0;

    bool exportPages(std::vector<int> &, const std::wstring &path) override
    {
        QFile file(QString::fromStdWString(path));
        return file.open(QIODevice::WriteOnly)
            && file.write("%PDF-1.4\n% soak session " + QByteArray::number(session) + " .\n%%EOF\n")
            > 0;
    }
    bool replacePages(const std::vector<int> &, const std::wstring &path) override
    {
        ++replaced;
        return QFile::exists(QString::fromStdWString(path));
    }
    void refreshView() override { ++refreshed; }
    void prepareForReflow() override { ++prepared; }
};

// The session number that follows `marker` in `text`; -1 when there is none.
int sessionAfter(const QByteArray &text, const QByteArray &marker)
{
    const int at = text.indexOf(marker);
    if (at < 0)
        return -1;
    int end = at + marker.size();
    while (end < text.size() && text.at(end) >= '0' && text.at(end) <= '9')
        ++end;
    bool ok = false;
    const int session = text.mid(at + marker.size(), end - at - marker.size()).toInt(&ok);
    return ok ? session : -1;
}

QStringList leftoverFiles()
{
    return QDir(QDir::tempPath())
        .entryList({ QStringLiteral("ai_reflow_*.pdf") }, QDir::Files | QDir::Hidden | QDir::System);
}

void flushDeferredDeletes()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(g_factory);
        // The controller logs every failure; hundreds of them say nothing here.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &m) {
            if (type == QtFatalMsg || type == QtCriticalMsg)
                fprintf(stderr, "%s\n", qPrintable(m));
        });
    }

    void randomFaults()
    {
        const quint32 seed = qEnvironmentVariableIsSet("LUMO_SOAK_SEED")
            ? quint32(qEnvironmentVariableIntValue("LUMO_SOAK_SEED"))
            : 20261223u;
        const int sessions = qEnvironmentVariableIsSet("LUMO_SOAK_SESSIONS")
            ? qEnvironmentVariableIntValue("LUMO_SOAK_SESSIONS")
            : 300;
        // Sessions run side by side in lanes, one controller and host each;
        // the fixture finds each request's session in what it carries.
        const int laneCount = 8;

        // Every session's plan is drawn up front, from the seed alone.
        std::mt19937 random(seed);
        const auto below = [&random](int n) { return int(random() % quint32(n)); };
        const Fault faults[] = { Fault::Delay,     Fault::BadStatus, Fault::DropBefore,
                                 Fault::DropMidBody, Fault::Truncated, Fault::Garbage };
        const int statuses[] = { 400, 401, 404, 413, 500, 502, 503, 204, 302 };
        const auto pick = [&](int noneInTen) {
            return below(10) < noneInTen ? Fault::None : faults[below(int(std::size(faults)))];
        };
        auto plans = std::make_shared<std::vector<Plan>>();
        for (int session = 0; session < sessions; ++session) {
            Plan plan;
            plan.upload = pick(8);
            plan.gateway = pick(7);
            plan.download = pick(8);
            plan.delayMs = below(30);
            plan.status = statuses[below(int(std::size(statuses)))];
            const int action = below(10);
            plan.action = action < 7 ? HostAction::None
                                     : (action < 9 ? HostAction::Stop : HostAction::Reset);
            plan.actionAfterMs = below(25);
            plans->push_back(plan);
        }
        const auto planOf = [plans](int session) {
            return session >= 0 && size_t(session) < plans->size() ? plans->at(size_t(session))
                                                                  : Plan();
        };

        QVERIFY(leftoverFiles().isEmpty());

        HttpFixture http;
        QVERIFY(http.isListening());
        const QByteArray base = http.url(QString()).toUtf8();
        QByteArray pdf = QByteArrayLiteral("%PDF-1.4\n");
        pdf += QByteArray(4096, ' ');
        pdf += "\n%%EOF\n";
        // The upload carries the host's page, which names the session; the
        // uploaded file's URL names it to the gateway, and the result's URL
        // to the download.
        http.post("/upload", [planOf, base](const lumotest::RecordedRequest &request) {
            const int session = sessionAfter(request.body, "% soak session ");
            const QByteArray body
                = "{\"url\":\"" + base + "/files/s" + QByteArray::number(session) + ".pdf\"}";
            return answerFor(planOf(session).upload, planOf(session), body, "application/json");
        });
        http.post("/v1/reflow", [planOf, base](const lumotest::RecordedRequest &request) {
            const int session = sessionAfter(request.body, "/files/s");
            const QByteArray body = "event:progress\ndata:{\"code\":100}\n\n"
                                    "event:end\ndata:{\"code\":200,\"data\":{\"url\":\""
                + base + "/results/s" + QByteArray::number(session)
                + ".pdf\"},\"msg\":\"ok\"}\n\n";
            return answerFor(planOf(session).gateway, planOf(session), body,
                             "text/event-stream");
        });
        http.setFallback([planOf, pdf](const lumotest::RecordedRequest &request) {
            const int session = sessionAfter(request.path, "/results/s");
            if (request.method != "GET" || session < 0)
                return HttpAnswer::text(404, "no such thing");
            return answerFor(planOf(session).download, planOf(session), pdf, "application/pdf");
        });
        qputenv("LUMO_AI_UPLOAD_ENDPOINT", http.url(QStringLiteral("/upload")).toUtf8());
        qputenv("LUMO_AI_GATEWAY_ENDPOINT", http.url(QStringLiteral("/v1/reflow")).toUtf8());
        for (const char *name : { "LUMO_AI_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY" })
            qunsetenv(name);

        KTessaPlugin plugin;
        KPluginManager::registerPluginInstance(QStringLiteral("tessaplug"), &plugin);
        KAccountSdkProxy *accounts = KCoreApplication::instance()->getAccountSDK();
        accounts->signIn(QStringLiteral("u7"), QStringLiteral("Seven"), true);

        lumoai::AiReflowRequest request;
        request.secondBlock.pageIndex = 1;
        request.secondBlock.bounds = { 72, 100, 300, 160 };
        lumoai::AiReflowTextBlock text;
        text.run.content = QStringLiteral("Quarterly results were strong, and grew.");
        text.run.font = QStringLiteral("Helvetica");
        text.run.fontSize = 12;
        request.secondBlock.texts = { text };
        request.firstBlock = request.secondBlock;
        request.firstBlock.bounds = { 72, 100, 300, 130 };

        struct Lane
        {
            Host host;
            IAiReflowUiController *controller = nullptr; // owned by `parent`
            int session = -1; // running; -1 when idle
            int preparedAtStart = 0;
            int replacedAtStart = 0;
            QElapsedTimer clock;
            std::unique_ptr<QTimer> action; // the host's stop or reset
        };
        QObject parent;
        std::vector<std::unique_ptr<Lane>> lanes;
        for (int i = 0; i < laneCount; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->controller = g_factory(&parent);
            QVERIFY(lane->controller);
            lane->controller->setHost(&lane->host);
            lanes.push_back(std::move(lane));
        }

        int next = 0;
        int done = 0;
        int successes = 0;
        while (done < sessions) {
            for (const std::unique_ptr<Lane> &lanePointer : lanes) {
                Lane &lane = *lanePointer;
                if (lane.session >= 0) {
                    const QString where = QStringLiteral("seed %1 session %2: %3")
                                              .arg(seed)
                                              .arg(lane.session)
                                              .arg(planOf(lane.session).describe());
                    if (lane.host.prepared < lane.preparedAtStart + 2) {
                        // A backstop for a session that never ends, far above
                        // what a session takes on a slow, loaded machine.
                        QVERIFY2(lane.clock.elapsed() < 120000,
                                 qPrintable(where + QStringLiteral(": no outcome")));
                        continue;
                    }
                    // The outcome: exactly one closing prepareForReflow and
                    // refresh, at most one replaced page.
                    QVERIFY2(lane.host.prepared == lane.preparedAtStart + 2, qPrintable(where));
                    QVERIFY2(lane.host.refreshed == lane.host.prepared, qPrintable(where));
                    QVERIFY2(lane.host.replaced <= lane.replacedAtStart + 1, qPrintable(where));
                    successes += lane.host.replaced - lane.replacedAtStart;
                    lane.action.reset();
                    lane.session = -1;
                    ++done;
                }
                if (next >= sessions)
                    continue;
                lane.session = next++;
                lane.host.session = lane.session;
                lane.preparedAtStart = lane.host.prepared;
                lane.replacedAtStart = lane.host.replaced;
                lane.clock.start();
                const Plan plan = planOf(lane.session);
                lane.controller->requestReflow(request, {});
                if (plan.action != HostAction::None) {
                    lane.action = std::make_unique<QTimer>();
                    lane.action->setSingleShot(true);
                    IAiReflowUiController *controller = lane.controller;
                    const HostAction action = plan.action;
                    QObject::connect(lane.action.get(), &QTimer::timeout, [controller, action] {
                        if (action == HostAction::Stop)
                            controller->stopReflow();
                        else
                            controller->reset();
                    });
                    lane.action->start(plan.actionAfterMs);
                }
            }
            QTest::qWait(1);
        }

        // Nothing arrives late for any session, and nothing is left behind.
        flushDeferredDeletes();
        int prepared = 0;
        for (const std::unique_ptr<Lane> &lane : lanes) {
            lane->controller->setHost(nullptr);
            prepared += lane->host.prepared;
        }
        flushDeferredDeletes();
        QCOMPARE(prepared, 2 * sessions);
        const QStringList left = leftoverFiles();
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        // The plans leave most sessions a way to succeed; a soak that never
        // reaches a replaced page tests only its failures.
        QVERIFY2(successes > sessions / 5, qPrintable(QString::number(successes)));
        KPluginManager::unregisterPluginInstance(QStringLiteral("tessaplug"));
    }
};

int main(int argc, char **argv)
{
    const QString path = QString::fromLocal8Bit(qgetenv("LUMO_ADDON_LIBRARY"));
    QLibrary library(path.isEmpty() ? QStringLiteral(LUMO_BUILD_LIB_DIR "/liblumomend.so") : path);
    if (!library.load()) {
        fprintf(stderr, "cannot load %s: %s\n", qPrintable(library.fileName()),
                qPrintable(library.errorString()));
        return 1;
    }
    g_factory = reinterpret_cast<Factory>(library.resolve("lumoai_createUiController"));

    KCoreApplication app(argc, argv);
    TestSoak test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soak.moc"
