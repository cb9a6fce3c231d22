// A toast: a short message in a small floating window, with an icon and at
// most one operation button, that fades in, stays for a while, fades out and
// deletes itself.
//
// Made with new; it deletes itself when closed (by its own fade-out, by its
// owner or by the user's operation). Its life, once shown:
//   fade-in over showUpDuration() -> stay for showStayDuration() when auto
//   hide is on -> fade-out over showOffDuration() -> close().
// In hover-stay mode the pointer over the toast holds it: the stay timer
// stops, a running fade-out returns to full opacity, and leaving the toast
// starts the whole stay again. operationButtonClicked() is emitted once per
// click of the button and nothing else happens by itself: the owner decides
// whether the click closes the toast.
#pragma once

#include "nzolite/klitewidget.h"
#include "nzolite/nzolite.h"

#include <QtCore/QPointer>

class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;

class NZOLITE_EXPORT KLiteToastWidget : public KLiteWidgetContainerWindow
{
    Q_OBJECT
public:
    // The numbers are the host's; callers often pass them as plain ints.
    enum MessageType : int {
        NoMessage = 0,
        InformationMessage = 1,
        ErrorMessage = 2,
        WarningMessage = 3,
        SuccessMessage = 4,
    };
    Q_ENUM(MessageType)
    enum IconType : int {
        NoIcon = 0,
        InformationIcon = 1,
        WarningIcon = 2,
        ErrorIcon = 3,
        QuestionIcon = 4,
        SuccessIcon = 5,
    };
    Q_ENUM(IconType)
    // 0: a framed push button; 1: a bold text link.
    enum OperationButtonType : int {
        PushButtonType = 0,
        LinkButtonType = 1,
    };
    Q_ENUM(OperationButtonType)

    explicit KLiteToastWidget(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::Tool,
                              QStyle *style = nullptr);
    ~KLiteToastWidget() override;

    void setMessageType(MessageType type);
    MessageType messageType() const { return m_messageType; }
    void setIconType(IconType type);
    IconType iconType() const { return m_iconType; }

    // On: the toast fades out after its stay; off: it stays until closed.
    void setAutoHide(bool on) { m_autoHide = on; }
    bool autoHide() const { return m_autoHide; }
    // On: show(parent, alignment) makes the toast visible; off: it only
    // places it, and the owner shows it with QWidget::show() when it wants.
    void setAutoVisible(bool on) { m_autoVisible = on; }
    bool autoVisible() const { return m_autoVisible; }

    // Durations in milliseconds; negative values count as 0.
    void setShowUpDuration(int ms);
    int showUpDuration() const { return m_showUpMs; }
    void setShowStayDuration(int ms);
    int showStayDuration() const { return m_stayMs; }
    void setShowOffDuration(int ms);
    int showOffDuration() const { return m_offMs; }

    void setOperationButtonText(const QString &text);
    QString operationButtonText() const;
    void setOperationButtonType(int type);
    int operationButtonType() const { return m_buttonType; }
    void setOperationButtonVisible(bool visible);
    bool isOperationButtonVisible() const { return m_buttonVisible; }

    void setHoverStayModeEnabled(bool on);
    bool isHoverStayModeEnabled() const { return m_hoverStay; }

    // The message.
    void setDefaultText(const QString &text) override;

    void show(QWidget *parent, Qt::Alignment alignment) override;
    using KLiteWidgetContainerWindow::show;

Q_SIGNALS:
    void operationButtonClicked();

protected:
    void initUi() override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    enum class Phase { Idle, ShowingUp, Staying, FadingOut };

    void startStay();
    void onStayTimeout();
    void startFadeOut();
    void updateIcon();
    void updateButtonLook();

    MessageType m_messageType = InformationMessage;
    IconType m_iconType = InformationIcon;
    bool m_autoHide = true;
    bool m_autoVisible = true;
    int m_showUpMs = 200;
    int m_stayMs = 2000;
    int m_offMs = 200;
    int m_buttonType = PushButtonType;
    bool m_buttonVisible = false;
    bool m_hoverStay = false;
    bool m_hovered = false;
    Phase m_phase = Phase::Idle;

    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QPushButton *m_button = nullptr;
    QTimer *m_stayTimer = nullptr;
    QPointer<QPropertyAnimation> m_fade;
};
