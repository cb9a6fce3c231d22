// The web surfaces against a container that offers only the host's own
// operations (tests/support/strictweb.h): web hosting is built here against
// that container, so an operation beyond them would not even compile, and
// whatever the add-on asks by name finds nothing. What remains is the
// specified way: pages that show, pages that never do and leave their
// window to the surface's own timers, and a bridge that serves no page it
// cannot tell apart.
#include "fakehost.h"
#include "recordingcontroller.h"
#include "strictweb.h"

#include "controller/uicontroller_p.h"
#include "ui/jsbridge.h"
#include "ui/tipbar.h"
#include "ui/webhosting.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kjsextention.h"
#include "nzolite/kjspage.h"
#include "nzolite/kpluginmanager.h"
#include "nzolite/kzuvextentionapimgr.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::RecordingController;

namespace {

QList<strictweb::KxWebViewContainer *> containersIn(const QWidget *window)
{
    return window ? window->findChildren<strictweb::KxWebViewContainer *>(
               QString(), Qt::FindDirectChildrenOnly)
                  : QList<strictweb::KxWebViewContainer *>();
}

} // namespace

class TestWebFallback : public QObject
{
    Q_OBJECT

    QTemporaryDir m_resources;

    QString shippedPage() const { return m_resources.filePath(QStringLiteral("mui/dist/entry.html")); }

    void grant(KAiReflowUiController &controller)
    {
        qobject_cast<KCoreApplication *>(qApp)->getAccountSDK()->signIn(
            QStringLiteral("u1"), QStringLiteral("User One"), true);
        controller.refreshAiAccess();
        QCOMPARE(controller.aiAccessState(), 1);
    }

    QWidget *showTipBar(RecordingController &controller, FakeHost &host)
    {
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        return inspect(controller).tipBar();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_resources.isValid());
        QVERIFY(QDir().mkpath(QFileInfo(shippedPage()).absolutePath()));
        QFile page(shippedPage());
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<html></html>");
        page.close();
        setResourceDirPathForTesting(m_resources.path());
    }

    void init()
    {
        strictweb::setPagesShow(true);
        KZuvExtentionAPIMgr::startService();
        SetJSCoreServiceAvailable(true);
    }

    void cleanup()
    {
        qDeleteAll(QApplication::topLevelWidgets());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A container that says nothing about itself is taken to show pages:
    // the page is used, and its container made as the description has it.
    void pageShowsInTheContainer()
    {
        QCOMPARE(entryPagePath(), QDir::toNativeSeparators(shippedPage()));
        QWidget host;
        host.resize(300, 80);
        KxWebViewContainer *container = createWebView(&host, shippedPage(), PageStatusStatusBar);
        QVERIFY(container);
        const strictweb::Record *record = strictweb::recordOf(container);
        QVERIFY(record);
        QCOMPARE(record->type, 0);
        QCOMPARE(record->jsApiFlag, 3);
        QCOMPARE(record->profile, QStringLiteral("promeimg"));
        QCOMPARE(record->settingsCalls, 5);
        QCOMPARE(record->linkClickPolicy, 1);
        QCOMPARE(record->customHeaderPolicy, 0);
        QCOMPARE(record->url, QUrl::fromLocalFile(shippedPage()).toString()
                                  + QStringLiteral("?status=2"));
        QTRY_VERIFY(container->getWebView());
        QCOMPARE(container->getWebView()->geometry(), QRect(0, 0, 300, 80));
        QVERIFY(!container->getWebView()->isHidden());
    }

    // A page that never shows leaves its window empty, with no Qt form put
    // in by the add-on (only a container that reports a failure could say
    // so), and the tip bar still ends by its own timer.
    void pageThatNeverShowsEndsByTheSurfacesTimer()
    {
        strictweb::setPagesShow(false);
        FakeHost host;
        RecordingController controller;
        QWidget *bar = showTipBar(controller, host);
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), QStringLiteral("aiReflowTipBarHost"));
        QVERIFY(!qobject_cast<KAiReflowTipBar *>(bar));
        QCOMPARE(containersIn(bar).size(), 1);
        QTest::qWait(20);
        QVERIFY(!containersIn(bar).first()->getWebView());
        QVERIFY(!bar->findChild<QWidget *>(QStringLiteral("aiReflowQtFallback")));

        QTimer *timer = controller.findChild<QTimer *>(QStringLiteral("aiReflowTipBarTimer"));
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 5000);
        const QPointer<QWidget> guarded(bar);
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QVERIFY(!inspect(controller).tipBar());
        QTRY_VERIFY(!guarded);
    }

    // Without the host's JavaScript core the page would have no bridge:
    // every surface keeps its Qt form, and no container is made for it.
    void withoutTheBridgeTheSurfacesAreQtForms()
    {
        SetJSCoreServiceAvailable(false);
        const auto restore = qScopeGuard([] { SetJSCoreServiceAvailable(true); });
        QTest::ignoreMessage(QtDebugMsg, "[AI Reflow] no page bridge in this host, Qt fallback");
        QVERIFY(entryPagePath().isEmpty());
        FakeHost host;
        RecordingController controller;
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(".*")));
        QWidget *bar = showTipBar(controller, host);
        QVERIFY(qobject_cast<KAiReflowTipBar *>(bar));
        for (const QWidget *window : QApplication::topLevelWidgets())
            QVERIFY(window->findChildren<strictweb::KxWebViewContainer *>().isEmpty());
    }

    // The container does not say which script context is its page's, so
    // the bridge cannot tell the add-on's page from any other: it serves
    // none.
    void aPageThatCannotBeToldGetsNoBridge()
    {
        InitJSCoreService(QString());
        QVERIFY(registerJsBridge());
        QWidget host;
        QVERIFY(createWebView(&host, shippedPage(), PageStatusTipBar));
        KJSContext page(QUrl::fromLocalFile(shippedPage()));
        HRESULT hr = S_OK;
        QVERIFY(!page.extentionObject(QStringLiteral("AiReflowBridge"), &hr));
        QCOMPARE(hr, E_ACCESSDENIED);
    }
};

int main(int argc, char **argv)
{
    KCoreApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    KTessaPlugin plugin;
    KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),
                                           &plugin);
    TestWebFallback tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_webfallback.moc"
