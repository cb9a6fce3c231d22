#include "addonlog.h"

#include <QtCore/QMutex>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <cstdio>

namespace lumodemo {

namespace {

QtMessageHandler g_previous = nullptr;
AddOnLog *g_log = nullptr;
// At most this many distinct lines are remembered for dropping repeats.
constexpr int kRemembered = 512;

bool verbose()
{
    const QByteArray value = qgetenv("LUMO_DEMO_VERBOSE");
    return !value.isEmpty() && value != "0";
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString failure = AddOnLog::fixFailureOf(message);
    if (!failure.isEmpty() && g_log)
        Q_EMIT g_log->fixFailed(failure);
    if (!verbose()) {
        if (type == QtDebugMsg)
            return;
        // The status line says why the fix failed, in the user's words.
        if (!failure.isEmpty())
            return;
        // A platform without a window system (the offscreen one of the
        // scripted run) notes each window call that does nothing there.
        if (message.startsWith(QLatin1String("This plugin does not support ")))
            return;
    }
    if (type != QtFatalMsg) {
        static QMutex lock;
        static QSet<QString> seen;
        QMutexLocker locked(&lock);
        if (seen.contains(message))
            return;
        if (seen.size() < kRemembered)
            seen.insert(message);
    }
    if (g_previous)
        g_previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

AddOnLog *AddOnLog::install()
{
    if (!g_log) {
        g_log = new AddOnLog;
        g_previous = qInstallMessageHandler(handle);
    }
    return g_log;
}

AddOnLog *AddOnLog::instance()
{
    return g_log;
}

QString AddOnLog::fixFailureOf(const QString &line)
{
    static const QRegularExpression failed(
        QStringLiteral("^\\[AI Reflow\\] Reflow (?:failed|FAILED before toast): errCode=\\s*(-?\\d+)"
                       "\\s+errMsg=\\s*(.*?)(?:\\s+openPosition=.*)?$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = failed.match(line);
    return match.hasMatch() ? match.captured(2).trimmed() : QString();
}

} // namespace lumodemo
