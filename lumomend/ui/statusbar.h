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
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;
class QScreen;
class QStyle;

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

// What a Qt status bar made now for that parent window would look like:
// its texts in the current language, the style, style sheets, font and
// palette it would take, the screen it would appear on and whether it is
// see-through. A bar made ahead of time is shown only while this is
// unchanged; otherwise it would show yesterday's language or style.
struct StatusBarLook
{
    QPointer<QWidget> parent;
    const QWidget *parentAddress = nullptr;
    QString parentStyleSheet;
    const QStyle *style = nullptr;
    QString appStyleSheet;
    QFont font;
    qint64 paletteKey = 0;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    const QScreen *screen = nullptr;
    qreal ratio = 1.0;
    qreal dotsPerInch = 0.0;
    bool translucent = true;
    QString label;
    QString stop;

    static StatusBarLook current(QWidget *parent);
    bool operator==(const StatusBarLook &other) const;
    bool operator!=(const StatusBarLook &other) const { return !(*this == other); }
};

// Builds the bar for parent and does now what its first show would do:
// style sheets applied, fonts resolved, layout sized, window created, so
// that showing it later only places and maps it. It stays hidden.
KAiReflowStatusBar *prepareStatusBar(QWidget *parent);

// The top-left point (x, y) for a bar of that size, moved so that the bar
// lies within area. right() and bottom() are the area's last pixel column
// and row, so a bar pushed back from the far edges ends one pixel inside.
// An area smaller than the bar keeps the bar's left and top edges inside.
QPoint clampIntoArea(const QPoint &topLeft, const QSize &size, const QRect &area);

} // namespace lumoai
