// The demo editor's main window: documents in tabs, a status line that says
// what the editor found and did, in numbers, and a dock with the usage
// events as they are posted. It owns the add-on's controller and the host
// side that the controller talks to.
//
// Global namespace: the add-on finds a host's main window by the class name
// KxPdfMainWindow and treats event type 32798 at it as "the document is
// closing".
#pragma once

#include "controller/aireflow.h"

#include <QtCore/QPointer>
#include <QtWidgets/QMainWindow>

#include <memory>

class KDocTab;
class KDocTabbar;
class QAction;
class QDockWidget;
class QLabel;
class QStackedWidget;
class QTreeWidget;

namespace lumodemo {
class DemoReflowHost;
class PageFixRun;
class PdfDocument;
struct BlockEdit;
} // namespace lumodemo

class KxPdfMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The host's event for a document that is about to close.
    static constexpr int kDocumentClosingEvent = 32798;

    // `controller` may be null when the add-on could not be loaded; the
    // window then works as a plain editor. The window takes ownership.
    explicit KxPdfMainWindow(lumoai::IAiReflowUiController *controller,
                             const QString &addOnProblem = QString());
    ~KxPdfMainWindow() override;

    bool openDocument(const QString &path, QString *error = nullptr);
    KDocTab *currentTab() const;
    lumoai::IAiReflowUiController *controller() const { return m_controller; }
    KDocTabbar *tabBar() const { return m_tabs; }

    // Fills the screen's available area; on a small screen the event dock
    // moves below the documents.
    void fitToScreen();
    // Off: closing with unsaved changes asks nothing (for scripted runs).
    void setConfirmDiscard(bool confirm) { m_confirmDiscard = confirm; }

    // The status line's message, and what it said last.
    void setStatus(const QString &text);
    QString status() const;

    // Runs the editor's own check on the current document's last change and
    // offers the fix when the edited block collides or leaves the body.
    void checkLayout();
    // Edit > AI Fix: enabled exactly while the current document's last edit
    // overlaps another block or runs past the body; shows the tip bar at the
    // block again (it hides by itself after a few seconds).
    QAction *aiFixAction() const { return m_aiFixAction; }
    void offerFixAgain();
    // Edit > Fix All on This Page: every block of the page in view that an
    // edit made overflow or overlap, fixed one after another, each as one
    // fix of the add-on with the checks of a single fix; one undo step for
    // the page and a summary on the status line at the end. The add-on's
    // Stop ends the whole run.
    QAction *fixAllAction() const { return m_fixAllAction; }
    void fixAllOnPage();
    bool pageFixRunning() const { return m_pageRun != nullptr; }

    // The host side of a fix, called by DemoReflowHost.
    void requestFix();
    bool replacePages(const std::vector<int> &pages, const QString &path);
    void undoReplace();
    // The add-on calls prepareForReflow when a fix starts and again after its
    // outcome; the second tells the status line how the fix ended.
    void fixMilestone();

Q_SIGNALS:
    // A block edit was applied to the current document.
    void blockEdited();
    void documentReplaced();
    void replacementUndone();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildMenus();
    void buildEventDock();
    void addEventRow(const QString &name);
    void updateAccountLabel();
    void updateAccountActions();
    void updateAiFixAction();
    void onFixFailed(const QString &message);
    // Asks the add-on to fix `edit`; false when it could not be asked.
    bool startFix(const std::shared_ptr<const lumodemo::BlockEdit> &edit);
    void continuePageRun();
    void finishPageRun();
    void updateTitle();
    void onCurrentTabChanged();
    void onEditRequested(KDocTab *tab, int page, int block, const QString &text);
    void closeTab(int index);
    void openFile();
    void saveFile(bool choosePath);
    void undoLastChange();
    void zoomBy(qreal factor);
    void geometryChanged();
    void followEventLog();
    void removeLeftoverPreEditFile();

    lumoai::IAiReflowUiController *m_controller = nullptr;
    std::unique_ptr<lumodemo::DemoReflowHost> m_host;
    KDocTabbar *m_tabs = nullptr;
    QStackedWidget *m_stack = nullptr;
    QTreeWidget *m_events = nullptr;
    QDockWidget *m_eventDock = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_zoomLabel = nullptr;
    QLabel *m_accountLabel = nullptr;
    QAction *m_undoAction = nullptr;
    QAction *m_aiFixAction = nullptr;
    QAction *m_fixAllAction = nullptr;
    QAction *m_signInAction = nullptr;
    QAction *m_signOutAction = nullptr;
    QAction *m_withdrawAction = nullptr;
    QAction *m_grantAction = nullptr;
    QString m_lastStatus;
    bool m_confirmDiscard = true;
    enum class FixPhase { None, Requested, Running };
    FixPhase m_fixPhase = FixPhase::None;
    bool m_fixAnswered = false; // a result was accepted or refused
    QString m_fixFailure; // what the add-on logged about the running fix's failure
    QString m_preEditFile; // the page before the edit, for the last fix asked for
    std::shared_ptr<const lumodemo::BlockEdit> m_fixEdit; // what the running fix is for
    QString m_fixOutcome; // how the accepted result set the block, for the page's run
    QString m_fixRefusal; // why the editor refused the result
    bool m_fixUndone = false; // the running fix's result was taken back
    bool m_fixUnanswered = false; // the run's last fix ended with neither result nor failure
    std::unique_ptr<lumodemo::PageFixRun> m_pageRun;
    QPointer<KDocTab> m_pageRunTab;
};
