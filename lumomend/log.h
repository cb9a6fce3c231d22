// The add-on's log lines: Qt's message logger, each line starting with
// "[AI Reflow]" and then the streamed values, strings unquoted, as Qt's
// default message pattern prints them. The add-on's logging categories
// switch them: QT_LOGGING_RULES="lumomend.*=false" silences them, and
// "default.debug=false" silences their debug lines with every other
// uncategorised debug line.
#pragma once

#include <QtCore/QDebug>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

namespace lumoai {
Q_DECLARE_LOGGING_CATEGORY(lcLumo) // surfaces and anything without a layer of its own
Q_DECLARE_LOGGING_CATEGORY(lcLumoController)
Q_DECLARE_LOGGING_CATEGORY(lcLumoWorker)
Q_DECLARE_LOGGING_CATEGORY(lcLumoService)

// Text from outside (a server's error body or message) as one log line: a
// backslash and every control character escaped (\\, \n, \r, \t, \xHH),
// so it cannot forge lines of its own, and cut after maxChars characters
// with a note of how many more there were.
QString escapedForLog(const QString &text, int maxChars = 200);
} // namespace lumoai

// Expressions, not statements, so that a caller may keep the stream.
//
// Each category decides whether its lines are written, but the line goes out
// under Qt's default category: Qt's default message pattern puts the name of
// any other category in front of the message ("lumomend.controller: ..."),
// and hosts pick the add-on's lines out of their log by the "[AI Reflow]" at
// the start. A disabled category yields a stream that writes nothing.
#define LUMO_CDEBUG(category)                                                                  \
    (category().isDebugEnabled()                                                               \
         ? QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC).debug()    \
         : QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)            \
               .debug(category()))                                                             \
            .noquote()                                                                         \
        << "[AI Reflow]"
#define LUMO_CWARNING(category)                                                                \
    (category().isWarningEnabled()                                                             \
         ? QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC).warning()  \
         : QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC)            \
               .warning(category()))                                                           \
            .noquote()                                                                         \
        << "[AI Reflow]"
#define LUMO_DEBUG() LUMO_CDEBUG(::lumoai::lcLumo)
#define LUMO_WARNING() LUMO_CWARNING(::lumoai::lcLumo)
