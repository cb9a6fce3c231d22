// Web page hosting: finding and cleaning the entry page, the browser
// container and the address the page learns its surface from, the parent
// of every surface, the engine warm-up window and the standby hosts.
#include "testapp.h"

#include "controller/uicontroller.h"
#include "ui/webhosting.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kxwebviewcontainer.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <memory>

using namespace lumoai;

namespace {

const char entryOverride[] = "LUMO_AI_REFLOW_ENTRY_HTML";

bool writeFile(const QString &path, const QString &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = content.toUtf8();
    return file.write(bytes) == bytes.size();
}

QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList topLevelNames()
{
    QStringList names;
    for (QWidget *w : QApplication::topLevelWidgets())
        names << w->objectName();
    return names;
}

// A normal window of the given size, on screen.
std::unique_ptr<QWidget> shownWindow(const QString &name, const QSize &size,
                                     Qt::WindowFlags flags = Qt::Window)
{
    auto window = std::make_unique<QWidget>(nullptr, flags);
    window->setObjectName(name);
    window->resize(size);
    window->show();
    return window;
}

} // namespace

class TestWebHosting : public QObject
{
    Q_OBJECT

    QTemporaryDir m_resources;

    QString distDir() const { return m_resources.filePath(QStringLiteral("mui/dist")); }
    QString shippedPage() const { return distDir() + QStringLiteral("/entry.html"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_resources.isValid());
        setResourceDirPathForTesting(m_resources.path());
    }

    void init()
    {
        qunsetenv(entryOverride);
        QDir(m_resources.path()).removeRecursively();
        QVERIFY(QDir().mkpath(distDir()));
    }

    void cleanup()
    {
        qunsetenv(entryOverride);
        qDeleteAll(QApplication::topLevelWidgets());
        qApp->setLayoutDirection(Qt::LeftToRight);
    }

    // -- the page ---------------------------------------------------------

    void cleaning_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("cleaned"); // empty: used as it is

        QTest::newRow("nothing to remove")
            << QStringLiteral("<html><script type=\"module\" src=\"./a.js\"></script></html>")
            << QString();
        QTest::newRow("crossorigin and integrity")
            << QStringLiteral("<head>\n<link rel=\"stylesheet\" crossorigin=\"anonymous\" "
                              "href=\"./a.css\">\n<script\n  integrity=\"sha384-abc+/=\" "
                              "src=\"./b.js\"\tcrossorigin=\"\"></script>\n<p>Überlappung</p>")
            << QStringLiteral("<head>\n<link rel=\"stylesheet\" href=\"./a.css\">\n<script "
                              "src=\"./b.js\"></script>\n<p>Überlappung</p>");
        QTest::newRow("only integrity")
            << QStringLiteral("<script src=\"./b.js\" integrity=\"sha256-x\"></script>")
            << QStringLiteral("<script src=\"./b.js\"></script>");
    }

    void cleaning()
    {
        QFETCH(QString, html);
        QFETCH(QString, cleaned);
        const QString copy = distDir() + QStringLiteral("/entry_cleaned.html");
        // An earlier copy is replaced, never kept.
        QVERIFY(writeFile(copy, QStringLiteral("stale")));
        QVERIFY(writeFile(shippedPage(), html));
        if (cleaned.isEmpty())
            QVERIFY(QFile::remove(copy));

        const QString result = cleanedPagePath(shippedPage());
        if (cleaned.isEmpty()) {
            QCOMPARE(result, shippedPage());
            QVERIFY(!QFile::exists(copy));
        } else {
            QCOMPARE(result, QDir::toNativeSeparators(copy));
            QCOMPARE(readFile(copy), cleaned);
            QCOMPARE(readFile(shippedPage()), html);
        }
    }

    void cleaningThatCannotHappenUsesThePage_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("page missing") << QStringLiteral("missing");
        QTest::newRow("page unreadable") << QStringLiteral("unreadable");
        QTest::newRow("copy not writable") << QStringLiteral("unwritable");
    }

    void cleaningThatCannotHappenUsesThePage()
    {
        QFETCH(QString, fault);
        const QString dirty = QStringLiteral("<script integrity=\"sha256-x\"></script>");
        if (fault == QLatin1String("unreadable"))
            QVERIFY(QDir().mkpath(shippedPage())); // a directory cannot be read as a page
        else if (fault == QLatin1String("unwritable"))
            QVERIFY(writeFile(shippedPage(), dirty)
                    && QDir().mkpath(distDir() + QStringLiteral("/entry_cleaned.html")));
        QCOMPARE(cleanedPagePath(shippedPage()), shippedPage());
    }

    void entryPage_data()
    {
        QTest::addColumn<QString>("shipped"); // content; empty: no shipped page
        QTest::addColumn<QString>("overrideKind"); // "", "page", "padded", "missing"
        QTest::addColumn<QString>("expected"); // "shipped", "cleaned", "override", ""

        const QString plain = QStringLiteral("<html></html>");
        const QString dirty = QStringLiteral("<script crossorigin=\"\" src=\"a.js\"></script>");
        QTest::newRow("shipped page") << plain << QString() << QStringLiteral("shipped");
        QTest::newRow("shipped page cleaned") << dirty << QString() << QStringLiteral("cleaned");
        QTest::newRow("override used as it is")
            << dirty << QStringLiteral("page") << QStringLiteral("override");
        QTest::newRow("override without a shipped page")
            << QString() << QStringLiteral("page") << QStringLiteral("override");
        QTest::newRow("override trimmed")
            << plain << QStringLiteral("padded") << QStringLiteral("override");
        QTest::newRow("override missing")
            << plain << QStringLiteral("missing") << QStringLiteral("shipped");
        QTest::newRow("no page anywhere") << QString() << QStringLiteral("missing") << QString();
    }

    void entryPage()
    {
        QFETCH(QString, shipped);
        QFETCH(QString, overrideKind);
        QFETCH(QString, expected);
        if (!shipped.isEmpty())
            QVERIFY(writeFile(shippedPage(), shipped));
        QTemporaryDir own;
        const QString ownPage = own.filePath(QStringLiteral("mine.html"));
        QVERIFY(writeFile(ownPage, QStringLiteral("<script integrity=\"x\"></script>")));
        if (overrideKind == QLatin1String("page"))
            qputenv(entryOverride, QFile::encodeName(ownPage));
        else if (overrideKind == QLatin1String("padded"))
            qputenv(entryOverride, "  " + QFile::encodeName(ownPage) + "\n");
        else if (overrideKind == QLatin1String("missing"))
            qputenv(entryOverride, QFile::encodeName(own.filePath(QStringLiteral("gone.html"))));

        if (expected.isEmpty()) {
            const QString line = QStringLiteral("[AI Reflow] overlay html not found at \"")
                + distDir() + QStringLiteral("/\" , CEF skipped, Qt fallback");
            QTest::ignoreMessage(QtWarningMsg, line.toUtf8().constData());
        }
        const QString path = entryPagePath();
        if (expected == QLatin1String("shipped"))
            QCOMPARE(path, QDir::toNativeSeparators(shippedPage()));
        else if (expected == QLatin1String("cleaned"))
            QCOMPARE(path,
                     QDir::toNativeSeparators(distDir() + QStringLiteral("/entry_cleaned.html")));
        else if (expected == QLatin1String("override"))
            QCOMPARE(path, QDir::toNativeSeparators(ownPage));
        else
            QCOMPARE(path, QString());
        // The developer's own page is never cleaned.
        QVERIFY(!QFile::exists(own.filePath(QStringLiteral("mine_cleaned.html"))));
    }

    // -- the container ----------------------------------------------------

    void pageAddress_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("rightToLeft");
        QTest::addColumn<QString>("ending");
        QTest::newRow("overlay") << 1 << false << QStringLiteral("?status=1");
        QTest::newRow("status bar") << 2 << false << QStringLiteral("?status=2");
        QTest::newRow("tip bar") << 3 << false << QStringLiteral("?status=3");
        QTest::newRow("tip bar, right to left") << 3 << true << QStringLiteral("?status=3&rtl");
        QTest::newRow("overlay, right to left") << 1 << true << QStringLiteral("?status=1&rtl");
    }

    void pageAddress()
    {
        QFETCH(int, status);
        QFETCH(bool, rightToLeft);
        QFETCH(QString, ending);
        QVERIFY(writeFile(shippedPage(), QStringLiteral("<html></html>")));
        qApp->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);

        QWidget host;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        KxWebViewContainer *container = createWebView(&host, shippedPage(), status);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(container);
        QCOMPARE(container->parent(), &host);
        QCOMPARE(container->url(), QUrl::fromLocalFile(shippedPage()).toString() + ending);
        // The page gets the host's extensions, the bridge among them.
        QCOMPARE(container->jsApiFlag(), KxWebViewJsApiAll);

        const QRegularExpressionMatch id
            = QRegularExpression(QStringLiteral("^aiReflowCef_s(\\d)_(\\d+)$"))
                  .match(container->identifier());
        QVERIFY2(id.hasMatch(), qPrintable(container->identifier()));
        QCOMPARE(id.captured(1).toInt(), status);
        QVERIFY(id.captured(2).toLongLong() >= before && id.captured(2).toLongLong() <= after);
    }

    void noPageNoContainer()
    {
        QWidget host;
        QVERIFY(!createWebView(&host, QString(), PageStatusTipBar));
        QVERIFY(host.findChildren<KxWebViewContainer *>().isEmpty());
    }

    void viewFillsItsHostOnceTheBrowserExists()
    {
        QVERIFY(writeFile(shippedPage(), QStringLiteral("<html></html>")));
        QWidget host;
        host.resize(300, 80);
        KxWebViewContainer *container = createWebView(&host, shippedPage(), PageStatusStatusBar);
        QVERIFY(container);
        QVERIFY(!container->getWebView());
        QTRY_VERIFY(container->getWebView());
        QWidget *view = container->getWebView();
        QCOMPARE(view->parentWidget(), &host);
        QCOMPARE(view->geometry(), QRect(0, 0, 300, 80));
        QVERIFY(!view->isHidden());
    }

    // -- windows ----------------------------------------------------------

    void parentWindow_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("expected"); // object name; empty: the active window
        QTest::newRow("larger tool window skipped")
            << QStringLiteral("main+largerTool") << QStringLiteral("main");
        QTest::newRow("largest of two")
            << QStringLiteral("main+larger") << QStringLiteral("larger");
        QTest::newRow("hidden window skipped")
            << QStringLiteral("main+largerHidden") << QStringLiteral("main");
        QTest::newRow("minimised window skipped")
            << QStringLiteral("main+largerMinimised") << QStringLiteral("main");
        QTest::newRow("only tool windows") << QStringLiteral("tool") << QString();
    }

    void parentWindow()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, expected);
        std::vector<std::unique_ptr<QWidget>> windows;
        if (scenario.startsWith(QLatin1String("main")))
            windows.push_back(shownWindow(QStringLiteral("main"), QSize(400, 300)));
        if (scenario.endsWith(QLatin1String("Tool")) || scenario == QLatin1String("tool"))
            windows.push_back(shownWindow(QStringLiteral("tool"), QSize(800, 600), Qt::Tool));
        if (scenario.endsWith(QLatin1String("+larger")))
            windows.push_back(shownWindow(QStringLiteral("larger"), QSize(401, 300)));
        if (scenario.endsWith(QLatin1String("Hidden"))) {
            windows.push_back(shownWindow(QStringLiteral("larger"), QSize(800, 600)));
            windows.back()->hide();
        }
        if (scenario.endsWith(QLatin1String("Minimised"))) {
            windows.push_back(shownWindow(QStringLiteral("larger"), QSize(800, 600)));
            windows.back()->showMinimized();
            QVERIFY(windows.back()->isVisible() && windows.back()->isMinimized());
        }
        for (const auto &w : windows) {
            if (!w->isHidden() && !w->isMinimized())
                QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        }

        QWidget *parent = lumoai::parentWindow();
        if (expected.isEmpty())
            QCOMPARE(parent, QApplication::activeWindow());
        else
            QCOMPARE(parent ? parent->objectName() : QString(), expected);
    }

    void warmUpWindow()
    {
        QVERIFY(writeFile(shippedPage(), QStringLiteral("<html></html>")));
        QPointer<QWidget> window = createWarmUpWindow(shippedPage());
        QVERIFY(window);
        QCOMPARE(window->objectName(), QStringLiteral("aiReflowCefWarm"));
        QVERIFY(!window->parentWidget());
        QCOMPARE(window->windowType(), Qt::Tool);
        QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QCOMPARE(window->size(), QSize(1, 1));
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(window->testAttribute(Qt::WA_DontShowOnScreen));
        QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(window->isVisible());

        const auto containers = window->findChildren<KxWebViewContainer *>();
        QCOMPARE(containers.size(), 1);
        QVERIFY(containers.first()->url().endsWith(QLatin1String("?status=1")));

        QTimer *life = window->findChild<QTimer *>(QStringLiteral("aiReflowCefWarmTimer"));
        QVERIFY(life);
        QCOMPARE(life->interval(), 5000);
        QVERIFY(life->isSingleShot());
        QVERIFY(life->isActive());
        // Its end closes the window, which deletes itself.
        QVERIFY(QMetaObject::invokeMethod(life, "timeout"));
        QTRY_VERIFY(!window);
    }

    void warmUpByTheController()
    {
        QVERIFY(writeFile(shippedPage(), QStringLiteral("<html></html>")));
        KAccountSdkProxy *accounts = KCoreApplication::instance()->getAccountSDK();
        accounts->signIn(QStringLiteral("u1"), QStringLiteral("User One"), true);
        const auto signOut = qScopeGuard([accounts] { accounts->signOut(); });
        auto controller = std::make_unique<KAiReflowUiController>();
        controller->refreshAiAccess();
        QCOMPARE(controller->aiAccessState(), 1);

        // Without a host no tip bar shows, but the engine is warmed up.
        controller->showTipBar(0, AiReflowBox { 10, 10, 50, 30 }, 0);
        QCOMPARE(topLevelNames().count(QStringLiteral("aiReflowCefWarm")), 1);
        controller->showTipBar(0, AiReflowBox { 10, 10, 50, 30 }, 0);
        QCOMPARE(topLevelNames().count(QStringLiteral("aiReflowCefWarm")), 1);

        // The controller takes its warm-up window with it.
        controller.reset();
        QTRY_COMPARE(topLevelNames().count(QStringLiteral("aiReflowCefWarm")), 0);
    }

    void standbyHost()
    {
        const auto main = shownWindow(QStringLiteral("main"), QSize(400, 300));
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        QPointer<QWidget> host = createStandbyHostWindow(QStringLiteral("aiReflowPreOverlay"));
        QVERIFY(host);
        QCOMPARE(host->objectName(), QStringLiteral("aiReflowPreOverlay"));
        QCOMPARE(host->parentWidget(), main.get());
        QCOMPARE(host->windowType(), Qt::Tool);
        QVERIFY(host->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(host->testAttribute(Qt::WA_DeleteOnClose));
        QVERIFY(host->isVisible());
        QCOMPARE(host->pos(), QPoint(-9999, -9999));
        QCOMPARE(host->size(), QSize(1, 1));
        host->close();
        QTRY_VERIFY(!host);
    }
};

LUMO_TEST_MAIN(TestWebHosting)
#include "tst_webhosting.moc"
