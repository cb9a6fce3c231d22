// Tracking of the host's main window and document tab bar, found by class
// name among the visible top-level windows: it tells when the main window is
// deactivated and activated again, and when the document changes (a tab
// switch, or the host's document-closing event). It never swallows an event.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace lumoai {

class KAiReflowWindowTracker : public QObject
{
    Q_OBJECT
public:
    explicit KAiReflowWindowTracker(QObject *parent = nullptr);
    ~KAiReflowWindowTracker() override;

    // Finds and watches the main window and the tab bar; does nothing while
    // it already watches one of them.
    void hook();
    void unhook();

    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void documentChanged();
    void deactivated();
    void activated();

private Q_SLOTS:
    void onTabChanged();

private:
    bool m_hooked = false;
    QPointer<QWidget> m_docTabBar;
    QPointer<QWidget> m_mainWindow;
};

} // namespace lumoai
