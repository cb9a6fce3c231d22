// The host's toast widget: window kind, placement, fade in and out, stay and
// hover-stay, the operation button and the look of each message type.
#include "testapp.h"

#include "nzolite/klitetoastwidget.h"

#include <QtCore/QPropertyAnimation>
#include <QtGui/QImage>
#include <QtTest/QtTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <memory>

namespace {

// The lookup goes by object name and works whether or not the timer runs. Callers use the result
// without a null check, so the widget has to create the timer under this name even when auto-hide
// is off.
QTimer *stayTimer(const KLiteToastWidget *toast)
{
    return toast->findChild<QTimer *>(QStringLiteral("liteToastStayTimer"));
}

QPropertyAnimation *fade(const KLiteToastWidget *toast)
{
    const QList<QPropertyAnimation *> all = toast->findChildren<QPropertyAnimation *>();
    for (QPropertyAnimation *animation : all) {
        if (animation->state() == QAbstractAnimation::Running)
            return animation;
    }
    return nullptr;
}

// A hidden button is found too, since findChild() does not look at visibility; the operation
// button test relies on that before it shows the button.
QPushButton *button(const KLiteToastWidget *toast)
{
    return toast->findChild<QPushButton *>(QStringLiteral("liteToastButton"));
}

// The event goes straight to the widget and is handled before this returns, so a test can check
// the effect on the next line. The real pointer is neither moved nor consulted.
void hover(QWidget *widget, bool inside)
{
    QEvent event(inside ? QEvent::Enter : QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

class TestToast : public QObject
{
    Q_OBJECT

private:
    // Owns the toasts through Qt parenting, so the raw pointers in the tests need no delete.
    std::unique_ptr<QWidget> m_parent;

    // A toast with short durations, shown at the top of the parent.
    KLiteToastWidget *showToast(int up = 40, int stay = 2500, int off = 40)
    {
        auto *toast = new KLiteToastWidget(m_parent.get(), Qt::Tool, nullptr);
        toast->setDefaultText(QStringLiteral("Generation stopped"));
        // All durations are set before show(), because showing starts the fade-in with them.
        toast->setShowUpDuration(up);
        toast->setShowStayDuration(stay);
        toast->setShowOffDuration(off);
        toast->show(m_parent.get(), Qt::AlignTop);
        return toast;
    }

private Q_SLOTS:
    // Runs before every test function and every data row, so no toast or window position carries
    // over from one to the next.
    void init()
    {
        m_parent = std::make_unique<QWidget>();
        m_parent->setGeometry(100, 80, 700, 500);
        m_parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_parent.get()));
    }

    void cleanup()
    {
        m_parent.reset(); // takes every toast with it
        // Closed toasts are deleted through deleteLater(). Sending those events here finishes the
        // deletions before the next test starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Without a compositor (forced here) the toast is opaque and its rounded
    // corners are cut by a mask, not painted black.
    void opaqueToastIsMasked()
    {
        // The variable has to be set while the toast is built and shown. It is unset before the
        // first QVERIFY, since a failing check returns at once and would leave it set for the
        // tests that follow.
        qputenv("LUMO_AI_SURFACES_OPAQUE", "1");
        KLiteToastWidget *toast = showToast();
        qunsetenv("LUMO_AI_SURFACES_OPAQUE");
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QVERIFY(!toast->testAttribute(Qt::WA_TranslucentBackground));
        const QRegion shape = toast->mask();
        // A widget without a mask reports an empty region, which contains no point, so this check
        // also fails if no mask was set at all.
        QVERIFY(shape.contains(toast->rect().center()));
        QVERIFY(!shape.contains(QPoint(0, 0)));
        QVERIFY(!shape.contains(QPoint(toast->width() - 1, toast->height() - 1)));
    }

    void isAFramelessToolWindowThatDeletesItselfOnClose()
    {
        // QPointer turns null when the toast is destroyed, which is how the end of this test sees
        // the deletion. It comes through the event loop after close(), hence the retrying check.
        QPointer<KLiteToastWidget> toast = showToast();
        QVERIFY(toast->isWindow());
        QCOMPARE(toast->windowType(), Qt::Tool);
        QVERIFY(toast->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(toast->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(toast->testAttribute(Qt::WA_DeleteOnClose));
        // inherits() compares class names in the meta-object chain, so both bases must keep these
        // exact names and their Q_OBJECT macro.
        QVERIFY(toast->inherits("KLiteWidgetContainerWindow"));
        QVERIFY(toast->inherits("KLiteWidgetBase"));
        toast->close();
        QTRY_VERIFY(!toast);
    }

    void showPlacesAtTheParentsTopCentre_data()
    {
        QTest::addColumn<int>("alignment");
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<QString>("where");
        QTest::newRow("top") << int(Qt::AlignTop) << QPoint() << QStringLiteral("top");
        QTest::newRow("top with offset")
            << int(Qt::AlignTop) << QPoint(10, 24) << QStringLiteral("top");
        QTest::newRow("bottom right")
            << int(Qt::AlignBottom | Qt::AlignRight) << QPoint() << QStringLiteral("bottom right");
    }
    void showPlacesAtTheParentsTopCentre()
    {
        QFETCH(int, alignment);
        QFETCH(QPoint, offset);
        QFETCH(QString, where);
        auto *toast = new KLiteToastWidget(m_parent.get());
        toast->setDefaultText(QStringLiteral("Fixed"));
        toast->setAnchorOffset(offset);
        toast->show(m_parent.get(), Qt::Alignment(alignment));
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        // mapToGlobal() gives the corner of the parent's contents, without its window frame. The
        // toast is a frameless window, so its pos() is in the same global coordinates and can be
        // compared directly.
        const QRect area(m_parent->mapToGlobal(QPoint(0, 0)), m_parent->size());
        // With a parent 700 wide and 500 high and a toast of 200 by 40, "top" gives x + 250 and y,
        // and "bottom right" gives x + 500 and y + 460. The offset is then added unchanged,
        // whatever the alignment.
        QPoint expected;
        if (where == QLatin1String("top"))
            expected = QPoint(area.x() + (area.width() - toast->width()) / 2, area.y());
        else
            expected = QPoint(area.x() + area.width() - toast->width(),
                              area.y() + area.height() - toast->height());
        QCOMPARE(toast->pos(), expected + offset);
        // Sized to its message.
        QLabel *text = toast->findChild<QLabel *>(QStringLiteral("liteToastText"));
        QVERIFY(text);
        QCOMPARE(text->text(), QStringLiteral("Fixed"));
        // A label narrower than its size hint would cut the message off.
        QVERIFY(text->width() >= text->sizeHint().width());
    }

    void autoVisibleOffOnlyPlaces()
    {
        auto *toast = new KLiteToastWidget(m_parent.get());
        // With this off, the two-argument show() leaves the window hidden, and the plain show() is
        // what makes it appear.
        toast->setAutoVisible(false);
        toast->show(m_parent.get(), Qt::AlignTop);
        QVERIFY(!toast->isVisible());
        toast->show();
        QVERIFY(toast->isVisible());
    }

    // Fade in over the show-up duration, stay, fade out over the off
    // duration, then close and delete itself.
    void lifeOfAToast()
    {
        // The stay is far longer than the test needs, so the timer does not run out by itself
        // between the checks; its timeout is fired by hand below.
        QPointer<KLiteToastWidget> toast = showToast(40, 2500, 60);
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QPropertyAnimation *in = fade(toast);
        QVERIFY(in);
        QCOMPARE(in->propertyName(), QByteArray("windowOpacity"));
        QCOMPARE(in->duration(), 40);
        QCOMPARE(in->endValue().toReal(), 1.0);
        // The stay is counted from the end of the fade-in, not from show(), so both durations add
        // up.
        QVERIFY(!stayTimer(toast)->isActive());

        QTRY_VERIFY(stayTimer(toast)->isActive());
        QCOMPARE(stayTimer(toast)->interval(), 2500);
        QVERIFY(stayTimer(toast)->isSingleShot());
        // QTimer::timeout is a private signal that cannot be emitted from outside, but it can be
        // invoked by name. In the same thread its slots run before the call returns, so the
        // fade-out can be looked up right after.
        QVERIFY(QMetaObject::invokeMethod(stayTimer(toast), "timeout"));
        QPropertyAnimation *out = fade(toast);
        QVERIFY(out);
        QCOMPARE(out->duration(), 60);
        QCOMPARE(out->endValue().toReal(), 0.0);
        QVERIFY(toast->isVisible());
        QTRY_VERIFY(!toast);
    }

    void withoutAutoHideItStays()
    {
        QPointer<KLiteToastWidget> toast = new KLiteToastWidget(m_parent.get());
        toast->setAutoHide(false);
        toast->setShowUpDuration(0);
        toast->show(m_parent.get(), Qt::AlignTop);
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        // The idle timer is the main proof here; the short wait after it only shows that nothing
        // else closes the toast.
        QVERIFY(!stayTimer(toast)->isActive());
        QTest::qWait(50);
        QVERIFY(toast && toast->isVisible());
    }

    void hoverHoldsTheToast_data()
    {
        QTest::addColumn<bool>("hoverStay");
        QTest::newRow("hover-stay mode") << true;
        QTest::newRow("plain") << false;
    }
    void hoverHoldsTheToast()
    {
        QFETCH(bool, hoverStay);
        QPointer<KLiteToastWidget> toast = new KLiteToastWidget(m_parent.get());
        // Without a fade-in the stay timer already runs once the window is exposed, and any
        // animation that fade() finds later must be the fade-out.
        toast->setShowUpDuration(0);
        toast->setShowStayDuration(5000);
        // Long enough for the pointer to come back while the fade-out runs, yet shorter than the
        // 300 ms wait at the end: a fade-out that was not stopped would have closed the toast by
        // then.
        toast->setShowOffDuration(200);
        toast->setHoverStayModeEnabled(hoverStay);
        toast->show(m_parent.get(), Qt::AlignTop);
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QTimer *timer = stayTimer(toast);
        QVERIFY(timer->isActive());

        hover(toast, true);
        // In hover-stay mode entering stops the timer; in plain mode it goes on running as if
        // nothing had happened.
        QCOMPARE(timer->isActive(), !hoverStay);
        if (!hoverStay) {
            QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
            QVERIFY(fade(toast)); // fading out under the pointer
            return;
        }
        // Resting on it: nothing ends it.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        // The signal was fired although the timer is stopped, so the slot behind it must itself
        // ignore a timeout while the pointer rests on the toast.
        QVERIFY(!fade(toast));
        // Leaving starts the whole stay again.
        hover(toast, false);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 5000);
        // Coming back during the fade-out brings it back.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QVERIFY(fade(toast));
        hover(toast, true);
        QVERIFY(!fade(toast));
        // Full opacity returns at once, not through a second animation: no fade is running at this
        // point.
        QCOMPARE(toast->windowOpacity(), 1.0);
        QTest::qWait(300);
        QVERIFY(toast && toast->isVisible());
    }

    void operationButtonEmitsOncePerClick()
    {
        KLiteToastWidget *toast = showToast(0);
        toast->setOperationButtonText(QStringLiteral("Undo"));
        toast->setOperationButtonType(KLiteToastWidget::LinkButtonType);
        // The toast is already shown, so false here means that the button itself is hidden;
        // setting its text and type must not reveal it.
        QVERIFY(!button(toast)->isVisible());
        toast->setOperationButtonVisible(true);
        // The toast got its size while the button was hidden. It is fitted again so that the
        // button has its place before the clicks, which land on its centre.
        toast->adjustSize();
        QVERIFY(QTest::qWaitForWindowExposed(toast));
        QVERIFY(button(toast)->isVisible());
        QCOMPARE(button(toast)->text(), QStringLiteral("Undo"));
        QSignalSpy clicks(toast, &KLiteToastWidget::operationButtonClicked);
        QTest::mouseClick(button(toast), Qt::LeftButton);
        QCOMPARE(clicks.count(), 1);
        QTest::mouseClick(button(toast), Qt::LeftButton);
        QCOMPARE(clicks.count(), 2);
        // The toast leaves closing to its owner.
        QVERIFY(toast->isVisible());
    }

    // Information, success and error are told apart by their colours.
    void eachMessageTypeLooksDifferent()
    {
        QVector<QRgb> backgrounds;
        QVector<QRgb> icons;
        const QVector<QPair<KLiteToastWidget::MessageType, KLiteToastWidget::IconType>> kinds {
            { KLiteToastWidget::InformationMessage, KLiteToastWidget::InformationIcon },
            { KLiteToastWidget::SuccessMessage, KLiteToastWidget::SuccessIcon },
            { KLiteToastWidget::ErrorMessage, KLiteToastWidget::ErrorIcon },
        };
        for (const auto &kind : kinds) {
            KLiteToastWidget *toast = showToast(0);
            // Type and icon are set after show(), so a visible toast has to restyle itself.
            toast->setMessageType(kind.first);
            toast->setIconType(kind.second);
            QVERIFY(QTest::qWaitForWindowExposed(toast));
            const QImage image = toast->grab().toImage();
            const QLabel *icon = toast->findChild<QLabel *>(QStringLiteral("liteToastIcon"));
            QVERIFY(icon);
            const QImage iconImage = icon->pixmap(Qt::ReturnByValue).toImage();
            // Halfway down the right edge the sample is clear of the rounded corners: a 200 by 40
            // image is read at (196, 20).
            backgrounds << image.pixel(image.width() - 4, image.height() / 2);
            // The icon is sampled in its middle column, a fifth of the way down: (10, 4) for 20 by
            // 20. Multiplying before dividing keeps the rounding small, as 2 * 16 / 10 is 3 but 16
            // / 10 * 2 is 2.
            icons << iconImage.pixel(iconImage.width() / 2, 2 * iconImage.height() / 10);
            // Only an opaque pixel shows the toast's own colour, so the comparison below depends
            // on this.
            QCOMPARE(qAlpha(backgrounds.last()), 255);
            toast->close();
        }
        for (int i = 0; i < kinds.size(); ++i) {
            // Starting at i + 1 compares each pair once and no kind with itself: (0,1), (0,2) and
            // (1,2).
            for (int j = i + 1; j < kinds.size(); ++j) {
                QVERIFY(backgrounds[i] != backgrounds[j]);
                QVERIFY(icons[i] != icons[j]);
            }
        }
    }
};

LUMO_TEST_MAIN(TestToast)
#include "tst_toast.moc"
