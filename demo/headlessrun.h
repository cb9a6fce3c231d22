// The scripted use of the demo editor, for the offscreen platform: edit a
// paragraph so that it overflows, run the fix from the keyboard, undo it,
// take it again from the tip bar and keep it, reading how it was set; edit it again far longer and read why
// it cannot fit; then lengthen two paragraphs, fix all on the page, take
// the run back with one undo, and stop a second run during its first fix. Each step waits for what a user would wait for (the
// tip bar, the result toast), presses what a user would press, prints one
// line with its time and saves a picture of the window with its floating
// surfaces. The run fails at the first step whose outcome does not appear
// in time, saying what it waited for.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVector>

#include <functional>

class KxPdfMainWindow;
class QAbstractButton;
class QImage;
class QWidget;

namespace lumodemo {

class HeadlessRun : public QObject
{
    Q_OBJECT
public:
    HeadlessRun(KxPdfMainWindow *window, const QString &outputDir);

    void start();

    // The window and every visible floating window over it, composed into
    // one picture as they stand on the screen.
    static QImage composeScreen(QWidget *window);

Q_SIGNALS:
    // 0 when every step happened.
    void finished(int exitCode);

private:
    struct Step
    {
        QString name;
        std::function<void()> action; // may be empty
        // True when the step has happened; may fill `problem` to fail at once.
        std::function<bool(QString &problem)> done;
        int timeoutMs = 10000;
        QString picture; // file name in the output directory; empty: none
    };

    void addSteps();
    void runStep();
    void poll();
    void fail(const QString &why);
    void report(const QString &line);
    bool savePicture(const QString &name);

    // The add-on's surfaces, as a user sees them.
    QAbstractButton *tipBarButton() const;
    QWidget *resultToast(QString *text = nullptr, QAbstractButton **button = nullptr) const;
    bool statusBarVisible() const;
    QAbstractButton *statusBarButton() const; // its Stop

    QPointer<KxPdfMainWindow> m_window;
    QString m_outputDir;
    QVector<Step> m_steps;
    int m_current = -1;
    QElapsedTimer m_clock;
    QElapsedTimer m_stepClock;
    QTimer m_poll;
    bool m_fixingPictureTaken = false;
    QString m_waitingFor; // what the current step looks for, for its failure line
    int m_adoptEvents = 0;
    int m_blockTopBefore = 0; // for the zoom step: where the block and the bar were
    int m_barTopBefore = 0;
    QVector<int> m_fixAllBlocks; // the blocks the page's run is to fix
    int m_statesBeforeFixAll = 0;
    bool m_stopPressed = false;
};

} // namespace lumodemo
