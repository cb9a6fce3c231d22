// The JavaScript bridge: registration with the host's extension manager,
// page calls reaching the controller through the relay a turn later, the
// page's translated texts, the extension object's identity and its events,
// and pages that must not get the bridge.
#include "fakehost.h"
#include "testapp.h"

#include "controller/uicontroller.h"
#include "ui/jsbridge.h"
#include "ui/webhosting.h"

#include "nzolite/kjspage.h"
#include "nzolite/kxwebviewcontainer.h"
#include "nzolite/kzuvextentionapimgr.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTranslator>
#include <QtTest/QtTest>

#include <memory>

using namespace lumoai;
using lumotest::FakeHost;

namespace {

// The name under which the tests look the bridge up in a page's context. The string is static, so
// the returned reference stays valid for the whole run.
const QString &bridgeName()
{
    static const QString name = QStringLiteral("AiReflowBridge");
    return name;
}

// The add-on's resource directory for this test, with its shipped page.
QTemporaryDir &resources()
{
    // Created on first use and removed with its contents when the process ends. All tests share
    // it, so a file that one test writes is still there for the next.
    static QTemporaryDir dir;
    return dir;
}

QString ownPagePath()
{
    return resources().filePath(QStringLiteral("mui/dist/entry.html"));
}

QUrl ownPageUrl()
{
    // The query is set apart from the path, because fromLocalFile() would take a question mark as
    // part of the file's name.
    QUrl url = QUrl::fromLocalFile(ownPagePath());
    url.setQuery(QStringLiteral("status=3"));
    return url;
}

// Counts what the relay's stop and dismissal reach.
class ProbeController : public KAiReflowUiController
{
public:
    int stops = 0;
    int tipBarHides = 0;

    // Counts first and then runs the real method, so the controller still behaves as it does
    // outside the test.
    void stopReflow() override
    {
        ++stops;
        KAiReflowUiController::stopReflow();
    }
    void hideTipBar() override
    {
        ++tipBarHides;
        KAiReflowUiController::hideTipBar();
    }
};

// Notes the thread that the fix request arrives on.
class ThreadNotingHost : public FakeHost
{
public:
    QThread *fixThread = nullptr;
    void onFixRequested() override
    {
        // Noted before the base class is called, so the thread is already stored by the time the
        // test sees the request counted.
        fixThread = QThread::currentThread();
        FakeHost::onFixRequested();
    }
};

// A translation of the tip sentence and, when given, of the status bar's
// two texts.
class CraftedTranslator : public QTranslator
{
public:
    QString tipSentence;
    QString generating;
    QString stop;

    // A translator with no loaded file counts as empty, and installTranslator() returns false for
    // an empty one. The texts here come from members, so this has to say otherwise.
    bool isEmpty() const override { return false; }
    // Both the context and the whole source text must match. If the wording or the context changes
    // where the texts are translated, the strings here must change with it, or the lookup falls
    // through to the null string.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        const QString source = QString::fromUtf8(sourceText);
        if (qstrcmp(context, "KAiReflowTipBar") == 0
            && source == QLatin1String("Text overlap detected. Click %1AI Organize%2"))
            return tipSentence;
        if (qstrcmp(context, "KAiReflowStatusBar") == 0) {
            if (source == QLatin1String("AI Organizing and Formatting"))
                return generating;
            if (source == QLatin1String("stop(Esc)"))
                return stop;
        }
        // A null string tells Qt that there is no translation here, and it goes on to other
        // translators and finally to the source text.
        return QString();
    }
};

// A missing or differently typed "aiReflow" entry yields an empty object, so a bad answer shows up
// as a failed comparison of keys and not as a crash.
QJsonObject textsOf(const KJSVariant &ret)
{
    return ret.json().toObject().value(QStringLiteral("aiReflow")).toObject();
}

// A page in a browser container that the add-on made, as a surface shows
// it: what the bridge serves. Its script context is the container's.
struct OwnPage
{
    // The container is created on this widget and nothing here deletes it directly. Objects
    // fetched through bridge() belong to the page, so keep the OwnPage alive for as long as they
    // are used.
    QWidget host;
    KxWebViewContainer *container = nullptr;

    KJSContext *context() const { return container ? container->jsContext() : nullptr; }
    // Without a context this returns null and leaves hr as the caller set it. Callers therefore
    // preset hr to a value other than the one they expect on failure.
    KJSObject *bridge(HRESULT *hr = nullptr) const
    {
        return context() ? context()->extentionObject(bridgeName(), hr) : nullptr;
    }
};

// Held by pointer, because a QWidget can be neither copied nor moved and the container keeps
// referring to the widget's address.
std::unique_ptr<OwnPage> ownPage(int status = PageStatusTipBar)
{
    auto page = std::make_unique<OwnPage>();
    page->container = createWebView(&page->host, ownPagePath(), status);
    // A page whose browser never came has no context, and gets no bridge.
    if (page->container && !QTest::qWaitFor([&page] { return page->container->isBrowserCreated(); }))
        page->container = nullptr;
    return page;
}

} // namespace

// The tests share state that lasts for the process: the extension manager, the core service, the
// bridge's registration and the resource directory. Only the first test depends on its place in
// the order. The others call ensureBridge() and put back what they change, such as translators,
// the environment and the core's availability.
class TestJsBridge : public QObject
{
    Q_OBJECT

    // The manager and the core running, and the bridge registered.
    static void ensureBridge()
    {
        // The manager has to exist before registerJsBridge(), which returns false without one.
        // Every later test may call this again, since registering a second time succeeds without
        // adding a registration.
        KZuvExtentionAPIMgr::startService();
        QVERIFY(InitJSCoreService(QString()));
        QVERIFY(registerJsBridge());
    }

    // Opens a fresh page for one call and destroys it on return. A relayed call that arrives a
    // turn later therefore has to manage without the page that made it. E_FAIL also stands for a
    // page that found no bridge.
    static HRESULT callBridge(const QString &method, KJSVariant *ret = nullptr,
                              const QVariantList &arguments = {})
    {
        const auto page = ownPage();
        KJSObject *bridge = page->bridge();
        if (!bridge)
            return E_FAIL;
        return bridge->call(method, arguments, ret);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(resources().isValid());
        // ownPagePath() lies two directories below the resource root, and QFile::open() does not
        // create missing directories.
        QVERIFY(QDir().mkpath(QFileInfo(ownPagePath()).absolutePath()));
        QFile page(ownPagePath());
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html></html>");
        page.close();
        setResourceDirPathForTesting(resources().path());
    }

    // Must run first: the registration flag is set once per process.
    void registrationWaitsForTheManager()
    {
        // Qt Test runs the slots in the order of their declaration. A test placed before this one
        // that calls ensureBridge() would already have started the service, and this check would
        // fail.
        QVERIFY2(!KZuvExtentionAPIMgr::getInstance(), "the host runs no extension service yet");
        // Has to be announced before the call that logs it. It is also a check in itself, because
        // Qt Test fails the test if the message never comes.
        QTest::ignoreMessage(QtDebugMsg,
                             "[AI Reflow] KZuvExtentionAPIMgr not ready, bridge NOT registered");
        QVERIFY(!registerJsBridge());
        {
            // Starts as S_OK, so that E_FAIL below can only have been written by the lookup.
            HRESULT hr = S_OK;
            KJSContext page(ownPageUrl());
            QVERIFY(!page.extentionObject(bridgeName(), &hr));
            QCOMPARE(hr, E_FAIL);
        }

        // The next web view registers, and nothing registers again.
        KZuvExtentionAPIMgr *manager = KZuvExtentionAPIMgr::startService();
        QWidget host;
        // No registerJsBridge() call stands between the failed attempt and the name list below, so
        // the registration found there was made by createWebView().
        KxWebViewContainer *container = createWebView(&host, ownPagePath(), PageStatusTipBar);
        QVERIFY(container);
        QCOMPARE(manager->extentionNames(), QStringList { bridgeName() });
        QCOMPARE(manager->registrationCount(bridgeName()), 1);
        QTRY_VERIFY(container->isBrowserCreated());
        QVERIFY(registerJsBridge());
        QCOMPARE(manager->registrationCount(bridgeName()), 1);

        // The container's page finds the bridge with its methods.
        QVERIFY(container->jsContext());
        KJSObject *bridge = container->jsContext()->extentionObject(bridgeName());
        QVERIFY(bridge);
        // The comparison covers the order as well as the names, so a method added to the bridge
        // must be added here in the same position. The extra parentheses keep the commas inside
        // the braces from splitting the macro's arguments.
        QCOMPARE(bridge->methodNames(),
                 (QStringList {
                     QStringLiteral("triggerReflow"), QStringLiteral("stopReflow"),
                     QStringLiteral("dismissTipBar"), QStringLiteral("getI18n"),
                     QStringLiteral("addEventListener"), QStringLiteral("removeEventListener"),
                     QStringLiteral("dispatchEvent"), QStringLiteral("getAllEventInfo") }));
    }

    // Each row expects exactly one counter to reach 1 and the other two to stay at 0. The test
    // relies on this when it waits for the sum to become 1.
    void pageCallsReachTheControllerATurnLater_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("fixRequests");
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("tipBarHides");
        QTest::newRow("triggerReflow") << QStringLiteral("triggerReflow") << 1 << 0 << 0;
        QTest::newRow("stopReflow") << QStringLiteral("stopReflow") << 0 << 1 << 0;
        QTest::newRow("dismissTipBar") << QStringLiteral("dismissTipBar") << 0 << 0 << 1;
    }

    void pageCallsReachTheControllerATurnLater()
    {
        QFETCH(QString, method);
        QFETCH(int, fixRequests);
        QFETCH(int, stops);
        QFETCH(int, tipBarHides);
        ensureBridge();
        // Declared before the controller so that it is destroyed after it, and the controller's
        // host pointer stays valid throughout.
        FakeHost host;
        ProbeController controller;
        controller.setHost(&host);

        KJSVariant ret;
        QCOMPARE(callBridge(method, &ret), S_OK);
        // The call returned before the controller heard of it.
        QCOMPARE(host.fixRequestedCount + controller.stops + controller.tipBarHides, 0);
        // A call with nothing to hand back still fills in the result: status -1, an empty message
        // and null JSON.
        QVERIFY(ret.isSet());
        QCOMPARE(ret.status(), short(-1));
        QCOMPARE(ret.message(), QString());
        QVERIFY(ret.json().isNull());

        // Waiting for the sum and not for the expected counter means that a call relayed to the
        // wrong method ends the wait at once, and the three comparisons below then show which
        // counter moved.
        QTRY_COMPARE(host.fixRequestedCount + controller.stops + controller.tipBarHides, 1);
        QCOMPARE(host.fixRequestedCount, fixRequests);
        QCOMPARE(controller.stops, stops);
        QCOMPARE(controller.tipBarHides, tipBarHides);
    }

    void everyLiveControllerHearsTheRelay()
    {
        ensureBridge();
        FakeHost firstHost;
        FakeHost secondHost;
        // On the heap so that it can be destroyed in the middle of the test, while the second
        // controller lives on.
        auto first = std::make_unique<KAiReflowUiController>();
        KAiReflowUiController second;
        first->setHost(&firstHost);
        second.setHost(&secondHost);

        QCOMPARE(callBridge(QStringLiteral("triggerReflow")), S_OK);
        QTRY_COMPARE(secondHost.fixRequestedCount, 1);
        QTRY_COMPARE(firstHost.fixRequestedCount, 1);

        // A call already on its way when a controller goes reaches only the
        // one still there.
        QCOMPARE(callBridge(QStringLiteral("triggerReflow")), S_OK);
        // Destroyed before the event loop runs again, so the call is still pending at this point.
        first.reset();
        // The second host is waited for first. Once its count is 2 the pending call has been
        // delivered, and only then does an unchanged count of 1 at the first host prove anything.
        QTRY_COMPARE(secondHost.fixRequestedCount, 2);
        QCOMPARE(firstHost.fixRequestedCount, 1);
    }

    void callsFromTheFrameworksThreadRunOnTheGuiThread()
    {
        ensureBridge();
        ThreadNotingHost host;
        KAiReflowUiController controller;
        controller.setHost(&host);
        const auto page = ownPage();
        KJSObject *bridge = page->bridge();
        QVERIFY(bridge);

        HRESULT hr = E_FAIL;
        std::unique_ptr<QThread> scriptThread(QThread::create(
            [bridge, &hr] { hr = bridge->call(QStringLiteral("triggerReflow"), {}); }));
        scriptThread->start();
        // wait() blocks the GUI thread without running its event loop. The call must therefore
        // return without needing the GUI thread; if it waited for the controller, this would run
        // into the five seconds.
        QVERIFY(scriptThread->wait(5000));
        // hr is written by the other thread and read only after wait() has seen that thread
        // finish, so it needs no lock.
        QCOMPARE(hr, S_OK);
        QTRY_COMPARE(host.fixRequestedCount, 1);
        QCOMPARE(host.fixThread, qApp->thread());
        // Qt runs a queued call in the thread that its receiver lives in, so the relay object has
        // to live in the GUI thread even when script calls come from elsewhere.
        QCOMPARE(KAiReflowJsHandler::instance()->thread(), qApp->thread());
    }

    // The text before %1 is the prefix, the text between %1 and %2 is the link and the rest is the
    // suffix. The English sentence ends with %2, so its suffix is empty.
    void textsForThePage_data()
    {
        QTest::addColumn<QString>("translation"); // empty: none installed
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("qtWarning"); // of QString::arg, for lost markers

        QTest::newRow("English") << QString() << QStringLiteral("Text overlap detected. Click ")
                                 << QStringLiteral("AI Organize") << QString() << QString();
        QTest::newRow("link inside")
            << QStringLiteral("Texte superposé. %1Organiser%2 maintenant")
            << QStringLiteral("Texte superposé. ") << QStringLiteral("Organiser")
            << QStringLiteral(" maintenant") << QString();
        // Both markers are present, so QString::arg has nothing to warn about, but their order is
        // wrong. The page then gets the whole sentence as its prefix, markers included, and an
        // empty link and suffix.
        QTest::newRow("markers swapped") << QStringLiteral("%2Organiser%1 : texte superposé")
                                         << QStringLiteral("%2Organiser%1 : texte superposé")
                                         << QString() << QString() << QString();
        // ASCII only where Qt warns: the message is compared in the C locale.
        QTest::newRow("markers dropped")
            << QStringLiteral("Texte superpose") << QStringLiteral("Texte superpose") << QString()
            << QString()
            << QStringLiteral("QString::arg: 2 argument(s) missing in Texte superpose");
        // One marker is not enough to cut out a link, so this too falls back to the raw sentence,
        // with the remaining %1 left in it.
        QTest::newRow("second marker dropped")
            << QStringLiteral("Texte superpose. %1Organiser")
            << QStringLiteral("Texte superpose. %1Organiser") << QString() << QString()
            << QStringLiteral(
                   "QString::arg: 1 argument(s) missing in Texte superpose. %1Organiser");
    }

    void textsForThePage()
    {
        QFETCH(QString, translation);
        QFETCH(QString, prefix);
        QFETCH(QString, link);
        QFETCH(QString, suffix);
        QFETCH(QString, qtWarning);
        ensureBridge();

        CraftedTranslator translator;
        translator.tipSentence = translation;
        translator.generating = QStringLiteral("Organisation par l'IA");
        translator.stop = QStringLiteral("arrêter (Échap)");
        // The English row installs no translator at all, because this one would also replace the
        // two status bar texts, which that row expects in the source language.
        const bool translated = !translation.isEmpty();
        if (translated)
            QVERIFY(QCoreApplication::installTranslator(&translator));
        if (!qtWarning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qtWarning.toUtf8().constData());

        KJSVariant ret;
        const HRESULT hr = callBridge(QStringLiteral("getI18n"), &ret);
        // Removed before the first comparison, since a failing QCOMPARE returns from the test at
        // once and would skip a removal placed further down.
        if (translated)
            QCoreApplication::removeTranslator(&translator);
        QCOMPARE(hr, S_OK);
        QCOMPARE(ret.status(), short(-1));
        QCOMPARE(ret.message(), QString());

        const QJsonObject texts = textsOf(ret);
        // QJsonObject returns its keys sorted, with capitals first, so the expected list has to be
        // in that order. An additional key fails the test just as a missing one does.
        QCOMPARE(texts.keys(),
                 (QStringList { QStringLiteral("AiFix"), QStringLiteral("aiGenerating"),
                                QStringLiteral("stop"), QStringLiteral("useAiFixPrefix"),
                                QStringLiteral("useAiFixSuffix") }));
        QCOMPARE(texts.value(QStringLiteral("useAiFixPrefix")).toString(), prefix);
        QCOMPARE(texts.value(QStringLiteral("AiFix")).toString(), link);
        QCOMPARE(texts.value(QStringLiteral("useAiFixSuffix")).toString(), suffix);
        QCOMPARE(texts.value(QStringLiteral("aiGenerating")).toString(),
                 translated ? translator.generating
                            : QStringLiteral("AI Organizing and Formatting"));
        QCOMPARE(texts.value(QStringLiteral("stop")).toString(),
                 translated ? translator.stop : QStringLiteral("stop(Esc)"));
    }

    void extensionObjectIdentity_data()
    {
        QTest::addColumn<QByteArray>("iid"); // sizeof(IID) bytes
        QTest::addColumn<bool>("answered");
        // Carries the identifier as raw bytes, a type that a test data column can hold without
        // registering IID as a metatype.
        const auto bytes = [](const IID &id) {
            return QByteArray(reinterpret_cast<const char *>(&id), sizeof(IID));
        };
        QTest::newRow("IUnknown") << bytes(IID_IUnknown) << true;
        QTest::newRow("extension object") << bytes(IJSExtentionObject::iid()) << true;
        // An interface that the framework does have but the bridge object does not offer, so it
        // must be refused like an unknown one.
        QTest::newRow("JSON value") << bytes(IJSONValue::iid()) << false;
        const IID other
            = { 0x42710844, 0x66D0, 0x463E, { 0x93, 0xF0, 0xC1, 0xC2, 0x82, 0xFD, 0x98, 0x6E } };
        QTest::newRow("one digit off") << bytes(other) << false;
    }

    void extensionObjectIdentity()
    {
        QFETCH(QByteArray, iid);
        QFETCH(bool, answered);
        ensureBridge();
        IID id;
        // Copied into a real IID, because the byte array's buffer need not be aligned for one.
        std::memcpy(&id, iid.constData(), sizeof(IID));

        const auto page = ownPage();
        KJSObject *bridge = page->bridge();
        QVERIFY(bridge);
        IJSExtentionObject *object = bridge->owner();
        int mode = 0;
        QCOMPARE(object->GetMode(&mode), S_OK);
        QCOMPARE(mode, 3);

        // AddRef() returns the count after adding, so one less is the count before: a return of 4
        // means 3. The Release() that follows gives the probe's own reference back.
        const ULONG before = object->AddRef() - 1;
        object->Release();
        // Starts as a non-null dummy, so the check after a refusal proves that QueryInterface()
        // cleared the pointer and did not merely leave it alone.
        void *answer = reinterpret_cast<void *>(quintptr(1));
        const HRESULT hr = object->QueryInterface(id, &answer);
        if (answered) {
            QCOMPARE(hr, S_OK);
            QCOMPARE(answer, static_cast<void *>(object));
            // Release() returns what remains. Being back at the earlier count shows that the
            // successful query took exactly one reference for the caller.
            QCOMPARE(object->Release(), before);
        } else {
            QCOMPARE(hr, E_NOINTERFACE);
            QVERIFY(!answer);
            // A refused query must not keep a reference, or each failed attempt would leave the
            // count one too high.
            QCOMPARE(object->AddRef() - 1, before);
            object->Release();
        }

        // One bridge object serves every page.
        const auto otherPage = ownPage(PageStatusStatusBar);
        KJSObject *otherBridge = otherPage->bridge();
        QVERIFY(otherBridge);
        QCOMPARE(otherBridge->owner(), object);
    }

    void pagesReleaseTheirReferences()
    {
        ensureBridge();
        IJSExtentionObject *object = nullptr;
        ULONG whileUsed = 0;
        {
            const auto page = ownPage();
            KJSObject *bridge = page->bridge();
            QVERIFY(bridge);
            // Used after the page is gone. The pointer stays good because the bridge keeps a
            // reference of its own besides those that a page holds.
            object = bridge->owner();
            whileUsed = object->AddRef() - 1;
            object->Release();
        }
        QVERIFY(whileUsed >= 3); // its own, the page's and the page object's
        // Exactly two references go with the page, its own and the page object's. With a count of
        // 3 inside the block, 1 is left here.
        QCOMPARE(object->AddRef() - 1, whileUsed - 2);
        object->Release();
    }

    void eventMethods()
    {
        ensureBridge();
        const auto page = ownPage();
        KJSObject *bridge = page->bridge();
        QVERIFY(bridge);
        const QString event = QStringLiteral("aiReflowEventMethodsTest");
        // The listener writes into this local variable, so it is removed again further down,
        // before the variable goes out of scope.
        QVariantList heard;
        const QVariant listener = QVariant::fromValue(
            KJSFunction([&heard](const QVariantList &args) { heard = args; }));

        QCOMPARE(bridge->call(QStringLiteral("addEventListener"), { event, listener }), S_OK);
        KJSVariant ret;
        // After the event's name comes a flag, and only what follows the flag is passed on: the
        // listener hears "a" and 2. The flag comes back as lastInsidePlugin in the event
        // information.
        QCOMPARE(bridge->call(QStringLiteral("dispatchEvent"),
                              { event, true, QStringLiteral("a"), 2 }, &ret),
                 S_OK);
        QCOMPARE(ret.status(), short(-1));
        QCOMPARE(heard, (QVariantList { QStringLiteral("a"), 2 }));

        QCOMPARE(bridge->call(QStringLiteral("getAllEventInfo"), {}, &ret), S_OK);
        QVERIFY(ret.json().isArray());
        // The event is looked up by name, so other entries in the list do no harm. Without this
        // flag an empty list would pass, as the checks inside the loop would not run.
        bool listed = false;
        for (const QJsonValue &info : ret.json().toArray()) {
            const QJsonObject o = info.toObject();
            if (o.value(QStringLiteral("eventName")).toString() == event) {
                listed = true;
                QCOMPARE(o.value(QStringLiteral("listenerCount")).toInt(), 1);
                QCOMPARE(o.value(QStringLiteral("lastInsidePlugin")).toBool(), true);
            }
        }
        QVERIFY(listed);

        // Only the event's name: every listener of it goes.
        QCOMPARE(bridge->call(QStringLiteral("removeEventListener"), { event }, &ret), S_OK);
        QCOMPARE(ret.status(), short(-1));
        // Emptied first, since the arguments of the earlier dispatch would otherwise look like a
        // listener that is still attached.
        heard.clear();
        QCOMPARE(bridge->call(QStringLiteral("dispatchEvent"), { event }), S_OK);
        QVERIFY(heard.isEmpty());

        // Calls that do not fit the parameters never reach a callback.
        QCOMPARE(bridge->call(QStringLiteral("addEventListener"), { event }), DISP_E_BADPARAMCOUNT);
        // The number of arguments is right here, but the name is a number and not a string, which
        // gives a different error from a wrong count.
        QCOMPARE(bridge->call(QStringLiteral("removeEventListener"), { 7 }), DISP_E_TYPEMISMATCH);
        QCOMPARE(bridge->call(QStringLiteral("triggerReflow"), { 1 }), DISP_E_BADPARAMCOUNT);
        // A name outside the bridge's method list has an error code of its own, whatever the
        // arguments.
        QCOMPARE(bridge->call(QStringLiteral("openFile"), {}), DISP_E_UNKNOWNNAME);
    }

    // Only the add-on's own entry page gets the bridge: the shipped page, its
    // cleaned copy or the configured override, however its path is spelt,
    // and only while one of the add-on's own containers shows it. A page
    // that navigated elsewhere, the same page in a container of the host's,
    // or a script context that no container of the add-on's owns, get none.
    void onlyTheEntryPageGetsTheBridge_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("shownBy"); // "add-on", "host", "nobody"
        QTest::addColumn<bool>("overridden");
        QTest::addColumn<bool>("served");
        const QString dist = QFileInfo(ownPagePath()).absolutePath();
        const auto file = [](const QString &path) { return QUrl::fromLocalFile(path).toString(); };
        const QString addOn = QStringLiteral("add-on");
        // The query does not count in the comparison: the page is served with a status as well as
        // without one.
        QTest::newRow("shipped page")
            << file(ownPagePath()) + QStringLiteral("?status=2") << addOn << false << true;
        QTest::newRow("cleaned copy")
            << file(dist + QStringLiteral("/entry_cleaned.html")) << addOn << false << true;
        QTest::newRow("dot-dot spelling")
            << file(dist + QStringLiteral("/../dist/entry.html")) << addOn << false << true;
        // This row and the next use the same address and differ only in whether the override is
        // set, so the override alone decides.
        QTest::newRow("override")
            << file(resources().filePath(QStringLiteral("own.html"))) << addOn << true << true;
        QTest::newRow("override not set")
            << file(resources().filePath(QStringLiteral("own.html"))) << addOn << false << false;
        QTest::newRow("other local page")
            << file(resources().filePath(QStringLiteral("mui/other.html"))) << addOn << false
            << false;
        // The right file name in the wrong directory. The whole path has to match, not just its
        // last part.
        QTest::newRow("entry.html elsewhere")
            << file(resources().filePath(QStringLiteral("entry.html"))) << addOn << false << false;
        // The link lies beside the entry page but leads to mui/other.html, so being in the same
        // directory is not enough either.
        QTest::newRow("link to another page")
            << file(dist + QStringLiteral("/link.html")) << addOn << false << false;
        QTest::newRow("remote page")
            << QStringLiteral("https://pages.example.invalid/entry.html?status=3") << addOn << false
            << false;
        QTest::newRow("shipped page in a container of the host's")
            << file(ownPagePath()) + QStringLiteral("?status=3") << QStringLiteral("host") << false
            << false;
        QTest::newRow("shipped page in no container")
            << file(ownPagePath()) + QStringLiteral("?status=3") << QStringLiteral("nobody")
            << false << false;
    }

    void onlyTheEntryPageGetsTheBridge()
    {
        QFETCH(QString, url);
        QFETCH(QString, shownBy);
        QFETCH(bool, overridden);
        QFETCH(bool, served);
        ensureBridge();
        const QString own = resources().filePath(QStringLiteral("own.html"));
        // The pages really exist, so a refusal cannot be put down to a missing file.
        for (const QString &path : { own, resources().filePath(QStringLiteral("mui/other.html")) }) {
            QFile page(path);
            QVERIFY(page.open(QIODevice::WriteOnly));
            page.write("<html></html>");
        }
        // The result is not checked, because the directory outlives the rows: from the second row
        // on the link is already there and the call returns false.
        QFile::link(resources().filePath(QStringLiteral("mui/other.html")),
                    QFileInfo(ownPagePath()).absolutePath() + QStringLiteral("/link.html"));
        if (overridden)
            qputenv("LUMO_AI_REFLOW_ENTRY_HTML", QFile::encodeName(own));
        // Runs on every way out, including a failed comparison, so the override cannot leak into
        // the next row. Where it was not set, unsetting it changes nothing.
        const auto restore = qScopeGuard([] { qunsetenv("LUMO_AI_REFLOW_ENTRY_HTML"); });

        HRESULT hr = S_OK;
        KJSObject *bridge = nullptr;
        std::unique_ptr<OwnPage> page;
        QWidget hostsWindow;
        std::unique_ptr<KJSContext> bare;
        if (shownBy == QLatin1String("add-on")) {
            // The add-on's page, navigated to the address.
            page = ownPage();
            QVERIFY(page->context());
            // The container stays the one that the add-on made and only its address changes. The
            // bridge is asked for afterwards, so the answer depends on the page now shown and not
            // on the one it was opened with.
            page->container->createBrowser(url, KxWebViewLinkClickDelegate,
                                           KxWebViewCustomHeaderNone, QNetworkProxy(), QString(),
                                           QString());
            bridge = page->bridge(&hr);
        } else if (shownBy == QLatin1String("host")) {
            // Constructed directly and not through createWebView(), which makes it the host's. The
            // window is its parent and deletes it.
            auto *container = new KxWebViewContainer(&hostsWindow, KxWebViewImplementationDefault,
                                                     QStringLiteral("hostsPage"),
                                                     KxWebViewJsApiAll, QStringLiteral("host"));
            container->createBrowser(url, KxWebViewLinkClickNavigate, KxWebViewCustomHeaderNone,
                                     QNetworkProxy(), QString(), QString());
            QTRY_VERIFY(container->jsContext());
            bridge = container->jsContext()->extentionObject(bridgeName(), &hr);
        } else {
            // A bare context with the right address but no container around it, which shows that
            // the address alone does not earn the bridge.
            bare = std::make_unique<KJSContext>(QUrl(url));
            bridge = bare->extentionObject(bridgeName(), &hr);
        }
        QCOMPARE(bridge != nullptr, served);
        // A page that is turned away gets E_ACCESSDENIED. E_FAIL is the answer when the bridge is
        // not registered or the core is unavailable, as the first and last tests check.
        QCOMPARE(hr, served ? S_OK : E_ACCESSDENIED);
    }

    void withoutTheCoreThePageHasNoBridge()
    {
        ensureBridge();
        SetJSCoreServiceAvailable(false);
        // The switch acts on the whole process, so it is turned back on however the test ends.
        const auto restore = qScopeGuard([] { SetJSCoreServiceAvailable(true); });
        // A surface still gets its container; only its page lacks the bridge.
        const auto page = ownPage(PageStatusStatusBar);
        // Checked first, so that the null bridge below comes from the missing core and not from a
        // missing context.
        QVERIFY(page->container && page->context());
        HRESULT hr = S_OK;
        QVERIFY(!page->bridge(&hr));
        QCOMPARE(hr, E_FAIL);
    }
};

// The test class is defined in a .cpp file, so the moc output has to be included after it to
// supply the meta-object through which Qt Test finds the slots.
LUMO_TEST_MAIN(TestJsBridge)
#include "tst_jsbridge.moc"
