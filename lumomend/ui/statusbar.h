// The Qt form of the status bar shown while a fix runs: "AI Generating..."
// and a "Stop" button.
//
// stopRequested() is emitted on every click of the button; the bar does not
// close itself and has no timer: it stays until its owner closes it. It
// deletes itself when closed.
//
// Also here: keeping a floating bar inside a screen's available area.
#pragma once

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;

class KAiReflowStatusBar : public QWidget
{
    Q_OBJECT
public:
    explicit KAiReflowStatusBar(QWidget *parent);

Q_SIGNALS:
    void stopRequested();

private:
    QLabel *m_label = nullptr;
    QPushButton *m_stopButton = nullptr;
};

namespace lumoai {

// The top-left point (x, y) for a bar of that size, moved so that the bar
// lies within area. right() and bottom() are the area's last pixel column
// and row, so a bar pushed back from the far edges ends one pixel inside.
// An area smaller than the bar keeps the bar's left and top edges inside.
QPoint clampIntoArea(const QPoint &topLeft, const QSize &size, const QRect &area);

} // namespace lumoai
