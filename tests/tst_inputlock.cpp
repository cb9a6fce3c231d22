// The input lock of a running session and the tracking of the host's main
// window and document tab bar.
#include "fakehost.h"
#include "fakenetwork.h"
#include "hostwindows.h"
#include "recordingcontroller.h"
#include "testapp.h"

#include "controller/uicontroller_p.h"
#include "controller/lockfilter.h"
#include "service/networkmanager.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"

#include <QtCore/QFile>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QShortcut>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::RecordingController;

namespace {

// The document area: counts what reaches it.
class DocumentView : public QWidget
{
public:
    // The tests read these counters to learn what got through to the document. Each test starts
    // with a new view from `init()`, so a count of 1 means one event since that test began.
    int presses = 0;
    int releases = 0;
    int moves = 0;
    int keys = 0;
    int wheels = 0;

protected:
    // The handlers don't call the base class, whose versions would ignore the event and let it
    // travel on to the parent widget.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
    // Qt reports the second press of a double click as this event, not as a press. Counting it
    // under `presses` lets one counter show that neither kind got through.
    void mouseDoubleClickEvent(QMouseEvent *) override { ++presses; }
    void mouseReleaseEvent(QMouseEvent *) override { ++releases; }
    void mouseMoveEvent(QMouseEvent *) override { ++moves; }
    void keyPressEvent(QKeyEvent *) override { ++keys; }
    void wheelEvent(QWheelEvent *) override { ++wheels; }
};

// Counts, per receiver, the input events that got past every application
// event filter installed after it (the lock is installed later, so it runs
// first).
class InputCounter : public QObject
{
public:
    // Keyed by receiver because a filter on the application sees events for windows and child
    // widgets alike. One click can pass through here for several objects, and the tests ask about
    // a single target.
    QHash<const QObject *, int> counts;

protected:
    // Watches without interfering: it returns false for whatever it sees, so delivery goes on as
    // if the counter weren't there.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only the events that begin an action are counted. Releases, moves and wheel turns fall
        // to the default branch, so the release half of a click doesn't add to the figure.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            ++counts[watched];
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

// Runs real sessions against a fake host, fake network and movable clock. `init()` builds a window
// and view for each test or data row, `startSession()` brings the controller to the point where
// the lock is in place and both requests are out, and the test then sends input and looks at the
// view's counters, the toasts and the network's aborts.
class TestInputLock : public QObject
{
    Q_OBJECT

private:
    // Owns the fakes that the factory hands out as raw pointers, and keeps them until the test
    // object goes. A test can therefore still use a fake after its session's worker is gone, and
    // growth of the vector moves the owners, not the fakes.
    std::vector<std::unique_ptr<FakeNetwork>> m_networks;
    // The lock's time in milliseconds, read through `setLockClock()`. Tests move it forward and
    // don't put it back, so a lock made in a later test starts from a time no earlier than the
    // last one.
    qint64 m_now = 1'800'000'000'000;
    std::unique_ptr<KxPdfMainWindow> m_window;
    // Owned by `m_window` as its central widget, so it dangles between `cleanup()` and the next
    // `init()`.
    DocumentView *m_view = nullptr;

    // Needs at least one call of the factory before it: `back()` on an empty vector is undefined.
    // After `startSession()` it is the fake most recently made.
    FakeNetwork *lastNetwork() { return m_networks.back().get(); }

    // Brings a controller into a running session: host first, then the signed-in account and the
    // access state, since the request comes last and relies on them. A failed check in here leaves
    // only this helper, so the calling test goes on with the failure already recorded.
    void startSession(RecordingController &controller, FakeHost &host)
    {
        controller.setHost(&host);
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                              QStringLiteral("User"), true);
        controller.refreshAiAccess();
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).isBusy());
        QVERIFY(inspect(controller).inputLock());
        // The requests go out from the event loop, so this waits for both. Tests that stop the
        // session count on it: they expect two aborts, one for each request in flight.
        QTRY_COMPARE(int(lastNetwork()->sent.size()), 2);
    }

    // Counts the toasts by which the lock explains a held-back press. The comparison yields a
    // bool, which adds 1 for a match of both text and type and 0 otherwise, so other toasts such
    // as "Generation stopped" don't count.
    int notices(const RecordingController &controller) const
    {
        int count = 0;
        for (const lumotest::ToastCall &toast : controller.toasts)
            count += toast.text == QLatin1String("Fixing...") && toast.type == 1;
        return count;
    }

    // A press and a release on the view. Through the application's event filters it meets the lock
    // first, and the view only if the lock lets it by.
    void clickView()
    {
        QTest::mouseClick(m_view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Each call makes a new fake, keeps ownership here and returns a bare pointer, so whoever
        // receives it must not delete it.
        setNetworkManagerFactory([this] {
            m_networks.push_back(std::make_unique<FakeNetwork>());
            return m_networks.back().get();
        });
        // The clock is asked at the moment of use, so assigning `m_now` is enough to move time for
        // a lock that already exists.
        setLockClock([this] { return m_now; });
    }

    void cleanupTestCase()
    {
        // Both functions capture `this`, and they are held outside the test object. Clearing them
        // keeps them from being called once it is destroyed.
        setLockClock({});
        setNetworkManagerFactory({});
    }

    void init()
    {
        m_window = std::make_unique<KxPdfMainWindow>();
        m_view = new DocumentView;
        m_window->setCentralWidget(m_view);
        m_window->show();
        // The tests map positions to global coordinates and send input to the window, so it has to
        // be on screen before they begin.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        // The window goes before events are processed. Shortcuts that a test gave it hold
        // references to that test's locals, which have ended by now, and they must not fire again.
        m_window.reset();
        QCoreApplication::processEvents();
        // `processEvents()` alone doesn't deliver deferred deletions requested outside a running
        // event loop, so they are sent explicitly. Otherwise widgets of one test could live on
        // into the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        cleanupTempFiles();
    }

    // Swallowed clicks announce themselves at once, then at most once per
    // 2500 ms; none reaches the document.
    void clicksAreSwallowedWithSpacedNotices()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        // The spacing runs from the last notice shown, not from the last click. Measured between
        // clicks, 2501 would be 1 ms after 2500 and stay silent, which would make two notices, not
        // three.
        const QVector<qint64> offsets { 0, 1000, 2500, 2501, 2600, 6000 };
        const qint64 start = m_now;
        for (qint64 offset : offsets) {
            m_now = start + offset;
            clickView();
        }
        QCOMPARE(m_view->presses, 0);
        // 0 notices, 1000 and 2500 are too soon, 2501 notices, 2600 too soon,
        // 6000 notices.
        QCOMPARE(notices(controller), 3);
        QTest::mouseDClick(m_view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QCOMPARE(m_view->presses, 0);
    }

    void keysAreSwallowedAndEscStops()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        QTest::keyClick(m_view, Qt::Key_A);
        QTest::keyClick(m_view, Qt::Key_Delete);
        QCOMPARE(m_view->keys, 0);
        // Ordinary keys are held back without any effect on the session; the Esc below is what
        // asks both requests to stop.
        QVERIFY(lastNetwork()->aborts.empty());

        QTest::keyClick(m_view, Qt::Key_Escape);
        QCOMPARE(m_view->keys, 0);
        QCOMPARE(int(lastNetwork()->aborts.size()), 2);
        // The stop is only a request until the network reports the aborted upload as finished.
        // Completing one of the two is enough for the outcome to be shown.
        lastNetwork()->completeAborted(lastNetwork()->sent[0].handle);
        QCOMPARE(controller.toasts.last().text, QStringLiteral("Generation stopped"));
        // The session's end lifts the lock.
        QVERIFY(!inspect(controller).inputLock() || !inspect(controller).isBusy());
        QTest::keyClick(m_view, Qt::Key_A);
        QCOMPARE(m_view->keys, 1);
    }

    // Each kind of input, on the host's window and on the add-on's own
    // status bar, with the lock in place and after it is gone (the session
    // still running). Presses on the add-on's surfaces pass the lock; keys,
    // shortcuts and everything on the host's windows do not.
    void lockTable_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("onSurface");
        QTest::addColumn<bool>("reaches");
        struct Row
        {
            const char *input;
            bool lockedHost;
            bool lockedSurface;
        };
        // What reaches its target while locked; unlocked, everything does.
        const Row rows[] = {
            { "mouse press", false, true },   { "double click", false, true },
            { "key", false, false },          { "context menu", false, true },
            { "touch press", false, true },   { "tablet press", false, true },
            { "shortcut Ctrl+W", false, false }, { "shortcut Delete", false, false },
            { "shortcut Ctrl+Z", false, false },
        };
        // Nine inputs, on two targets, with and without the lock: 36 rows. The unlocked rows
        // expect everything to arrive, which proves that the way each event is sent works, so that
        // a locked row fails to arrive because of the lock.
        for (const Row &row : rows) {
            for (bool onSurface : { false, true }) {
                const char *where = onSurface ? "own surface" : "host window";
                QTest::newRow(qPrintable(QStringLiteral("%1, locked, %2")
                                             .arg(QLatin1String(row.input), QLatin1String(where))))
                    << QString::fromLatin1(row.input) << true << onSurface
                    << (onSurface ? row.lockedSurface : row.lockedHost);
                QTest::newRow(qPrintable(QStringLiteral("%1, unlocked, %2")
                                             .arg(QLatin1String(row.input), QLatin1String(where))))
                    << QString::fromLatin1(row.input) << false << onSurface << true;
            }
        }
    }
    void lockTable()
    {
        QFETCH(QString, input);
        QFETCH(bool, locked);
        QFETCH(bool, onSurface);
        QFETCH(bool, reaches);

        // The host's shortcuts that change or close the document.
        int fired = 0;
        for (const QKeySequence &keys : { QKeySequence(Qt::CTRL + Qt::Key_W),
                                          QKeySequence(Qt::Key_Delete),
                                          QKeySequence(Qt::CTRL + Qt::Key_Z) }) {
            auto *shortcut = new QShortcut(keys, m_window.get());
            // With the default window context these shortcuts wouldn't match while the status bar,
            // a window of its own, is active. The rows for the add-on's surface need them to fire
            // there too.
            shortcut->setContext(Qt::ApplicationShortcut);
            connect(shortcut, &QShortcut::activated, this, [&fired] { ++fired; });
        }
        // `QApplication` passes a touch event only to a widget with this attribute. Without it the
        // counter would miss the touch even in the unlocked rows.
        m_view->setAttribute(Qt::WA_AcceptTouchEvents);
        InputCounter counter;
        // Has to come before `startSession()`. Installed after the lock, the counter would run
        // first and count presses that the lock then swallows.
        qApp->installEventFilter(&counter);
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        QWidget *statusBar = inspect(controller).statusBar();
        QVERIFY(statusBar);
        QVERIFY(QTest::qWaitForWindowExposed(statusBar));
        statusBar->setAttribute(Qt::WA_AcceptTouchEvents);
        // A move is enough to make the lock look at the clock, and unlike a press it adds nothing
        // to the counter and can't bring up a notice, so the figures checked below stay clear of
        // it.
        if (!locked) {
            // The lock's safety limit lifts it while the session goes on.
            m_now += 60001;
            QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(m_view->mapToGlobal(QPoint(5, 5))),
                             Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(m_view, &move);
            QTRY_VERIFY(!inspect(controller).inputLock());
            QVERIFY(inspect(controller).isBusy());
        }
        // Keys and shortcuts depend on which window is active, so the target's own window is put
        // in front.
        QApplication::setActiveWindow(onSurface ? statusBar : m_window.get());
        QWidget *target = onSurface ? statusBar : static_cast<QWidget *>(m_view);
        // A corner of the status bar, away from its Stop button.
        const QPoint local(2, 2);
        const QPoint global = target->mapToGlobal(local);
        // The target may have received counted events while the session started, so the result is
        // judged by the increase.
        const int before = counter.counts.value(target);

        if (input == QLatin1String("mouse press")) {
            QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, local);
            QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, local);
        } else if (input == QLatin1String("double click")) {
            QMouseEvent click(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &click);
        } else if (input == QLatin1String("key")) {
            QTest::keyClick(target, Qt::Key_A);
        } else if (input == QLatin1String("context menu")) {
            QContextMenuEvent menu(QContextMenuEvent::Mouse, local, global);
            QCoreApplication::sendEvent(target, &menu);
        } else if (input == QLatin1String("touch press")) {
            // The device lives on the stack, which is enough because `sendEvent()` returns only
            // after the event has been handled.
            QTouchDevice device;
            device.setType(QTouchDevice::TouchScreen);
            QTouchEvent::TouchPoint point(0);
            point.setState(Qt::TouchPointPressed);
            point.setPos(local);
            point.setScreenPos(global);
            QTouchEvent touch(QEvent::TouchBegin, &device, Qt::NoModifier, Qt::TouchPointPressed,
                              { point });
            QCoreApplication::sendEvent(target, &touch);
        } else if (input == QLatin1String("tablet press")) {
            QTabletEvent tablet(QEvent::TabletPress, QPointF(local), QPointF(global),
                                QTabletEvent::Stylus, QTabletEvent::Pen, 0.5, 0, 0, 0, 0, 0,
                                Qt::NoModifier, 1, Qt::LeftButton, Qt::LeftButton);
            QCoreApplication::sendEvent(target, &tablet);
        } else if (input == QLatin1String("shortcut Ctrl+W")) {
            QTest::keyClick(target, Qt::Key_W, Qt::ControlModifier);
        } else if (input == QLatin1String("shortcut Delete")) {
            QTest::keyClick(target, Qt::Key_Delete);
        } else if (input == QLatin1String("shortcut Ctrl+Z")) {
            QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier);
        }

        const bool isShortcut = input.startsWith(QLatin1String("shortcut"));
        // A shortcut that fires uses up its key press, so the target's count would not rise even
        // though the input worked. Shortcut rows are judged by the activation instead.
        const bool reached = isShortcut ? fired > 0 : counter.counts.value(target) > before;
        qApp->removeEventFilter(&counter);
        QCOMPARE(reached, reaches);
        // A held-back press on the host's window says why, at most once.
        const bool press = !isShortcut && input != QLatin1String("key");
        // Here `press` takes in the double click, context menu, touch and tablet rows as well;
        // keys and shortcuts are held back silently. The clock stands still during the input, so a
        // second notice would fall within the 2500 ms.
        QCOMPARE(notices(controller), locked && press && !onSurface ? 1 : 0);
        QVERIFY(inspect(controller).isBusy());
    }

    // Esc stops the fix even where the host has a shortcut on Esc, which the
    // lock keeps from firing.
    void escStopsDespiteAHostShortcut()
    {
        int fired = 0;
        auto *shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), m_window.get());
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, [&fired] { ++fired; });
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        QTest::keyClick(m_view, Qt::Key_Escape);
        QCOMPARE(fired, 0);
        QCOMPARE(int(lastNetwork()->aborts.size()), 2);
        // The test completes no abort itself here; it lets the event loop run until the session is
        // over.
        QTRY_VERIFY(!inspect(controller).isBusy());
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, QStringLiteral("Generation stopped"));
        // Checked again after the event loop has run, so that a shortcut activated late would show
        // as well.
        QCOMPARE(fired, 0);
    }

    void otherInputPasses()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        // A release with no press before it: the lock holds back what starts an action, and this
        // must still arrive.
        QTest::mouseRelease(m_view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        QTest::mouseMove(m_view, QPoint(30, 30));
        QWheelEvent wheel(QPointF(30, 30), QPointF(m_view->mapToGlobal(QPoint(30, 30))), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(m_view, &wheel);
        QCOMPARE(m_view->releases, 1);
        QCOMPARE(m_view->wheels, 1);
    }

    // 60001 ms after the lock was made, the next event of any kind removes
    // it and passes, though the session goes on.
    void safetyValveLiftsTheLock()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        const qint64 start = m_now;
        // The limit is strict: at exactly 60000 ms the click is still swallowed. One millisecond
        // later the click that finds the lock expired is itself let through, which is why
        // `presses` is already 1 before the lock is seen to be gone.
        m_now = start + 60000;
        clickView();
        QCOMPARE(m_view->presses, 0);
        m_now = start + 60001;
        clickView();
        QCOMPARE(m_view->presses, 1);
        QTRY_VERIFY(!inspect(controller).inputLock());
        clickView();
        QCOMPARE(m_view->presses, 2);
        QVERIFY(inspect(controller).isBusy());
        QVERIFY(inspect(controller).worker());
    }

    // A tab switch or the host's document-closing event ends the session at
    // once; the cancelled worker's outcome still shows.
    void documentChangesEndTheSession_data()
    {
        QTest::addColumn<bool>("closingEvent");
        QTest::newRow("tab switch") << false;
        QTest::newRow("document-closing event") << true;
    }
    void documentChangesEndTheSession()
    {
        QFETCH(bool, closingEvent);
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        const QString leftOver = QDir::tempPath() + QStringLiteral("/left-over.pdf");
        QFile file(leftOver);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Stands for a page file of the session. Its absence further down shows that ending the
        // session also clears the registered temporary files.
        registerTempFile(leftOver);
        // Taken while the session runs and used after its worker is gone; `m_networks` keeps it
        // alive.
        FakeNetwork *network = lastNetwork();

        if (closingEvent) {
            QEvent closing(QEvent::Type(32798));
            QCoreApplication::sendEvent(m_window.get(), &closing);
        } else {
            // The tab bar signals a change only when the index really differs from the current
            // one, and does so within this call. Like `sendEvent()` in the other branch, it
            // returns with the reaction done, so the checks below don't wait.
            m_window->tabs->setCurrentIndex(1);
        }
        QVERIFY(!inspect(controller).worker());
        QVERIFY(!inspect(controller).isBusy());
        QVERIFY(!inspect(controller).timeoutTimer()->isActive());
        QVERIFY(!inspect(controller).statusBar());
        QVERIFY(inspect(controller).overlayWindows().isEmpty());
        QVERIFY(!QFile::exists(leftOver));
        QCOMPARE(int(network->aborts.size()), 2);
        clickView();
        QCOMPARE(m_view->presses, 1);

        // The network's answer arrives after the session has ended, and the stopped toast must
        // appear all the same.
        network->completeAborted(network->sent[0].handle);
        QCOMPARE(controller.toasts.last().text, QStringLiteral("Generation stopped"));
    }

    void deactivationHidesAndActivationRestores_data()
    {
        QTest::addColumn<bool>("viewActive");
        QTest::newRow("view active") << true;
        QTest::newRow("view inactive") << false;
    }
    void deactivationHidesAndActivationRestores()
    {
        QFETCH(bool, viewActive);
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        // Guarded pointers, so that a surface destroyed instead of hidden reads as null and fails
        // the checks.
        QPointer<QWidget> statusBar = inspect(controller).statusBar();
        QVERIFY(statusBar && statusBar->isVisible());

        // Another application takes the focus from the main window (the
        // offscreen platform had activated the status bar when it appeared).
        QApplication::setActiveWindow(m_window.get());
        QEvent deactivate(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(m_window.get(), &deactivate);
        QVERIFY(inspect(controller).isSuspended());
        QVERIFY(statusBar && !statusBar->isVisible());
        for (const QPointer<QWidget> &overlay : inspect(controller).overlayWindows())
            QVERIFY(overlay && !overlay->isVisible());
        // Nothing moves while suspended.
        controller.updateGeometry();
        // A geometry update positions the surfaces and must not bring them back while the window
        // is inactive.
        QVERIFY(!statusBar->isVisible());

        // Changed while suspended, so the surfaces can come back right only if the host's state is
        // read on activation. Suspension ends in both rows; what is visible then follows the view.
        host.viewActive = viewActive;
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(m_window.get(), &activate);
        QVERIFY(!inspect(controller).isSuspended());
        QCOMPARE(statusBar->isVisible(), viewActive);
        for (const QPointer<QWidget> &overlay : inspect(controller).overlayWindows())
            QCOMPARE(overlay->isVisible(), viewActive);
    }

    // During a fix a press passes only inside the frame of the status bar or
    // of an overlay window, edges included. The add-on's other surfaces are
    // no exception: the previous fix's "Undo" would revert a page under the
    // running worker, and a tip bar's "Fix Now" would start another request.
    void pressesDuringAFix_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("status bar") << QStringLiteral("status bar") << true;
        QTest::newRow("inside the overlay") << QStringLiteral("overlay inside") << true;
        QTest::newRow("the overlay's last pixel") << QStringLiteral("overlay corner") << true;
        QTest::newRow("one pixel outside the overlay")
            << QStringLiteral("overlay outside") << false;
        QTest::newRow("previous fix's toast, Undo") << QStringLiteral("toast") << false;
        QTest::newRow("tip bar, Fix Now") << QStringLiteral("tip bar") << false;
    }
    void pressesDuringAFix()
    {
        QFETCH(QString, target);
        QFETCH(bool, reaches);
        InputCounter counter;
        qApp->installEventFilter(&counter);
        // A failed check returns from the test at once, so the filter is removed by a guard.
        // Declared after `counter`, it runs before the counter is destroyed.
        const auto removeCounter = qScopeGuard([&counter] { qApp->removeEventFilter(&counter); });
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        QWidget *statusBar = inspect(controller).statusBar();
        QWidget *overlay = inspect(controller).overlayWindows().value(0);
        QVERIFY(statusBar && overlay);
        QVERIFY(QTest::qWaitForWindowExposed(statusBar));
        QVERIFY(QTest::qWaitForWindowExposed(overlay));

        int undos = 0;
        QWidget *receiver = nullptr;
        QPoint local;
        if (target == QLatin1String("status bar")) {
            receiver = statusBar;
            local = QPoint(2, 2);
        } else if (target.startsWith(QLatin1String("overlay"))) {
            receiver = overlay;
            // `bottomRight()` is the last pixel inside. For an overlay of 300 by 20 the corner is
            // (299, 19) and the outside point is (300, 10), one column further. The outside press
            // is still sent to the overlay widget, so it shows that the lock goes by position and
            // not by receiver.
            local = target.endsWith(QLatin1String("inside"))
                ? overlay->rect().center()
                : target.endsWith(QLatin1String("corner"))
                ? overlay->rect().bottomRight()
                : QPoint(overlay->width(), overlay->height() / 2);
        } else if (target == QLatin1String("toast")) {
            controller.showToast(QStringLiteral("Fixed"), 2, QStringLiteral("Undo"),
                                 [&undos] { ++undos; });
            QWidget *toast = inspect(controller).toast();
            QVERIFY(toast);
            QVERIFY(QTest::qWaitForWindowExposed(toast));
            receiver = toast->findChild<QPushButton *>(QStringLiteral("liteToastButton"));
        } else {
            controller.showTipBar(0, AiReflowBox { 72, 0, 300, 20 }, 0);
            QWidget *tipBar = inspect(controller).tipBar();
            QVERIFY(tipBar);
            QVERIFY(QTest::qWaitForWindowExposed(tipBar));
            // If no button has this text, `receiver` stays null and the check below fails.
            for (QPushButton *button : tipBar->findChildren<QPushButton *>()) {
                if (button->text() == QLatin1String("Fix Now"))
                    receiver = button;
            }
        }
        QVERIFY(receiver);
        // A null point means that the target set no position of its own; the press then goes to
        // the middle of the button.
        if (local.isNull())
            local = receiver->rect().center();
        const QPoint global = receiver->mapToGlobal(local);
        // Where the press lands is the whole question; the fixture's
        // surfaces must not overlap.
        if (!target.startsWith(QLatin1String("status")))
            QVERIFY(!statusBar->frameGeometry().contains(global));
        // Left out only for the overlay rows that should pass, whose point must lie in the
        // overlay. The outside row is checked, since its point has to miss the frame.
        if (!target.startsWith(QLatin1String("overlay")) || !reaches)
            QVERIFY(!overlay->frameGeometry().contains(global));

        const int before = counter.counts.value(receiver);
        // Starting the session may already have raised this count, so it is compared with its
        // value just before the click.
        const int fixRequestsBefore = host.fixRequestedCount;
        QTest::mouseClick(receiver, Qt::LeftButton, Qt::NoModifier, local);
        // Gives anything the click may have queued a chance to run, so that a late undo or fix
        // request would be seen by the checks below.
        QCoreApplication::processEvents();

        QCOMPARE(counter.counts.value(receiver) > before, reaches);
        // A blocked press gives exactly one notice and a passing one gives none, so the toast from
        // the "Undo" row, with its different text, doesn't disturb the count.
        QCOMPARE(notices(controller), reaches ? 0 : 1);
        QCOMPARE(undos, 0);
        QCOMPARE(host.undoCount, 0);
        QCOMPARE(host.fixRequestedCount, fixRequestsBefore);
        QVERIFY(inspect(controller).isBusy());
    }

    // Clicks on the status bar and inside an overlay window pass the lock.
    void clicksOnTheSurfacesPass()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        QWidget *statusBar = inspect(controller).statusBar();
        QVERIFY(statusBar);
        QVERIFY(QTest::qWaitForWindowExposed(statusBar));
        QVERIFY(inspect(controller).isBusy());
        const QList<QPushButton *> buttons = statusBar->findChildren<QPushButton *>();
        QVERIFY(!buttons.isEmpty());
        // With no position given, the click lands in the middle of the button, and so inside the
        // status bar's frame.
        QTest::mouseClick(buttons.first(), Qt::LeftButton);
        // The Stop button's click reached it: the worker is asked to stop.
        QTRY_COMPARE(int(lastNetwork()->aborts.size()), 2);
        QCOMPARE(notices(controller), 0);
    }
};

LUMO_TEST_MAIN(TestInputLock)
#include "tst_inputlock.moc"
