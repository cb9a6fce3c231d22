#include "fuzzapp.h"

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>

namespace lumofuzz {

namespace {

void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // A fatal message still ends the run, where the fuzzer can see it.
    if (type == QtFatalMsg) {
        fprintf(stderr, "qFatal: %s\n", message.toLocal8Bit().constData());
        abort();
    }
}

} // namespace

void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("LUMO_FUZZ_VERBOSE"))
        qInstallMessageHandler(quiet);
    static int argc = 1;
    static char name[] = "lumofuzz";
    static char *argv[] = { name, nullptr };
    // Lives until the process ends; the fuzzer never returns from its loop.
    new QGuiApplication(argc, argv);
}

} // namespace lumofuzz
