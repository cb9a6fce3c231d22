// A host as a real one is: it loads liblumomend at run time, resolves the
// factory by name and drives the add-on only through the public header.
// Nothing of the add-on's core is linked into this program.
#include "controller/aireflow.h"
#include "windowlesshost.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QFile>
#include <QtCore/QLibrary>
#include <QtTest/QtTest>

using lumoai::IAiReflowUiController;
using Factory = IAiReflowUiController *(*)(QObject *);

namespace {

Factory g_factory = nullptr;
IAiReflowUiController *g_beforeApplication = nullptr;

QString libraryPath()
{
    const QString fromEnvironment = QString::fromLocal8Bit(qgetenv("LUMO_ADDON_LIBRARY"));
    return fromEnvironment.isEmpty() ? QStringLiteral(LUMO_BUILD_LIB_DIR "/liblumomend.so")
                                     : fromEnvironment;
}

// Set when this program runs from a copy of the host's libraries that lacks
// the network module.
bool withoutNetworkModule()
{
    return qEnvironmentVariableIntValue("LUMO_EXPECT_NO_NETWORK") == 1;
}

QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

class Host : public lumotest::WindowlessHost
{
public:
    int exports = 0;
    int prepared = 0;
    int refreshed = 0;
    QStringList exportedPaths;

    bool exportPages(std::vector<int> &pages, const std::wstring &path) override
    {
        ++exports;
        if (pages != std::vector<int> { 2 })
            return false;
        QFile file(QString::fromStdWString(path));
        exportedPaths << file.fileName();
        return file.open(QIODevice::WriteOnly) && file.write("%PDF-1.4\n%%EOF\n") > 0;
    }
    void refreshView() override { ++refreshed; }
    void prepareForReflow() override { ++prepared; }
};

} // namespace

class TestHostLoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Installed here because the test runner installs its own handler first.
    void initTestCase() { g_previousHandler = qInstallMessageHandler(recordWarnings); }

    void exportsOnlyTheFactory() { QVERIFY(g_factory); }

    // The first factory call came before the application existed, so this
    // process never installs the add-on's translations.
    void translationsNeedTheApplicationAtTheFirstCall()
    {
        QVERIFY(g_beforeApplication);
        std::unique_ptr<IAiReflowUiController> later(g_factory(nullptr));
        QVERIFY(later);
        QVERIFY(KCoreApplication::instance()->translator()->installedPlugins().isEmpty());
    }

    void sessionThroughTheAccessCheck()
    {
        KTessaPlugin plugin;
        KPluginManager::registerPluginInstance(QStringLiteral("tessaplug"), &plugin);
        KAccountSdkProxy *accounts = KCoreApplication::instance()->getAccountSDK();

        QObject parent;
        IAiReflowUiController *controller = g_factory(&parent);
        QVERIFY(controller);
        Host host;
        controller->setHost(&host);
        // Signed in, but the controller has not asked yet.
        accounts->blockSignals(true);
        accounts->signIn(QStringLiteral("u7"), QStringLiteral("Seven"), true);
        accounts->blockSignals(false);
        QCOMPARE(controller->aiAccessState(), 0);

        lumoai::AiReflowRequest request;
        request.secondBlock.pageIndex = 1;
        request.secondBlock.bounds = { 10, 10, 200, 60 };
        request.firstBlock = request.secondBlock;
        controller->requestReflow(request, {});
        QCOMPARE(plugin.checkCount(), 1);
        QVERIFY(!controller->hasAiAccess());

        // Granted: the session runs to its outcome, which ends it with a
        // second prepareForReflow and refreshView.
        QTRY_VERIFY(controller->hasAiAccess());
        QTRY_COMPARE(host.prepared, 2);
        QCOMPARE(host.refreshed, 2);
        QCOMPARE(host.exports, 2);
        const QStringList failures
            = g_warnings.filter(QStringLiteral("Reflow FAILED before toast"));
        QCOMPARE(failures.size(), 1);
        if (withoutNetworkModule()) {
            QVERIFY2(failures[0].contains(
                         QLatin1String("errCode= -4 errMsg= Network manager unavailable")),
                     qPrintable(failures[0]));
        } else {
            QVERIFY2(failures[0].contains(QLatin1String("errCode= -3 errMsg= Upload failed")),
                     qPrintable(failures[0]));
        }
        // Whatever the outcome, no page file outlives the session's end
        // unnoticed: a later clean-up removes them.
        controller->setHost(nullptr);
        for (const QString &path : qAsConst(host.exportedPaths))
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        KPluginManager::unregisterPluginInstance(QStringLiteral("tessaplug"));
    }
};

int main(int argc, char **argv)
{
    // Uploads go to a loopback port where nothing listens; the session's
    // outcome is a failure, which is all this host needs to see it end.
    qputenv("LUMO_AI_UPLOAD_ENDPOINT", "http://127.0.0.1:9/upload");
    QLibrary library(libraryPath());
    if (!library.load()) {
        fprintf(stderr, "cannot load %s: %s\n", qPrintable(libraryPath()),
                qPrintable(library.errorString()));
        return 1;
    }
    g_factory = reinterpret_cast<Factory>(library.resolve("lumoai_createUiController"));
    if (g_factory)
        g_beforeApplication = g_factory(nullptr);

    KCoreApplication app(argc, argv);
    TestHostLoad test;
    const int result = QTest::qExec(&test, argc, argv);
    delete g_beforeApplication;
    return result;
}

#include "tst_hostload.moc"
