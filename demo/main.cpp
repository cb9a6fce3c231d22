// lumo-demo: a small PDF editor that hosts the AI reflow add-on.
//
//   lumo-demo [FILE.pdf...]        the editor; without files, the sample report
//   lumo-demo --sample PATH        the sample report at PATH, made there if missing
//   lumo-demo --headless OUTDIR    the scripted use (see headlessrun.h), pictures
//                                  and the event log into OUTDIR
#include "addon.h"
#include "addonlog.h"
#include "headlessrun.h"
#include "translation.h"
#include "mainwindow.h"
#include "samplepdf.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kpluginmanager.h"
#include "nzolite/kzuvextentionapimgr.h"
#include "tessaplug/tessaplug.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QSurfaceFormat>

#include <clocale>
#include <cstdio>

namespace {

QString defaultSamplePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .absoluteFilePath(QStringLiteral("report.pdf"));
}

bool ensureSample(const QString &path, bool fresh)
{
    if (fresh)
        QFile::remove(path);
    if (QFileInfo::exists(path))
        return true;
    QString error;
    if (!lumodemo::writeSampleDocument(path, &error)) {
        std::fprintf(stderr, "lumo-demo: %s\n", qPrintable(error));
        return false;
    }
    std::fprintf(stdout, "lumo-demo: made the sample document %s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything logs: repeats dropped, the add-on's failures heard.
    lumodemo::AddOnLog::install();
    // The browser engine draws the add-on's web surfaces through OpenGL; a
    // transparent page shows the document through it only where the GL
    // surfaces have an alpha channel, which the default format has not
    // (a compositor then blends black). Set before the application, as the
    // shared GL contexts are made with it.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setAlphaBufferSize(8);
    QSurfaceFormat::setDefaultFormat(format);
    KCoreApplication app(argc, argv);
    // Qt takes the user's locale for the C library too, and with it a
    // decimal comma (de_DE): the editor's PDF numbers, read by qpdf and
    // written by the drawing, always have a point.
    std::setlocale(LC_NUMERIC, "C");
    lumodemo::installEditorTranslation();
    // The extension service through which the add-on's web pages reach it.
    KZuvExtentionAPIMgr::startService();
    QCoreApplication::setOrganizationName(QStringLiteral("lumomend"));
    QCoreApplication::setApplicationName(QStringLiteral("lumo-demo"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A small PDF editor that hosts the AI reflow "
                                                    "add-on."));
    parser.addHelpOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run the scripted use, saving pictures and "
                                                     "the event log into <dir>."),
                                      QStringLiteral("dir"));
    const QCommandLineOption sample(QStringLiteral("sample"),
                                    QStringLiteral("Open the sample report at <path>, made there "
                                                   "when missing."),
                                    QStringLiteral("path"));
    parser.addOption(headless);
    parser.addOption(sample);
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("PDF files to open."),
                                 QStringLiteral("[files...]"));
    parser.process(app);

    // The host's side of AI access: the access plug-in, and a signed-in user
    // who holds the privilege (the Account menu takes it away again).
    KTessaPlugin tessa;
    KPluginManager::registerPluginInstance(QString::fromLatin1(KTessaPlugin::registeredName),
                                           &tessa);
    if (KAccountSdkProxy *accounts = app.getAccountSDK())
        accounts->signIn(QStringLiteral("demo-user"), QStringLiteral("Demo User"), true);

    QString problem;
    lumoai::IAiReflowUiController *controller = lumodemo::createAddOnController(&problem);
    if (!controller)
        std::fprintf(stderr, "lumo-demo: the AI add-on is not loaded: %s\n", qPrintable(problem));

    QStringList files = parser.positionalArguments();
    const bool scripted = parser.isSet(headless);
    const QString outputDir = scripted ? QDir(parser.value(headless)).absolutePath() : QString();
    if (scripted) {
        // A fresh copy of the sample beside the pictures, so every run starts
        // from the same page and its event log lands there too.
        const QString path = QDir(outputDir).absoluteFilePath(QStringLiteral("report.pdf"));
        QFile::remove(QDir(outputDir).absoluteFilePath(QStringLiteral("report.events.jsonl")));
        if (!ensureSample(path, true))
            return 2;
        files = QStringList { path };
    } else if (parser.isSet(sample) || files.isEmpty()) {
        const QString path = parser.isSet(sample) ? parser.value(sample) : defaultSamplePath();
        if (!ensureSample(path, false))
            return 2;
        files.prepend(path);
    }

    KxPdfMainWindow window(controller, problem);
    window.setConfirmDiscard(!scripted);
    // The offscreen screen is small, and the add-on keeps its surfaces on the
    // screen: the window takes exactly the screen, as a maximised one would.
    if (scripted)
        window.fitToScreen();
    for (const QString &file : qAsConst(files)) {
        QString error;
        if (!window.openDocument(file, &error))
            std::fprintf(stderr, "lumo-demo: %s\n", qPrintable(error));
    }
    window.show();

    if (!scripted)
        return app.exec();

    if (!controller) {
        std::fprintf(stdout, "lumo-demo: FAILED: the AI add-on is not loaded: %s\n",
                     qPrintable(problem));
        return 1;
    }
    lumodemo::HeadlessRun run(&window, outputDir);
    int exitCode = 1;
    QObject::connect(&run, &lumodemo::HeadlessRun::finished, &app, [&exitCode](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });
    QTimer::singleShot(0, &run, &lumodemo::HeadlessRun::start);
    app.exec();
    return exitCode;
}
