// The web surfaces in the real browser engine: the shipped entry page in each
// of its forms, its texts from the bridge, real clicks that reach the host
// and the session, right-to-left layout, the link policy, pages that must
// not get the bridge and a page that fails to load. Runs under Xvfb (see
// tests/CMakeLists.txt) and skips where no engine can run. Pictures of the
// three surfaces go to <build>/screenshots.
#include "fakehost.h"
#include "fakenetwork.h"
#include "recordingcontroller.h"

#include "controller/uicontroller_p.h"
#include "service/networkmanager.h"
#include "ui/jsbridge.h"
#include "ui/tipbar.h"
#include "ui/webhosting.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kjsextention.h"
#include "nzolite/kpluginmanager.h"
#include "nzolite/kxwebviewcontainer.h"
#include "nzolite/kzuvextentionapimgr.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTranslator>
#include <QtGui/QDesktopServices>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtTest/QtTest>
#include <QtWebEngineWidgets/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::RecordingController;

namespace {

// Loading a page takes the engine a moment, its first start much longer.
constexpr int pageLoadMs = 15000;

// The engine's view in a surface window; it shows once its page has loaded.
QWebEngineView *engineView(const QWidget *host)
{
    return host ? host->findChild<QWebEngineView *>() : nullptr;
}

// Runs a script in the page and waits for its value.
QVariant evaluate(QWebEngineView *view, const QString &script)
{
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, pageLoadMs))
        return QStringLiteral("<no answer>");
    return result;
}

// The centre of an element of the page, in the view's coordinates.
QPoint centreOf(QWebEngineView *view, const QString &id)
{
    const QVariantMap box = evaluate(view,
                                     QStringLiteral("(function(){var r=document.getElementById('%1')"
                                                    ".getBoundingClientRect();return {x:r.left+r.width/2,"
                                                    "y:r.top+r.height/2};})()")
                                         .arg(id))
                                .toMap();
    return QPoint(qRound(box.value(QStringLiteral("x")).toDouble()),
                  qRound(box.value(QStringLiteral("y")).toDouble()));
}

// A real click: pressed and released on the widget that the engine renders
// into and takes its input from.
void click(QWebEngineView *view, const QPoint &at)
{
    QWidget *target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseMove(target, at);
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, at);
}

bool textsReady(QWebEngineView *view)
{
    return evaluate(view, QStringLiteral("document.body.getAttribute('data-texts')")).toString()
        == QLatin1String("ready");
}

void saveScreenshot(QWidget *window, const QString &name)
{
    QDir().mkpath(QStringLiteral(LUMO_SCREENSHOT_DIR));
    // Over a page-like backdrop, as the user sees the translucent window.
    const QPixmap surface = window->grab();
    QPixmap picture(surface.size() + QSize(40, 40));
    picture.fill(QColor(0xF2, 0xF2, 0xF2));
    QPainter painter(&picture);
    painter.drawPixmap(20, 20, surface);
    painter.end();
    QVERIFY(picture.save(QStringLiteral(LUMO_SCREENSHOT_DIR "/") + name));
}

// A host whose view has zoomed or scrolled by `shift` since the block was
// first mapped.
class ShiftingHost : public FakeHost
{
public:
    QPoint shift;

    bool mapPageRectToGlobal(int pageIndex, const AiReflowBox &box, int &x, int &y) override
    {
        FakeHost::mapPageRectToGlobal(pageIndex, box, x, y);
        x += shift.x();
        y += shift.y();
        return true;
    }
    bool mapPageRectsToGlobal(int pageIndex, const QVector<QRectF> &rects, int &x, int &y,
                              int &width, int &height) override
    {
        FakeHost::mapPageRectsToGlobal(pageIndex, rects, x, y, width, height);
        x += shift.x();
        y += shift.y();
        return true;
    }
};

// What the display shows, all windows as the X server combines them.
QImage screenImage()
{
    QApplication::processEvents();
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Records the addresses handed to the system's browser.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl &url) { urls << url; }
};

} // namespace

class TestWebEngine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_resources;
    std::unique_ptr<QWidget> m_main;
    std::vector<std::unique_ptr<FakeNetwork>> m_networks;

    QString shippedPage() const { return m_resources.filePath(QStringLiteral("mui/dist/entry.html")); }

    // A translucent surface window at a place on screen, as the controller
    // makes them.
    std::unique_ptr<QWidget> surfaceWindow(const QSize &size)
    {
        auto window = std::make_unique<QWidget>(m_main.get());
        applySurfaceWindowSettings(window.get());
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setGeometry(QRect(QPoint(60, 60), size));
        return window;
    }

    static void grant(KAiReflowUiController &controller)
    {
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                             QStringLiteral("User One"), true);
        controller.refreshAiAccess();
        QCOMPARE(controller.aiAccessState(), 1);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!KxWebViewContainer::engineAvailable())
            QSKIP(qPrintable(QStringLiteral("no browser engine here: ")
                             + KxWebViewContainer::engineUnavailableReason()));
        QVERIFY(m_resources.isValid());
        QVERIFY(QDir().mkpath(m_resources.filePath(QStringLiteral("mui/dist"))));
        QVERIFY(QFile::copy(QStringLiteral(LUMO_ENTRY_PAGE), shippedPage()));
        setResourceDirPathForTesting(m_resources.path());
        KZuvExtentionAPIMgr::startService();
        QVERIFY(InitJSCoreService(QString()));
        QVERIFY(registerJsBridge());
        setNetworkManagerFactory([this] {
            m_networks.push_back(std::make_unique<FakeNetwork>());
            return m_networks.back().get();
        });
        // This display runs no compositor; the pages are tested as a desktop
        // with one shows them, withoutACompositorNoSurfaceCoversThePage as
        // this one does.
        qputenv("LUMO_AI_SURFACES_OPAQUE", "0");
    }

    void cleanupTestCase() { setNetworkManagerFactory({}); }

    void init()
    {
        m_main = std::make_unique<QWidget>();
        m_main->setObjectName(QStringLiteral("hostMainWindow"));
        m_main->setGeometry(0, 0, 1000, 700);
        m_main->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
    }

    void cleanup()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (window != m_main.get())
                window->close();
        }
        m_main.reset();
        qApp->setLayoutDirection(Qt::LeftToRight);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The tip bar shows the page with its texts; a real click on its link
    // asks the host for a fix, and the close button dismisses the bar.
    void tipBarPageStartsAFix()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        QWidget *bar = inspect(controller).tipBar();
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), QStringLiteral("aiReflowTipBarHost"));
        QWebEngineView *view = engineView(bar);
        QVERIFY2(view, "the tip bar is a web surface");
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), pageLoadMs);
        QTRY_VERIFY_WITH_TIMEOUT(textsReady(view), pageLoadMs);
        QCOMPARE(view->geometry(), QRect(QPoint(0, 0), bar->size()));
        QCOMPARE(evaluate(view, QStringLiteral("document.getElementById('fixLink').textContent"))
                     .toString(),
                 QStringLiteral("AI Organize"));
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        saveScreenshot(bar, QStringLiteral("web_tipbar.png"));

        click(view, centreOf(view, QStringLiteral("fixLink")));
        QTRY_COMPARE(host.fixRequestedCount, 1);

        // Shown again: the close button dismisses it without a fix.
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        bar = inspect(controller).tipBar();
        view = engineView(bar);
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
        click(view, centreOf(view, QStringLiteral("closeButton")));
        QTRY_VERIFY(!inspect(controller).tipBar());
        QCOMPARE(host.fixRequestedCount, 1);
        controller.reset();
    }

    // The status bar of a running fix, from its standby page: its Stop
    // button ends the session as stopped.
    void statusBarStopStopsTheFix()
    {
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        controller.requestReflow(lumotest::sampleRequest(), { QRectF(72, 100, 228, 60) });
        QVERIFY(inspect(controller).worker());
        QWidget *bar = inspect(controller).statusBar();
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), QStringLiteral("aiReflowPreStatusBar"));
        QWebEngineView *view = engineView(bar);
        QVERIFY2(view, "the status bar is a web surface");
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
        QCOMPARE(view->size(), bar->size());
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        saveScreenshot(bar, QStringLiteral("web_statusbar.png"));

        // The overlay of the same session, also from its standby page.
        QVERIFY(!inspect(controller).overlayWindows().isEmpty());
        QWidget *overlay = inspect(controller).overlayWindows().constFirst();
        QVERIFY(overlay);
        QWebEngineView *overlayView = engineView(overlay);
        QVERIFY(overlayView);
        QTRY_VERIFY_WITH_TIMEOUT(overlayView->isVisible(), pageLoadMs);
        QCOMPARE(evaluate(overlayView,
                          QStringLiteral("getComputedStyle(document.getElementById('overlay'))"
                                         ".display"))
                     .toString(),
                 QStringLiteral("flex"));
        QVERIFY(QTest::qWaitForWindowExposed(overlay));
        saveScreenshot(overlay, QStringLiteral("web_overlay.png"));

        QSignalSpy stops(KAiReflowJsHandler::instance(), &KAiReflowJsHandler::stopRequested);
        // The page has laid itself out for the window's new size.
        QTRY_VERIFY(evaluate(view, QStringLiteral("window.innerWidth")).toInt() == view->width());
        click(view, centreOf(view, QStringLiteral("stopButton")));
        QTRY_COMPARE(stops.count(), 1);
        // The uploads it cancelled end as the real network ends them.
        FakeNetwork *network = m_networks.back().get();
        QTRY_VERIFY(!network->aborts.empty());
        for (qint64 handle : std::vector<qint64>(network->aborts))
            network->completeAborted(handle);
        QTRY_VERIFY(!inspect(controller).worker());
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
        QVERIFY(!inspect(controller).statusBar());
        controller.reset();
    }

    // The page shows the bridge's texts, in the application's language.
    void textsFromTheBridge_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QString();
        QTest::newRow("German") << QStringLiteral("de");
    }
    void textsFromTheBridge()
    {
        QFETCH(QString, language);
        QTranslator translator;
        if (!language.isEmpty()) {
            QVERIFY(translator.load(QStringLiteral(LUMO_TRANSLATIONS_DIR "/lumomend_") + language));
            QCoreApplication::installTranslator(&translator);
        }
        const auto restore
            = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });
        const QVariantMap texts = bridgeTexts().value(QStringLiteral("aiReflow")).toMap();
        if (!language.isEmpty())
            QCOMPARE(texts.value(QStringLiteral("AiFix")).toString(), QStringLiteral("KI-Ordnen"));

        for (int status : { PageStatusTipBar, PageStatusStatusBar }) {
            auto window = surfaceWindow(QSize(600, 200));
            window->show();
            QVERIFY(createWebView(window.get(), shippedPage(), status));
            QWebEngineView *view = engineView(window.get());
            QVERIFY(view);
            QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
            const QVariantMap shown
                = evaluate(view,
                           QStringLiteral("(function(){function t(i){return document."
                                          "getElementById(i).textContent;}return {p:t('tipPrefix'),"
                                          "l:t('fixLink'),s:t('tipSuffix'),g:t('statusText'),"
                                          "b:t('stopButton')};})()"))
                      .toMap();
            QCOMPARE(shown.value(QStringLiteral("p")), texts.value(QStringLiteral("useAiFixPrefix")));
            QCOMPARE(shown.value(QStringLiteral("l")), texts.value(QStringLiteral("AiFix")));
            QCOMPARE(shown.value(QStringLiteral("s")), texts.value(QStringLiteral("useAiFixSuffix")));
            QCOMPARE(shown.value(QStringLiteral("g")), texts.value(QStringLiteral("aiGenerating")));
            QCOMPARE(shown.value(QStringLiteral("b")), texts.value(QStringLiteral("stop")));
            if (!language.isEmpty() && status == PageStatusTipBar) {
                QVERIFY(QTest::qWaitForWindowExposed(window.get()));
                saveScreenshot(window.get(), QStringLiteral("web_tipbar_") + language
                                   + QStringLiteral(".png"));
            }
        }
    }

    // In a right-to-left application the page is mirrored: the tip bar's
    // close button sits left of its sentence.
    void rightToLeftMirrors_data()
    {
        QTest::addColumn<bool>("rtl");
        QTest::newRow("left to right") << false;
        QTest::newRow("right to left") << true;
    }
    void rightToLeftMirrors()
    {
        QFETCH(bool, rtl);
        qApp->setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        auto window = surfaceWindow(QSize(600, 100));
        window->show();
        QVERIFY(createWebView(window.get(), shippedPage(), PageStatusTipBar));
        QWebEngineView *view = engineView(window.get());
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
        QCOMPARE(evaluate(view, QStringLiteral("getComputedStyle(document.body).direction"))
                     .toString(),
                 rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"));
        const int closeX = centreOf(view, QStringLiteral("closeButton")).x();
        const int textX = centreOf(view, QStringLiteral("tipText")).x();
        QCOMPARE(closeX < textX, rtl);
        if (rtl) {
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            saveScreenshot(window.get(), QStringLiteral("web_tipbar_rtl.png"));
        }
    }

    // The framework's promises hold across the channel: methods by name,
    // the return-value slot as the call's value, page functions as event
    // listeners, and errors as rejections.
    void bridgeCallsFromThePage()
    {
        auto window = surfaceWindow(QSize(400, 100));
        window->show();
        QVERIFY(createWebView(window.get(), shippedPage(), PageStatusTipBar));
        QWebEngineView *view = engineView(window.get());
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
        QSignalSpy dismissals(KAiReflowJsHandler::instance(),
                              &KAiReflowJsHandler::tipBarDismissRequested);
        evaluate(view, QStringLiteral(
                           "window.seen = [];"
                           "var b = window.AiReflowBridge;"
                           "b.getI18n().then(function (v) { seen.push(v.aiReflow.stop); })"
                           ".then(function () { return b.dismissTipBar(); })"
                           ".then(function (v) { seen.push(v); })"
                           ".then(function () { return b.addEventListener('ping', function (x, y)"
                           " { seen.push(x + y); }); })"
                           ".then(function () { return b.dispatchEvent('ping', false, 40, 2); })"
                           ".then(function () { return b.removeEventListener('ping'); })"
                           ".then(function () { return b.addEventListener('only a name'); })"
                           ".catch(function (e) { seen.push('rejected ' + e.hr); });"
                           "true"));
        QTRY_COMPARE(evaluate(view, QStringLiteral("JSON.stringify(window.seen)")).toString(),
                     QStringLiteral("[\"stop(Esc)\",null,42,\"rejected %1\"]")
                         .arg(qint64(quint32(DISP_E_BADPARAMCOUNT))));
        QCOMPARE(dismissals.count(), 1);
        QCOMPARE(evaluate(view, QStringLiteral("Object.keys(AiReflowBridge).join()")).toString(),
                 QStringLiteral("triggerReflow,stopReflow,dismissTipBar,getI18n,addEventListener,"
                                "removeEventListener,dispatchEvent,getAllEventInfo"));
    }

    // On this display nothing blends translucent windows: a page would be an
    // opaque rectangle over the document. The surfaces are the Qt forms, cut
    // to their shapes, so the lines above the block and the paragraph under
    // the overlay stay readable; the tip bar follows its block on a zoom.
    void withoutACompositorNoSurfaceCoversThePage()
    {
        qunsetenv("LUMO_AI_SURFACES_OPAQUE");
        const auto restore = qScopeGuard([] { qputenv("LUMO_AI_SURFACES_OPAQUE", "0"); });
        if (surfaceTranslucencyAvailable())
            QSKIP("a compositor runs on this display");
        // A page of text behind the surfaces, mid grey so both a white and a
        // blue surface differ from it.
        auto *page = new QLabel(m_main.get());
        page->setGeometry(m_main->rect());
        page->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        page->setMargin(8);
        page->setStyleSheet(QStringLiteral("QLabel { background: #B0B0B0; color: #000000; }"));
        QStringList lines;
        for (int i = 0; i < 40; ++i)
            lines << QStringLiteral("Line %1 of the page, which the surfaces must leave readable.")
                         .arg(i + 1);
        page->setText(lines.join(QLatin1Char('\n')));
        page->show();
        QTest::qWait(50);
        const QImage before = screenImage();
        QVERIFY(QDir().mkpath(QStringLiteral(LUMO_SCREENSHOT_DIR)));

        ShiftingHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        QPointer<QWidget> bar = inspect(controller).tipBar();
        QVERIFY(bar);
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        if (QWebEngineView *view = engineView(bar))
            QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && textsReady(view), pageLoadMs);
        QTest::qWait(100);
        QImage shown = screenImage();
        QVERIFY(shown.save(QStringLiteral(LUMO_SCREENSHOT_DIR "/nocompositor_tipbar.png")));
        QVERIFY2(qobject_cast<KAiReflowTipBar *>(bar.data()), "the Qt form");
        // Cut to its rounded shape: a corner shows the page.
        QVERIFY(!bar->mask().isEmpty());
        const QPoint corner = bar->geometry().topLeft();
        QCOMPARE(shown.pixelColor(corner), before.pixelColor(corner));
        // Nothing beyond the bar changed: not the 600 x 100 of a page.
        const QRect around = bar->geometry().adjusted(-2, -2, 2, 2);
        for (int y = 100; y < 300; y += 3) {
            for (int x = 0; x < 800; x += 3) {
                if (!around.contains(x, y))
                    QCOMPARE(shown.pixelColor(x, y), before.pixelColor(x, y));
            }
        }

        // Zoomed in: the bar keeps to its block.
        const QPoint at = bar->pos();
        host.shift = QPoint(-40, 60);
        controller.updateGeometry();
        QCOMPARE(bar->pos(), at + host.shift);
        host.shift = QPoint();
        controller.updateGeometry();

        // The overlay of a fix: a frame, the paragraph readable inside it.
        controller.showOverlay(0, { QRectF(72, 100, 228, 60) });
        QWidget *overlay = inspect(controller).overlayWindows().value(0);
        QVERIFY(overlay);
        QVERIFY(QTest::qWaitForWindowExposed(overlay));
        if (QWebEngineView *view = engineView(overlay))
            QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), pageLoadMs);
        QTest::qWait(100);
        shown = screenImage();
        QVERIFY(shown.save(QStringLiteral(LUMO_SCREENSHOT_DIR "/nocompositor_overlay.png")));
        QVERIFY(!engineView(overlay));
        const QRect box = overlay->geometry();
        QCOMPARE(box, QRect(172, 200, 228, 60));
        for (const QPoint &inside : { box.center(), box.topLeft() + QPoint(10, 10),
                                      box.bottomRight() - QPoint(10, 10) })
            QCOMPARE(shown.pixelColor(inside), before.pixelColor(inside));
        const QColor frame = shown.pixelColor(box.left() + 1, box.center().y());
        QVERIFY2(frame.blue() > frame.red() + 60, qPrintable(frame.name()));
        controller.reset();
        delete page;
    }

    // In the engine, a page whose bridge the host cannot provide would be a
    // surface that does nothing: the surfaces keep their Qt forms then.
    void withoutTheBridgeTheSurfacesAreQtForms()
    {
        QVERIFY(!entryPagePath().isEmpty());
        SetJSCoreServiceAvailable(false);
        const auto restore = qScopeGuard([] { SetJSCoreServiceAvailable(true); });
        QVERIFY(entryPagePath().isEmpty());
        FakeHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        QVERIFY(qobject_cast<KAiReflowTipBar *>(inspect(controller).tipBar()));
        controller.reset();
    }

    // A page that cannot load leaves the window with the surface's Qt form,
    // whose button acts like the page's.
    void pageThatFailsToLoadGetsTheQtForm()
    {
        auto window = surfaceWindow(QSize(400, 200));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QPointer<KxWebViewContainer> container = createWebView(
            window.get(), m_resources.filePath(QStringLiteral("gone/entry.html")),
            PageStatusStatusBar);
        QVERIFY(container);
        QTRY_VERIFY_WITH_TIMEOUT(
            window->findChild<QWidget *>(QStringLiteral("aiReflowQtFallback")), pageLoadMs);
        QTRY_VERIFY(!container);
        QVERIFY(!window->findChild<QWebEngineView *>());
        auto *stop = window->findChild<QPushButton *>();
        QVERIFY(stop && stop->isVisible());
        QSignalSpy stops(KAiReflowJsHandler::instance(), &KAiReflowJsHandler::stopRequested);
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_COMPARE(stops.count(), 1);
    }

    // A page that does not finish loading in time counts as failed; one
    // that loaded is left alone when the limit passes.
    void pageThatNeverLoadsGetsTheQtForm()
    {
        auto window = surfaceWindow(QSize(600, 100));
        window->show();
        QPointer<KxWebViewContainer> container
            = createWebView(window.get(), shippedPage(), PageStatusTipBar);
        QVERIFY(container);
        QTimer *limit = container->findChild<QTimer *>(QStringLiteral("kxWebViewLoadTimer"));
        QVERIFY(limit && limit->isActive());
        QCOMPARE(limit->interval(), 15000);
        QVERIFY(QMetaObject::invokeMethod(limit, "timeout"));
        QTRY_VERIFY(window->findChild<QWidget *>(QStringLiteral("aiReflowQtFallback")));
        QTRY_VERIFY(!container);
        QVERIFY(window->findChild<KAiReflowTipBar *>());

        auto loaded = surfaceWindow(QSize(600, 100));
        loaded->show();
        container = createWebView(loaded.get(), shippedPage(), PageStatusTipBar);
        QTRY_VERIFY_WITH_TIMEOUT(container->isBrowserCreated(), pageLoadMs);
        limit = container->findChild<QTimer *>(QStringLiteral("kxWebViewLoadTimer"));
        QVERIFY(!limit->isActive());
        QVERIFY(QMetaObject::invokeMethod(limit, "timeout"));
        QCoreApplication::processEvents();
        QVERIFY(container);
        QVERIFY(engineView(loaded.get())->isVisible());
    }

    // Link policy 1: a link goes to the system's browser and the view keeps
    // its page. A page other than the entry page gets no bridge.
    void linksAndStrangePages()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("other.html"));
        QFile page(path);
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!doctype html><html><body style='margin:0'>"
                   "<a id='out' href='https://example.invalid/help' "
                   "style='display:block;width:200px;height:60px'>help</a></body></html>");
        page.close();
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        const auto restore
            = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });

        auto window = surfaceWindow(QSize(300, 100));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(createWebView(window.get(), path, PageStatusTipBar));
        QWebEngineView *view = engineView(window.get());
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible(), pageLoadMs);
        QCOMPARE(evaluate(view, QStringLiteral("typeof window.AiReflowBridge")).toString(),
                 QStringLiteral("undefined"));
        const QUrl before = view->url();
        click(view, centreOf(view, QStringLiteral("out")));
        QTRY_COMPARE(recorder.urls, QList<QUrl> { QUrl(QStringLiteral("https://example.invalid/help")) });
        QTest::qWait(200);
        QCOMPARE(view->url(), before);
    }
};

int main(int argc, char **argv)
{
    KCoreApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    KTessaPlugin plugin;
    KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),
                                           &plugin);
    TestWebEngine tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_webengine.moc"
