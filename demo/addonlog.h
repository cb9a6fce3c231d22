// The demo's terminal: Qt's messages, the add-on's log lines among them,
// pass through here. Repeats of a line already printed are dropped (the
// offscreen platform warns about window opacity at every toast fade), debug
// lines are printed only with LUMO_DEMO_VERBOSE=1, and the add-on's line
// about a failed fix is handed to the editor, which explains it to the user
// on its status line.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

namespace lumodemo {

class AddOnLog : public QObject
{
    Q_OBJECT
public:
    // Installs the message handler; the object lives as long as the program.
    static AddOnLog *install();
    static AddOnLog *instance();

    // The failure message of an add-on log line, or an empty string when the
    // line is no fix failure: "[AI Reflow] Reflow failed: errCode= 422 errMsg= ...".
    static QString fixFailureOf(const QString &line);

Q_SIGNALS:
    // The add-on logged that a fix failed, with the service's message.
    void fixFailed(const QString &message);

private:
    AddOnLog() = default;
};

} // namespace lumodemo
