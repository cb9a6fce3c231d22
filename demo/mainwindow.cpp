/*
 * Shows PDF documents in tabs and drives the AI fix for an edited paragraph that no longer fits
 * its page. An applied edit goes through checkLayout, which offers the tip bar; requestFix or a
 * page's run then hands the edit to startFix, the returned page arrives through replacePages, and
 * fixMilestone settles the outcome when the session ends. These steps share the m_fix fields,
 * which startFix resets for each fix, and m_pageRun, which keeps single fixes and layout checks
 * out while it is set. The controller may be null: editing, undo and saving then still work, and
 * the status line says why no fix is offered.
 */
#include "mainwindow.h"

#include "addonlog.h"
#include "doctab.h"
#include "doctabbar.h"
#include "document.h"
#include "pagefixrun.h"
#include "reflowhost.h"

#include "nzolite/kaccountsdk.h"
#include "nzolite/kcoreapplication.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryFile>
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QScreen>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDockWidget>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

using lumodemo::BlockEdit;
using lumodemo::PdfDocument;

namespace {

// Null when the application object is not a KCoreApplication, so callers test the result before
// using it.
KAccountSdkProxy *accounts()
{
    auto *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->getAccountSDK() : nullptr;
}

KDcInfoC *collector()
{
    auto *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->getDcInfo() : nullptr;
}

// The fields worth a column; the rest are in the row's tool tip.
QString summaryOf(const KDcEvent &event)
{
    // Empty fields are left out and the order is that of the list, not of the event: scene "edit"
    // with result "ok" reads "scene=edit, result=ok".
    QStringList parts;
    for (const char *key : { "click_operate", "scene", "result", "answer_use", "discontinue_reason",
                             "open_position" }) {
        const QString value = event.fields.value(QString::fromLatin1(key));
        if (!value.isEmpty())
            parts << QString::fromLatin1(key) + QLatin1Char('=') + value;
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

// Takes ownership of the controller, which the destructor deletes. When it is null, addOnProblem
// supplies the reason shown in the status line.
KxPdfMainWindow::KxPdfMainWindow(lumoai::IAiReflowUiController *controller,
                                 const QString &addOnProblem)
    : m_controller(controller), m_host(std::make_unique<lumodemo::DemoReflowHost>(this))
{
    setObjectName(QStringLiteral("demoMainWindow"));
    resize(1280, 880);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tabs = new KDocTabbar(central);
    m_stack = new QStackedWidget(central);
    layout->addWidget(m_tabs);
    layout->addWidget(m_stack, 1);
    setCentralWidget(central);
    connect(m_tabs, &KDocTabbar::curSubWindowChanged, this, &KxPdfMainWindow::onCurrentTabChanged);
    connect(m_tabs, &QTabBar::tabCloseRequested, this, &KxPdfMainWindow::closeTab);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("demoStatusLine"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A refusal's reason runs long; it wraps rather than being cut off.
    m_status->setWordWrap(true);
    m_zoomLabel = new QLabel(this);
    m_accountLabel = new QLabel(this);
    statusBar()->addWidget(m_status, 1);
    statusBar()->addPermanentWidget(m_accountLabel);
    statusBar()->addPermanentWidget(m_zoomLabel);

    buildMenus();
    buildEventDock();

    if (KAccountSdkProxy *account = accounts())
        connect(account, &KAccountSdkProxy::loginInfoChanged, this,
                &KxPdfMainWindow::updateAccountLabel);
    if (lumodemo::AddOnLog *log = lumodemo::AddOnLog::instance())
        connect(log, &lumodemo::AddOnLog::fixFailed, this, &KxPdfMainWindow::onFixFailed);
    // These updates use the account actions and the labels without testing them, so they come
    // after buildMenus and after the labels are made.
    updateAccountLabel();
    updateAiFixAction();
    updateTitle();

    if (m_controller) {
        m_controller->setHost(m_host.get());
        m_controller->refreshAiAccess();
        setStatus(tr("Ready. Double-click a paragraph to edit it."));
    } else {
        setStatus(tr("The AI add-on is not loaded (%1); editing works without AI Fix.")
                      .arg(addOnProblem));
    }
}

// The controller is detached and deleted here in the body because m_host is a member and is
// destroyed only after the body ends; the other order would leave the controller with a dangling
// host.
KxPdfMainWindow::~KxPdfMainWindow()
{
    if (m_controller) {
        // The controller never calls the host after this, so the host can go.
        m_controller->setHost(nullptr);
        delete m_controller;
        m_controller = nullptr;
    }
    removeLeftoverPreEditFile();
    if (KDcInfoC *events = collector())
        events->setEventLogFile(QString());
}

void KxPdfMainWindow::buildMenus()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open..."), this, &KxPdfMainWindow::openFile,
                    QKeySequence::Open);
    file->addAction(
        tr("&Save"), this, [this] { saveFile(false); }, QKeySequence::Save);
    file->addAction(
        tr("Save &As..."), this, [this] { saveFile(true); }, QKeySequence::SaveAs);
    file->addAction(
        tr("&Close Tab"), this, [this] { closeTab(m_tabs->currentIndex()); },
        QKeySequence::Close);
    file->addSeparator();
    file->addAction(tr("&Quit"), this, &QWidget::close, QKeySequence::Quit);

    QMenu *edit = menuBar()->addMenu(tr("&Edit"));
    m_undoAction = edit->addAction(tr("&Undo"), this, &KxPdfMainWindow::undoLastChange,
                                   QKeySequence::Undo);
    m_undoAction->setObjectName(QStringLiteral("demoUndoAction"));
    edit->addSeparator();
    m_aiFixAction = edit->addAction(tr("AI &Fix"), this,
                                    &KxPdfMainWindow::offerFixAgain,
                                    QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    m_aiFixAction->setObjectName(QStringLiteral("demoAiFixAction"));
    m_aiFixAction->setToolTip(tr("Run the AI fix for the edited block that overlaps or "
                                 "runs past the page body (Ctrl+Shift+F)"));
    QToolBar *tools = addToolBar(tr("Edit"));
    tools->setObjectName(QStringLiteral("demoEditToolBar"));
    tools->setMovable(false);
    tools->addAction(m_undoAction);
    m_fixAllAction = edit->addAction(tr("Fix &All on This Page"), this,
                                     &KxPdfMainWindow::fixAllOnPage);
    m_fixAllAction->setObjectName(QStringLiteral("demoFixAllAction"));
    m_fixAllAction->setToolTip(tr("Run the AI fix for every edited block of the page in view "
                                  "that overlaps or runs past the page body, one after another"));
    // Added only now so that the tool bar reads Undo, AI Fix, Fix All, the same order as the Edit
    // menu.
    tools->addAction(m_aiFixAction);
    tools->addAction(m_fixAllAction);

    QMenu *view = menuBar()->addMenu(tr("&View"));
    // The two zoom factors are reciprocals (1.25 x 0.8 = 1), so one step in and one step out
    // cancel each other.
    view->addAction(
        tr("Zoom &In"), this, [this] { zoomBy(1.25); }, QKeySequence::ZoomIn);
    view->addAction(
        tr("Zoom &Out"), this, [this] { zoomBy(0.8); }, QKeySequence::ZoomOut);
    view->addAction(
        tr("&Actual Size"), this,
        [this] {
            if (KDocTab *tab = currentTab())
                tab->setZoom(1.0);
        },
        QKeySequence(Qt::CTRL | Qt::Key_0));
    view->addAction(tr("Fit &Width"), this, [this] {
        if (KDocTab *tab = currentTab())
            tab->fitWidth();
    });

    QMenu *account = menuBar()->addMenu(tr("&Account"));
    m_signInAction = account->addAction(tr("Sign &In as Demo User"), this, [this] {
        if (KAccountSdkProxy *proxy = accounts())
            proxy->signIn(QStringLiteral("demo-user"), QStringLiteral("Demo User"), true);
        if (m_controller)
            m_controller->refreshAiAccess();
        updateAccountLabel();
        setStatus(tr("Signed in as Demo User, with the AI privilege"));
    });
    m_signOutAction = account->addAction(tr("Sign &Out"), this, [this] {
        if (KAccountSdkProxy *proxy = accounts())
            proxy->signOut();
        updateAccountLabel();
        setStatus(tr("Signed out: AI Fix is not offered"));
    });
    account->addSeparator();
    m_withdrawAction = account->addAction(tr("&Withdraw AI Privilege"), this, [this] {
        if (KAccountSdkProxy *proxy = accounts())
            proxy->setAiPrivilege(false);
        // The add-on keeps its answer per user until asked again.
        if (m_controller)
            m_controller->refreshAiAccess();
        updateAccountLabel();
        setStatus(tr("AI privilege withdrawn: AI Fix is not offered"));
    });
    m_grantAction = account->addAction(tr("&Grant AI Privilege"), this, [this] {
        if (KAccountSdkProxy *proxy = accounts())
            proxy->setAiPrivilege(true);
        if (m_controller)
            m_controller->refreshAiAccess();
        updateAccountLabel();
        setStatus(tr("AI privilege granted"));
    });
}

void KxPdfMainWindow::buildEventDock()
{
    auto *dock = new QDockWidget(tr("Usage events"), this);
    m_eventDock = dock;
    dock->setObjectName(QStringLiteral("demoEventDock"));
    m_events = new QTreeWidget(dock);
    m_events->setObjectName(QStringLiteral("demoEventList"));
    m_events->setColumnCount(3);
    m_events->setHeaderLabels(
        { tr("Time"), tr("Event"), tr("Details") });
    m_events->setRootIsDecorated(false);
    // The list grows by a row with each event; equal row heights spare the view from measuring
    // each one.
    m_events->setUniformRowHeights(true);
    m_events->header()->setStretchLastSection(true);
    m_events->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_events->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    dock->setWidget(m_events);
    dock->setMinimumWidth(300);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    resizeDocks({ dock }, { 430 }, Qt::Horizontal);
    if (KDcInfoC *events = collector()) {
        connect(events, &KDcInfoC::eventPosted, this, &KxPdfMainWindow::addEventRow);
        // The add-on's Stop button is the user's word to end a page's run;
        // the host hears of it through the add-on's usage event.
        connect(events, &KDcInfoC::eventPosted, this, [this, events](const QString &name) {
            if (!m_pageRun || name != QLatin1String("ai_finishrequest"))
                return;
            // The signal carries only the event's name, so the fields are read from the newest
            // entry. This relies on the collector storing an event before it emits the signal.
            const QVector<KDcEvent> all = events->events();
            // A finish event alone does not stop the run, since a fix that ends for another reason
            // should let the next block have its turn. Only the reason user_cancel counts as the
            // user's stop.
            if (!all.isEmpty()
                && all.last().fields.value(QStringLiteral("discontinue_reason"))
                    == QLatin1String("user_cancel"))
                m_pageRun->stop();
        });
    }
}

// Appends a row for the event just posted, taking it as the last entry of the collector's list.
// The row shows the summary, the tool tip the complete set of fields.
void KxPdfMainWindow::addEventRow(const QString &name)
{
    KDcInfoC *events = collector();
    if (!events)
        return;
    const QVector<KDcEvent> all = events->events();
    if (all.isEmpty())
        return;
    const KDcEvent &event = all.last();
    auto *row = new QTreeWidgetItem(m_events);
    row->setText(0, QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    row->setText(1, name);
    row->setText(2, summaryOf(event));
    QStringList keys = event.fields.keys();
    // Sorted, so that the tool tips of two events can be compared line by line whatever order the
    // container gives its keys in.
    keys.sort();
    QStringList lines;
    for (const QString &key : qAsConst(keys))
        lines << key + QStringLiteral(" = ") + event.fields.value(key);
    row->setToolTip(2, lines.join(QLatin1Char('\n')));
    m_events->scrollToItem(row);
}

void KxPdfMainWindow::fitToScreen()
{
    QScreen *screen = this->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    setGeometry(area);
    // Below 1000 pixels the side column would take too much from the page, so the dock goes to the
    // bottom with a fifth of the height: on an 800 x 600 screen it gets 600 / 5 = 120 pixels. The
    // minimum width set for the side position is lifted with it.
    if (area.width() < 1000) {
        removeDockWidget(m_eventDock);
        addDockWidget(Qt::BottomDockWidgetArea, m_eventDock);
        // removeDockWidget hides the dock, and adding it again does not show it.
        m_eventDock->show();
        m_eventDock->setMinimumWidth(0);
        resizeDocks({ m_eventDock }, { area.height() / 5 }, Qt::Vertical);
    }
}

void KxPdfMainWindow::updateAccountActions()
{
    // Each item only where it changes something: signing in while signed
    // out, the privilege granted or withdrawn only for a signed-in user who
    // lacks or holds it.
    KAccountSdkProxy *proxy = accounts();
    IAccount *account = proxy ? proxy->getAccount(QString()) : nullptr;
    // Each test builds on the one before, so account is not dereferenced when null. With nobody
    // signed in both privilege items are off; with a user signed in exactly one of them is on.
    const bool signedIn = account && account->isLogined();
    const bool privileged = signedIn && account->hasAiPrivilege();
    m_signInAction->setEnabled(proxy && !signedIn);
    m_signOutAction->setEnabled(signedIn);
    m_withdrawAction->setEnabled(privileged);
    m_grantAction->setEnabled(signedIn && !privileged);
}

void KxPdfMainWindow::updateAccountLabel()
{
    // The actions are refreshed before the label because the signed-out case returns early below,
    // and they have to follow that change too.
    updateAccountActions();
    updateAiFixAction();
    KAccountSdkProxy *proxy = accounts();
    IAccount *account = proxy ? proxy->getAccount(QString()) : nullptr;
    if (!account || !account->isLogined()) {
        m_accountLabel->setText(tr("Signed out"));
        return;
    }
    m_accountLabel->setText(account->userName()
                            + (account->hasAiPrivilege() ? tr(" · AI privilege")
                                                         : tr(" · no AI privilege")));
}

// Rereads everything from the tab in front, so it can be called after any change of document, tab
// or zoom. A star after the name marks unsaved changes, in the window title and on the tab alike.
void KxPdfMainWindow::updateTitle()
{
    KDocTab *tab = currentTab();
    if (!tab) {
        setWindowTitle(tr("Lumo demo editor"));
        m_zoomLabel->clear();
        updateAiFixAction();
        return;
    }
    PdfDocument *document = tab->document();
    setWindowTitle(document->fileName()
                   + (document->isModified() ? QStringLiteral(" *") : QString())
                   + tr(" — Lumo demo editor"));
    m_zoomLabel->setText(QString::number(qRound(tab->zoom() * 100)) + QLatin1Char('%'));
    m_undoAction->setEnabled(document->canUndo());
    updateAiFixAction();
    const int index = m_tabs->indexOf(tab);
    if (index >= 0)
        m_tabs->setTabText(index,
                           document->fileName()
                               + (document->isModified() ? QStringLiteral(" *") : QString()));
}

// The text is also kept in m_lastStatus, because status() is more than a display: continuePageRun
// reads it to book why startFix could not start a fix.
void KxPdfMainWindow::setStatus(const QString &text)
{
    m_lastStatus = text;
    m_status->setText(text);
    m_status->setToolTip(text);
}

QString KxPdfMainWindow::status() const
{
    return m_lastStatus;
}

// On failure no tab is made and the reason goes to the status line, and also to the caller when it
// passed a pointer for it.
bool KxPdfMainWindow::openDocument(const QString &path, QString *error)
{
    QString problem;
    std::unique_ptr<PdfDocument> document = PdfDocument::open(path, &problem);
    if (!document) {
        if (error)
            *error = problem;
        setStatus(problem);
        return false;
    }
    // Taken before the move below, which leaves the unique pointer empty; the document itself
    // lives on in the tab.
    PdfDocument *opened = document.get();
    auto *tab = new KDocTab(std::move(document), m_stack);
    m_stack->addWidget(tab);
    connect(tab, &KDocTab::geometryChanged, this, &KxPdfMainWindow::geometryChanged);
    connect(tab, &KDocTab::zoomChanged, this, [this] { updateTitle(); });
    connect(tab, &KDocTab::message, this, &KxPdfMainWindow::setStatus);
    connect(tab, &KDocTab::editRequested, this,
            [this, tab](int page, int block, const QString &text) {
                onEditRequested(tab, page, block, text);
            });
    // updateTitle describes the tab in front, so a change in a document behind it has nothing to
    // refresh yet; the title is brought up to date when that tab is chosen.
    connect(opened, &PdfDocument::changed, this, [this, tab] {
        if (tab == currentTab())
            updateTitle();
    });
    const int index = m_tabs->addDocTab(tab, opened->fileName());
    m_tabs->setCurrentIndex(index);
    // setCurrentIndex sends no change signal when the index is already current, so the stack,
    // title and event log are brought in line by a direct call.
    onCurrentTabChanged();
    // Set after onCurrentTabChanged on purpose: the layout check queued there runs later still,
    // and leaves this line standing unless the document's current state is an edit.
    int blocks = 0;
    for (int page = 0; page < opened->pageCount(); ++page)
        blocks += opened->pageText(page).blocks.size();
    setStatus(tr("Opened %1: %2 page(s), %3 text blocks. Double-click a block to "
                             "edit it.")
                  .arg(opened->fileName())
                  .arg(opened->pageCount())
                  .arg(blocks));
    return true;
}

KDocTab *KxPdfMainWindow::currentTab() const
{
    return m_tabs ? m_tabs->currentDocTab() : nullptr;
}

// Brings the stack, the title and the event log in line with the tab in front. The layout check is
// queued rather than called, so it runs after the caller has finished with its own work and status
// text.
void KxPdfMainWindow::onCurrentTabChanged()
{
    KDocTab *tab = currentTab();
    if (tab)
        m_stack->setCurrentWidget(tab);
    updateTitle();
    followEventLog();
    // A pending problem of the document now shown is offered again.
    QTimer::singleShot(0, this, &KxPdfMainWindow::checkLayout);
}

void KxPdfMainWindow::followEventLog()
{
    KDcInfoC *events = collector();
    KDocTab *tab = currentTab();
    if (!events || !tab)
        return;
    // Beside the document: report.pdf logs to report.events.jsonl.
    const QFileInfo info(tab->document()->path());
    // completeBaseName drops only the last suffix, so notes.v2.pdf logs to notes.v2.events.jsonl.
    events->setEventLogFile(info.absolutePath() + QLatin1Char('/') + info.completeBaseName()
                            + QStringLiteral(".events.jsonl"));
}

// Applies the text a tab hands over from its editor, then has checkLayout judge the result. Text
// that is unchanged or cannot be applied ends with a status line and no layout check.
void KxPdfMainWindow::onEditRequested(KDocTab *tab, int page, int block, const QString &text)
{
    PdfDocument *document = tab->document();
    const QVector<lumodemo::TextBlock> &blocks = document->pageText(page).blocks;
    if (block < 0 || block >= blocks.size())
        return;
    // simplified() trims the ends and turns each run of white space into one space, so "a  b" and
    // "a b" compare equal and a difference in spacing or line breaks alone makes no edit.
    if (text.simplified() == blocks[block].text().simplified()) {
        setStatus(tr("Block %1 unchanged").arg(block + 1));
        return;
    }
    QString error;
    if (!document->editBlock(page, block, text, &error)) {
        setStatus(tr("The edit could not be applied: ") + error);
        return;
    }
    Q_EMIT blockEdited();
    checkLayout();
}

// AI Fix is on only while the newest state is an edit with a layout problem, which is why this is
// called after each change of document, tab or account. Fix All does not look for problems
// beforehand: a run that finds no block to fix simply ends with its summary. Both are off during a
// page's run.
void KxPdfMainWindow::updateAiFixAction()
{
    if (!m_aiFixAction)
        return;
    KDocTab *tab = currentTab();
    const PdfDocument::State *state = tab ? &tab->document()->current() : nullptr;
    m_aiFixAction->setEnabled(!m_pageRun && state && state->kind == PdfDocument::StateKind::Edit
                              && state->edit && state->edit->problem.any());
    if (m_fixAllAction)
        m_fixAllAction->setEnabled(tab && m_controller && !m_pageRun);
}

// With access the fix is started outright; without it checkLayout is called instead, since it puts
// the reason why no fix is offered into the status line.
void KxPdfMainWindow::offerFixAgain()
{
    updateAiFixAction();
    if (!m_aiFixAction->isEnabled()) {
        setStatus(tr("AI Fix: the last edit fits, nothing to fix"));
        return;
    }
    // The tip bar takes no keys; the shortcut asks for the fix itself, as the
    // bar's button does, when the add-on is there to run it.
    if (m_controller && m_controller->hasAiAccess()) {
        m_controller->hideTipBar();
        requestFix();
        return;
    }
    checkLayout();
}

// Judges the newest state only, after an edit, an undo or a change of tab. Each way out that finds
// no problem hides the tip bar, so a bar from an earlier state does not stay over a page it no
// longer fits.
void KxPdfMainWindow::checkLayout()
{
    updateAiFixAction();
    KDocTab *tab = currentTab();
    // A page's run says what it found when it ends.
    if (!tab || m_pageRun)
        return;
    const PdfDocument::State &state = tab->document()->current();
    if (state.kind != PdfDocument::StateKind::Edit || !state.edit) {
        if (m_controller)
            m_controller->hideTipBar();
        return;
    }
    const BlockEdit &edit = *state.edit;
    QString line
        = lumodemo::describeLayoutProblem(edit.block, edit.problem, edit.pageBefore.blocks);
    if (!edit.problem.any()) {
        if (m_controller)
            m_controller->hideTipBar();
        setStatus(line);
        return;
    }
    // The block is scrolled into view before the bar is shown, as the bar stands at the block's
    // place on the screen.
    tab->ensurePageRectVisible(edit.page, edit.newExtent);
    if (!m_controller) {
        setStatus(line + tr(". AI Fix is not available: the add-on is not loaded"));
        return;
    }
    if (!m_controller->hasAiAccess()) {
        setStatus(line
                  + tr(". AI Fix is not offered: no signed-in user with the AI "
                                   "privilege"));
        return;
    }
    setStatus(line + tr(". AI Fix is offered above the block (Edit > AI Fix, "
                                    "Ctrl+Shift+F, runs it)"));
    // The last argument is 0 for an overlap and 1 otherwise, so a block that both overlaps and
    // runs past the page body is offered as an overlap.
    m_controller->showTipBar(edit.page, lumodemo::toBox(edit.newExtent),
                             edit.problem.overlaps() ? 0 : 1);
}

// The way in for a single fix. A page's run does not pass through here but calls startFix with its
// own blocks, so the test of m_pageRun keeps a single fix from mixing into it.
void KxPdfMainWindow::requestFix()
{
    KDocTab *tab = currentTab();
    if (!tab || !m_controller || m_pageRun)
        return;
    const PdfDocument::State &state = tab->document()->current();
    if (state.kind != PdfDocument::StateKind::Edit || !state.edit) {
        setStatus(tr("Nothing to fix: the last change is not an edit"));
        return;
    }
    startFix(state.edit);
}

// Returns true once the request has been made, which does not yet mean that a fix is running: the
// caller can tell that none began when m_fixPhase is still Requested afterwards. On false the
// phase is untouched and the reason is in the status line. The edit is shared, so it stays alive
// in m_fixEdit even if the document's states change meanwhile.
bool KxPdfMainWindow::startFix(const std::shared_ptr<const BlockEdit> &fix)
{
    const BlockEdit &edit = *fix;
    lumoai::AiReflowRequest request = lumodemo::reflowRequestFor(edit);
    // The add-on exports the page as it is now through exportPages; the page
    // before the edit only the editor has, so it comes ready-made. The fix
    // takes the file over and removes it.
    removeLeftoverPreEditFile();
    // Used only to reserve a unique name: automatic removal is off so that the file outlives this
    // object, and it is closed before the export writes to it.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/lumo-demo-pre-edit-XXXXXX.pdf"));
    file.setAutoRemove(false);
    QString error;
    if (!file.open()) {
        setStatus(tr("Cannot make a file for the page before the edit: ")
                  + file.errorString());
        return false;
    }
    file.close();
    m_preEditFile = file.fileName();
    // The edit counts pages from 0 and the export from 1, so an edit on the first page asks for
    // page 0 + 1 = 1.
    if (!PdfDocument::exportPagesBefore(edit, { edit.page + 1 }, m_preEditFile, &error)) {
        removeLeftoverPreEditFile();
        setStatus(tr("Cannot export the page before the edit: ") + error);
        return false;
    }
    request.preEditPdfPath = m_preEditFile;
    // All of this is set before requestReflow, which can reach fixMilestone before it returns. Set
    // afterwards, the phase would overwrite the step to Running, and answers left from the last
    // fix could be taken for this one's.
    m_fixPhase = FixPhase::Requested;
    m_fixAnswered = false;
    m_fixFailure.clear();
    m_fixOutcome.clear();
    m_fixRefusal.clear();
    m_fixUndone = false;
    // Ties the returned page to this edit: replacePages passes it on to the document, which
    // matters in a page's run, where the block being fixed need not be the newest edit.
    m_fixEdit = fix;
    setStatus(tr("Asking the AI service to fit block %1 into %2 x %3 pt...")
                  .arg(edit.block + 1)
                  .arg(request.firstBlock.bounds.width())
                  .arg(request.firstBlock.bounds.height()));
    m_controller->requestReflow(request, { edit.newExtent });
    return true;
}

// Fixes the blocks of the page in view one at a time. This only checks the conditions and sets up
// m_pageRun; continuePageRun does the work, here for the first block and later from the event
// loop.
void KxPdfMainWindow::fixAllOnPage()
{
    KDocTab *tab = currentTab();
    if (!tab || m_pageRun)
        return;
    // A single fix and a run share the m_fix fields, so a run must not begin until the phase is
    // back to None.
    if (m_fixPhase != FixPhase::None) {
        setStatus(tr("Fix all: an AI fix is running; wait for it to end"));
        return;
    }
    if (!m_controller) {
        setStatus(tr("Fix all is not available: the add-on is not loaded"));
        return;
    }
    if (!m_controller->hasAiAccess()) {
        setStatus(tr("Fix all is not offered: no signed-in user with the AI privilege"));
        return;
    }
    // Done while m_pageRun is still empty. If closing the editor applies an edit, checkLayout may
    // bring up the tip bar, so the bar is hidden after this and not before.
    if (tab->isEditing())
        tab->endEdit(true);
    const int page = tab->currentPage();
    if (page < 0)
        return;
    m_controller->hideTipBar();
    m_pageRun = std::make_unique<lumodemo::PageFixRun>(tab->document(), page);
    m_pageRunTab = tab;
    updateAiFixAction();
    continuePageRun();
}

// Starts the next fix of the run or ends the run. It returns with at most one fix under way, and
// fixMilestone queues the next call when that one ends.
void KxPdfMainWindow::continuePageRun()
{
    if (!m_pageRun)
        return;
    // The last fix ended without a page or an error. By now the usage event of a Stop has arrived,
    // so stopped() can tell the user's stop from a fix that just ended.
    if (m_fixUnanswered) {
        m_fixUnanswered = false;
        m_pageRun->failed(m_pageRun->stopped() ? tr("stopped before its result came")
                                               : tr("the fix ended without a result"));
    }
    KDocTab *tab = currentTab();
    // Another document came to the front: the run ends with what it did.
    if (!tab || tab != m_pageRunTab) {
        m_pageRun->stop();
        finishPageRun();
        return;
    }
    // A block whose fix cannot start is booked as failed and the next one is tried at once. The
    // loop is left when a fix is running or next() has no block to give.
    for (;;) {
        const std::shared_ptr<const BlockEdit> edit = m_pageRun->next();
        if (!edit) {
            finishPageRun();
            return;
        }
        tab->ensurePageRectVisible(edit->page, edit->newExtent);
        if (!startFix(edit)) {
            // startFix leaves its reason in the status line, and it is read back before the next
            // block overwrites it.
            m_pageRun->failed(status());
            continue;
        }
        // The add-on starts a session at once for a user with access; one
        // that did not start (another still ending) leaves the block be.
        if (m_fixPhase == FixPhase::Requested) {
            // No fixMilestone call will come for this request, so the phase is put back here; left
            // at Requested, it would make later calls of fixAllOnPage believe a fix is running.
            m_fixPhase = FixPhase::None;
            removeLeftoverPreEditFile();
            m_pageRun->failed(tr("the AI fix did not start"));
            continue;
        }
        return;
    }
}

void KxPdfMainWindow::finishPageRun()
{
    if (!m_pageRun)
        return;
    // Moving the run out empties m_pageRun first, so whatever finish() sets off in the window
    // already sees no run, and updateTitle below can enable the AI actions again.
    std::unique_ptr<lumodemo::PageFixRun> run = std::move(m_pageRun);
    m_fixEdit.reset();
    // The fixes become one change even where the document went out of view.
    run->finish();
    const QString summary = run->summary();
    m_pageRunTab.clear();
    updateTitle();
    setStatus(summary);
}

// Takes over the page the add-on returns. False means the document refused it, with the reason in
// m_fixRefusal and the status line. The fields set here are read by fixMilestone when the session
// ends.
bool KxPdfMainWindow::replacePages(const std::vector<int> &pages, const QString &path)
{
    KDocTab *tab = currentTab();
    if (!tab)
        return false;
    lumodemo::ReplacementVerdict verdict;
    QString error;
    // Set before the outcome is known, because a refused page is an answer too; fixMilestone must
    // not report it as a fix without a result.
    m_fixAnswered = true;
    const bool replaced = m_fixEdit
        ? tab->document()->replacePagesFor(*m_fixEdit, pages, path, &verdict, &error)
        : tab->document()->replacePages(pages, path, &verdict, &error);
    if (!replaced) {
        // The error text comes first and the verdict's reason stands in when there is none.
        // fixMilestone reads an empty m_fixRefusal as acceptance, so a refusal has to leave a text
        // here.
        m_fixRefusal = error.isEmpty() ? verdict.reason : error;
        setStatus(tr("AI result refused: ") + m_fixRefusal);
        return false;
    }
    QString outcome;
    const PdfDocument::State &state = tab->document()->current();
    if (state.edit && state.edit->block >= 0
        && state.edit->block < state.edit->pageBefore.blocks.size()) {
        // The fixed block is the one of the returned page that covers most
        // of where the check found it.
        const QVector<lumodemo::TextBlock> &blocks
            = tab->document()->pageText(state.edit->page).blocks;
        // Starting from 0 with a strict comparison, a block that does not touch the extent is
        // never chosen, and the outcome stays empty if none does. With shared areas of 300 and
        // 1200 the second block wins; on a tie the earlier one stays.
        double best = 0;
        for (const lumodemo::TextBlock &block : blocks) {
            const QRectF common = block.box.intersected(verdict.fixedExtent);
            const double area = common.width() * common.height();
            if (area > best) {
                best = area;
                outcome = lumodemo::describeFitOutcome(lumodemo::fitOutcomeOf(
                    state.edit->pageBefore.blocks[state.edit->block], block));
            }
        }
    }
    m_fixOutcome = outcome;
    QString accepted = tr("AI result accepted: ") + verdict.reason;
    if (!outcome.isEmpty())
        accepted = outcome + QStringLiteral(". ") + accepted;
    setStatus(accepted);
    Q_EMIT documentReplaced();
    return true;
}

// Can be called at any time: the result of the removal is ignored, as the file may be gone
// already, and clearing the name keeps a later call from touching that path again.
void KxPdfMainWindow::removeLeftoverPreEditFile()
{
    // A fix that ran has removed it; one the add-on refused to start has not.
    if (!m_preEditFile.isEmpty())
        QFile::remove(m_preEditFile);
    m_preEditFile.clear();
}

// The call does not say which milestone was reached, so the phase tells: the first call after
// startFix means the session has begun, the second that it has ended. A call with no fix under way
// is ignored.
void KxPdfMainWindow::fixMilestone()
{
    switch (m_fixPhase) {
    case FixPhase::None:
        return;
    case FixPhase::Requested:
        m_fixPhase = FixPhase::Running;
        return;
    case FixPhase::Running:
        m_fixPhase = FixPhase::None;
        if (m_pageRun) {
            // Moved out, so that m_fixEdit is empty before the next fix while the edit stays alive
            // here for the word count.
            const std::shared_ptr<const BlockEdit> edit = std::move(m_fixEdit);
            // Tested first, because a fix that was undone also has an answer and no refusal and
            // would otherwise be booked as fixed.
            if (m_fixUndone) {
                m_pageRun->failed(tr("its fix was undone"));
            } else if (m_fixAnswered && m_fixRefusal.isEmpty()) {
                m_pageRun->fixed(m_fixOutcome);
            } else if (m_fixAnswered) {
                m_pageRun->failed(tr("the AI result was refused: %1").arg(m_fixRefusal));
            } else if (!m_fixFailure.isEmpty() && edit) {
                // After simplified() single spaces separate the words, so spaces plus one is their
                // number: "one two  three" becomes "one two three", 2 + 1 = 3. An empty text
                // counts as one word.
                const int words = edit->newText.simplified().count(QLatin1Char(' ')) + 1;
                m_pageRun->failed(lumodemo::PageFixRun::reasonOf(m_fixFailure, words));
            } else {
                // Stopped, or ended without a word: the add-on says which
                // only after this, so the block is booked once it has.
                m_fixUnanswered = true;
            }
            // The add-on is still ending this session: the next one starts
            // once it is done, and after its word whether the user stopped.
            QTimer::singleShot(0, this, &KxPdfMainWindow::continuePageRun);
            return;
        }
        // From here on it is a single fix. Only one that brought no page still needs a status
        // line, explained with the service's message if onFixFailed caught one.
        m_fixEdit.reset();
        // Accepted and refused results have said so already.
        if (m_fixAnswered)
            return;
        if (KDocTab *tab = currentTab()) {
            const PdfDocument::State &state = tab->document()->current();
            if (state.edit) {
                const int words = state.edit->newText.simplified().count(QLatin1Char(' ')) + 1;
                setStatus(lumodemo::explainFixFailure(m_fixFailure, state.edit->block, words));
                return;
            }
        }
        setStatus(tr("The AI fix ended without a result for the page; the "
                                 "document is unchanged"));
        return;
    }
}

// A message that comes while no fix is under way is dropped, and startFix clears the last one, so
// m_fixFailure belongs to the present fix.
void KxPdfMainWindow::onFixFailed(const QString &message)
{
    // The add-on's toast only says to retry; the service's reason is in its
    // log line, and the status line explains it when the fix ends.
    if (m_fixPhase != FixPhase::None)
        m_fixFailure = message;
}

// Called for an undo that comes from the add-on, not from the Edit menu. If the document refuses,
// nothing is booked and no signal is sent.
void KxPdfMainWindow::undoReplace()
{
    KDocTab *tab = currentTab();
    if (!tab)
        return;
    QString error;
    if (!tab->document()->undoReplacement(&error)) {
        setStatus(tr("Undo of the AI fix not possible: ") + error);
        return;
    }
    // Which way the undo is booked depends on the session. While it is still open the block has
    // not been booked, so a flag waits for fixMilestone; once it has ended the block already
    // counts as fixed, and the run itself is told to take that back. No layout check follows, as
    // the run reports at its end.
    if (m_pageRun) {
        // A fix of the run taken back (Undo on its toast, or Stop after the
        // page came back): that block is as it was, and the run goes on.
        if (m_fixPhase != FixPhase::None && m_fixAnswered && m_fixRefusal.isEmpty())
            m_fixUndone = true; // the running fix's own page
        else
            m_pageRun->fixUndone(tr("its fix was undone"));
        Q_EMIT replacementUndone();
        return;
    }
    setStatus(tr("AI fix undone: the page is back as it was after the edit"));
    Q_EMIT replacementUndone();
    // The edit's problem is back; offer the fix again once the add-on has
    // finished with the toast that asked for the undo.
    QTimer::singleShot(0, this, &KxPdfMainWindow::checkLayout);
}

void KxPdfMainWindow::undoLastChange()
{
    KDocTab *tab = currentTab();
    if (!tab)
        return;
    // While a block is being edited, Undo only ends that editing; the document's own changes wait
    // for the next Undo.
    if (tab->isEditing()) {
        tab->endEdit(false);
        return;
    }
    // Read before the undo, since afterwards current() is the state before the change and no
    // longer names it.
    const QString what = tab->document()->current().what;
    if (!tab->document()->undo()) {
        setStatus(tr("Nothing to undo"));
        return;
    }
    setStatus(tr("Undone: ") + what);
    // The state now in front may itself be an edit with a problem; checkLayout then offers its fix
    // again and replaces the line just set with that edit's own.
    checkLayout();
}

void KxPdfMainWindow::closeTab(int index)
{
    KDocTab *tab = m_tabs->docTab(index);
    // The menu passes currentIndex, which is -1 when no tab is open, so the tab is tested before
    // it is used.
    if (!tab)
        return;
    if (tab->document()->isModified()) {
        const auto answer = QMessageBox::question(
            this, tr("Close document"),
            tr("%1 has changes that are not saved. Close it anyway?")
                .arg(tab->document()->fileName()));
        if (answer != QMessageBox::Yes)
            return;
    }
    // The host's word that a document is closing: the add-on ends a fix of it.
    QEvent closing { QEvent::Type(kDocumentClosingEvent) };
    // sendEvent returns only when the event has been handled, so the add-on can end its fix while
    // the tab and its document still exist.
    QCoreApplication::sendEvent(this, &closing);
    m_tabs->removeDocTab(index);
    m_stack->removeWidget(tab);
    // Taking a widget out of the stack does not delete it. Deletion waits for the event loop,
    // because signals of the tab may still be on their way.
    tab->deleteLater();
    updateTitle();
}

void KxPdfMainWindow::openFile()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Open PDF"), QString(),
                                                      tr("PDF files (*.pdf)"));
    if (!path.isEmpty())
        openDocument(path);
}

// Save writes to the document's own path, Save As asks for one and starts from the present path.
// An empty answer means the dialog was cancelled and nothing is written.
void KxPdfMainWindow::saveFile(bool choosePath)
{
    KDocTab *tab = currentTab();
    if (!tab)
        return;
    QString path = tab->document()->path();
    if (choosePath) {
        path = QFileDialog::getSaveFileName(this, tr("Save PDF"), path,
                                            tr("PDF files (*.pdf)"));
        if (path.isEmpty())
            return;
    }
    QString error;
    if (tab->document()->saveAs(path, &error))
        setStatus(tr("Saved ") + path);
    else
        setStatus(error);
    // Done after a failed save as well: the title is read from the document, so it keeps the star
    // if the changes are still unsaved.
    updateTitle();
}

void KxPdfMainWindow::zoomBy(qreal factor)
{
    if (KDocTab *tab = currentTab())
        tab->setZoom(tab->zoom() * factor);
}

// The add-on's surfaces float over the window and do not move with it, so this runs on scrolling
// and zooming and on each move, resize or state change of the window. m_host is made in the
// constructor's initialiser list and needs no test here.
void KxPdfMainWindow::geometryChanged()
{
    if (m_controller)
        m_controller->updateGeometry();
    // The add-on leaves the tip bar where it was shown; the editor keeps it
    // at its block while the view zooms or scrolls.
    m_host->followTipBar();
}

void KxPdfMainWindow::closeEvent(QCloseEvent *event)
{
    // One question covers all the documents: the loop stops at the first modified one once the
    // user agrees. Without m_confirmDiscard, as in the scripted run, nothing is asked and no
    // dialog can hold up the end.
    for (int i = 0; i < m_tabs->count(); ++i) {
        KDocTab *tab = m_tabs->docTab(i);
        if (m_confirmDiscard && tab && tab->document()->isModified()) {
            const auto answer = QMessageBox::question(
                this, tr("Quit"),
                tr("Some documents have changes that are not saved. Quit anyway?"));
            if (answer != QMessageBox::Yes) {
                event->ignore();
                return;
            }
            break;
        }
    }
    // Only once the close is certain; a user who answers No keeps a fix that is under way.
    if (m_controller)
        m_controller->reset();
    QMainWindow::closeEvent(event);
}

void KxPdfMainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Minimising, maximising and full screen change where the surfaces belong; other change
    // events, such as a new font, pass without an update.
    if (event->type() == QEvent::WindowStateChange)
        geometryChanged();
}

void KxPdfMainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    geometryChanged();
}

void KxPdfMainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    geometryChanged();
}
