// The floating surfaces in their Qt forms: tip bar, status bar, overlay and
// toasts, their placement through the host, their timers, and pictures of
// what the user sees (written to <build>/screenshots).
#include "fakehost.h"
#include "fakenetwork.h"
#include "recordingcontroller.h"
#include "testapp.h"

#include "controller/uicontroller_p.h"
#include "service/networkmanager.h"
#include "ui/overlay.h"
#include "ui/statusbar.h"
#include "ui/tipbar.h"
#include "ui/webhosting.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/klitetoastwidget.h"
#include "nzolite/kxwebviewcontainer.h"
#include "pxr/pxr.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTranslator>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtTest/QtTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>

#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::RecordingController;

// Shows the add-on's floating windows through a controller and checks what appears, where, for how
// long and what closes it. Each test sets the answers of a scripted host, calls the controller and
// reads the resulting widgets back through `inspect()`. The Qt forms are the default; a test gets
// the web forms by pointing an environment variable at an entry page. A fresh main window is made
// before each test, and afterwards the remaining windows are closed and their deferred deletions
// flushed, so no surface reaches the next test. Timers are mostly fired by hand, which keeps the
// long timeouts out of the run time.
Q_DECLARE_METATYPE(lumoai::AiReflowBox)

namespace {

// A host whose geometry answers the test sets, recording what it was asked.
class SurfaceHost : public FakeHost
{
public:
    // Global point that stands for the page block. The Qt tip bar is centred on its x and sits
    // above its y, so moving this point is how a test scrolls or zooms the view.
    QPoint anchor { 400, 300 };
    bool mapsBlock = true;
    // Its top edge of 100 is the source of the 108 in the placement tests: a tip bar that would
    // start higher is moved to 8 pixels below it.
    QRect viewport { 100, 100, 600, 400 };
    bool hasViewport = true;
    // Returned for whatever rectangles are asked about, so an overlay window is expected to have
    // exactly this geometry.
    QRect blockRect { 150, 160, 300, 40 };
    bool mapsRects = true;
    QPoint barAnswer { 200, 300 };
    bool placesBar = true;
    QPoint toastAnswer { 220, 130 };
    bool placesToast = true;

    // Shared by both recording lists. Toast entries keep the height at 0, because the host is
    // asked to place a toast by width and margin alone.
    struct PlaceCall
    {
        int width;
        int height;
        int margin;
    };
    QVector<PlaceCall> placeWidgetCalls;
    QVector<PlaceCall> placeToastCalls;
    // Runs inside the controller's call to the host, which lets a test destroy windows while the
    // click that led here is still being handled.
    std::function<void()> duringFixRequest;

    void onFixRequested() override
    {
        // The base class counts the request first, so the count is right even when the hook tears
        // the window down. The hook is tested before the call because an empty std::function
        // throws when called.
        FakeHost::onFixRequested();
        if (duringFixRequest)
            duringFixRequest();
    }

    bool mapPageRectToGlobal(int, const AiReflowBox &, int &x, int &y) override
    {
        // Logged before the refusal, so a test can tell a host that declined from one that was not
        // asked. On refusal x and y stay untouched.
        calls << QStringLiteral("mapPageRectToGlobal");
        if (!mapsBlock)
            return false;
        x = anchor.x();
        y = anchor.y();
        return true;
    }
    bool visibleViewportRect(QRect &rect) override
    {
        calls << QStringLiteral("visibleViewportRect");
        // The rectangle is written only when there is a viewport; without one the caller keeps
        // what it passed in and must go by the return value.
        if (hasViewport)
            rect = viewport;
        return hasViewport;
    }
    bool mapPageRectsToGlobal(int, const QVector<QRectF> &, int &x, int &y, int &width,
                              int &height) override
    {
        // Ignores the page and the rectangles it is given. Two rectangles therefore still map to
        // one area, which the overlay tests use to expect a single window.
        calls << QStringLiteral("mapPageRectsToGlobal");
        if (!mapsRects)
            return false;
        x = blockRect.x();
        y = blockRect.y();
        width = blockRect.width();
        height = blockRect.height();
        return true;
    }
    bool placeWidget(int width, int height, int margin, int &x, int &y) override
    {
        // The call is recorded even if the host then declines, so a test can check the size and
        // margin it was asked with in both cases.
        placeWidgetCalls.push_back({ width, height, margin });
        if (!placesBar)
            return false;
        x = barAnswer.x();
        y = barAnswer.y();
        return true;
    }
    bool placeToast(int width, int margin, int &x, int &y) override
    {
        placeToastCalls.push_back({ width, 0, margin });
        if (!placesToast)
            return false;
        x = toastAnswer.x();
        y = toastAnswer.y();
        return true;
    }
};

// The account service belongs to the application, not to a test, so a sign-in outlasts the test
// that made it. `init()` signs out for that reason.
KAccountSdkProxy *accounts()
{
    return KCoreApplication::instance()->getAccountSDK();
}

// The auto-hide timer is a child of the controller, so it can be inspected after the bar has gone.
// The result is null if no such timer exists yet.
QTimer *tipBarTimer(const KAiReflowUiController &controller)
{
    return controller.findChild<QTimer *>(QStringLiteral("aiReflowTipBarTimer"));
}

// This second timer lives inside the bar and goes with it, so it must be read while the bar still
// exists, for instance between closing and deletion.
QTimer *ownTimer(const QWidget *tipBar)
{
    return tipBar->findChild<QTimer *>(QStringLiteral("aiReflowTipBarOwnTimer"));
}

void fire(QTimer *timer)
{
    QVERIFY(timer);
    // Triggers the timeout signal without waiting. The timer itself is not stopped by this, so a
    // timer seen inactive afterwards was stopped by whoever handled the signal.
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
}

QPushButton *onlyButton(const QWidget *widget)
{
    // Gives null for no button as well as for several, so a caller's null check also fails when a
    // surface grows a second button.
    const QList<QPushButton *> buttons = widget->findChildren<QPushButton *>();
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

QWidget *topLevel(const QString &objectName)
{
    // The list includes hidden windows, which is what lets the tests find surfaces that are
    // prepared but not yet shown.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->objectName() == objectName)
            return window;
    }
    return nullptr;
}

// The page status that a web host's page was asked for; 0 without a page.
int pageStatus(const QWidget *host)
{
    const KxWebViewContainer *container = host ? host->findChild<KxWebViewContainer *>() : nullptr;
    if (!container)
        return 0;
    const QString url = container->url();
    // The marker is 8 characters long, so the number starts at `at + 8`: a URL ending in
    // "?status=3" gives 3. A URL without the marker, or with no number after it, gives 0.
    const int at = url.lastIndexOf(QLatin1String("?status="));
    return at < 0 ? 0 : url.mid(at + 8).toInt();
}

QList<KLiteToastWidget *> visibleToasts()
{
    QList<KLiteToastWidget *> toasts;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        // A closed toast stays in the window list until its deferred deletion runs, so visibility
        // decides whether it counts.
        if (auto *toast = qobject_cast<KLiteToastWidget *>(window); toast && toast->isVisible())
            toasts << toast;
    }
    return toasts;
}

// The translations directory that the host's translators use for this
// program, which links the add-on statically.
QString translationsDir()
{
    // Static, so the address passed on lies in this program's own data and not on the stack.
    static const int anchor = 0;
    return pxr::dirs::pluginResourceDirPath(&anchor, QStringLiteral("lumomend"))
        + QStringLiteral("/translations");
}

// A sheet of "text" with one block where the overlay lies, to show the
// overlay the way it appears over a page.
QImage pageBackground(const QSize &size, const QRect &block)
{
    QImage page(size, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::white);
    QPainter p(&page);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x9A, 0x9A, 0x9A));
    // Draws grey bars 14 pixels apart, leaving out one that would be cut at the bottom. The
    // remainder of y shortens them unevenly: at width 360 the bar at y = 14 is 360 - 32 - 2 * 20 =
    // 288 wide and the one at y = 42 is 328.
    for (int y = 14; y + 6 < size.height(); y += 14)
        p.drawRect(QRect(16, y, size.width() - 32 - (y % 3) * 20, 6));
    p.setBrush(QColor(0x55, 0x55, 0x55));
    // The darker lines keep 6 pixels inside the block. For the block at y = 44 with height 50,
    // `bottom()` is 93, so lines start at 50, 61, 72 and 83; the next, at 94, would leave the
    // block.
    for (int y = block.top() + 6; y + 6 < block.bottom(); y += 11)
        p.drawRect(QRect(block.left() + 6, y, block.width() - 12, 6));
    return page;
}

} // namespace

class TestSurfaces : public QObject
{
    Q_OBJECT

private:
    // Parent of the surfaces in most tests. Some tests reset it on purpose, so code that runs
    // after a test must accept a null pointer here.
    std::unique_ptr<QWidget> m_main;
    // Owns each fake that the factory hands out as a raw pointer, for as long as the test object
    // lives. A test reaches the network of the session it has just started through `back()`.
    std::vector<std::unique_ptr<FakeNetwork>> m_networks;
    // Stays empty, so a lookup of shipped resources in it finds no page and the Qt forms are used.
    QTemporaryDir m_noResources;
    QTemporaryDir m_pageDir;

    // Makes the shipped-page lookup find an entry page (web forms), or none.
    void useEntryPage(bool on)
    {
        if (on)
            qputenv("LUMO_AI_REFLOW_ENTRY_HTML",
                    m_pageDir.filePath(QStringLiteral("entry.html")).toLocal8Bit());
        else
            qunsetenv("LUMO_AI_REFLOW_ENTRY_HTML");
    }

    void grant(KAiReflowUiController &controller)
    {
        // Sign-in has to come before the refresh, because access is judged at the refresh: with
        // nobody signed in the same call ends in a denial.
        accounts()->signIn(QStringLiteral("u1"), QStringLiteral("User One"), true);
        controller.refreshAiAccess();
        QCOMPARE(controller.aiAccessState(), 1);
    }

    // A Qt tip bar on screen for the controller, exposed.
    QWidget *showExposedTipBar(KAiReflowUiController &controller, SurfaceHost &host,
                               bool exceedsBody = false)
    {
        // Follows the order a session needs: the host first, then access, then the bar, since a
        // controller without access shows none. The result is null both when no bar was made and
        // when its window did not appear in time.
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, exceedsBody ? 1 : 0);
        QWidget *bar = inspect(controller).tipBar();
        if (bar && !QTest::qWaitForWindowExposed(bar))
            return nullptr;
        return bar;
    }

    KLiteToastWidget *lastToast(const KAiReflowUiController &controller)
    {
        // The cast gives null for a missing toast and for a widget of another class, so one check
        // by the caller covers both.
        return qobject_cast<KLiteToastWidget *>(inspect(controller).toast());
    }

    static void settle()
    {
        // Processing events alone need not carry out `deleteLater()` when no event loop is
        // running, so deferred deletions are sent explicitly. They come second because the events
        // handled first may close more widgets.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The factory returns a plain pointer, so the new fake is stored in the member list first
        // and remains owned by the test object.
        setNetworkManagerFactory([this] {
            m_networks.push_back(std::make_unique<FakeNetwork>());
            return m_networks.back().get();
        });
        // No shipped page: the surfaces take their Qt forms unless a test
        // points the add-on at a page of its own.
        QVERIFY(m_noResources.isValid() && m_pageDir.isValid());
        setResourceDirPathForTesting(m_noResources.path());
        QFile page(m_pageDir.filePath(QStringLiteral("entry.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!doctype html><html><body></body></html>\n");
        // Closed before any lookup, so the content is on disk when a test switches the web forms
        // on.
        page.close();
        useEntryPage(false);
    }

    // The factory captured `this`, so it is emptied while the test object still exists.
    void cleanupTestCase() { setNetworkManagerFactory({}); }

    void init()
    {
        // The host's main window, which every surface belongs to.
        m_main = std::make_unique<QWidget>();
        m_main->setObjectName(QStringLiteral("hostMainWindow"));
        // Fixed at the origin with 800 by 600 pixels, since the toast parent test counts on which
        // points lie inside this window and which lie beside it.
        m_main->setGeometry(0, 0, 800, 600);
        m_main->show();
        // Surfaces look for their parent among the windows on screen, so a test must not begin
        // before this one is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
        m_main->activateWindow();
        // Without this, a user signed in by an earlier test would grant access in tests that
        // expect a denial.
        accounts()->signOut();
    }

    void cleanup()
    {
        // Also covers a test that failed half-way, which would otherwise leave the web forms
        // switched on for the tests after it.
        useEntryPage(false);
        // Works on a copy of the window list. Surfaces that delete themselves on closing do so
        // through a deferred deletion, so the pointers still ahead in the list stay valid during
        // the loop.
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (window != m_main.get())
                window->close();
        }
        // Destroying the main window deletes the surfaces that are its children. `settle()` comes
        // after it, to finish the deletions queued by the closes above.
        m_main.reset();
        settle();
        cleanupTempFiles();
    }

    // -- shared window settings ----------------------------------------

    void surfacesAreFramelessToolWindowsThatDeleteThemselves_data()
    {
        QTest::addColumn<QString>("surface");
        QTest::newRow("tip bar") << QStringLiteral("aiReflowTipBar");
        QTest::newRow("status bar") << QStringLiteral("aiReflowStatusBar");
        QTest::newRow("overlay") << QStringLiteral("aiReflowOverlayHost");
        QTest::newRow("toast") << QStringLiteral("liteToast");
    }
    void surfacesAreFramelessToolWindowsThatDeleteThemselves()
    {
        QFETCH(QString, surface);
        // Declared before the controller, here and in the other tests, so that it is destroyed
        // after it and the controller's host pointer stays valid to the end.
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        // Reads as null once the widget is deleted, which is how the end of the test observes that
        // closing also deletes.
        QPointer<QWidget> widget;
        if (surface == QLatin1String("aiReflowTipBar")) {
            controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
            widget = inspect(controller).tipBar();
        } else if (surface == QLatin1String("aiReflowStatusBar")) {
            controller.showStatusBar();
            widget = inspect(controller).statusBar();
        } else if (surface == QLatin1String("aiReflowOverlayHost")) {
            controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
            QCOMPARE(inspect(controller).overlayWindows().size(), 1);
            widget = inspect(controller).overlayWindows().first();
        } else {
            controller.showToast(QStringLiteral("Hello"), 0, QString(), {});
            widget = inspect(controller).toast();
        }
        QVERIFY(widget);
        QCOMPARE(widget->objectName(), surface);
        QVERIFY(widget->isVisible());
        QVERIFY(widget->isWindow());
        QCOMPARE(widget->windowType(), Qt::Tool);
        QVERIFY(widget->windowFlags().testFlag(Qt::FramelessWindowHint));
        // Together with the show-without-activating attribute, this keeps the keyboard focus in
        // the document while a surface pops up over it.
        QVERIFY(widget->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(widget->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(widget->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(widget->testAttribute(Qt::WA_DeleteOnClose));
        widget->close();
        // Deletion on close is deferred to the event loop, so the check has to wait and cannot
        // follow `close()` directly.
        QTRY_VERIFY(!widget);
    }

    // The host may destroy the surfaces' parent window at any time.
    void parentDestroyedUnderTheSurfaces()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        controller.showStatusBar();
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        controller.showToast(QStringLiteral("Hello"), 0, QString(), {});
        // The tip bar is not in this list because `showOverlay` has already closed it. `value(0)`
        // gives a null pointer for an empty list, which the check in the loop turns into a test
        // failure.
        for (QWidget *surface :
             { inspect(controller).statusBar(), inspect(controller).overlayWindows().value(0).data(),
               inspect(controller).toast() }) {
            QVERIFY(surface);
            // Deleted outright, as a dying parent does to its children: no close event and no call
            // to the controller come first.
            delete surface;
        }
        // Each of these calls touches surfaces that no longer exist. The controller has to notice
        // that they are gone, both when moving them and when hiding them.
        controller.updateGeometry();
        controller.hideTipBar();
        controller.hideOverlay();
        controller.hideStatusBar();
        controller.reset();
        QVERIFY(!inspect(controller).statusBar());
        QVERIFY(!inspect(controller).toast());
    }

    // -- tip bar --------------------------------------------------------

    void tipBarShowsOnlyWhenItCan_data()
    {
        // Starts from the row where everything holds and then switches off one condition at a
        // time, so a failing row names the condition that was ignored.
        QTest::addColumn<bool>("access");
        QTest::addColumn<bool>("viewActive");
        QTest::addColumn<bool>("mapsBlock");
        QTest::addColumn<bool>("shown");
        QTest::newRow("access, active view, mapped") << true << true << true << true;
        QTest::newRow("no access") << false << true << true << false;
        QTest::newRow("inactive view") << true << false << true << false;
        QTest::newRow("block not mapped") << true << true << false << false;
    }
    void tipBarShowsOnlyWhenItCan()
    {
        QFETCH(bool, access);
        QFETCH(bool, viewActive);
        QFETCH(bool, mapsBlock);
        QFETCH(bool, shown);
        SurfaceHost host;
        host.viewActive = viewActive;
        host.mapsBlock = mapsBlock;
        RecordingController controller;
        controller.setHost(&host);
        if (access)
            grant(controller);
        else
            controller.refreshAiAccess(); // nobody signed in: denied
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        QCOMPARE(bool(inspect(controller).tipBar()), shown);
        // The auto-hide timer must follow the bar: running for a bar that was never shown, it
        // could later close one it was not started for.
        QCOMPARE(bool(tipBarTimer(controller) && tipBarTimer(controller)->isActive()), shown);
        // Without access the host is not even asked.
        QCOMPARE(host.calls.contains(QStringLiteral("isViewActive")), access);
    }

    // The bar is centred on the anchor with its bottom 6 pixels above it,
    // and never starts above the visible viewport.
    void tipBarPlacement_data()
    {
        // With the viewport's top at 100, an anchor at y = 110 leaves too little room above it, so
        // the bar lands at 100 + 8 = 108. The last row drops the viewport and may then place the
        // bar higher; it also covers the second message text.
        QTest::addColumn<QPoint>("anchor");
        QTest::addColumn<bool>("hasViewport");
        QTest::addColumn<int>("expectedTop"); // -1: anchor - height - 6
        QTest::addColumn<bool>("exceedsBody");
        QTest::newRow("room above the anchor") << QPoint(400, 300) << true << -1 << false;
        QTest::newRow("anchor just below the viewport's top")
            << QPoint(400, 110) << true << 108 << false;
        QTest::newRow("no viewport, no clamp") << QPoint(400, 110) << false << -1 << true;
    }
    void tipBarPlacement()
    {
        QFETCH(QPoint, anchor);
        QFETCH(bool, hasViewport);
        QFETCH(int, expectedTop);
        QFETCH(bool, exceedsBody);
        SurfaceHost host;
        host.anchor = anchor;
        host.hasViewport = hasViewport;
        RecordingController controller;
        QWidget *bar = showExposedTipBar(controller, host, exceedsBody);
        QVERIFY(bar);
        QCOMPARE(bar->metaObject()->className(), "KAiReflowTipBar");
        // The height depends on font and style, so the expected top for rows marked -1 can be
        // worked out only now, from the bar that was made.
        const QSize size = bar->sizeHint();
        if (expectedTop < 0)
            expectedTop = anchor.y() - size.height() - 6;
        QCOMPARE(bar->pos(), QPoint(anchor.x() - size.width() / 2, expectedTop));
        QVERIFY(host.calls.contains(QStringLiteral("mapPageRectToGlobal")));

        const QList<QLabel *> labels = bar->findChildren<QLabel *>();
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first()->text(),
                 exceedsBody ? QStringLiteral("Text block exceeds body area, AI Reflow recommended")
                             : QStringLiteral("Text overlap detected. Use AI Fix?"));
        QPushButton *fix = onlyButton(bar);
        QVERIFY(fix);
        QCOMPARE(fix->text(), QStringLiteral("Fix Now"));
        QCOMPARE(fix->cursor().shape(), Qt::PointingHandCursor);
        // Nothing is cut off.
        QVERIFY(labels.first()->width() >= labels.first()->sizeHint().width());
        QVERIFY(fix->width() >= fix->sizeHint().width());
    }

    void placementArithmetic_data()
    {
        // The functions under test run while this table is built, and the test body only compares
        // the two points. Sizes are packed into points as well, so a single pair of columns serves
        // for all helpers.
        QTest::addColumn<QPoint>("expected");
        QTest::addColumn<QPoint>("actual");
        const QRect viewport(0, 100, 800, 600);
        // The bar's top would be 110 - 30 - 6 = 74, above the limit of 108. The helper therefore
        // answers with a lowered anchor of 144, from which the same subtraction gives 108.
        QTest::newRow("Qt bar of 30 lands 8 below the viewport's top")
            << QPoint(0, 108) << QPoint(0, qtTipBarAnchorY(110, 30, true, viewport) - 30 - 6);
        // Here the top is 200 - 36 = 164, below the limit, so the anchor comes back unchanged.
        QTest::newRow("Qt bar with room keeps its anchor")
            << QPoint(0, 200) << QPoint(0, qtTipBarAnchorY(200, 30, true, viewport));
        // Centring gives x = 400 - 600 / 2 = 100. The top would be 150 - 100 + 20 = 70, which lies
        // above the viewport, so it becomes 108.
        QTest::newRow("web bar above the viewport moves to 8 below its top")
            << QPoint(100, 108) << webTipBarTopLeft(400, 150, QSize(600, 100), true, viewport);
        QTest::newRow("web bar with room overlaps its anchor by 20")
            << QPoint(100, 320) << webTipBarTopLeft(400, 400, QSize(600, 100), true, viewport);
        // Same input as two rows above, but the viewport is declared absent, so the computed 70
        // stands even though a rectangle is passed.
        QTest::newRow("web bar without viewport")
            << QPoint(100, 70) << webTipBarTopLeft(400, 150, QSize(600, 100), false, viewport);
        // Half of width 1 is 0 in integer division, so x stays at -1; the top is 388 - 100 + 20 =
        // 308. Rounding down instead would give x = -2.
        QTest::newRow("odd width truncates toward zero")
            << QPoint(-1, 308) << webTipBarTopLeft(-1, 388, QSize(1, 100), true, viewport);
        // The limits come from the inclusive edges of QRect: right is 1919 and bottom 1039, so the
        // corner may be at most 1919 - 400 = 1519 and 1039 - 200 = 839, one less than a flush fit.
        QTest::newRow("status bar 400 x 200 answered at (1700, 1000) on 1920 x 1040")
            << QPoint(1519, 839)
            << clampIntoArea(QPoint(1700, 1000), QSize(400, 200), QRect(0, 0, 1920, 1040));
        QTest::newRow("inside stays")
            << QPoint(700, 600)
            << clampIntoArea(QPoint(700, 600), QSize(400, 200), QRect(0, 0, 1920, 1040));
        // The area starts at x = 1920, so clamping must use its own origin. Clamping against zero
        // would leave 1800, which is on the neighbouring screen.
        QTest::newRow("above and left of a second screen")
            << QPoint(1920, 0)
            << clampIntoArea(QPoint(1800, -50), QSize(400, 200), QRect(1920, 0, 1280, 1024));
        QTest::newRow("ratio 1.5: status bar")
            << QPoint(600, 300)
            << QPoint(scaledSurfaceSize(QSize(400, 200), 1.5).width(),
                      scaledSurfaceSize(QSize(400, 200), 1.5).height());
        QTest::newRow("ratio 1.5: web tip bar")
            << QPoint(900, 150)
            << QPoint(scaledSurfaceSize(QSize(600, 100), 1.5).width(),
                      scaledSurfaceSize(QSize(600, 100), 1.5).height());
        // 1 * 1.5 = 1.5 goes up to 2, and 3 * 1.25 = 3.75 goes to 4. Cutting off the fraction
        // would give 1 and 3.
        QTest::newRow("halves round upward")
            << QPoint(2, 4)
            << QPoint(scaledSurfaceSize(QSize(1, 3), 1.5).width(),
                      scaledSurfaceSize(QSize(1, 3), 1.25).height());
        QTest::newRow("ratio 1") << QPoint(600, 100)
                                 << QPoint(scaledSurfaceSize(QSize(600, 100), 1.0).width(),
                                           scaledSurfaceSize(QSize(600, 100), 1.0).height());
    }
    void placementArithmetic()
    {
        QFETCH(QPoint, expected);
        QFETCH(QPoint, actual);
        QCOMPARE(actual, expected);
    }

    void fixNowRequestsOnceAndCloses()
    {
        SurfaceHost host;
        RecordingController controller;
        QPointer<QWidget> bar = showExposedTipBar(controller, host);
        QVERIFY(bar);
        // The string form of the signal is needed because the pointer is a plain QWidget, which
        // does not declare it.
        QSignalSpy requested(bar.data(), SIGNAL(reflowRequested()));
        QSignalSpy dismissed(bar.data(), SIGNAL(dismissed()));
        QPushButton *fix = onlyButton(bar);
        QVERIFY(fix);
        QTest::mouseClick(fix, Qt::LeftButton);
        QCOMPARE(requested.count(), 1);
        QCOMPARE(host.fixRequestedCount, 1);
        // The click hides the bar at once, but the object lives until its deferred deletion. That
        // gap allows the next line to look at the timer inside it.
        QVERIFY(!bar->isVisible());
        QVERIFY(!ownTimer(bar)->isActive());
        QVERIFY(!tipBarTimer(controller)->isActive());
        QTRY_VERIFY(!bar);
        // Counted after the bar is gone, so that a dismissal sent during its close or destruction
        // would be seen too. A fix request must not also be reported as a dismissal.
        QCOMPARE(dismissed.count(), 0);
        QVERIFY(!inspect(controller).tipBar());
        QCOMPARE(qApp->property("lumo_ai_fix_request_source").toString(),
                 QStringLiteral("request"));
    }

    // The host may close its window in answer to the fix request.
    void fixRequestThatDestroysTheParentWindow()
    {
        SurfaceHost host;
        // Destroys the bar's parent, and with it the bar, while the bar's own button click is
        // still being processed. Neither bar nor controller may touch the bar after the host
        // returns.
        host.duringFixRequest = [this] { m_main.reset(); };
        RecordingController controller;
        QPointer<QWidget> bar = showExposedTipBar(controller, host);
        QVERIFY(bar);
        QCOMPARE(bar->parentWidget(), m_main.get());
        QTest::mouseClick(onlyButton(bar), Qt::LeftButton);
        QCOMPARE(host.fixRequestedCount, 1);
        // No waiting here: a parent deletes its children inside its destructor, so the bar is
        // already gone when the click returns.
        QVERIFY(!bar);
        QVERIFY(!inspect(controller).tipBar());
    }

    void autoHideAndOwnTimer()
    {
        SurfaceHost host;
        RecordingController controller;
        QPointer<QWidget> first = showExposedTipBar(controller, host);
        QVERIFY(first);
        // Two timers guard the bar. The controller's runs out first, after 5000 ms; the bar's own
        // 15000 ms closes it even where no controller does.
        QTimer *autoHide = tipBarTimer(controller);
        QVERIFY(autoHide && autoHide->isActive() && autoHide->isSingleShot());
        QCOMPARE(autoHide->interval(), 5000);
        QTimer *own = ownTimer(first);
        QVERIFY(own && own->isActive() && own->isSingleShot());
        QCOMPARE(own->interval(), 15000);

        // A second call replaces the bar and counts the 5000 ms anew.
        // (Stopped first, so that its restart shows.)
        autoHide->stop();
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 1);
        QVERIFY(autoHide->isActive());
        QCOMPARE(autoHide->interval(), 5000);
        QPointer<QWidget> second = inspect(controller).tipBar();
        // Compared while the first bar still exists, since its deletion is deferred. Its address
        // cannot have been reused yet, so unequal pointers prove that a new bar was made.
        QVERIFY(second && second != first);
        QTRY_VERIFY(!first);
        int bars = 0;
        // Visibility matters in the count because a bar that was closed but not yet deleted would
        // still be listed.
        for (QWidget *window : QApplication::topLevelWidgets())
            bars += window->objectName() == QLatin1String("aiReflowTipBar") && window->isVisible();
        QCOMPARE(bars, 1);

        fire(autoHide);
        // The controller forgets the bar immediately, while the widget itself needs another turn
        // of the event loop to disappear.
        QVERIFY(!inspect(controller).tipBar());
        QTRY_VERIFY(!second);
    }

    void ownTimerDismissesTheBar()
    {
        // Made without a controller, so that only the bar's own timer can end it. The bar is not
        // deleted here: closing it does that.
        auto *bar = new KAiReflowTipBar(false, m_main.get());
        QPointer<KAiReflowTipBar> guard(bar);
        QSignalSpy dismissed(bar, &KAiReflowTipBar::dismissed);
        QSignalSpy requested(bar, &KAiReflowTipBar::reflowRequested);
        bar->showAt(300, 300);
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        fire(ownTimer(bar));
        // A timeout reports a dismissal and no request, the reverse of a click on the button.
        QCOMPARE(dismissed.count(), 1);
        QCOMPARE(requested.count(), 0);
        QVERIFY(!bar->isVisible());
        QTRY_VERIFY(!guard);
    }

    void hideTipBarAndSessionStartCloseIt()
    {
        SurfaceHost host;
        RecordingController controller;
        QPointer<QWidget> bar = showExposedTipBar(controller, host);
        QVERIFY(bar);
        controller.hideTipBar();
        QVERIFY(!inspect(controller).tipBar());
        QVERIFY(!tipBarTimer(controller)->isActive());
        QTRY_VERIFY(!bar);

        // The same controller must be able to show a bar again after hiding one; the pointer now
        // tracks this second bar.
        bar = showExposedTipBar(controller, host);
        QVERIFY(bar);
        // Starting a session closes the bar as part of the call, so the offer to fix cannot be
        // clicked again while the fix is running.
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).worker());
        QVERIFY(!inspect(controller).tipBar());
        QTRY_VERIFY(!bar);
        // Ends the running session while the host is still alive, without waiting for replies that
        // the fake network would have to give.
        controller.reset();
    }

    // -- status bar -----------------------------------------------------

    void statusBarPlacement_data()
    {
        QTest::addColumn<QPoint>("answer");
        QTest::addColumn<bool>("places");
        // Names the rule for the row and not a point, because the clamped position depends on the
        // bar's size and on the screen, known only once the bar exists.
        QTest::addColumn<QString>("expected"); // "answer", "clamped", "unmoved"
        QTest::newRow("inside the screen") << QPoint(200, 300) << true << QStringLiteral("answer");
        QTest::newRow("beyond the bottom right")
            << QPoint(790, 590) << true << QStringLiteral("clamped");
        QTest::newRow("above the top left")
            << QPoint(-300, -40) << true << QStringLiteral("clamped");
        QTest::newRow("host declines") << QPoint(200, 300) << false << QStringLiteral("unmoved");
    }
    void statusBarPlacement()
    {
        QFETCH(QPoint, answer);
        QFETCH(bool, places);
        QFETCH(QString, expected);
        SurfaceHost host;
        host.barAnswer = answer;
        host.placesBar = places;
        RecordingController controller;
        controller.setHost(&host);
        // A position that none of the host's answers uses, so finding the bar here later means
        // that nothing has moved it.
        const QPoint before(12, 34);
        controller.showStatusBar();
        QWidget *bar = inspect(controller).statusBar();
        QVERIFY(bar);
        QCOMPARE(bar->metaObject()->className(), "KAiReflowStatusBar");
        if (!places) {
            // Whatever the window system chose; only the host's refusal is
            // checked: the bar is not moved afterwards.
            bar->move(before);
        }
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        QCOMPARE(host.placeWidgetCalls.size(), 1);
        // The host must be told the final size. A size taken before the layout was done would let
        // the host place a smaller bar than the one shown.
        QCOMPARE(host.placeWidgetCalls[0].width, bar->width());
        QCOMPARE(host.placeWidgetCalls[0].height, bar->height());
        QCOMPARE(host.placeWidgetCalls[0].margin, 20);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        if (expected == QLatin1String("answer"))
            QCOMPARE(bar->pos(), answer);
        else if (expected == QLatin1String("clamped"))
            QCOMPARE(bar->pos(), clampIntoArea(answer, bar->size(), area));
        else
            QCOMPARE(bar->pos(), before);
        if (expected != QLatin1String("unmoved")) {
            // Checks the clamping by its effect as well, independently of the helper that computes
            // the expected corner above.
            QVERIFY(area.contains(bar->geometry()));
        }

        const QList<QLabel *> labels = bar->findChildren<QLabel *>();
        QCOMPARE(labels.size(), 1);
        QCOMPARE(labels.first()->text(), QStringLiteral("AI Generating..."));
        QPushButton *stop = onlyButton(bar);
        QVERIFY(stop);
        QCOMPARE(stop->text(), QStringLiteral("Stop"));
        QVERIFY(stop->width() >= stop->sizeHint().width());
    }

    void statusBarNeedsAnActiveView()
    {
        SurfaceHost host;
        host.viewActive = false;
        RecordingController controller;
        // A controller without a host has nobody to ask about the view, so the call must return
        // without making a bar and without touching a null host.
        controller.showStatusBar(); // no host
        QVERIFY(!inspect(controller).statusBar());
        controller.setHost(&host);
        controller.showStatusBar();
        QVERIFY(!inspect(controller).statusBar());
        // The inactive view is noticed before any placement, so the host does not get a question
        // about a bar that will not appear.
        QVERIFY(host.placeWidgetCalls.isEmpty());
    }

    void secondStatusBarReplacesTheFirst()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showStatusBar();
        // Held by a guarded pointer, since the first bar is still alive right after the second
        // call and vanishes only in the event loop.
        QPointer<QWidget> first = inspect(controller).statusBar();
        controller.showStatusBar();
        QVERIFY(inspect(controller).statusBar() && inspect(controller).statusBar() != first);
        QTRY_VERIFY(!first);
        controller.hideStatusBar();
        QVERIFY(!inspect(controller).statusBar());
    }

    // The Qt bar is made while nothing else runs, and a session only shows
    // it: the very bar made ahead, looking as a bar made then would, once;
    // the next one is made after that bar goes.
    void standbyStatusBarIsTheOneShown()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        // Setting the host only schedules the bar. It is built once the event loop has a turn,
        // which is why `settle()` comes before the next look.
        QVERIFY(!inspect(controller).standbyStatusBar());
        settle();
        QPointer<QWidget> standby = inspect(controller).standbyStatusBar();
        QVERIFY(qobject_cast<KAiReflowStatusBar *>(standby));
        QVERIFY(!standby->isVisible());
        QCOMPARE(standby->parentWidget(), m_main.get());
        // A bar made ahead must not ask the host for a place: the view may scroll before the bar
        // is used, so the question waits until it is shown.
        QVERIFY(host.placeWidgetCalls.isEmpty());

        controller.showStatusBar();
        QCOMPARE(inspect(controller).statusBar(), standby.data());
        QVERIFY(!inspect(controller).standbyStatusBar());
        QVERIFY(standby->isVisible());
        QCOMPARE(host.placeWidgetCalls.size(), 1);
        QVERIFY(QTest::qWaitForWindowExposed(standby));
        // A newly built bar serves as the reference. It is not shown, so `adjustSize()` has to
        // give it its size; `grab()` renders it all the same and allows a comparison pixel by
        // pixel.
        KAiReflowStatusBar fresh(m_main.get());
        fresh.adjustSize();
        QCOMPARE(standby->size(), fresh.size());
        QCOMPARE(standby->grab().toImage(), fresh.grab().toImage());
        settle();
        // While a bar is up no spare is made, even after the event loop has had its turn.
        QVERIFY(!inspect(controller).standbyStatusBar());

        // A second bar while the first is up is made on the spot.
        controller.showStatusBar();
        QTRY_VERIFY(!standby);
        QPointer<QWidget> second = inspect(controller).statusBar();
        QVERIFY(second);
        controller.hideStatusBar();
        QTRY_VERIFY(!second);
        // The spare for the next session is again made in the event loop, only after the second
        // bar has gone.
        settle();
        QPointer<QWidget> next = inspect(controller).standbyStatusBar();
        QVERIFY(next && !next->isVisible());
        controller.showStatusBar();
        QCOMPARE(inspect(controller).statusBar(), next.data());
        int shown = 0;
        // The list may hold hidden bars too, so only a visible one counts as shown.
        for (QWidget *window : QApplication::topLevelWidgets())
            shown += qobject_cast<KAiReflowStatusBar *>(window) && window->isVisible();
        QCOMPARE(shown, 1);
    }

    // A bar made before the host's widgets changed look is not shown: the
    // session gets one made for what is there now.
    void standbyStatusBarFollowsTheLook_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("style") << QStringLiteral("style");
        QTest::newRow("application style sheet") << QStringLiteral("sheet");
        QTest::newRow("language") << QStringLiteral("language");
        QTest::newRow("main window") << QStringLiteral("window");
    }
    void standbyStatusBarFollowsTheLook()
    {
        QFETCH(QString, change);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        settle();
        QPointer<QWidget> standby = inspect(controller).standbyStatusBar();
        QVERIFY(standby);

        const QString oldStyle = QApplication::style()->objectName();
        // Declared before the scope guard, as is the old window below, so that the guard undoes
        // the changes while both still exist.
        QTranslator translator;
        std::unique_ptr<QWidget> oldMain;
        const auto restore = qScopeGuard([&] {
            if (change == QLatin1String("style"))
                QApplication::setStyle(QStyleFactory::create(oldStyle));
            qApp->setStyleSheet(QString());
            QCoreApplication::removeTranslator(&translator);
        });
        if (change == QLatin1String("style")) {
            // Picks whichever style is not in use, since setting the current one again would
            // change nothing. The application takes over the style object.
            QApplication::setStyle(QStyleFactory::create(
                oldStyle == QLatin1String("fusion") ? QStringLiteral("Windows")
                                                    : QStringLiteral("Fusion")));
        } else if (change == QLatin1String("sheet")) {
            qApp->setStyleSheet(QStringLiteral("QLabel { font-size: 20px; }"));
        } else if (change == QLatin1String("language")) {
            QVERIFY(translator.load(QStringLiteral("lumomend_de"), translationsDir()));
            QCoreApplication::installTranslator(&translator);
        } else {
            // The host replaced its main window; the old one is still there,
            // hidden.
            oldMain = std::move(m_main);
            oldMain->hide();
            // Builds a new main window the way each test gets one. It also signs the user out,
            // which does not matter here because the status bar needs no access.
            init();
        }

        controller.showStatusBar();
        QWidget *bar = inspect(controller).statusBar();
        QVERIFY(qobject_cast<KAiReflowStatusBar *>(bar));
        QVERIFY(bar != standby);
        // The stale bar must be gone at once, without a turn of the event loop, so nothing can
        // show it later.
        QVERIFY(!standby);
        QCOMPARE(bar->parentWidget(), m_main.get());
        const QString label = bar->findChild<QLabel *>()->text();
        // Translated at this moment, so the expected text is German in the language row and
        // unchanged in the others. A bar kept from before the switch would still carry the old
        // text.
        QCOMPARE(label, QCoreApplication::translate("KAiReflowStatusBar", "AI Generating..."));
        controller.reset();
    }

    // Reset, a host that goes away and the controller's end each take the
    // bar made ahead with them, at once.
    void standbyStatusBarGoesWithItsController_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("reset") << QStringLiteral("reset");
        QTest::newRow("no host") << QStringLiteral("no host");
        QTest::newRow("destroyed") << QStringLiteral("destroyed");
        QTest::newRow("after a session") << QStringLiteral("session");
    }
    void standbyStatusBarGoesWithItsController()
    {
        QFETCH(QString, ending);
        SurfaceHost host;
        // Held by a pointer so that one row can destroy the controller in the middle of the test
        // and then look at what remains.
        auto controller = std::make_unique<RecordingController>();
        controller->setHost(&host);
        settle();
        QPointer<QWidget> standby = inspect(*controller).standbyStatusBar();
        QVERIFY(standby);
        if (ending == QLatin1String("session")) {
            // The session's bar goes and the next is due; reset comes first.
            controller->showStatusBar();
            controller->hideStatusBar();
            controller->reset();
            settle();
            QVERIFY(!inspect(*controller).standbyStatusBar());
        } else if (ending == QLatin1String("reset")) {
            controller->reset();
        } else if (ending == QLatin1String("no host")) {
            controller->setHost(nullptr);
        } else {
            controller.reset();
        }
        QVERIFY(!standby);
        // Gives any creation still queued a chance to run. The count after it includes hidden
        // bars, so a spare built too late is found as well.
        settle();
        int bars = 0;
        for (QWidget *window : QApplication::topLevelWidgets())
            bars += qobject_cast<KAiReflowStatusBar *>(window) != nullptr;
        QCOMPARE(bars, 0);
    }

    // Each click asks the session to stop, one event-loop turn later; the
    // bar stays until the session ends.
    void stopButtonStopsTheSession()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).worker());
        // The session begins with two uploads. Waiting for both ensures that the stop has exactly
        // two requests to abort.
        QTRY_COMPARE(int(m_networks.back()->sent.size()), 2);
        QWidget *bar = inspect(controller).statusBar();
        QVERIFY(bar);
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        QSignalSpy stops(bar, SIGNAL(stopRequested()));
        QPushButton *stop = onlyButton(bar);
        QVERIFY(stop);
        // The input lock lets clicks on the status bar pass; a second click
        // while the first is on its way stops nothing twice.
        QTest::mouseClick(stop, Qt::LeftButton);
        QTest::mouseClick(stop, Qt::LeftButton);
        // Both clicks reach the signal, since the button is not disabled after the first. Dropping
        // the repeated stop is left to the code behind it.
        QCOMPARE(stops.count(), 2);
        // Nothing is aborted inside the click. Two aborts follow later, one for each upload; a
        // stop carried out twice could have produced four.
        QVERIFY(m_networks.back()->aborts.empty());
        QTRY_COMPARE(int(m_networks.back()->aborts.size()), 2);
        // The aborted uploads end the session with one stop toast.
        QTRY_VERIFY(!inspect(controller).isBusy());
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
    }

    void updateGeometryReplacesStatusBarAndOverlay()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showStatusBar();
        controller.showOverlay(2, { QRectF(10, 20, 30, 40) });
        QWidget *bar = inspect(controller).statusBar();
        QPointer<QWidget> overlay = inspect(controller).overlayWindows().value(0);
        QVERIFY(bar && overlay);
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        QVERIFY(QTest::qWaitForWindowExposed(overlay));
        QCOMPARE(overlay->geometry(), host.blockRect);

        // The view scrolled.
        host.barAnswer = QPoint(240, 320);
        host.blockRect = QRect(180, 260, 320, 50);
        // Hidden by hand so that the visibility check after the update shows that
        // `updateGeometry()` both moves and re-shows the two surfaces.
        bar->hide();
        overlay->hide();
        controller.updateGeometry();
        QVERIFY(bar->isVisible() && overlay->isVisible());
        QCOMPARE(bar->pos(), QPoint(240, 320));
        QCOMPARE(overlay->geometry(), host.blockRect);
        // The overlay is of fixed size, so an update has to change its size limits along with its
        // geometry; old limits would keep it at the former size.
        QCOMPARE(overlay->minimumSize(), host.blockRect.size()); // fixed size
        QWidget *background = overlay->findChild<QWidget *>(QStringLiteral("aiReflowOverlayBg"));
        QVERIFY(background);
        QCOMPARE(background->geometry(), QRect(QPoint(0, 0), host.blockRect.size()));

        // A mapping the host refuses leaves the overlay where it is.
        host.mapsRects = false;
        overlay->hide();
        controller.updateGeometry();
        // A refused mapping must not bring the overlay back either: without a valid place it stays
        // hidden and keeps its last geometry.
        QVERIFY(!overlay->isVisible());
        QCOMPARE(overlay->geometry(), QRect(180, 260, 320, 50));

        // An inactive view moves nothing.
        host.mapsRects = true;
        host.viewActive = false;
        // A new answer is prepared so that a bar moved in spite of the inactive view would be
        // noticed at (10, 10).
        host.barAnswer = QPoint(10, 10);
        controller.updateGeometry();
        QCOMPARE(bar->pos(), QPoint(240, 320));
        QVERIFY(!overlay->isVisible());
    }

    // -- overlay --------------------------------------------------------

    void overlayLook_data()
    {
        // An unset variable, an empty value, "0" and lower-case "false" keep the normal look, and
        // the other values tested switch the debug look on. The comparison is case sensitive, so
        // "FALSE" and "False" count as on.
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("debugLook");
        QTest::newRow("unset") << false << QByteArray() << false;
        QTest::newRow("empty") << true << QByteArray() << false;
        QTest::newRow("1") << true << QByteArray("1") << true;
        QTest::newRow("0") << true << QByteArray("0") << false;
        QTest::newRow("false") << true << QByteArray("false") << false;
        QTest::newRow("FALSE") << true << QByteArray("FALSE") << true;
        QTest::newRow("False") << true << QByteArray("False") << true;
        QTest::newRow("yes") << true << QByteArray("yes") << true;
    }
    void overlayLook()
    {
        QFETCH(bool, set);
        QFETCH(QByteArray, value);
        QFETCH(bool, debugLook);
        const char *name = "LUMO_AI_REFLOW_OVERLAY_LAYER_DEBUG";
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        const QVector<QRectF> rects { QRectF(10, 20, 30, 40), QRectF(10, 70, 30, 10) };
        controller.showOverlay(4, rects);
        // Removed as soon as the overlay exists, so a check that fails further down cannot leave
        // the setting behind for later tests.
        qunsetenv(name);
        QCOMPARE(inspect(controller).overlayWindows().size(), 1);
        QWidget *overlay = inspect(controller).overlayWindows().first();
        QVERIFY(QTest::qWaitForWindowExposed(overlay));
        QCOMPARE(overlay->geometry(), host.blockRect);
        QCOMPARE(inspect(controller).overlayRecords().size(), 1);
        QCOMPARE(inspect(controller).overlayRecords()[0].pageIndex, 4);
        // The page's rectangles are remembered as given, although they share one window, because a
        // later geometry update has to ask the host about them again.
        QCOMPARE(inspect(controller).overlayRecords()[0].rects, rects);

        QWidget *background = overlay->findChild<QWidget *>(QStringLiteral("aiReflowOverlayBg"));
        QVERIFY(background);
        QCOMPARE(background->geometry(), QRect(QPoint(0, 0), host.blockRect.size()));
        QCOMPARE(background->styleSheet().contains(QLatin1String("dashed #FF8800")), debugLook);

        // What it paints: translucent light blue, or loud magenta.
        const QImage image = overlay->grab().toImage();
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        if (debugLook) {
            QCOMPARE(centre.red(), 255);
            QCOMPARE(centre.green(), 0);
            QVERIFY(qAbs(centre.alpha() - 115) <= 2);
        } else {
            // Colours at low alpha come back inexact from premultiplied pixels, hence the margin
            // of 3. With alpha 38, blue 217 is stored as 217 * 38 / 255 = 32 and reads back as 32
            // * 255 / 38 = 215.
            QVERIFY2(qAbs(centre.red() - 74) <= 3 && qAbs(centre.blue() - 217) <= 3,
                     qPrintable(centre.name(QColor::HexArgb)));
            QVERIFY2(qAbs(centre.alpha() - 38) <= 2, qPrintable(centre.name(QColor::HexArgb)));
        }
    }

    // Where nothing blends translucent windows (an X11 desktop without a
    // compositor, forced here), the surfaces are opaque and shaped by masks:
    // the overlay only a frame, so the text under it shows; the rounded bars
    // without corners.
    void opaqueSurfacesAreMasked()
    {
        qputenv("LUMO_AI_SURFACES_OPAQUE", "1");
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showOverlay(0, { QRectF(10, 20, 30, 40) });
        auto *tipBar = new KAiReflowTipBar(false, m_main.get());
        auto *statusBar = new KAiReflowStatusBar(m_main.get());
        // Withdrawn before the bars are shown, so the checks below hold only if each surface
        // settles its opacity when it is created.
        qunsetenv("LUMO_AI_SURFACES_OPAQUE");
        QCOMPARE(inspect(controller).overlayWindows().size(), 1);
        QWidget *overlay = inspect(controller).overlayWindows().first();
        QVERIFY(!overlay->testAttribute(Qt::WA_TranslucentBackground));
        const QRegion frame = overlay->mask();
        const QRect all = overlay->rect();
        // One point just inside the left edge and one near the bottom edge must belong to the
        // mask, and the centre must not: the mask is a frame with a hole.
        QVERIFY(frame.contains(QPoint(1, all.height() / 2)));
        QVERIFY(frame.contains(QPoint(all.width() / 2, all.height() - 2)));
        QVERIFY(!frame.contains(all.center()));

        tipBar->showAt(200, 200);
        // Sized by hand, since no controller lays this bar out here; the mask has to fit the size
        // the bar ends up with.
        statusBar->resize(240, 44);
        statusBar->show();
        // The casts give both list entries the same type, which the loop's initializer list
        // requires.
        for (QWidget *bar : { static_cast<QWidget *>(tipBar), static_cast<QWidget *>(statusBar) }) {
            QVERIFY(!bar->testAttribute(Qt::WA_TranslucentBackground));
            const QRegion shape = bar->mask();
            QVERIFY(shape.contains(bar->rect().center()));
            QVERIFY(!shape.contains(QPoint(0, 0)));
            // Opposite corners are tested. The last pixel is at width - 1 and height - 1, so a
            // mask computed for a different size would show up here.
            QVERIFY(!shape.contains(QPoint(bar->width() - 1, bar->height() - 1)));
        }
        tipBar->close();
        statusBar->close();
    }

    void overlayReplacesTipBarAndEarlierOverlay()
    {
        SurfaceHost host;
        RecordingController controller;
        QPointer<QWidget> bar = showExposedTipBar(controller, host);
        QVERIFY(bar);
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        QVERIFY(!inspect(controller).tipBar());
        QTRY_VERIFY(!bar);
        QPointer<QWidget> first = inspect(controller).overlayWindows().value(0);
        QVERIFY(first);

        // A different area for the second overlay, so that the geometry check at the end cannot be
        // met by the window of the first.
        host.blockRect = QRect(50, 60, 70, 80);
        controller.showOverlay(1, { QRectF(5, 6, 7, 8) });
        QCOMPARE(inspect(controller).overlayWindows().size(), 1);
        QCOMPARE(inspect(controller).overlayRecords().size(), 1);
        QCOMPARE(inspect(controller).overlayRecords()[0].pageIndex, 1);
        QTRY_VERIFY(!first);
        // Counts hidden windows too, after the first overlay has been deleted, so an overlay that
        // was merely hidden instead of removed would make it 2.
        int overlays = 0;
        for (QWidget *window : QApplication::topLevelWidgets())
            overlays += window->objectName() == QLatin1String("aiReflowOverlayHost");
        QCOMPARE(overlays, 1);
        QCOMPARE(inspect(controller).overlayWindows().first()->geometry(), QRect(50, 60, 70, 80));
    }

    void overlayNotShown_data()
    {
        QTest::addColumn<bool>("emptyRects");
        QTest::addColumn<bool>("viewActive");
        QTest::addColumn<bool>("mapsRects");
        QTest::newRow("empty rectangles") << true << true << true;
        QTest::newRow("inactive view") << false << false << true;
        QTest::newRow("not mapped") << false << true << false;
    }
    void overlayNotShown()
    {
        QFETCH(bool, emptyRects);
        QFETCH(bool, viewActive);
        QFETCH(bool, mapsRects);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        // A first overlay is shown while the host still answers everything. Only then are the
        // row's conditions set, so each row has something to remove.
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        QPointer<QWidget> previous = inspect(controller).overlayWindows().value(0);
        QVERIFY(previous);
        host.viewActive = viewActive;
        host.mapsRects = mapsRects;
        // Registers the warning expected for empty rectangles. The test fails if that message does
        // not come, so it is registered for this row alone.
        if (emptyRects)
            QTest::ignoreMessage(QtWarningMsg, "[AI Reflow] onShowOverlay: rects empty, skip");
        controller.showOverlay(
            0, emptyRects ? QVector<QRectF>() : QVector<QRectF> { QRectF(1, 2, 3, 4) });
        // The earlier overlay is gone in every case.
        QVERIFY(inspect(controller).overlayWindows().isEmpty());
        QVERIFY(inspect(controller).overlayRecords().isEmpty());
        QTRY_VERIFY(!previous);
    }

    // -- toasts ---------------------------------------------------------

    void toastTypes_data()
    {
        QTest::addColumn<int>("toastType");
        QTest::addColumn<int>("messageType");
        QTest::addColumn<int>("iconType");
        // Only 2 and 3 have a look of their own; 0, 1 and values outside the range, here 7 and -1,
        // all give the plain information toast.
        QTest::newRow("0") << 0 << 1 << 1;
        QTest::newRow("1") << 1 << 1 << 1;
        QTest::newRow("2 success") << 2 << 4 << 5;
        QTest::newRow("3 failure") << 3 << 2 << 3;
        QTest::newRow("7 like 0") << 7 << 1 << 1;
        QTest::newRow("-1 like 0") << -1 << 1 << 1;
    }
    void toastTypes()
    {
        QFETCH(int, toastType);
        QFETCH(int, messageType);
        QFETCH(int, iconType);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showToast(QStringLiteral("Layout is optimal."), toastType, QString(), {});
        KLiteToastWidget *toast = lastToast(controller);
        QVERIFY(toast);
        QCOMPARE(int(toast->messageType()), messageType);
        QCOMPARE(int(toast->iconType()), iconType);
        QCOMPARE(toast->defaultText(), QStringLiteral("Layout is optimal."));
    }

    void toastTiming_data()
    {
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<int>("stay");
        QTest::newRow("without a button") << QString() << 2500;
        // A toast that offers an action stays twice as long, 5000 instead of 2500 ms, to leave
        // time for the click.
        QTest::newRow("with a button") << QStringLiteral("Undo") << 5000;
    }
    void toastTiming()
    {
        QFETCH(QString, buttonText);
        QFETCH(int, stay);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showToast(QStringLiteral("Fixed"), 2, buttonText, {});
        KLiteToastWidget *toast = lastToast(controller);
        QVERIFY(toast);
        QVERIFY(toast->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(toast->autoHide());
        QVERIFY(toast->autoVisible());
        QCOMPARE(toast->showUpDuration(), 500);
        QCOMPARE(toast->showOffDuration(), 500);
        QCOMPARE(toast->showStayDuration(), stay);
        QCOMPARE(toast->anchorOffset(), QPoint(0, 0));
        // Hovering holds the toast only when there is a button, so it does not fade away under a
        // pointer on its way to that button.
        QCOMPARE(toast->isHoverStayModeEnabled(), !buttonText.isEmpty());
        QCOMPARE(toast->isOperationButtonVisible(), !buttonText.isEmpty());
        QCOMPARE(toast->operationButtonText(), buttonText);
        if (!buttonText.isEmpty())
            QCOMPARE(toast->operationButtonType(), 1);
        // The stay counts once the fade-in is done.
        QTimer *stayTimer = toast->findChild<QTimer *>(QStringLiteral("liteToastStayTimer"));
        QVERIFY(stayTimer);
        // The fade-in takes 500 ms, so the stay timer is not running yet when the toast is made
        // and has to be waited for.
        QTRY_VERIFY(stayTimer->isActive());
        QCOMPARE(stayTimer->interval(), stay);
    }

    void toastButtonRunsItsActionOnceAndCloses()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        int runs = 0;
        controller.showToast(QStringLiteral("Fixed"), 2, QStringLiteral("Undo"),
                             [&runs] { ++runs; });
        QPointer<KLiteToastWidget> toast = lastToast(controller);
        QVERIFY(toast);
        // The window must be on screen before the simulated click, so that the click meets a
        // button that is laid out.
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QPushButton *button = toast->findChild<QPushButton *>(QStringLiteral("liteToastButton"));
        QVERIFY(button && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(runs, 1);
        QVERIFY(!toast->isVisible());
        QTRY_VERIFY(!toast);
        QVERIFY(!inspect(controller).toast());
        // Counted again after the deletion, since neither closing nor destroying the toast may run
        // the action a second time.
        QCOMPARE(runs, 1);

        // A button without an action is shown and does nothing.
        controller.showToast(QStringLiteral("Fixed"), 2, QStringLiteral("Undo"), {});
        toast = lastToast(controller);
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QTest::mouseClick(toast->findChild<QPushButton *>(QStringLiteral("liteToastButton")),
                          Qt::LeftButton);
        // Lets the event loop run, so that a close or deletion queued by the click would have
        // happened before the next check.
        settle();
        QVERIFY(toast && toast->isVisible());
    }

    void toastActionThatDestroysTheParentWindow()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        int runs = 0;
        // Deletes the toast's parent from within the toast's own click handling. The code that ran
        // the action must not use the toast afterwards.
        controller.showToast(QStringLiteral("Fixed"), 2, QStringLiteral("Undo"), [this, &runs] {
            ++runs;
            m_main.reset();
        });
        QPointer<KLiteToastWidget> toast = lastToast(controller);
        QVERIFY(toast);
        QCOMPARE(toast->parentWidget(), m_main.get());
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QTest::mouseClick(toast->findChild<QPushButton *>(QStringLiteral("liteToastButton")),
                          Qt::LeftButton);
        QCOMPARE(runs, 1);
        // Already gone without waiting, because the parent's destructor deletes the toast
        // directly.
        QVERIFY(!toast);
    }

    // The success toast of a whole session: its "Undo" reverts the
    // replacement exactly once.
    void successToastUndo()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).worker());
        // Reports success straight from the worker, so the session reaches its end without replies
        // from the fake network. The result 0 with an empty text leads to the "Fixed" toast.
        Q_EMIT inspect(controller).worker()->finished(0, QString());
        QPointer<KLiteToastWidget> toast = lastToast(controller);
        QVERIFY(toast);
        QCOMPARE(toast->defaultText(), QStringLiteral("Fixed"));
        QCOMPARE(toast->operationButtonText(), QStringLiteral("Undo"));
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QTest::mouseClick(toast->findChild<QPushButton *>(QStringLiteral("liteToastButton")),
                          Qt::LeftButton);
        QCOMPARE(host.undoCount, 1);
        QTRY_VERIFY(!toast);
        // Repeated once the toast has been deleted, to show that its closing does not undo a
        // second time.
        QCOMPARE(host.undoCount, 1);
    }

    void toastPlacement_data()
    {
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<bool>("places");
        QTest::newRow("placed by the host") << true << true;
        QTest::newRow("host declines") << true << false;
        QTest::newRow("no host") << false << false;
    }
    void toastPlacement()
    {
        QFETCH(bool, withHost);
        QFETCH(bool, places);
        SurfaceHost host;
        host.placesToast = places;
        RecordingController controller;
        if (withHost)
            controller.setHost(&host);
        controller.showToast(QStringLiteral("Generation stopped"), 0, QString(), {});
        KLiteToastWidget *toast = lastToast(controller);
        QVERIFY(toast);
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        if (withHost) {
            // The host is asked even when it goes on to decline, and it gets the width the toast
            // finally has.
            QCOMPARE(host.placeToastCalls.size(), 1);
            QCOMPARE(host.placeToastCalls[0].width, toast->width());
            QCOMPARE(host.placeToastCalls[0].margin, 12);
        }
        if (places) {
            QCOMPARE(toast->pos(), host.toastAnswer);
        } else {
            // The widget's own choice: top centre of its parent.
            QWidget *parent = toast->parentWidget();
            QVERIFY(parent);
            // The parent's origin is mapped to global coordinates because a toast is a window of
            // its own and reports its position on the screen, not inside the parent.
            const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
            QCOMPARE(toast->pos(),
                     QPoint(origin.x() + (parent->width() - toast->width()) / 2, origin.y()));
        }
    }

    void inactiveViewSuppressesToasts()
    {
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        controller.showToast(QStringLiteral("first"), 0, QString(), {});
        QPointer<QWidget> first = inspect(controller).toast();
        QVERIFY(first);
        host.viewActive = false;
        controller.showToast(QStringLiteral("second"), 3, QString(), {});
        // Suppressing the second toast must also leave the first alone: it stays on screen and
        // remains the one the controller knows.
        QCOMPARE(inspect(controller).toast(), first.data());
        const QList<KLiteToastWidget *> toasts = visibleToasts();
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first()->defaultText(), QStringLiteral("first"));
        QVERIFY(host.placeToastCalls.size() == 1);
    }

    // The toast belongs to the window under the viewport's centre, not to a
    // floating tool window that happens to be active or bigger.
    void toastParentIsTheWindowUnderTheViewport()
    {
        SurfaceHost host;
        host.viewport = QRect(100, 100, 400, 300); // centre (299, 249): inside m_main
        // A tempting wrong choice: it covers the same area as the main window, is a tool window
        // and is made active.
        QWidget floating(nullptr, Qt::Tool);
        floating.setGeometry(0, 0, 800, 600);
        floating.show();
        QVERIFY(QTest::qWaitForWindowExposed(&floating));
        floating.activateWindow();
        QWidget other;
        // Starts at x = 820, to the right of the 800 pixel wide main window, so no point lies in
        // both and the viewport's centre decides between them.
        other.setGeometry(820, 100, 150, 150);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        RecordingController controller;
        controller.setHost(&host);
        controller.showToast(QStringLiteral("Fixing..."), 1, QString(), {});
        QVERIFY(inspect(controller).toast());
        QCOMPARE(inspect(controller).toast()->parentWidget(), m_main.get());
        // The viewport over the other window.
        host.viewport = QRect(830, 110, 100, 100);
        controller.showToast(QStringLiteral("Fixing..."), 1, QString(), {});
        QCOMPARE(inspect(controller).toast()->parentWidget(), &other);
        // The toast is a child of a local window here, so it is closed and its deletion carried
        // out before that window goes out of scope.
        inspect(controller).toast()->close();
        settle();
    }

    // -- web forms ------------------------------------------------------

    // Where no browser engine can run (here: offscreen, without the
    // scripted stand-in), an entry page is no use: every surface takes its
    // Qt form, and no browser container is ever made.
    void withoutAnEngineEverySurfaceIsItsQtForm()
    {
        useEntryPage(true);
        KxWebViewContainer::setScriptedPagesForTesting(false);
        // Restores the scripted pages even when a check fails and returns early, since the later
        // web tests need them.
        const auto restore
            = qScopeGuard([] { KxWebViewContainer::setScriptedPagesForTesting(true); });
        QVERIFY(!KxWebViewContainer::canShowPages());
        QVERIFY(!KxWebViewContainer::engineUnavailableReason().isEmpty());
        // The variable names an existing page, yet the lookup must come up empty. This one answer
        // sends all three surfaces to their Qt forms.
        QVERIFY(entryPagePath().isEmpty());

        SurfaceHost host;
        RecordingController controller;
        QWidget *bar = showExposedTipBar(controller, host);
        QVERIFY(qobject_cast<KAiReflowTipBar *>(bar));
        controller.showStatusBar();
        QVERIFY(qobject_cast<KAiReflowStatusBar *>(inspect(controller).statusBar()));
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        QWidget *overlay = inspect(controller).overlayWindows().value(0);
        QVERIFY(overlay && overlay->findChild<QWidget *>(QStringLiteral("aiReflowOverlayBg")));
        const QWidgetList windows = QApplication::topLevelWidgets();
        // Searches below every window, hidden ones included, so a browser container prepared for
        // later use would be found too.
        for (const QWidget *window : windows)
            QVERIFY(window->findChildren<KxWebViewContainer *>().isEmpty());
        controller.reset();
    }

    // Where nothing blends translucent windows (forced here) a page would
    // fill its whole window opaquely, over the lines above the block and
    // over the paragraph being fixed: the masked Qt forms stand in, and no
    // browser container is made, not even to warm the engine up.
    void withoutACompositorEverySurfaceIsItsQtForm()
    {
        useEntryPage(true);
        qputenv("LUMO_AI_SURFACES_OPAQUE", "1");
        // The setting stays on for the whole test, because the bar, the status bar and the overlay
        // are each created later and must all see it.
        const auto restore = qScopeGuard([] { qunsetenv("LUMO_AI_SURFACES_OPAQUE"); });
        QVERIFY(entryPagePath().isEmpty());

        SurfaceHost host;
        RecordingController controller;
        QWidget *bar = showExposedTipBar(controller, host);
        QVERIFY(qobject_cast<KAiReflowTipBar *>(bar));
        QVERIFY(!bar->mask().isEmpty());
        QVERIFY(!bar->mask().contains(QPoint(0, 0)));
        controller.showStatusBar();
        QVERIFY(qobject_cast<KAiReflowStatusBar *>(inspect(controller).statusBar()));
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        QWidget *overlay = inspect(controller).overlayWindows().value(0);
        QVERIFY(overlay && overlay->findChild<QWidget *>(QStringLiteral("aiReflowOverlayBg")));
        // The centre of the overlay is cut out, so the paragraph below it remains readable
        // although the window is opaque.
        QVERIFY(!overlay->mask().contains(overlay->rect().center()));
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (const QWidget *window : windows)
            QVERIFY(window->findChildren<KxWebViewContainer *>().isEmpty());
        controller.reset();
    }

    // The tip bar keeps to its block when the view zooms or scrolls, in
    // either form; a block the host cannot map leaves it where it is.
    void tipBarFollowsItsBlock_data()
    {
        QTest::addColumn<bool>("web");
        QTest::newRow("Qt form") << false;
        QTest::newRow("web form") << true;
    }
    void tipBarFollowsItsBlock()
    {
        QFETCH(bool, web);
        useEntryPage(web);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 72, 100, 300, 160 }, 0);
        QPointer<QWidget> bar = inspect(controller).tipBar();
        QVERIFY(bar);
        // The two forms carry different object names, which shows that the row really produced the
        // form it asked for.
        QCOMPARE(bar->objectName(),
                 web ? QStringLiteral("aiReflowTipBarHost") : QStringLiteral("aiReflowTipBar"));
        // The rest of the test compares with this first position. Both forms are placed relative
        // to the anchor, so the same offsets hold for each in spite of their different sizes.
        const QPoint shown = bar->pos();

        host.anchor += QPoint(-30, 55); // zoomed in
        controller.updateGeometry();
        QCOMPARE(bar->pos(), shown + QPoint(-30, 55));

        // The anchor moves on while the host refuses to map the block. The bar must keep its last
        // good position and not follow or disappear.
        host.mapsBlock = false;
        host.anchor += QPoint(10, 10);
        controller.updateGeometry();
        QCOMPARE(bar->pos(), shown + QPoint(-30, 55));

        host.mapsBlock = true;
        controller.updateGeometry();
        // The bar catches up in one step with the move it missed: -30 + 10 = -20 across and 55 +
        // 10 = 65 down.
        QCOMPARE(bar->pos(), shown + QPoint(-20, 65));
        controller.reset();
    }

    // A web tip bar readies hidden pages for the overlay and the status
    // bar; the session's surfaces take them over once, then make new ones.
    void webSurfacesUseTheStandbyHosts()
    {
        useEntryPage(true);
        SurfaceHost host;
        host.anchor = QPoint(400, 150); // 150 - 100 + 20 lies above the viewport
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        QWidget *bar = inspect(controller).tipBar();
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), QStringLiteral("aiReflowTipBarHost"));
        QCOMPARE(pageStatus(bar), 3);
        QCOMPARE(bar->size(), QSize(600, 100));
        QVERIFY(QTest::qWaitForWindowExposed(bar));
        // Centred on the anchor at 400 - 600 / 2 = 100. The top of 70 lies above the viewport, so
        // it is moved to 100 + 8 = 108.
        QCOMPARE(bar->pos(), QPoint(100, 108));
        QCOMPARE(tipBarTimer(controller)->interval(), 5000);

        // The prepared windows are found by name among all top-level windows, since the controller
        // does not yet count them as its status bar or overlay.
        QPointer<QWidget> preOverlay = topLevel(QStringLiteral("aiReflowPreOverlay"));
        QPointer<QWidget> preStatus = topLevel(QStringLiteral("aiReflowPreStatusBar"));
        QVERIFY(preOverlay && preStatus);
        // The number in the page's URL selects what the page shows: 1 for the overlay, 2 for the
        // status bar and 3 for the tip bar.
        QCOMPARE(pageStatus(preOverlay), 1);
        QCOMPARE(pageStatus(preStatus), 2);
        QCOMPARE(preStatus->pos(), QPoint(-9999, -9999));
        // Their pages load meanwhile.
        QTRY_VERIFY(preStatus->findChild<KxWebViewContainer *>()->getWebView());
        QTRY_VERIFY(preOverlay->findChild<KxWebViewContainer *>()->getWebView());

        controller.showStatusBar();
        // The very window prepared earlier is used, so its page is already loaded when the session
        // starts.
        QCOMPARE(inspect(controller).statusBar(), preStatus.data());
        QCOMPARE(preStatus->size(), QSize(400, 200));
        QCOMPARE(preStatus->pos(), host.barAnswer);
        // The browser view has to fill the window after the take-over, or the page would keep the
        // size it was loaded with.
        QCOMPARE(preStatus->findChild<KxWebViewContainer *>()->getWebView()->geometry(),
                 QRect(0, 0, 400, 200));
        // One call in total: preparing the hidden window asked the host nothing, and only showing
        // it did.
        QCOMPARE(host.placeWidgetCalls.size(), 1);
        QCOMPARE(host.placeWidgetCalls[0].width, 400);
        QCOMPARE(host.placeWidgetCalls[0].height, 200);

        qputenv("LUMO_AI_REFLOW_OVERLAY_LAYER_DEBUG", "1"); // changes nothing for a web overlay
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        QVERIFY(!inspect(controller).tipBar());
        // Showing the overlay closes the tip bar, and the prepared windows normally end with that
        // bar. The one being taken over must survive the close.
        QCOMPARE(inspect(controller).overlayWindows().value(0).data(), preOverlay.data());
        QCOMPARE(preOverlay->geometry(), host.blockRect);
        QCOMPARE(preOverlay->findChild<KxWebViewContainer *>()->getWebView()->geometry(),
                 QRect(QPoint(0, 0), host.blockRect.size()));

        // Used once: the next ones are made afresh.
        controller.showOverlay(0, { QRectF(1, 2, 3, 4) });
        qunsetenv("LUMO_AI_REFLOW_OVERLAY_LAYER_DEBUG");
        QWidget *overlay = inspect(controller).overlayWindows().value(0);
        // The earlier overlay is still awaiting its deferred deletion at this point, so a
        // different address proves that a new window was made.
        QVERIFY(overlay && overlay != preOverlay);
        QCOMPARE(overlay->objectName(), QStringLiteral("aiReflowOverlayHost"));
        QCOMPARE(pageStatus(overlay), 1);
        QVERIFY(!overlay->findChild<QWidget *>(QStringLiteral("aiReflowOverlayBg")));
        QCOMPARE(overlay->geometry(), host.blockRect);

        controller.showStatusBar();
        QWidget *status = inspect(controller).statusBar();
        QVERIFY(status && status != preStatus);
        QCOMPARE(status->objectName(), QStringLiteral("aiReflowStatusBarHost"));
        QCOMPARE(pageStatus(status), 2);
        QCOMPARE(status->size(), QSize(400, 200));
        QCOMPARE(status->pos(), host.barAnswer);
        // A prepared window that was used once is deleted when its successor replaces it; it does
        // not go back into reserve.
        QTRY_VERIFY(!preStatus);
        QTRY_VERIFY(!preOverlay);
    }

    void standbyHostsEndWithTheTipBar_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("auto-hide") << QStringLiteral("auto-hide");
        QTest::newRow("next web tip bar") << QStringLiteral("next");
        QTest::newRow("reset") << QStringLiteral("reset");
    }
    void standbyHostsEndWithTheTipBar()
    {
        QFETCH(QString, ending);
        useEntryPage(true);
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        QPointer<QWidget> preOverlay = topLevel(QStringLiteral("aiReflowPreOverlay"));
        QPointer<QWidget> preStatus = topLevel(QStringLiteral("aiReflowPreStatusBar"));
        // Both must exist at first, otherwise the wait for their end below would succeed without
        // having shown anything.
        QVERIFY(preOverlay && preStatus);
        if (ending == QLatin1String("auto-hide"))
            fire(tipBarTimer(controller));
        else if (ending == QLatin1String("next"))
            controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        else
            controller.reset();
        QTRY_VERIFY(!preOverlay && !preStatus);
        int standby = 0;
        for (QWidget *window : QApplication::topLevelWidgets())
            standby += window->objectName().startsWith(QLatin1String("aiReflowPre"));
        // Counted over all windows after the old pair is gone. The next tip bar brings a new pair,
        // hence 2 there; the other endings leave none.
        QCOMPARE(standby, ending == QLatin1String("next") ? 2 : 0);
    }

    // When the host cannot place the bar, the taken-over standby host stays
    // where it was, off screen.
    void standbyStatusBarUnplaced()
    {
        useEntryPage(true);
        SurfaceHost host;
        // The refusal is set before anything is shown, so the prepared window never receives a
        // position on the screen.
        host.placesBar = false;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        controller.showStatusBar();
        QWidget *status = inspect(controller).statusBar();
        QVERIFY(status);
        QCOMPARE(status->objectName(), QStringLiteral("aiReflowPreStatusBar"));
        QCOMPARE(status->pos(), QPoint(-9999, -9999));
    }

    // Web sizes follow the primary screen's device pixel ratio (this test
    // also runs under QT_SCALE_FACTOR=1.5).
    void webSurfaceSizes()
    {
        useEntryPage(true);
        const qreal ratio = primaryScreenRatio();
        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        grant(controller);
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        QVERIFY(inspect(controller).tipBar());
        // Also discards the windows prepared by the tip bar, so the object name below is that of a
        // newly made status bar.
        controller.reset(); // no standby host: the status bar is made fresh
        controller.showStatusBar();
        QVERIFY(inspect(controller).statusBar());
        QCOMPARE(inspect(controller).statusBar()->objectName(), QStringLiteral("aiReflowStatusBarHost"));
        if (qgetenv("QT_SCALE_FACTOR") == "1.5") {
            QCOMPARE(ratio, 1.5);
            // 400 * 1.5 = 600 and 200 * 1.5 = 300. Literal numbers are used so that an error in
            // the scaling helper cannot hide on both sides of the comparison.
            QCOMPARE(inspect(controller).statusBar()->size(), QSize(600, 300));
        }
        controller.showTipBar(0, AiReflowBox { 1, 2, 3, 4 }, 0);
        QCOMPARE(inspect(controller).tipBar()->size(), scaledSurfaceSize(QSize(600, 100), ratio));
        if (qgetenv("QT_SCALE_FACTOR") == "1.5")
            QCOMPARE(inspect(controller).tipBar()->size(), QSize(900, 150));
        else
            QCOMPARE(inspect(controller).tipBar()->size(), QSize(600, 100));
    }

    // -- pictures -------------------------------------------------------

    void renderPictures_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << QStringLiteral("en");
        QTest::newRow("German") << QStringLiteral("de");
    }
    void renderPictures()
    {
        QFETCH(QString, language);
        QTranslator translator;
        if (language != QLatin1String("en")) {
            // The translator must be installed before any surface is built, because each one looks
            // its texts up at creation. English needs none: the texts in the source are used.
            QVERIFY2(translator.load(QStringLiteral("lumomend_") + language, translationsDir()),
                     qPrintable(translationsDir()));
            QCoreApplication::installTranslator(&translator);
        }
        const QDir dir(QStringLiteral(LUMO_SCREENSHOT_DIR));
        // Creates the directory itself, with its parents, and succeeds as well when it already
        // exists.
        QVERIFY(dir.mkpath(QStringLiteral(".")));
        const auto save = [&](const QImage &image, const QString &name) {
            // The language goes into the name, so the two rows write separate pictures, for
            // example tipbar_overlap_de.png.
            const QString path
                = dir.filePath(name + QLatin1Char('_') + language + QStringLiteral(".png"));
            QVERIFY2(image.save(path), qPrintable(path));
        };
        const auto onGrey = [](QWidget *widget) {
            const QImage surface = widget->grab().toImage();
            const qreal ratio = surface.devicePixelRatio();
            // The image size is in device pixels, so the margin of 12 on each side is scaled too:
            // 24 * 1.5 = 36 extra pixels at a ratio of 1.5. With the ratio set on the picture,
            // painting at (12, 12) is in logical pixels.
            QImage picture(surface.size() + QSize(24, 24) * ratio,
                           QImage::Format_ARGB32_Premultiplied);
            picture.setDevicePixelRatio(ratio);
            picture.fill(QColor(0xEC, 0xEC, 0xEC));
            QPainter p(&picture);
            p.drawImage(12, 12, surface);
            return picture;
        };

        for (bool exceedsBody : { false, true }) {
            auto *bar = new KAiReflowTipBar(exceedsBody, m_main.get());
            bar->showAt(400, 300);
            QVERIFY(QTest::qWaitForWindowExposed(bar));
            save(onGrey(bar),
                 exceedsBody ? QStringLiteral("tipbar_overflow")
                             : QStringLiteral("tipbar_overlap"));
            bar->close();
        }

        auto *status = new KAiReflowStatusBar(m_main.get());
        // Without a controller nothing sizes the bar before it is shown, so it takes the size of
        // its content here.
        status->adjustSize();
        status->show();
        QVERIFY(QTest::qWaitForWindowExposed(status));
        save(onGrey(status), QStringLiteral("statusbar"));
        status->close();

        const QRect block(60, 44, 240, 50);
        for (bool debugLook : { false, true }) {
            // Built from the same two helpers the add-on offers for its overlay, without a
            // controller or host, so the block's size can be chosen to suit the drawn page.
            QWidget *overlay = createOverlayHost(m_main.get());
            overlay->resize(block.size());
            addOverlayBackground(overlay, block.size(), debugLook);
            overlay->show();
            QVERIFY(QTest::qWaitForWindowExposed(overlay));
            QImage page = pageBackground(QSize(360, 140), block);
            QPainter p(&page);
            p.drawImage(block.topLeft(), overlay->grab().toImage());
            // The painter has to let go of the image before it is saved, since it is still active
            // on it.
            p.end();
            save(page, debugLook ? QStringLiteral("overlay_debug") : QStringLiteral("overlay"));
            overlay->close();
        }

        SurfaceHost host;
        RecordingController controller;
        controller.setHost(&host);
        struct Kind
        {
            const char *name;
            int type;
            QString text;
            QString button;
        };
        const QVector<Kind> kinds {
            { "toast_information", 0,
              QCoreApplication::translate("lumoai::KAiReflowUiController", "Generation stopped"),
              QString() },
            { "toast_success", 2,
              QCoreApplication::translate("lumoai::KAiReflowUiController", "Fixed"),
              QCoreApplication::translate("lumoai::KAiReflowUiController", "Undo") },
            { "toast_error", 3,
              QCoreApplication::translate("lumoai::KAiReflowUiController",
                                          "AI Reflow failed, please retry"),
              QString() },
        };
        for (const Kind &kind : kinds) {
            // The action is passed for each kind, but only the success toast has a button that
            // could run it, and the button is not clicked here.
            controller.showToast(kind.text, kind.type, kind.button, [] {});
            QWidget *toast = inspect(controller).toast();
            QVERIFY(QTest::qWaitForWindowExposed(toast));
            save(onGrey(toast), QString::fromLatin1(kind.name));
            toast->close();
        }
        // Taken out before the local translator is destroyed, so that surfaces made later use the
        // source texts again.
        QCoreApplication::removeTranslator(&translator);
        // Carries out the deletions of the surfaces closed above while the host and the controller
        // still exist.
        settle();
    }
};

LUMO_TEST_MAIN(TestSurfaces)
#include "tst_surfaces.moc"
