// The session controller: access check, session start and stop, time-out,
// reset, outcome toasts, identifiers, thread rule and the factory.
#include "fakehost.h"
#include "fakenetwork.h"
#include "recordingcontroller.h"
#include "testapp.h"

#include "controller/uicontroller_p.h"
#include "events/identifiers.h"
#include "log.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::RecordingController;

namespace {

// The proxy is one object for the whole process, so a user signed in by one test is still signed
// in for the next. That is why init() signs out before each test.
KAccountSdkProxy *accounts()
{
    return KCoreApplication::instance()->getAccountSDK();
}

// Signs a user in without telling anybody, so a controller's access state
// stays unknown until it asks.
void signInQuietly(const QString &userId, bool privileged)
{
    // blockSignals returns the earlier setting, which is put back afterwards instead of a plain
    // false, so a caller that had already blocked the signals keeps them blocked. With the signals
    // held back a controller hears of no login change, its state stays 0, and the next
    // requestReflow has to go through the access check.
    const bool blocked = accounts()->blockSignals(true);
    accounts()->signIn(userId, QStringLiteral("User"), privileged);
    accounts()->blockSignals(blocked);
}

// The plug-in is looked up by name on each call, not kept. While a PluginSwap is in force the
// result is null, either because nothing is registered or because the cast of a MethodlessPlugin
// fails, so a test may not use it then.
KTessaPlugin *accessPlugin()
{
    return qobject_cast<KTessaPlugin *>(
        KPluginManager::getPluginInstanceObject(QString::fromLatin1(KTessaPlugin::registeredName)));
}

// Stands in for a plug-in that lacks the methods the add-on calls.
class MethodlessPlugin : public QObject
{
    Q_OBJECT
};

// Puts the given object under the plug-in's name for the scope, then puts
// the original plug-in back.
class PluginSwap
{
public:
    // The initialiser runs before the body, so the real plug-in is looked up while it is still
    // registered. Looked up after the registration, it would be lost and the destructor could not
    // put it back.
    explicit PluginSwap(QObject *replacement) : m_original(accessPlugin())
    {
        KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),
                                               replacement);
    }
    ~PluginSwap()
    {
        KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),
                                               m_original);
    }

private:
    // Neither this object nor the replacement is owned here. A replacement has to outlive the
    // swap, because it stays registered until the destructor runs.
    QObject *m_original;
};

} // namespace

// Both types are used in test tables, the box also inside a request row and the address inside a
// QVector. addColumn and QFETCH need them known to the meta-type system, and the declarations must
// stand at global scope ahead of their first use.
Q_DECLARE_METATYPE(lumoai::AiReflowBox)
Q_DECLARE_METATYPE(lumoai::IdentifierAddress)

class TestController : public QObject
{
    Q_OBJECT

private:
    // Owns the networks whose raw pointers the factory hands to the workers. Since each sits
    // behind a unique_ptr, its address stays the same when the vector grows, so a test can keep
    // the pointer to an old session's network while a newer session adds its own.
    std::vector<std::unique_ptr<FakeNetwork>> m_networks;

    // Belongs to the worker created last. A test that starts a second session must therefore fetch
    // the first network beforehand, as lateOutcomeOfAForgottenWorker does. Before the first worker
    // the result is null.
    FakeNetwork *lastNetwork() { return m_networks.empty() ? nullptr : m_networks.back().get(); }

    // A controller with a host and a signed-in, privileged user whose access
    // is decided (state 1).
    void grant(RecordingController &controller)
    {
        // The sign-in is announced here, unlike in signInQuietly, and the refresh then settles the
        // state, so a following requestReflow starts its worker directly without an access check.
        accounts()->signIn(QStringLiteral("u1"), QStringLiteral("User One"), true);
        controller.refreshAiAccess();
        // A failed check only leaves this helper; the calling test goes on with its next line. The
        // same holds for startUploading, so the first failure reported is the one to look at.
        QCOMPARE(controller.aiAccessState(), 1);
    }

    // Starts a session and lets the worker export and send both uploads.
    void startUploading(RecordingController &controller, FakeHost &host)
    {
        // The host comes first because a request without one is refused before anything else
        // happens.
        controller.setHost(&host);
        grant(controller);
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).worker());
        // The worker already exists when requestReflow returns, but its exports and uploads need
        // the event loop, which this macro keeps running. Afterwards two uploads wait for an
        // answer that only the test gives, with sent[0] and sent[1] as their handles.
        QTRY_COMPARE(int(lastNetwork()->sent.size()), 2);
    }

    // Calls the time-out slot by name, so that no test has to wait the real 20000 ms. On the
    // controller's own thread the call is direct, and its effects can be checked on the next line.
    static void fireTimeout(KAiReflowUiController &controller)
    {
        QVERIFY(QMetaObject::invokeMethod(&controller, "onReflowTimeout"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Every worker gets a network of its own that sends nothing, so a
        // session stays in its upload stage until the test answers.
        setNetworkManagerFactory([this] {
            m_networks.push_back(std::make_unique<FakeNetwork>());
            return m_networks.back().get();
        });
        // The other tests use the plug-in pointer without a null check, so a missing registration
        // has to show up here.
        QVERIFY(accessPlugin());
    }

    void cleanupTestCase()
    {
        // The factory is cleared before the networks because its lambda holds this object and
        // appends to the vector. The networks can go now, as the last cleanup() has already let
        // the workers finish.
        setNetworkManagerFactory({});
        m_networks.clear();
    }

    // Brings back what all tests share: the signed-in user, the plug-in's willingness to answer
    // and the identifiers kept as application properties. Setting an invalid QVariant removes a
    // dynamic property, so no test starts with the identifiers of the one before.
    void init()
    {
        accounts()->signOut();
        accessPlugin()->setAccepting(true);
        for (const char *name : { props::trackId, props::actionId, props::requestId,
                                  props::sessionId, props::requestSource, props::clickStartMs })
            qApp->setProperty(name, QVariant());
    }

    void cleanup()
    {
        // Workers that a test left behind run their posted steps and are
        // deleted before the next test; their networks live until the end.
        QCoreApplication::processEvents();
        // processEvents leaves deferred deletions alone, so they are sent explicitly. They come
        // second because the steps run just before may themselves call deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Files still registered by one test would otherwise break the check for an empty list at
        // the end of onceOnlyFinishInEveryOrder.
        cleanupTempFiles();
    }

    // -- access ---------------------------------------------------------

    void refreshDecidesTheState_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("privileged");
        QTest::addColumn<int>("state");
        // State 1 needs both a user and the privilege; lacking either gives 2. State 0 means
        // undecided and is expected only before the refresh.
        QTest::newRow("nobody signed in") << false << false << 2;
        QTest::newRow("privileged user") << true << true << 1;
        QTest::newRow("user without privilege") << true << false << 2;
    }
    void refreshDecidesTheState()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, privileged);
        QFETCH(int, state);
        // The sign-in happens before the controller exists, so no login signal reaches it. It
        // therefore starts at 0 even for a privileged user.
        if (signedIn)
            accounts()->signIn(QStringLiteral("u1"), QStringLiteral("User"), privileged);
        RecordingController controller;
        QCOMPARE(controller.aiAccessState(), 0);
        // Undecided counts as no access, just like denied. Callers that must tell the two apart
        // have to read aiAccessState.
        QVERIFY(!controller.hasAiAccess());
        controller.refreshAiAccess();
        QCOMPARE(controller.aiAccessState(), state);
        QCOMPARE(controller.hasAiAccess(), state == 1);
    }

    // Without the plug-in the query goes unanswered: the state stays unknown
    // and the query is retried twice, 1000 ms apart.
    void unansweredQueryIsRetriedTwice()
    {
        accounts()->signIn(QStringLiteral("u1"), QStringLiteral("User"), true);
        RecordingController controller;
        {
            // The braces mark the time without a plug-in. The retries fall due after about 1000
            // and 2000 ms, so a wait of 2300 ms covers both with some 300 ms to spare, and the
            // destructor then registers the plug-in again.
            PluginSwap missing(nullptr);
            controller.refreshAiAccess();
            QCOMPARE(controller.aiAccessState(), 0);
            // Both retries run while the plug-in is still missing.
            QTest::qWait(2300);
            QCOMPARE(controller.aiAccessState(), 0);
        }
        // The budget is spent: no further retry picks the plug-in up.
        QTest::qWait(1300);
        // A third retry would fall due at about 3000 ms. By now some 3600 ms have passed and the
        // plug-in has been back since 2300 ms, so such a retry would have changed the state to 1.
        QCOMPARE(controller.aiAccessState(), 0);
        // A login change restores the budget and asks at once.
        accounts()->signIn(QStringLiteral("u2"), QStringLiteral("User Two"), true);
        // Checked without waiting, because the login signal, the query and its answer all run
        // inside the signIn call.
        QCOMPARE(controller.aiAccessState(), 1);
    }

    void retryFindsAPluginThatArrivesLater()
    {
        accounts()->signIn(QStringLiteral("u1"), QStringLiteral("User"), true);
        RecordingController controller;
        // Held by pointer so that the swap can end in the middle of the function, between the
        // failed query and its first retry.
        auto missing = std::make_unique<PluginSwap>(nullptr);
        controller.refreshAiAccess();
        QCOMPARE(controller.aiAccessState(), 0);
        missing.reset();
        // The first retry comes after about 1000 ms and the second after about 2000 ms. The limit
        // of 1500 ms therefore accepts only a state found by the first one.
        QTRY_COMPARE_WITH_TIMEOUT(controller.aiAccessState(), 1, 1500);
    }

    void loginChanges_data()
    {
        QTest::addColumn<bool>("decideFirst");
        QTest::addColumn<QString>("nextUser"); // empty: sign out
        QTest::addColumn<bool>("requeried");
        QTest::addColumn<int>("state");
        // A repeated login of the same user asks again only while the state is undecided. A
        // different user makes the earlier answer worthless and is asked about in any case,
        // whereas a sign-out is denied at once with no query.
        QTest::newRow("same user, decided") << true << QStringLiteral("u1") << false << 1;
        QTest::newRow("same user, undecided") << false << QStringLiteral("u1") << true << 1;
        QTest::newRow("other user") << true << QStringLiteral("u2") << true << 1;
        QTest::newRow("sign-out") << true << QString() << false << 2;
    }
    void loginChanges()
    {
        QFETCH(bool, decideFirst);
        QFETCH(QString, nextUser);
        QFETCH(bool, requeried);
        QFETCH(int, state);
        RecordingController controller;
        if (decideFirst) {
            grant(controller);
        } else {
            // The quiet sign-in leaves the state at 0. The announced sign-in of the same u1
            // further down is then the first that the controller hears of.
            signInQuietly(QStringLiteral("u1"), true);
        }
        // Counted after the preparation, since grant() causes queries of its own. The later
        // comparison looks only for an increase, not for an exact number.
        const int queries = accessPlugin()->privilegeQueryCount();
        if (nextUser.isEmpty())
            accounts()->signOut();
        else
            accounts()->signIn(nextUser, QStringLiteral("User"), true);
        QCOMPARE(accessPlugin()->privilegeQueryCount() > queries, requeried);
        QCOMPARE(controller.aiAccessState(), state);
    }

    void accessCheckGrantStartsTheStoredRequest()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        // With the state left at 0 the request cannot start a worker yet. It is stored, and the
        // check begins in its place.
        signInQuietly(QStringLiteral("u1"), true);

        AiReflowRequest first = lumotest::sampleRequest(2);
        controller.requestReflow(first, {});
        QVERIFY(inspect(controller).isAccessCheckPending());
        QVERIFY(!controller.hasAiAccess());
        // A second request while the check is pending is ignored.
        controller.requestReflow(lumotest::sampleRequest(7), {});
        // The first request carries page index 2 and the ignored one 7, so a stored 7 would show
        // that the pending request had been overwritten.
        QCOMPARE(inspect(controller).storedRequest().secondBlock.pageIndex, 2);

        // The map is compared as a whole, so an extra parameter fails the test just as a missing
        // one does. The position is toolbar here because no fix click came before;
        // accessCheckDenial covers the other value.
        const QVariantMap expected {
            { QStringLiteral("entryId"), QString() },
            { QStringLiteral("comp"), pxr::appName() },
            { QStringLiteral("ai_app"), QString() },
            { QStringLiteral("ai_type"), QStringLiteral("ZUV_AI") },
            { QStringLiteral("open_position"), QStringLiteral("toolbar") },
            { QStringLiteral("product_name"), QStringLiteral("zuv-pdf-pc") },
            { QStringLiteral("intention_code"), QStringLiteral("zuv_pdf_ai_fix") },
        };
        QCOMPARE(accessPlugin()->lastParameters(), expected);

        // The plug-in's answer arrives through the event loop, hence the waiting macro. The grant
        // then starts the stored request by itself, with no second call of requestReflow.
        QTRY_VERIFY(inspect(controller).worker());
        QVERIFY(!inspect(controller).isAccessCheckPending());
        QCOMPARE(controller.aiAccessState(), 1);
        QVERIFY(inspect(controller).isBusy());
        QTRY_COMPARE(host.exports.size(), size_t(2));
        // Pages 3, 4 and 5 belong to the stored request with page index 2, which shows that its
        // data reached the worker unchanged after the wait for the check.
        QCOMPARE(host.exports[0].pages, (std::vector<int> { 3, 4, 5 }));
    }

    void accessCheckDenial()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        signInQuietly(QStringLiteral("u1"), false);
        // The click sets the position to toast, and the query then passes it on. Once the denial
        // arrives it falls back to toolbar, so a later query does not report an old click.
        controller.onFixClicked();
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toast"));
        controller.requestReflow(lumotest::sampleRequest(), {});
        QCOMPARE(accessPlugin()->lastParameters().value(QStringLiteral("open_position")),
                 QVariant(QStringLiteral("toast")));
        // Expected messages have to be announced before the code that logs them runs. One that
        // never arrives fails the test, so this also proves that the denial is logged although the
        // user sees no toast.
        QTest::ignoreMessage(QtDebugMsg, "[AI Reflow] AI access denied");
        QTRY_COMPARE(controller.aiAccessState(), 2);
        QVERIFY(!inspect(controller).worker());
        QVERIFY(controller.toasts.isEmpty());
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toolbar"));
        // Denied: later requests are refused silently.
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(!inspect(controller).isAccessCheckPending());
        QVERIFY(!inspect(controller).worker());
    }

    void accessCheckThatCannotStart_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("log");
        QTest::newRow("plug-in missing")
            << 0 << QStringLiteral("[AI Reflow] tessaplug plugin not available, reflow blocked");
        QTest::newRow("plug-in without the method")
            << 1 << QStringLiteral("[AI Reflow] checkAIAccess returned false, reflow blocked");
        QTest::newRow("plug-in refuses")
            << 2 << QStringLiteral("[AI Reflow] checkAIAccess returned false, reflow blocked");
    }
    void accessCheckThatCannotStart()
    {
        QFETCH(int, kind);
        QFETCH(QString, log);
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        signInQuietly(QStringLiteral("u1"), true);
        controller.onFixClicked();

        // Declared before the swap, and so destroyed after it. In the other order the registry
        // would for a moment hold a pointer to a dead object.
        MethodlessPlugin methodless;
        std::unique_ptr<PluginSwap> swap;
        // The first two kinds are undone when the swap leaves scope. The last one changes a flag
        // on the shared plug-in itself, which init() sets back to true before the next test.
        if (kind == 0)
            swap = std::make_unique<PluginSwap>(nullptr);
        else if (kind == 1)
            swap = std::make_unique<PluginSwap>(&methodless);
        else
            accessPlugin()->setAccepting(false);

        // Qt itself prints this warning when a method is invoked that the object does not have. It
        // is announced for this kind only, because an announced message that stays away is a
        // failure.
        if (kind == 1)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("No such method")));
        QTest::ignoreMessage(QtDebugMsg, log.toUtf8().constData());
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(!inspect(controller).isAccessCheckPending());
        // The state stays 0 and does not become 2: nobody was denied, the question was just never
        // answered.
        QCOMPARE(controller.aiAccessState(), 0);
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toolbar"));
        QVERIFY(!inspect(controller).worker());
        QVERIFY(controller.toasts.isEmpty());
    }

    void answerWithoutPendingCheckIsDropped()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        // Delivers a grant straight to the slot although no request asked for it. An answer counts
        // only while a check is pending, so even true must neither change the state nor start a
        // worker.
        QVERIFY(QMetaObject::invokeMethod(inspect(controller).accessCheck(), "onCheckAIAccessFinished", Q_ARG(bool, true),
                                          Q_ARG(QVariantMap, {})));
        QCOMPARE(controller.aiAccessState(), 0);
        QVERIFY(!inspect(controller).worker());
    }

    void resetKeepsAPendingCheck()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        signInQuietly(QStringLiteral("u1"), true);
        controller.requestReflow(lumotest::sampleRequest(1), {});
        // Called before the event loop has run, so the answer is still on its way. The reset ends
        // sessions but leaves the check and its stored request alone, and the worker starts once
        // the grant arrives.
        controller.reset();
        QVERIFY(inspect(controller).isAccessCheckPending());
        QTRY_VERIFY(inspect(controller).worker());
        QCOMPARE(inspect(controller).storedRequest().secondBlock.pageIndex, 1);
    }

    void grantAfterTheHostLeftStartsNothing()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        signInQuietly(QStringLiteral("u1"), true);
        controller.requestReflow(lumotest::sampleRequest(), {});
        controller.setHost(nullptr);
        // The answer still settles the access state, which depends on the user and not on the
        // host. Only the stored request is dropped, as a session cannot run without a host.
        QTRY_COMPARE(controller.aiAccessState(), 1);
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).isBusy());
    }

    void signOutDuringSessionEndsItWithoutAToast()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        // The worker deletes itself after its outcome, so a guarded pointer is used to see when
        // that happens.
        QPointer<KAiReflowWorker> worker = inspect(controller).worker();
        FakeNetwork *network = lastNetwork();

        // The controller reacts inside this call, and the checks that follow need no event loop.
        // It lets go of the worker, the lock, the timer and the overlay at once, while the worker
        // lives on until its aborted uploads have ended.
        accounts()->signOut();
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).isBusy());
        QVERIFY(!inspect(controller).timeoutTimer()->isActive());
        QVERIFY(inspect(controller).overlayRecords().isEmpty());
        QCOMPARE(controller.aiAccessState(), 2);
        QVERIFY(controller.toasts.isEmpty());
        // One abort for each of the two uploads. The abort alone does not finish the worker; its
        // outcome comes when an aborted upload reports back.
        QCOMPARE(int(network->aborts.size()), 2);

        // The forgotten worker's outcome is still presented.
        network->completeAborted(network->sent[0].handle);
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
        QCOMPARE(controller.toasts[0].type, 0);
        QTRY_VERIFY(!worker);
    }

    // -- session ----------------------------------------------------------

    void sessionStart()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        QVERIFY(inspect(controller).isBusy());
        QVERIFY(inspect(controller).timeoutTimer()->isActive());
        QVERIFY(inspect(controller).timeoutTimer()->isSingleShot());
        // The same 20000 ms appear in the time-out warning that other tests expect, so a changed
        // interval has to be changed there too.
        QCOMPARE(inspect(controller).timeoutTimer()->interval(), 20000);
        QCOMPARE(host.prepareCount, 1);
        QCOMPARE(host.refreshCount, 1);
        QCOMPARE(inspect(controller).worker()->openPosition(), QStringLiteral("toolbar"));
        // prepareForReflow comes before the worker asks anything of the host.
        QCOMPARE(host.calls.indexOf(QStringLiteral("prepareForReflow")), 0);

        // A second request while the session runs is ignored.
        KAiReflowWorker *worker = inspect(controller).worker();
        // Page index 5 differs from the running session's 0. The stored request must still show 0
        // afterwards, as a running session may read it.
        controller.requestReflow(lumotest::sampleRequest(5), {});
        QCOMPARE(inspect(controller).worker(), worker);
        QCOMPARE(inspect(controller).storedRequest().secondBlock.pageIndex, 0);
    }

    void refusedRequests()
    {
        FakeHost host;
        RecordingController controller;
        // Without a host nothing happens, not even the access check.
        controller.requestReflow(lumotest::sampleRequest(), {});
        // If a check were started here, its answer would later find a stored request with no host
        // to run it.
        QVERIFY(!inspect(controller).isAccessCheckPending());
        // Denied access: nothing visible.
        controller.setHost(&host);
        controller.refreshAiAccess(); // nobody signed in
        QCOMPARE(controller.aiAccessState(), 2);
        controller.onFixClicked();
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(!inspect(controller).worker());
        // The click before this request had set toast. A refused request has to put the position
        // back as well, or the next one from the toolbar would carry the wrong origin.
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toolbar"));
        QCOMPARE(host.prepareCount, 0);
    }

    void overlayRectangles_data()
    {
        QTest::addColumn<QVector<QRectF>>("rects");
        QTest::addColumn<AiReflowBox>("first");
        QTest::addColumn<AiReflowBox>("second");
        QTest::addColumn<bool>("useFirstBlock");
        QTest::addColumn<QVector<QRectF>>("expected");
        const AiReflowBox firstBox { 10, 20, 110, 70 };
        const AiReflowBox secondBox { 300, 400, 200, 450 }; // left > right: normalised
        const AiReflowBox none {};
        // Both boxes are filled in the row that uses these, and useFirstBlock is set, so the row
        // shows that the caller's rectangles come before either box.
        const QVector<QRectF> given { QRectF(1, 2, 3, 4), QRectF(5, 6, 7, 8) };
        QTest::newRow("given rectangles win") << given << firstBox << secondBox << true << given;
        // The box runs from x 300 to x 200 and from y 400 to y 450. Put in order, it gives left
        // 200, top 400, width 100 and height 50.
        QTest::newRow("second block's box") << QVector<QRectF>() << firstBox << secondBox << false
                                            << QVector<QRectF> { QRectF(200, 400, 100, 50) };
        QTest::newRow("first block's box with useFirstBlock")
            << QVector<QRectF>() << firstBox << none << true
            << QVector<QRectF> { QRectF(10, 20, 100, 50) };
        // The first block's box is usable, but it may only stand in for the empty second one when
        // the request says so. Without that permission no overlay is recorded.
        QTest::newRow("nothing without useFirstBlock")
            << QVector<QRectF>() << firstBox << none << false << QVector<QRectF>();
    }
    void overlayRectangles()
    {
        QFETCH(QVector<QRectF>, rects);
        QFETCH(AiReflowBox, first);
        QFETCH(AiReflowBox, second);
        QFETCH(bool, useFirstBlock);
        QFETCH(QVector<QRectF>, expected);
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        AiReflowRequest request = lumotest::sampleRequest(3);
        request.firstBlock.bounds = first;
        request.secondBlock.bounds = second;
        request.useFirstBlock = useFirstBlock;
        if (expected.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, "[AI Reflow] onShowOverlay: rects empty, skip");
        controller.requestReflow(request, rects);
        // The overlay is only decoration: the session starts even in the row where no rectangle is
        // found and a warning is logged.
        QVERIFY(inspect(controller).worker());
        if (expected.isEmpty()) {
            QVERIFY(inspect(controller).overlayRecords().isEmpty());
        } else {
            QCOMPARE(inspect(controller).overlayRecords().size(), 1);
            QCOMPARE(inspect(controller).overlayRecords()[0].pageIndex, 3);
            QCOMPARE(inspect(controller).overlayRecords()[0].rects, expected);
        }
        controller.reset();
    }

    // The stop is only a request: lock and surfaces stay until the outcome.
    void stopWaitsForTheOutcome()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        FakeNetwork *network = lastNetwork();
        controller.stopReflow();
        QVERIFY(inspect(controller).isBusy());
        QVERIFY(inspect(controller).worker());
        QVERIFY(inspect(controller).timeoutTimer()->isActive());
        QCOMPARE(int(network->aborts.size()), 2);

        // The aborted uploads report in the reverse of the order in which they were sent, and both
        // report. The single toast checked below shows that the second report adds no second
        // outcome.
        network->completeAborted(network->sent[1].handle);
        network->completeAborted(network->sent[0].handle);
        QVERIFY(!inspect(controller).isBusy());
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).timeoutTimer()->isActive());
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
        QCOMPARE(controller.toasts[0].type, 0);
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toolbar"));
    }

    // The time-out cancels the worker; its stopped outcome is a failure. A
    // stop before it does not change that once the time-out has fired.
    void timeoutTurnsTheStopIntoAFailure_data()
    {
        QTest::addColumn<bool>("stopFirst");
        QTest::newRow("time-out during upload") << false;
        QTest::newRow("stop, then time-out before the outcome") << true;
    }
    void timeoutTurnsTheStopIntoAFailure()
    {
        QFETCH(bool, stopFirst);
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        FakeNetwork *network = lastNetwork();
        // No event is processed between this stop and the time-out, so the stop's outcome is still
        // outstanding and the time-out can turn it into a failure. In onceOnlyFinishInEveryOrder
        // events run after each step, which is why an earlier stop keeps its own toast there.
        if (stopFirst)
            controller.stopReflow();
        QTest::ignoreMessage(QtWarningMsg,
                             "[AI Reflow] Reflow timeout after 20000 ms, cancel waiting");
        fireTimeout(controller);
        QVERIFY(inspect(controller).isBusy()); // until the worker's outcome
        network->completeAborted(network->sent[0].handle);
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("AI Reflow failed, please retry"));
        QCOMPARE(controller.toasts[0].type, 3);
        QVERIFY(!inspect(controller).isBusy());
    }

    // A time-out that arrives when no session runs must not announce a failure. Since no warning
    // is announced to the test framework either, a logged one would show up in the output.
    void timeoutWithoutSessionDoesNothing()
    {
        RecordingController controller;
        fireTimeout(controller);
        QVERIFY(controller.toasts.isEmpty());
    }

    void resetDuringSession()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        FakeNetwork *network = lastNetwork();
        QPointer<KAiReflowWorker> worker = inspect(controller).worker();
        QTest::ignoreMessage(QtWarningMsg,
                             "[AI Reflow] Reflow timeout after 20000 ms, cancel waiting");
        fireTimeout(controller); // reset clears the time-out mark too
        controller.reset();
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).isBusy());
        QVERIFY(!inspect(controller).timeoutTimer()->isActive());
        QVERIFY(inspect(controller).overlayRecords().isEmpty());
        QVERIFY(controller.toasts.isEmpty());
        // A reset ends the session but keeps what is known about the user, so the next request
        // needs no new access check.
        QCOMPARE(controller.aiAccessState(), 1);

        network->completeAborted(network->sent[0].handle);
        QCOMPARE(controller.toasts.size(), 1);
        // The time-out fired before the reset, and with its mark still set this outcome would have
        // read as a failure. The plain stopped text shows that the mark is gone.
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
        QTRY_VERIFY(!worker);
    }

    // A late outcome of a forgotten worker does not end the session that
    // started after it, and does not speak over it: no toast, no refresh of
    // the host's view; its finish event carries its own session's ids, and
    // its files are gone. Without a newer session it still shows its stop.
    void lateOutcomeOfAForgottenWorker_data()
    {
        QTest::addColumn<QString>("forget");
        QTest::addColumn<bool>("newerSession");
        for (const char *forget : { "reset", "login change" }) {
            QTest::newRow(qPrintable(QStringLiteral("%1, newer session").arg(QLatin1String(forget))))
                << QString::fromLatin1(forget) << true;
            QTest::newRow(qPrintable(QStringLiteral("%1, no newer session").arg(QLatin1String(forget))))
                << QString::fromLatin1(forget) << false;
        }
    }
    void lateOutcomeOfAForgottenWorker()
    {
        QFETCH(QString, forget);
        QFETCH(bool, newerSession);
        FakeHost host;
        RecordingController controller;
        qApp->setProperty(props::sessionId, QStringLiteral("ses-old"));
        qApp->setProperty(props::requestId, QStringLiteral("req-old"));
        startUploading(controller, host);
        FakeNetwork *oldNetwork = lastNetwork();
        QPointer<KAiReflowWorker> old = inspect(controller).worker();
        // Events from the session's start are dropped here, so that the list later holds just what
        // the end of the old worker adds.
        KCoreApplication::instance()->getDcInfo()->clearEvents();
        if (forget == QLatin1String("reset"))
            controller.reset();
        else
            accounts()->signIn(QStringLiteral("u2"), QStringLiteral("User Two"), true);
        QVERIFY(!inspect(controller).isBusy());
        QCOMPARE(controller.aiAccessState(), 1);
        // Before any event is processed: the aborted uploads end a turn later.
        const int refreshed = host.refreshCount;
        // Both counts are taken after the old session was forgotten, so the differences checked
        // below come only from a newer start or from the late outcome.
        const int prepared = host.prepareCount;

        KAiReflowWorker *newer = nullptr;
        if (newerSession) {
            // The application properties change while the old worker is still unfinished. Its
            // finish event must nevertheless carry ses-old and req-old, which works only if a
            // session keeps the identifiers it started with and does not read them again at its
            // end.
            qApp->setProperty(props::sessionId, QStringLiteral("ses-new"));
            qApp->setProperty(props::requestId, QStringLiteral("req-new"));
            controller.requestReflow(lumotest::sampleRequest(), {});
            newer = inspect(controller).worker();
            QVERIFY(newer);
            // From here on lastNetwork() is the newer session's. While this waits, the event loop
            // may already let the old worker end, and the checks below hold in either case.
            QTRY_COMPARE(int(lastNetwork()->sent.size()), 2);
        }

        // Ended by the test here, or already by the module a turn after the abort.
        oldNetwork->completeAborted(oldNetwork->sent[0].handle);
        QTRY_VERIFY(!old);
        const QVector<KDcEvent> events = KCoreApplication::instance()->getDcInfo()->events();
        // Exactly one event: the old worker reports its end once, and the newer session, still in
        // its upload stage, has none to report.
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].name, QStringLiteral("ai_finishrequest"));
        QCOMPARE(events[0].fields.value(QStringLiteral("session_id")), QStringLiteral("ses-old"));
        QCOMPARE(events[0].fields.value(QStringLiteral("request_id")), QStringLiteral("req-old"));
        if (newerSession) {
            QVERIFY(controller.toasts.isEmpty());
            // Only the newer session's own start refreshed the view.
            QCOMPARE(host.refreshCount, refreshed + 1);
            QCOMPARE(host.prepareCount, prepared + 1);
            QCOMPARE(inspect(controller).worker(), newer);
            QVERIFY(inspect(controller).isBusy());
            QVERIFY(inspect(controller).inputLock());
            QVERIFY(inspect(controller).timeoutTimer()->isActive());
            QCOMPARE(inspect(controller).overlayRecords().size(), 1);
        } else {
            // Here the refresh and the preparation come from the late outcome itself, as nobody
            // else started anything. In the other branch the same increase of one is the newer
            // session's start, and the late outcome adds nothing.
            QCOMPARE(controller.toasts.size(), 1);
            QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
            QCOMPARE(host.refreshCount, refreshed + 1);
            QCOMPARE(host.prepareCount, prepared + 1);
        }
    }

    // A success whose toast the inactive view suppressed adopts nothing, and
    // an older toast of the session (the busy notice) does not stand in for it.
    void suppressedSuccessToastAdoptsNothing()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        // Puts up the busy notice while the view is still active, so that a toast widget exists
        // for the success to be confused with.
        controller.showToast(QStringLiteral("Fixing..."), 1, QString(), {});
        QPointer<QWidget> notice = inspect(controller).toast();
        QVERIFY(notice);
        KCoreApplication::instance()->getDcInfo()->clearEvents();

        host.viewActive = false;
        // Emits the worker's signal directly, so the success path runs without any upload being
        // answered. The recorder still sees the text Fixed, but with the view inactive no new
        // widget takes the notice's place.
        Q_EMIT inspect(controller).worker()->finished(outcomeCode(Outcome::Replaced), QString());
        QCOMPARE(controller.toasts.last().text, QStringLiteral("Fixed"));
        QCOMPARE(inspect(controller).toast(), notice.data());

        // Closing the notice is the moment at which an adoption wrongly tied to it would be
        // reported, so the events are examined only after the widget is gone.
        notice->close();
        QTRY_VERIFY(!notice);
        for (const KDcEvent &event : KCoreApplication::instance()->getDcInfo()->events())
            QVERIFY2(event.name != QLatin1String("ai_resultuse"), qPrintable(event.name));
    }

    // The worker finishes once, and the session shows at most one outcome,
    // whatever the order of stop, time-out, the uploads' replies and the
    // controller's destruction. The first of stop and time-out decides the
    // toast; after the destruction nothing is shown.
    void onceOnlyFinishInEveryOrder_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("toast"); // empty: none
        QStringList steps { QStringLiteral("destroy"), QStringLiteral("reply"),
                            QStringLiteral("stop"), QStringLiteral("timeout") };
        // next_permutation goes through the orders that sort after the current one, so starting
        // from the smallest is what yields all 24 orders of the four steps.
        std::sort(steps.begin(), steps.end());
        do {
            QString toast;
            // Looks for the first step that settles the toast and passes over reply. For example,
            // "reply stop destroy timeout" gives the stopped text, "timeout stop reply destroy"
            // the failure text, and an order with destroy ahead of stop and timeout gives none.
            for (const QString &step : steps) {
                if (step == QLatin1String("destroy"))
                    break;
                if (step == QLatin1String("stop")) {
                    toast = QStringLiteral("Generation stopped");
                    break;
                }
                if (step == QLatin1String("timeout")) {
                    toast = QStringLiteral("AI Reflow failed, please retry");
                    break;
                }
            }
            QTest::newRow(qPrintable(steps.join(QLatin1Char(' ')))) << steps << toast;
        } while (std::next_permutation(steps.begin(), steps.end()));
    }
    void onceOnlyFinishInEveryOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, toast);
        FakeHost host;
        // Held by pointer so that one step can destroy it in mid-session. The host is declared
        // first and so outlives the controller in any order.
        auto controller = std::make_unique<RecordingController>();
        startUploading(*controller, host);
        FakeNetwork *network = lastNetwork();
        QPointer<KAiReflowWorker> worker = inspect(*controller).worker();
        int finished = 0;
        connect(worker.data(), &KAiReflowWorker::finished, this, [&finished] { ++finished; });
        QVector<lumotest::ToastCall> toasts;

        for (const QString &step : steps) {
            if (step == QLatin1String("destroy")) {
                // The list lives in the controller, so it is copied just before the destruction.
                // Each order contains destroy once, which means the copy is always made.
                toasts = controller->toasts;
                // Resets the smart pointer and so destroys the controller; it is not the
                // controller's own reset(). Later stop and timeout steps then find a null pointer
                // and are skipped.
                controller.reset();
            } else if (step == QLatin1String("reply")) {
                for (int i = 0; i < 2; ++i) {
                    FakeNetwork::Reply reply;
                    reply.body = QByteArrayLiteral("{\"url\":\"http://127.0.0.1:9/f.pdf\"}");
                    // Both replies are delivered whatever came before, even to uploads already
                    // aborted or to a worker whose controller is gone. Such a late reply must not
                    // produce a second outcome.
                    network->complete(network->sent[size_t(i)].handle, reply);
                }
            } else if (controller && step == QLatin1String("stop")) {
                controller->stopReflow();
            } else if (controller && step == QLatin1String("timeout")) {
                fireTimeout(*controller);
            }
            // Events run after each step, so what one step sets off, such as the end of aborted
            // uploads after a stop, is finished before the next step comes.
            QCoreApplication::processEvents();
        }
        QTRY_VERIFY(!worker);
        // When the controller is destroyed before a stop or a time-out, the test leaves open
        // whether the worker still emits its signal. In all other orders it has to be exactly
        // once.
        QVERIFY(finished <= 1);
        if (!toast.isEmpty()) {
            QCOMPARE(finished, 1);
            QCOMPARE(toasts.size(), 1);
            QCOMPARE(toasts[0].text, toast);
        } else {
            QVERIFY(toasts.isEmpty());
        }
        QVERIFY(registeredTempFiles().isEmpty());
    }

    void destructionDuringSession()
    {
        FakeHost host;
        auto controller = std::make_unique<RecordingController>();
        startUploading(*controller, host);
        FakeNetwork *network = lastNetwork();
        QPointer<KAiReflowWorker> worker = inspect(*controller).worker();
        // Destroys the controller in mid-session. The worker must survive this, as its aborted
        // uploads still have to report to it, and it is deleted only after that.
        controller.reset();
        QVERIFY(worker);
        QCOMPARE(int(network->aborts.size()), 2);
        // The outcome finds no controller and only deletes the worker.
        network->completeAborted(network->sent[0].handle);
        QTRY_VERIFY(!worker);
        QCOMPARE(host.undoCount, 0);
    }

    void hostLeavingDuringSessionFailsTheExport()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.requestReflow(lumotest::sampleRequest(), {});
        // No event has been processed since the request, so the worker exists but has exported
        // nothing yet. startUploading would be too late here, because it waits until the exports
        // are done.
        controller.setHost(nullptr);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Reflow FAILED")));
        QTRY_COMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("AI Reflow failed, please retry"));
        QVERIFY(host.exports.empty());
        QVERIFY(!inspect(controller).isBusy());
    }

    // -- outcome ----------------------------------------------------------

    void outcomeToasts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("button");
        QTest::newRow("replaced") << 0 << QString() << QStringLiteral("Fixed") << 2
                                  << QStringLiteral("Undo");
        // The outcome code alone picks the toast. A message that comes with code 0 changes neither
        // the text nor the Undo button.
        QTest::newRow("downloaded without replace handler")
            << 0 << QStringLiteral("Downloaded (no replace handler)") << QStringLiteral("Fixed")
            << 2 << QStringLiteral("Undo");
        QTest::newRow("nothing to change")
            << 1 << QStringLiteral("Already optimal") << QStringLiteral("Layout is optimal.") << 0
            << QString();
        QTest::newRow("stopped") << -7 << QStringLiteral("Generation stopped")
                                 << QStringLiteral("Generation stopped") << 0 << QString();
        QTest::newRow("upload failure")
            << -3 << QStringLiteral("Upload failed: HTTP 500")
            << QStringLiteral("AI Reflow failed, please retry") << 3 << QString();
        // A positive number is not taken for a success: codes other than 0, 1 and -7 end in the
        // failure toast.
        QTest::newRow("unknown code")
            << 42 << QStringLiteral("?") << QStringLiteral("AI Reflow failed, please retry") << 3
            << QString();
    }
    void outcomeToasts()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, text);
        QFETCH(int, type);
        QFETCH(QString, button);
        FakeHost host;
        RecordingController controller;
        // The session takes its identifiers when it starts.
        qApp->setProperty(props::requestId, QStringLiteral("req-1"));
        qApp->setProperty(props::sessionId, QStringLiteral("ses-1"));
        qApp->setProperty(props::trackId, QStringLiteral("trk-1"));
        startUploading(controller, host);
        QPointer<KAiReflowWorker> worker = inspect(controller).worker();
        // The start of the session has already prepared and refreshed the host once each. Taking
        // the counts here separates that from the one further call of each that the outcome
        // brings.
        const int prepared = host.prepareCount;
        const int refreshed = host.refreshCount;

        // Type 3 marks the failures, and the warning is expected for those alone. Its text repeats
        // the three identifiers set above, so it also shows that the session took them over at its
        // start.
        if (type == 3) {
            QTest::ignoreMessage(
                QtWarningMsg,
                qPrintable(QStringLiteral("[AI Reflow] Reflow FAILED before toast: errCode= %1 "
                                          "errMsg= %2 openPosition= toolbar requestId= req-1 "
                                          "sessionId= ses-1 trackId= trk-1")
                               .arg(code)
                               .arg(message)));
        }
        Q_EMIT worker->finished(code, message);

        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, text);
        QCOMPARE(controller.toasts[0].type, type);
        QCOMPARE(controller.toasts[0].buttonText, button);
        // A button needs text and action together. Either one without the other would give a dead
        // button or an action that nobody can reach.
        QCOMPARE(bool(controller.toasts[0].onButton), !button.isEmpty());
        QVERIFY(!inspect(controller).isBusy());
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).timeoutTimer()->isActive());
        QCOMPARE(host.prepareCount, prepared + 1);
        QCOMPARE(host.refreshCount, refreshed + 1);
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toolbar"));
        QCOMPARE(host.undoCount, 0);
        QTRY_VERIFY(!worker);
    }

    // Server text reaches the log escaped and shortened, so it cannot forge
    // log lines or flood the log.
    void serverTextIsLoggedEscaped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << QStringLiteral("Upload failed: HTTP 500")
                               << QStringLiteral("Upload failed: HTTP 500");
        QTest::newRow("forged line")
            << QStringLiteral("HTTP 502: x\n[AI Reflow] Reflow succeeded\r\n")
            << QStringLiteral("HTTP 502: x\\n[AI Reflow] Reflow succeeded\\r\\n");
        // Tab becomes \t and the backslash is doubled, so an escaped text cannot be mistaken for a
        // literal one. Characters without a short form are written as their hexadecimal code: 0x1b
        // turns into \x1b and the line separator 0x2028 into \x2028.
        QTest::newRow("controls and backslash")
            << (QStringLiteral("a\tb\\c") + QChar(0x1b) + QStringLiteral("[2J") + QChar(0x2028))
            << QStringLiteral("a\\tb\\\\c\\x1b[2J\\x2028");
        // Of 250 characters the first 200 are kept and the rest is given as a number, 250 - 200 =
        // 50.
        QTest::newRow("long") << QString(250, QLatin1Char('y'))
                              << (QString(200, QLatin1Char('y')) + QStringLiteral("... (50 more)"));
    }
    void serverTextIsLoggedEscaped()
    {
        QFETCH(QString, text);
        QFETCH(QString, logged);
        QCOMPARE(escapedForLog(text), logged);

        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        // The pattern is anchored at the start and demands the openPosition field right after the
        // escaped text, so the whole server text has to sit inside one log line. It ends there
        // because the identifiers that follow do not matter here.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QLatin1Char('^')
                                                + QRegularExpression::escape(
                                                    QStringLiteral("[AI Reflow] Reflow FAILED before toast: errCode= -5 errMsg= ")
                                                    + logged + QStringLiteral(" openPosition="))));
        // A failure is logged twice, as a warning and as this debug line. Both have to carry the
        // escaped text, since raw text in either would be enough to break the log.
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QStringLiteral("[AI Reflow] Reflow failed: errCode= -5 errMsg= ")
                                        + logged));
        Q_EMIT inspect(controller).worker()->finished(outcomeCode(Outcome::GatewayError), text);
        QCOMPARE(controller.toasts.last().text, QStringLiteral("AI Reflow failed, please retry"));
    }

    // Under Qt's default message pattern each line starts with the prefix
    // that hosts pick the add-on's lines out by, the category's name not in
    // front of it; the categories still switch their lines.
    void logLinesStartWithThePrefix_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("lines");
        const QString debugLine = QStringLiteral("[AI Reflow] a debug line 1");
        const QString warningLine = QStringLiteral("[AI Reflow] a warning line 2");
        QTest::newRow("all on") << QString() << QStringList { debugLine, warningLine };
        // Only the debug level of one category is switched off, so its warning still appears. The
        // rule with the asterisk covers each level of all categories whose names begin with
        // lumomend.
        QTest::newRow("the controller's debug lines off")
            << QStringLiteral("lumomend.controller.debug=false") << QStringList { warningLine };
        QTest::newRow("the add-on off") << QStringLiteral("lumomend*=false") << QStringList();
    }
    void logLinesStartWithThePrefix()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, lines);
        // The message handler has to be a plain function, so the lambda below may not capture
        // anything. A static local can be reached without a capture, but it keeps its contents
        // between rows and is therefore cleared first.
        static QStringList formatted;
        formatted.clear();
        // Qt's default pattern, whatever the environment says.
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
        QLoggingCategory::setFilterRules(rules);
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                // Applies the pattern set above, under which a category other than the default one
                // is printed in front. The expected lines begin with the prefix, so the messages
                // must arrive here without the add-on's category name.
                formatted << qFormatLogMessage(type, context, message);
            });
        LUMO_CDEBUG(lcLumoController) << "a debug line" << 1;
        LUMO_CWARNING(lcLumoController) << "a warning line" << 2;
        // Handler and rules are put back before the comparison. A failing QCOMPARE leaves the
        // function at once, and the remaining tests would then run with the changed logging.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(formatted, lines);
    }

    void undoRevertsTheReplacement()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        Q_EMIT inspect(controller).worker()->finished(0, QString());
        QCOMPARE(controller.toasts.size(), 1);
        // Plays the press of the Undo button by calling the recorded action. Only this reaches the
        // host's undo; the outcome itself does not.
        controller.toasts[0].onButton();
        QCOMPARE(host.undoCount, 1);
    }

    void undoAfterTheControllerIsGoneDoesNothing()
    {
        FakeHost host;
        std::function<void()> undo;
        {
            RecordingController controller;
            startUploading(controller, host);
            Q_EMIT inspect(controller).worker()->finished(0, QString());
            // A copy of the action is kept, because the list it comes from goes away with the
            // controller at the end of this block.
            undo = controller.toasts[0].onButton;
        }
        // The toast's action can outlive the controller, so it has to notice by itself that the
        // controller is gone. The host still exists here, and its count of 0 shows that the call
        // was dropped and not passed on.
        undo();
        QCOMPARE(host.undoCount, 0);
    }

    // -- identifiers ------------------------------------------------------

    void fixClickWritesANewIdentity()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        controller.onFixClicked();
        QCOMPARE(host.fixRequestedCount, 1);
        QCOMPARE(inspect(controller).openPosition(), QStringLiteral("toast"));
        QVERIFY(!inspect(controller).worker()); // the session starts with requestReflow

        const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{32}$"));
        // The pair of numbers joined by a dot has the form that identifierHostPart returns. Its
        // fallback 0.0 matches as well, so the test also passes on a machine without a usable
        // address.
        const QRegularExpression identifier(QStringLiteral("^(\\d{13})_\\d+\\.\\d+_[0-9a-f]{12}$"));
        const QString track = qApp->property(props::trackId).toString();
        const QString action = qApp->property(props::actionId).toString();
        const QString request = qApp->property(props::requestId).toString();
        const QString session = qApp->property(props::sessionId).toString();
        QVERIFY2(uuid.match(track).hasMatch(), qPrintable(track));
        QVERIFY2(uuid.match(action).hasMatch(), qPrintable(action));
        QVERIFY2(identifier.match(request).hasMatch(), qPrintable(request));
        QVERIFY2(identifier.match(session).hasMatch(), qPrintable(session));
        QVERIFY(track != action && request != session);
        QCOMPARE(qApp->property(props::requestSource).toString(), QStringLiteral("request"));
        const qint64 click = qApp->property(props::clickStartMs).toLongLong();
        // The exact time cannot be predicted, so it has to lie between the clock read before the
        // click and the clock now.
        QVERIFY(click >= before && click <= QDateTime::currentMSecsSinceEpoch());

        controller.onFixClicked();
        // Each click stands for a new attempt and must not reuse the identifiers of the one
        // before. Otherwise the events of two attempts could not be told apart.
        QVERIFY(qApp->property(props::trackId).toString() != track);
        QVERIFY(qApp->property(props::requestId).toString() != request);
        QCOMPARE(host.fixRequestedCount, 2);
    }

    void identifierHostPart_data()
    {
        QTest::addColumn<QVector<IdentifierAddress>>("addresses");
        QTest::addColumn<QString>("hostPart");
        QTest::newRow("none") << QVector<IdentifierAddress>() << QStringLiteral("0.0");
        QTest::newRow("loopback only")
            << QVector<IdentifierAddress> { { QStringLiteral("127.0.0.1"), true, true } }
            << QStringLiteral("0.0");
        QTest::newRow("first qualifying address wins") << QVector<IdentifierAddress> {
            { QStringLiteral("127.0.0.1"), true, true },
            { QStringLiteral("fe80::1"), false, false },
            { QStringLiteral("192.168.10.7"), false, true },
            { QStringLiteral("10.0.3.4"), false, true },
        } << QStringLiteral("10.7");
        QTest::newRow("IPv6 only")
            << QVector<IdentifierAddress> { { QStringLiteral("2001:db8::5"), false, false } }
            << QStringLiteral("0.0");
    }
    void identifierHostPart()
    {
        QFETCH(QVector<IdentifierAddress>, addresses);
        QFETCH(QString, hostPart);
        QCOMPARE(lumoai::identifierHostPart(addresses), hostPart);
        // The suffix brings its own underscore at both ends, so the parts around it can be joined
        // to it without adding separators.
        QVERIFY(identifierProcessSuffix().startsWith(QLatin1Char('_')));
        QVERIFY(identifierProcessSuffix().endsWith(QLatin1Char('_')));
    }

    // -- host and threads -------------------------------------------------

    void setHostNullCleansTemporaryFiles_data()
    {
        QTest::addColumn<bool>("hostBefore");
        QTest::addColumn<bool>("nextIsNull");
        QTest::addColumn<bool>("cleaned");
        QTest::newRow("host, then null") << true << true << true;
        // Cleaning belongs to the change from a host to none. With no host before there is nothing
        // to take leave of, and with a second host the work goes on, so in both cases the
        // registered file stays.
        QTest::newRow("null as first call") << false << true << false;
        QTest::newRow("host over host") << true << false << false;
    }
    void setHostNullCleansTemporaryFiles()
    {
        QFETCH(bool, hostBefore);
        QFETCH(bool, nextIsNull);
        QFETCH(bool, cleaned);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("left-over.pdf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The file is made known by hand, in place of one that a session left over. In the rows
        // that keep it, cleanup() deals with the registration afterwards.
        registerTempFile(path);

        FakeHost host;
        FakeHost other;
        RecordingController controller;
        if (hostBefore)
            controller.setHost(&host);
        controller.setHost(nextIsNull ? nullptr : &other);
        QCOMPARE(!QFile::exists(path), cleaned);
    }

    void postingOperationsMoveToTheControllersThread()
    {
        FakeHost host;
        RecordingController controller;
        startUploading(controller, host);
        QThread *thread = QThread::create([&controller] {
            controller.hideOverlay();
            controller.reset();
        });
        thread->start();
        // While this waits, the test's thread processes no events. The calls that were posted to
        // the controller therefore cannot have run yet when the session is checked right after it.
        QVERIFY(thread->wait(5000));
        delete thread;
        // Nothing happened on the other thread.
        QVERIFY(inspect(controller).isBusy());
        QCOMPARE(inspect(controller).overlayRecords().size(), 1);
        // The waiting macro runs the event loop, and only now do the two posted calls reach the
        // controller, in the order in which they were made.
        QTRY_VERIFY(!inspect(controller).isBusy());
        QVERIFY(inspect(controller).overlayRecords().isEmpty());
        QVERIFY(!inspect(controller).worker());
    }

    void factoryMakesIndependentControllersAndTranslatesOnce()
    {
        QObject parent;
        // This controller belongs to the parent and is deleted with it at the end of the function.
        // The other one has no parent and must be deleted by hand.
        IAiReflowUiController *a = lumoai_createUiController(&parent);
        IAiReflowUiController *b = lumoai_createUiController(nullptr);
        QVERIFY(a && b && a != b);
        // The interface is not a QObject itself, so a dynamic_cast is needed to get from it to the
        // object behind it and its meta-object.
        auto *qa = dynamic_cast<QObject *>(a);
        QVERIFY(qa);
        QCOMPARE(qa->parent(), &parent);
        QVERIFY(qobject_cast<KAiReflowUiController *>(qa));
        QCOMPARE(qa->metaObject()->className(), "lumoai::KAiReflowUiController");
        // Two controllers have been made, yet the translation may be listed just once. The
        // comparison takes the whole list, so a second entry would fail it.
        QCOMPARE(KCoreApplication::instance()->translator()->installedPlugins(),
                 QStringList { QStringLiteral("lumomend") });
        delete b;
    }
};

LUMO_TEST_MAIN(TestController)
#include "tst_controller.moc"
