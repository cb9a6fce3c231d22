// The add-on's translations: compiled at build time, installed by the
// factory for the application's locale, and used by every surface and
// outcome toast. This program runs in a German locale from its first test on.
#include "fakehost.h"
#include "fakenetwork.h"
#include "recordingcontroller.h"
#include "testapp.h"

#include "controller/uicontroller_p.h"
#include "service/networkmanager.h"
#include "ui/statusbar.h"
#include "ui/tipbar.h"
#include "worker/tempfiles.h"
#include "worker/worker.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/klitetoastwidget.h"
#include "pxr/pxr.h"

#include <QtCore/QTranslator>
#include <QtTest/QtTest>
#include <QtWidgets/QPushButton>

#include <memory>
#include <vector>

using namespace lumoai;
using lumotest::FakeHost;
using lumotest::FakeNetwork;
using lumotest::RecordingController;

namespace {

// Context and source together form the lookup key and must match the code's strings exactly,
// namespace included. That is why "Generation stopped" is listed twice, once for the controller
// and once for the worker. The German text is UTF-8.
struct Text
{
    const char *context;
    const char *source;
    const char *german;
};

// Every text the user can see, in its translation context.
const Text texts[] = {
    { "KAiReflowTipBar", "Text block exceeds body area, AI Reflow recommended",
      "Textblock ragt über den Satzspiegel hinaus, KI-Neuumbruch empfohlen" },
    { "KAiReflowTipBar", "Text overlap detected. Use AI Fix?",
      "Überlappender Text erkannt. KI-Korrektur verwenden?" },
    { "KAiReflowTipBar", "Fix Now", "Jetzt korrigieren" },
    { "KAiReflowTipBar", "Text overlap detected. Click %1AI Organize%2",
      "Überlappender Text erkannt. Klicken Sie auf %1KI-Ordnen%2" },
    { "KAiReflowStatusBar", "AI Generating...", "KI arbeitet..." },
    { "KAiReflowStatusBar", "Stop", "Stopp" },
    { "KAiReflowStatusBar", "AI Organizing and Formatting", "KI ordnet und formatiert" },
    { "KAiReflowStatusBar", "stop(Esc)", "Stopp (Esc)" },
    { "lumoai::KAiReflowUiController", "AI Reflow failed, please retry",
      "KI-Neuumbruch fehlgeschlagen, bitte erneut versuchen" },
    { "lumoai::KAiReflowUiController", "Generation stopped", "Generierung angehalten" },
    { "lumoai::KAiReflowUiController", "Fixed", "Korrigiert" },
    { "lumoai::KAiReflowUiController", "Undo", "Rückgängig" },
    { "lumoai::KAiReflowUiController", "Layout is optimal.", "Das Layout ist bereits optimal." },
    { "lumoai::KAiReflowUiController", "Fixing...", "Wird korrigiert..." },
    { "lumoai::KAiReflowWorker", "Generation stopped", "Generierung angehalten" },
};

QString translationsDir()
{
    // A static keeps one address inside the loaded program, unlike a local on the stack, so it can
    // serve as the anchor for the directory lookup.
    static const int anchor = 0;
    return pxr::dirs::pluginResourceDirPath(&anchor, QStringLiteral("lumomend"))
        + QStringLiteral("/translations");
}

// Null unless there is exactly one button, so a surface that gains a second one cannot have the
// wrong one checked.
QPushButton *onlyButton(const QWidget *widget)
{
    const QList<QPushButton *> buttons = widget->findChildren<QPushButton *>();
    return buttons.size() == 1 ? buttons.first() : nullptr;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private:
    // One network for each factory call, kept until the test object goes, so a pointer handed out
    // earlier stays valid even when the vector grows. The last one belongs to the newest session.
    std::vector<std::unique_ptr<FakeNetwork>> m_networks;
    IAiReflowUiController *m_installer = nullptr;

    // Brings a controller to the point where its worker has both uploads sent and unanswered. The
    // user is signed in before the access is refreshed, and the access is refreshed before the
    // request. The caller keeps ownership of both objects.
    void startSession(RecordingController &controller, FakeHost &host)
    {
        controller.setHost(&host);
        KCoreApplication::instance()->getAccountSDK()->signIn(QStringLiteral("u1"),
                                                              QStringLiteral("User"), true);
        controller.refreshAiAccess();
        controller.requestReflow(lumotest::sampleRequest(), {});
        QVERIFY(inspect(controller).worker());
        QTRY_COMPARE(int(m_networks.back()->sent.size()), 2);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The default locale has to be set before the first factory call, because the language is
        // chosen when that call installs the translations.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // The first factory call installs the translations for the process.
        m_installer = lumoai_createUiController(nullptr);
        QVERIFY(m_installer);
        setNetworkManagerFactory([this] {
            m_networks.push_back(std::make_unique<FakeNetwork>());
            // The pointer is only lent; m_networks stays the owner.
            return m_networks.back().get();
        });
    }

    void cleanupTestCase()
    {
        delete m_installer;
        // An empty factory replaces the lambda, which captured this and must not be called once
        // the test object is gone.
        setNetworkManagerFactory({});
    }

    void cleanup()
    {
        QCoreApplication::processEvents();
        // processEvents() leaves deferred deletions pending at this level, so they are sent
        // explicitly. The temporary files are cleaned up last, when those objects are gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        cleanupTempFiles();
    }

    void everyTextIsTranslated_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("German") << QStringLiteral("de");
        QTest::newRow("Chinese") << QStringLiteral("zh_CN");
    }
    void everyTextIsTranslated()
    {
        QFETCH(QString, language);
        // This translator is loaded and asked directly but not installed, so the German already
        // active in the process cannot answer for a text missing from the Chinese file.
        QTranslator translator;
        // QTranslator adds the .qm suffix itself: "de" looks for lumomend_de.qm. On failure the
        // message names the directory searched.
        QVERIFY2(translator.load(QStringLiteral("lumomend_") + language, translationsDir()),
                 qPrintable(translationsDir()));
        for (const Text &text : texts) {
            const QString translated = translator.translate(text.context, text.source);
            // A missing entry comes back empty, and an entry merely copied from the source comes
            // back unchanged; both count as untranslated.
            QVERIFY2(!translated.isEmpty() && translated != QLatin1String(text.source),
                     text.source);
            if (language == QLatin1String("de"))
                QCOMPARE(translated, QString::fromUtf8(text.german));
            // Placeholders survive translation.
            for (const char *marker : { "%1", "%2" }) {
                // Compared both ways: a marker must be kept where the source has it and must not
                // turn up where it has none. The "AI Organize" text needs both markers, "Fixed"
                // neither.
                QCOMPARE(translated.contains(QLatin1String(marker)),
                         QByteArray(text.source).contains(marker));
            }
        }
    }

    void factoryInstalledTheGermanTranslation()
    {
        // Comparing the whole list also fails if the add-on were registered twice or under a
        // second name.
        QCOMPARE(KCoreApplication::instance()->translator()->installedPlugins(),
                 QStringList { QStringLiteral("lumomend") });
        // Unlike the test above, this asks the application, so it proves that the translator is
        // installed and not just that its file is good.
        for (const Text &text : texts)
            QCOMPARE(QCoreApplication::translate(text.context, text.source),
                     QString::fromUtf8(text.german));
    }

    void surfacesSpeakGerman()
    {
        // Neither surface is given a parent or shown, so the texts must be in place once the
        // constructors return.
        KAiReflowTipBar overlap(false, nullptr);
        QCOMPARE(onlyButton(&overlap)->text(), QStringLiteral("Jetzt korrigieren"));
        KAiReflowStatusBar status(nullptr);
        QCOMPARE(onlyButton(&status)->text(), QStringLiteral("Stopp"));
    }

    // Code 0 is the only row with a button. 1 and -7 have their own texts, and -5 stands for the
    // other negative codes, which share the failure text.
    void outcomeToastsInGerman_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("button");
        QTest::newRow("success") << 0 << QStringLiteral("Korrigiert")
                                 << QStringLiteral("Rückgängig");
        QTest::newRow("nothing to do")
            << 1 << QStringLiteral("Das Layout ist bereits optimal.") << QString();
        QTest::newRow("stopped") << -7 << QStringLiteral("Generierung angehalten") << QString();
        QTest::newRow("failure") << -5
                                 << QStringLiteral(
                                        "KI-Neuumbruch fehlgeschlagen, bitte erneut versuchen")
                                 << QString();
    }
    void outcomeToastsInGerman()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, button);
        // Declared before the controller, so it is destroyed after it and the controller's host
        // pointer stays valid throughout.
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        // Only a real failure logs this warning, so -5 expects it and 0, 1 and -7 do not. It must
        // be announced before the signal is emitted, and the test fails if the warning does not
        // come.
        if (code < 0 && code != -7)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("FAILED")));
        // The worker's signal is emitted by hand, without answering the uploads. Its "message"
        // matches none of the expected texts, so the toast must take its words from the code
        // alone.
        Q_EMIT inspect(controller).worker()->finished(code, QStringLiteral("message"));
        QCOMPARE(controller.toasts.size(), 1);
        QCOMPARE(controller.toasts[0].text, text);
        QCOMPARE(controller.toasts[0].buttonText, button);
        // The recording shows what was asked for; the real widget is checked as well, to see that
        // the texts reached it.
        auto *toast = qobject_cast<KLiteToastWidget *>(inspect(controller).toast());
        QVERIFY(toast);
        QCOMPARE(toast->defaultText(), text);
        QCOMPARE(toast->operationButtonText(), button);
        toast->close();
    }

    void stoppedWorkerReportsInGerman()
    {
        FakeHost host;
        RecordingController controller;
        startSession(controller, host);
        // The spy must be in place before the stop, or it could miss the outcome.
        QSignalSpy finished(inspect(controller).worker(), &KAiReflowWorker::finished);
        FakeNetwork *network = m_networks.back().get();
        controller.stopReflow();
        // The fake network leaves the aborts to the test. Both uploads end as aborted, yet the
        // worker must report a single outcome.
        network->completeAborted(network->sent[0].handle);
        network->completeAborted(network->sent[1].handle);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0].toInt(), -7);
        // This text comes from the worker's own translation context, not from the controller's
        // entry with the same wording.
        QCOMPARE(finished[0][1].toString(), QStringLiteral("Generierung angehalten"));
    }
};

LUMO_TEST_MAIN(TestTranslations)
#include "tst_translations.moc"
