/*
 * Drives the demo's main window through a fixed script of user actions and checks after each one
 * that the window, its floating helpers and the document have reacted, leaving pictures and a log
 * in an output directory. The constructor builds the list of steps, start() clears earlier output,
 * and runStep() and poll() then hand over to each other: one performs a step's action, the other
 * asks its condition until it holds, names a problem or runs out of time. Order matters, since a
 * step works on the edit, tip bar or toast that earlier ones left behind. The outcome is the
 * argument of finished: 0 or 1.
 */
#include "headlessrun.h"

#include "doctab.h"
#include "document.h"
#include "mainwindow.h"
#include "pagescanvas.h"

#include "nzolite/kcoreapplication.h"
#include "nzolite/kdcinfo.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeySequence>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>

#include <cmath>
#include <cstdio>

namespace lumodemo {

namespace {

// Typed after the paragraph's own text: about two lines more, so that it
// runs well into the paragraph below, yet a fix that shrinks it a little can
// still fit it into its box.
const char kAddedText[] = " A third barrel is planned for the orchard corner, where the young "
                          "trees need water most in their first summers.";

// Typed into the same paragraph after the kept fix: far more than any
// smaller type can fit above the paragraph below, so the fix cannot succeed.
const char kTooMuchText[]
    = " The orchard corner needs a path as well, laid with gravel from the old drive, and a "
      "bench under the pear tree for the long evenings. The hedge along the lane wants cutting "
      "back before the birds nest, the compost bays need new boards, and the shed roof leaks "
      "at its north corner whenever the wind turns. All of it is planned for the autumn, when "
      "the beds are empty and there is time for the larger jobs of the year.";

// Visibility is part of the match: a hidden window of that name counts as absent, so callers read
// null as "not on screen now".
QWidget *visibleTopLevel(const QString &objectName)
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->objectName() == objectName && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Null when the application object is not a KCoreApplication. The constructor then connects
// nothing, no adoption is counted, and the step that keeps the result times out.
KDcInfoC *collector()
{
    auto *app = qobject_cast<KCoreApplication *>(QCoreApplication::instance());
    return app ? app->getDcInfo() : nullptr;
}

// With no window or tab this falls back to Opened. No step waits for that value, so a missing tab
// reads as "not there yet" or as a mismatch instead of a null access.
PdfDocument::StateKind stateOf(KxPdfMainWindow *window)
{
    KDocTab *tab = window ? window->currentTab() : nullptr;
    return tab ? tab->document()->current().kind : PdfDocument::StateKind::Opened;
}

// The paragraph to edit: a multi-line block with paragraphs close above and
// below it, so that a longer text runs into the next one.
int blockToEdit(const QVector<TextBlock> &blocks)
{
    // The gap is in page units with y growing downwards: a box ending at 300 and a neighbour
    // starting at 312 give 12, which is close. Touching or overlapping boxes give 0 or less and do
    // not count. The left/right test keeps out blocks in another column, and a neighbour of a
    // single line, such as a heading, is passed over.
    auto closeTo = [&blocks](int i, bool below) {
        const QRectF box = blocks[i].box;
        for (int j = 0; j < blocks.size(); ++j) {
            const QRectF other = blocks[j].box;
            const qreal gap = below ? other.top() - box.bottom() : box.top() - other.bottom();
            if (j != i && gap > 0 && gap < 20 && other.left() < box.right()
                && other.right() > box.left() && blocks[j].lines.size() > 1)
                return true;
        }
        return false;
    };
    // The first match in block order wins. The action that clicks the paragraph and the condition
    // that checks it both search page 0 this way, so they agree on whether such a paragraph
    // exists.
    for (int i = 0; i < blocks.size(); ++i) {
        if (blocks[i].lines.size() > 1 && closeTo(i, false) && closeTo(i, true))
            return i;
    }
    return -1;
}

// Two full-width paragraphs with a block close below, far apart, other than
// the one the run edits first (`except`): the first and the last there are.
QVector<int> paragraphsToLengthen(const QVector<TextBlock> &blocks, int except = -1)
{
    // Looser than blockToEdit(): only the space below is looked at, and the neighbour there may be
    // a single line.
    QVector<int> found;
    for (int i = 0; i < blocks.size(); ++i) {
        if (i == except || blocks[i].lines.size() < 2)
            continue;
        for (int j = 0; j < blocks.size(); ++j) {
            const QRectF a = blocks[i].box;
            const QRectF b = blocks[j].box;
            if (j != i && b.top() > a.bottom() && b.top() - a.bottom() < 20
                && b.left() < a.right() && b.right() > a.left()) {
                found << i;
                // One close neighbour is enough. Going on would list the same block again for a
                // second one, and the later comparison with the blocks awaiting a fix would fail.
                break;
            }
        }
    }
    // Candidates {2, 5, 9} become {2, 9}. The indices stay in rising order, which the later steps
    // need because they compare whole vectors. Fewer than two are returned as they are; the step
    // that lengthens them reports that.
    if (found.size() > 2)
        found = { found.first(), found.last() };
    return found;
}

// sendEvent() delivers before it returns, so the event can live on the stack and the target has
// already reacted when the next call is made.
void sendMouse(QWidget *target, QEvent::Type type, const QPoint &at)
{
    // The first button argument is the one that caused the event, the second the buttons held
    // afterwards. That is why a release names the left button but reports none as held.
    QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

} // namespace

HeadlessRun::HeadlessRun(KxPdfMainWindow *window, const QString &outputDir)
    : m_window(window), m_outputDir(outputDir)
{
    // This interval is also the rhythm at which conditions are asked again, so they have to be
    // cheap and fit to run many times.
    m_poll.setInterval(40);
    connect(&m_poll, &QTimer::timeout, this, &HeadlessRun::poll);
    if (KDcInfoC *events = collector()) {
        // The signal carries only a name, so the answer is read from the last entry of the
        // collector's list. That relies on the event being in the list before the signal goes out.
        connect(events, &KDcInfoC::eventPosted, this, [this, events](const QString &name) {
            const QVector<KDcEvent> all = events->events();
            if (name == QLatin1String("ai_resultuse") && !all.isEmpty()
                && all.last().fields.value(QStringLiteral("answer_use")) == QLatin1String("adopt"))
                ++m_adoptEvents;
        });
    }
    addSteps();
}

// A Step holds its name, an action run once, a condition, a limit in milliseconds and a picture
// name. An empty action means the step only waits; an empty picture name means none is taken. A
// condition returns false to be asked again, true with an empty problem to pass, and true with a
// problem to fail at once. Since it can run many times, whatever it changes must be guarded by a
// flag, as the pictures and the Stop click are.
void HeadlessRun::addSteps()
{
    // Shared by the steps that wait for the bar. m_waitingFor has no influence on the result; it
    // only goes into the message if the step times out.
    auto tipBarShown = [this](QString &) {
        m_waitingFor = QStringLiteral("a visible top-level window named \"aiReflowTipBar\" with "
                                      "a push button");
        return tipBarButton() != nullptr;
    };
    auto toastShown = [this](QString &problem) {
        // The status bar is up only while a fix runs, so its picture has to be caught while
        // polling for the toast. The flag takes the result of the save: a failed save is tried
        // again on the next poll, a good one is not repeated by the second fix.
        if (!m_fixingPictureTaken && statusBarVisible()) {
            m_fixingPictureTaken = savePicture(QStringLiteral("05-fixing.png"));
        }
        m_waitingFor = QStringLiteral("a visible KLiteToastWidget, faded in");
        QString text;
        QAbstractButton *button = nullptr;
        // The toast is looked up afresh on each poll, so no pointer to it is kept between polls.
        // The opacity limit sits just below 1, so that the end of the fade need not match exactly.
        QWidget *toast = resultToast(&text, &button);
        // Seen once it has faded in.
        if (!toast || toast->windowOpacity() < 0.99)
            return false;
        // In the session's language, as the add-on labels it (its text, in
        // its translation file, not the editor's).
        static const char addOn[] = "lumoai::KAiReflowUiController";
        const QString undo = QCoreApplication::translate(addOn, "Undo");
        // A toast without Undo cannot turn into the expected one by waiting, so this ends the step
        // with the toast's own words instead of letting the 40 seconds run out.
        if (!button || button->text() != undo) {
            problem = QStringLiteral("the result toast says \"%1\" without Undo; status line: %2")
                          .arg(text, m_window->status());
            return true;
        }
        // The toast is only a claim; the document has to agree that its current state is a
        // replacement before the step passes.
        if (stateOf(m_window) != PdfDocument::StateKind::Replacement) {
            problem = QStringLiteral("the toast offers Undo but the page was not replaced");
            return true;
        }
        return true;
    };
    // Finds the button when pressed, not when the steps are built: the bar comes and goes, and the
    // script is put together before there is one.
    auto pressFixNow = [this] {
        if (QAbstractButton *button = tipBarButton())
            button->click();
    };

    // A page count alone is not enough. windowHandle() is null until the native window exists, and
    // exposure means that the window system shows it, which later steps need when they map page
    // positions to the screen and take pictures.
    m_steps << Step { QStringLiteral("open the sample"),
                      {},
                      [this](QString &) {
                          KDocTab *tab = m_window->currentTab();
                          return tab && tab->document()->pageCount() > 0 && m_window->windowHandle()
                              && m_window->windowHandle()->isExposed();
                      },
                      10000,
                      QStringLiteral("01-opened.png") };
    m_steps << Step {
        QStringLiteral("double-click a paragraph to edit it"),
        [this] {
            KDocTab *tab = m_window->currentTab();
            const QVector<TextBlock> &blocks = tab->document()->pageText(0).blocks;
            const int block = blockToEdit(blocks);
            if (block < 0)
                return;
            // Scrolling has to come before the page's place on the canvas is read, or the click
            // would land where the block was before.
            tab->ensurePageRectVisible(0, blocks[block].box);
            const QRectF page = tab->pageRectOnCanvas(0);
            // Block boxes are in unscaled page units. With the page at (10, 20) on the canvas,
            // zoom 1.5 and a block centre of (200, 100), the click goes to (310, 170).
            const QPoint at = (page.topLeft() + blocks[block].box.center() * tab->zoom()).toPoint();
            QWidget *canvas = tab->canvas();
            // Press, release, double-click, release is the sequence Qt delivers for a real
            // double-click; the second press arrives as the double-click event itself.
            sendMouse(canvas, QEvent::MouseButtonPress, at);
            sendMouse(canvas, QEvent::MouseButtonRelease, at);
            sendMouse(canvas, QEvent::MouseButtonDblClick, at);
            sendMouse(canvas, QEvent::MouseButtonRelease, at);
        },
        [this](QString &problem) {
            // An action has no way to report a problem: when it finds no paragraph it just
            // returns. The search is repeated here so that the run fails with the reason, not with
            // a timeout.
            KDocTab *tab = m_window->currentTab();
            if (blockToEdit(tab->document()->pageText(0).blocks) < 0) {
                problem = QStringLiteral("the sample has no paragraph between two others");
                return true;
            }
            return tab->isEditing();
        },
        5000, QString()
    };
    m_steps << Step { QStringLiteral("type a longer text"),
                      [this] {
                          QTextEdit *editor = m_window->currentTab()->editor();
                          // insertPlainText() writes at the cursor, and the condition asks for the
                          // new text at the very end, so the cursor must be moved there first.
                          editor->moveCursor(QTextCursor::End);
                          editor->insertPlainText(QString::fromUtf8(kAddedText));
                      },
                      [this](QString &) {
                          QTextEdit *editor = m_window->currentTab()->editor();
                          return editor
                              && editor->toPlainText().endsWith(QString::fromUtf8(kAddedText));
                      },
                      5000, QStringLiteral("02-editing.png") };
    m_steps << Step { QStringLiteral("apply it with Ctrl+Return"),
                      [this] {
                          QTextEdit *editor = m_window->currentTab()->editor();
                          // Sent straight to the editor, so it arrives whichever window has the
                          // keyboard focus.
                          QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
                          QCoreApplication::sendEvent(editor, &press);
                      },
                      [this](QString &problem) {
                          KDocTab *tab = m_window->currentTab();
                          const PdfDocument::State &state = tab->document()->current();
                          // Both are needed: the kind says that the current state is an edit, and
                          // the edit itself is read just below and by the zoom step.
                          if (state.kind != PdfDocument::StateKind::Edit || !state.edit)
                              return false;
                          // An edit that fits its box would give no reason for a tip bar. Stopping
                          // here names the cause, where the next step could only report that no
                          // bar came.
                          if (!state.edit->problem.any())
                              problem = QStringLiteral("the edit fits; nothing to fix: ")
                                  + m_window->status();
                          return true;
                      },
                      5000, QStringLiteral("03-edited.png") };
    m_steps << Step { QStringLiteral("wait for the tip bar"),
                      {},
                      tipBarShown,
                      8000,
                      QStringLiteral("04-tipbar.png") };
    m_steps << Step {
        QStringLiteral("zoom in: the tip bar follows its block"),
        [this] {
            KDocTab *tab = m_window->currentTab();
            const BlockEdit &edit = *tab->document()->current().edit;
            // Both tops have to be noted before the zoom changes, as the condition compares how
            // far block and bar moved, not where they are.
            m_blockTopBefore = tab->mapPageRectToGlobal(edit.page, edit.newExtent).top();
            QWidget *bar = visibleTopLevel(QStringLiteral("aiReflowTipBar"));
            m_barTopBefore = bar ? bar->geometry().top() : 0;
            tab->setZoom(tab->zoom() * 1.1);
        },
        [this](QString &problem) {
            KDocTab *tab = m_window->currentTab();
            const BlockEdit &edit = *tab->document()->current().edit;
            // If the block's top goes from 400 to 436 it moved by 36; a bar going from 380 to 415
            // moved by 35, and the difference of 1 is within the 2 pixels allowed for rounding.
            // This condition never returns false and is first asked straight after the action, so
            // the bar has to have followed by the time setZoom() returns.
            const int moved = tab->mapPageRectToGlobal(edit.page, edit.newExtent).top()
                - m_blockTopBefore;
            QWidget *bar = visibleTopLevel(QStringLiteral("aiReflowTipBar"));
            if (!bar)
                problem = QStringLiteral("the tip bar went away on zooming");
            else if (std::abs(bar->geometry().top() - m_barTopBefore - moved) > 2)
                problem = QStringLiteral("the block moved by %1 px, the tip bar by %2 px")
                              .arg(moved)
                              .arg(bar->geometry().top() - m_barTopBefore);
            return true;
        },
        3000, QStringLiteral("04c-zoomed.png")
    };
    m_steps << Step { QStringLiteral("the tip bar hides by itself"),
                      {},
                      [this](QString &problem) {
                          m_waitingFor = QStringLiteral("the tip bar to hide by itself");
                          // A bar without a usable button counts as gone too. Its going must not
                          // take the fix with it: the action has to stay enabled, because the next
                          // step triggers it.
                          if (tipBarButton())
                              return false;
                          if (!m_window->aiFixAction()->isEnabled())
                              problem = QStringLiteral("the AI Fix action is not enabled while "
                                                       "the edit still overlaps");
                          return true;
                      },
                      10000,
                      QStringLiteral("04a-tipbar-gone.png") };
    m_steps << Step { QStringLiteral("run the fix with Ctrl+Shift+F"),
                      [this] {
                          // The shortcut's action, as the key press reaches it.
                          m_window->aiFixAction()->trigger();
                      },
                      [this](QString &problem) {
                          // trigger() goes past the key binding, so the binding is compared
                          // separately. A tip bar at this point would mean that the action offered
                          // the fix again and did not start it.
                          if (m_window->aiFixAction()->shortcut()
                              != QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F))
                              problem = QStringLiteral("AI Fix is not on Ctrl+Shift+F");
                          else if (tipBarButton())
                              problem = QStringLiteral("Ctrl+Shift+F showed the tip bar instead "
                                                       "of running the fix");
                          return true;
                      },
                      5000, QString() };
    m_steps << Step { QStringLiteral("wait for the result toast"),
                      {},
                      toastShown,
                      40000,
                      QStringLiteral("06-fixed.png") };
    m_steps << Step { QStringLiteral("the status line says how the block was set"),
                      {},
                      [this](QString &problem) {
                          // Read after the toast has appeared and before Undo is pressed, while
                          // the line still speaks of the fix.
                          const QString said = m_window->status();
                          if (!said.startsWith(QLatin1String("Set at ")))
                              problem = QStringLiteral("the status line does not say how the "
                                                       "block was set: ") + said;
                          return true;
                      },
                      3000, QString() };
    m_steps << Step { QStringLiteral("press Undo"),
                      [this] {
                          QAbstractButton *button = nullptr;
                          resultToast(nullptr, &button);
                          if (button)
                              button->click();
                      },
                      [this](QString &) {
                          // Undo has to do two things: bring the document back to the overlapping
                          // edit, which the next step's tip bar depends on, and take the toast
                          // away.
                          return stateOf(m_window) == PdfDocument::StateKind::Edit
                              && !resultToast();
                      },
                      5000, QStringLiteral("07-undone.png") };
    m_steps << Step { QStringLiteral("wait for the tip bar again"),
                      {},
                      tipBarShown,
                      8000,
                      QStringLiteral("08-tipbar-again.png") };
    m_steps << Step { QStringLiteral("press Fix Now again"), pressFixNow,
                      [this](QString &) { return tipBarButton() == nullptr; }, 5000, QString() };
    m_steps << Step { QStringLiteral("wait for the result toast again"),
                      {},
                      toastShown,
                      40000,
                      QStringLiteral("09-fixed-again.png") };
    m_steps << Step { QStringLiteral("keep the result"),
                      {},
                      [this](QString &) {
                          m_waitingFor = QStringLiteral("the toast to go away by itself and an "
                                                        "\"ai_resultuse\" event that adopts");
                          // Nothing is pressed here. The toast has to leave by itself, the
                          // connection made in the constructor has to have counted an adoption,
                          // and the replacement must still be in place; the earlier undone fix
                          // shows why the state is asked for as well.
                          return !resultToast() && m_adoptEvents > 0
                              && stateOf(m_window) == PdfDocument::StateKind::Replacement;
                      },
                      15000,
                      QStringLiteral("10-kept.png") };
    m_steps << Step { QStringLiteral("AI Fix is off once the page fits"),
                      {},
                      [this](QString &problem) {
                          // The counterpart of the check made when the tip bar hid: there the
                          // overlap remained and the action had to be enabled, here the overlap is
                          // gone.
                          if (m_window->aiFixAction()->isEnabled())
                              problem = QStringLiteral("the AI Fix action is enabled after the "
                                                       "fix was kept");
                          return true;
                      },
                      1000, QString() };
    m_steps << Step { QStringLiteral("edit the paragraph again, far longer"),
                      [this] {
                          KDocTab *tab = m_window->currentTab();
                          // The current state is the kept replacement, whose edit still tells
                          // which block it belongs to, so the same paragraph is opened again. If
                          // that fails the action types nothing, the state stays a replacement,
                          // and the condition waits until the step times out.
                          const PdfDocument::State &state = tab->document()->current();
                          if (!state.edit || !tab->beginEdit(0, state.edit->block))
                              return;
                          QTextEdit *editor = tab->editor();
                          editor->moveCursor(QTextCursor::End);
                          // The count here and the repeated(3) in the condition belong together;
                          // changing one without the other fails the step.
                          for (int i = 0; i < 3; ++i)
                              editor->insertPlainText(QString::fromUtf8(kTooMuchText));
                          QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
                          QCoreApplication::sendEvent(editor, &press);
                      },
                      [this](QString &problem) {
                          const PdfDocument::State &state
                              = m_window->currentTab()->document()->current();
                          // The kept fix is a Replacement and also has an edit, so it is the kind
                          // that tells the new edit from the old state.
                          if (state.kind != PdfDocument::StateKind::Edit || !state.edit)
                              return false;
                          if (!state.edit->newText.endsWith(QString::fromUtf8(kTooMuchText).repeated(3)))
                              problem = QStringLiteral("the edit did not take the typed text");
                          return true;
                      },
                      5000, QStringLiteral("11-too-long.png") };
    m_steps << Step { QStringLiteral("wait for the tip bar for the long edit"),
                      {},
                      tipBarShown,
                      8000,
                      QString() };
    m_steps << Step { QStringLiteral("press Fix Now for the long edit"), pressFixNow,
                      [this](QString &) { return tipBarButton() == nullptr; }, 5000, QString() };
    m_steps << Step { QStringLiteral("the status line says why it cannot fit"),
                      {},
                      [this](QString &problem) {
                          m_waitingFor = QStringLiteral("a status line that says the fix cannot "
                                                        "fit and how many words to cut");
                          const QString said = m_window->status();
                          // A success message will not turn into a refusal, so it ends the step at
                          // once. The phrase is taken through the window's own tr() to match
                          // whatever language it is shown in, and trimmed of its trailing space.
                          if (said.contains(KxPdfMainWindow::tr("AI result accepted: ").trimmed())) {
                              problem = QStringLiteral("the long edit was fixed after all");
                              return true;
                          }
                          // Besides the two parts of the message, the state must still be Edit: a
                          // fix that cannot fit has to leave the user's text as it was.
                          return said.contains(QLatin1String("cannot fit"))
                              && said.contains(QLatin1String("Shorten it by about"))
                              && stateOf(m_window) == PdfDocument::StateKind::Edit;
                      },
                      40000,
                      QStringLiteral("12-cannot-fit.png") };
    // Fix all on this page: the long edit taken back, two paragraphs
    // lengthened, every block that runs into another fixed in one run, and
    // one undo for the page.
    m_steps << Step { QStringLiteral("undo the long edit with Ctrl+Z"),
                      [this] {
                          // The action is found by object name among the window's children. If it
                          // is missing nothing is undone, and the condition reports that the page
                          // is not back at the kept fix.
                          if (auto *undo = m_window->findChild<QAction *>(
                                  QStringLiteral("demoUndoAction")))
                              undo->trigger();
                      },
                      [this](QString &problem) {
                          if (stateOf(m_window) != PdfDocument::StateKind::Replacement)
                              problem = QStringLiteral("the page is not back at the kept fix");
                          return true;
                      },
                      3000, QString() };
    m_steps << Step {
        QStringLiteral("lengthen two more paragraphs"),
        [this] {
            KDocTab *tab = m_window->currentTab();
            const PdfDocument::State &kept = tab->document()->current();
            // The block of the kept fix is left out, so that the two new edits are the only ones
            // awaiting a fix. Without such an edit, -1 matches no index and excludes none.
            m_fixAllBlocks = paragraphsToLengthen(tab->document()->pageText(0).blocks,
                                                  kept.edit ? kept.edit->block : -1);
            // The indices were taken once, before the first edit, and the steps up to the end
            // compare with them, so they must go on naming the same blocks while the page changes.
            for (int block : qAsConst(m_fixAllBlocks)) {
                if (!tab->beginEdit(0, block))
                    return;
                QTextEdit *editor = tab->editor();
                editor->moveCursor(QTextCursor::End);
                editor->insertPlainText(QString::fromUtf8(kAddedText));
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
                QCoreApplication::sendEvent(editor, &press);
            }
        },
        [this](QString &problem) {
            if (m_fixAllBlocks.size() != 2) {
                problem = QStringLiteral("the sample has no two paragraphs to lengthen");
                return true;
            }
            // Compared by value and order, so blocksAwaitingFix() has to list the blocks in rising
            // order like m_fixAllBlocks. A count of 2 in the message therefore means that two
            // other blocks are waiting.
            const QVector<int> awaiting
                = m_window->currentTab()->document()->blocksAwaitingFix(0);
            if (awaiting != m_fixAllBlocks)
                problem = QStringLiteral("%1 blocks await a fix, not the two edited")
                              .arg(awaiting.size());
            return true;
        },
        5000, QStringLiteral("13-two-edits.png")
    };
    m_steps << Step { QStringLiteral("Edit > Fix All on This Page"),
                      [this] {
                          // Cleared so that this run gets its own picture; the flag is still set
                          // from the first fix.
                          m_fixingPictureTaken = false;
                          // Has to be read before the trigger. The summary, undo and Stop steps
                          // all measure the document's states against this number.
                          m_statesBeforeFixAll
                              = m_window->currentTab()->document()->stateCount();
                          m_window->fixAllAction()->trigger();
                      },
                      [this](QString &) {
                          if (!m_fixingPictureTaken && statusBarVisible())
                              m_fixingPictureTaken
                                  = savePicture(QStringLiteral("14-fixing-all.png"));
                          m_waitingFor = QStringLiteral("the run to end with its summary");
                          // Asked for the first time straight after trigger(), so the window has
                          // to report the run as going on from the moment the action returns;
                          // otherwise the step would pass before anything was fixed.
                          return !m_window->pageFixRunning();
                      },
                      60000, QString() };
    m_steps << Step { QStringLiteral("the summary says both were fixed, one undo step"),
                      {},
                      [this](QString &problem) {
                          const QString said = m_window->status();
                          PdfDocument *document = m_window->currentTab()->document();
                          // Two fixes must share one undo step: from 6 states the run has to
                          // arrive at 7, not 8. The summary is checked first because its text
                          // explains best why a run fell short.
                          if (!said.contains(QLatin1String("2 blocks fixed")))
                              problem = QStringLiteral("the summary: ") + said;
                          else if (document->stateCount() != m_statesBeforeFixAll + 1)
                              problem = QStringLiteral("the run made %1 changes, not one")
                                            .arg(document->stateCount() - m_statesBeforeFixAll);
                          else if (!document->blocksAwaitingFix(0).isEmpty())
                              problem = QStringLiteral("a block still awaits a fix");
                          return true;
                      },
                      3000, QStringLiteral("15-fixed-all.png") };
    m_steps << Step { QStringLiteral("one Ctrl+Z takes the page's fixes back"),
                      [this] {
                          // The last fix's toast would offer the same; the
                          // editor's own undo is what a user reaches for later.
                          if (auto *undo = m_window->findChild<QAction *>(
                                  QStringLiteral("demoUndoAction")))
                              undo->trigger();
                      },
                      [this](QString &problem) {
                          PdfDocument *document = m_window->currentTab()->document();
                          // A single undo must bring the count back to the one before the run and
                          // make both edits wait again. This is also the starting point the next
                          // step needs.
                          if (document->stateCount() != m_statesBeforeFixAll)
                              problem = QStringLiteral("the undo did not take the run back");
                          else if (document->blocksAwaitingFix(0) != m_fixAllBlocks)
                              problem = QStringLiteral("the two edits are not back");
                          return true;
                      },
                      3000, QStringLiteral("16-fix-all-undone.png") };
    m_steps << Step { QStringLiteral("Fix All again, and Stop during its first fix"),
                      [this] {
                          m_stopPressed = false;
                          m_window->fixAllAction()->trigger();
                      },
                      [this](QString &problem) {
                          m_waitingFor = QStringLiteral("the add-on's status bar with its Stop "
                                                        "button, then the run's end");
                          // This condition has two phases. Until the button has been found and
                          // clicked it keeps returning false, also on the poll that clicks; after
                          // that it waits for the run to end. The flag keeps it to one click. If
                          // the run were over before a button was seen, the step would end in its
                          // timeout.
                          if (!m_stopPressed) {
                              if (QAbstractButton *stop = statusBarButton()) {
                                  stop->click();
                                  m_stopPressed = true;
                              }
                              return false;
                          }
                          if (m_window->pageFixRunning())
                              return false;
                          // A run stopped during its first fix may leave nothing behind: the state
                          // count and the waiting blocks must be those from before the trigger.
                          PdfDocument *document = m_window->currentTab()->document();
                          if (!m_window->status().contains(QLatin1String("stopped"),
                                                           Qt::CaseInsensitive))
                              problem = QStringLiteral("the summary does not say the run was "
                                                       "stopped: ")
                                  + m_window->status();
                          else if (document->stateCount() != m_statesBeforeFixAll
                                   || document->blocksAwaitingFix(0) != m_fixAllBlocks)
                              problem = QStringLiteral("the stopped run changed the page");
                          return true;
                      },
                      60000, QStringLiteral("17-fix-all-stopped.png") };
}

void HeadlessRun::start()
{
    // Must come before the first report or picture, as neither creates the directory.
    QDir().mkpath(m_outputDir);
    // Pictures of an earlier run would pass for this one's.
    const QDir out(m_outputDir);
    // These names appear in no step's picture field: the log, the two pictures taken in the middle
    // of a step and the one of a failure. The log has to go because report() appends to it.
    QStringList ours { QStringLiteral("steps.txt"), QStringLiteral("05-fixing.png"),
                       QStringLiteral("14-fixing-all.png"), QStringLiteral("failed.png") };
    for (const Step &step : qAsConst(m_steps))
        ours << step.picture;
    for (const QString &name : qAsConst(ours)) {
        // Steps without a picture add an empty name, and filePath() of that would give the
        // directory itself.
        if (!name.isEmpty()) {
            QFile::remove(out.filePath(name));
            // The second picture that savePicture() writes on a real display.
            QFile::remove(out.filePath(QStringLiteral("screen-") + name));
        }
    }
    m_clock.start();
    // runStep() counts up before it looks, so -1 makes the first step number 0.
    m_current = -1;
    runStep();
}

// Called by start() and then, after a pause, by poll() when a step has passed. Going beyond the
// last step is the only way to finished(0).
void HeadlessRun::runStep()
{
    ++m_current;
    if (m_current >= m_steps.size()) {
        m_poll.stop();
        report(QStringLiteral("all %1 steps happened").arg(m_steps.size()));
        Q_EMIT finished(0);
        return;
    }
    // Started before the action, so the time an action takes counts towards the step's limit.
    m_stepClock.start();
    // The text left by the previous step would otherwise appear in this step's timeout message.
    m_waitingFor.clear();
    if (m_steps[m_current].action)
        m_steps[m_current].action();
    // poll() stops the timer when a step passes, so it has to be started again here.
    if (!m_poll.isActive())
        m_poll.start();
    // A step whose result is there at once passes without waiting for the timer. If it does, the
    // call has already stopped the timer and arranged the next step by the time it returns.
    poll();
}

void HeadlessRun::poll()
{
    if (m_current < 0 || m_current >= m_steps.size())
        return;
    // Tested on each poll, because the conditions and the log line below use the window without
    // asking.
    if (!m_window) {
        fail(QStringLiteral("the window is gone"));
        return;
    }
    const Step &step = m_steps[m_current];
    QString problem;
    // True only means that the step is decided; the problem text tells whether it passed.
    if (step.done(problem)) {
        if (!problem.isEmpty()) {
            fail(problem);
            return;
        }
        QString line = QStringLiteral("%1: ok").arg(step.name);
        if (!step.picture.isEmpty()) {
            // Taken before anything else can run, so it shows the state that met the condition. A
            // picture that cannot be written fails the run even though the step itself worked.
            if (!savePicture(step.picture)) {
                fail(QStringLiteral("cannot save %1").arg(step.picture));
                return;
            }
            line += QStringLiteral(" (") + step.picture + QLatin1Char(')');
        }
        report(line + QStringLiteral(" | ") + m_window->status());
        // Let the event loop settle before the next step acts.
        m_poll.stop();
        // With the timer stopped, the finished step is not judged and logged a second time during
        // the pause. The 150 ms are also longer than the 120 ms delay in savePicture(), so the
        // screen is grabbed before the next action changes it.
        QTimer::singleShot(150, this, &HeadlessRun::runStep);
        return;
    }
    // Looked at only after the condition has said no, so a step that comes true late still passes
    // on that poll. The two texts go into one arg() call, which keeps a percent sign and digit in
    // the first from being taken as the place for the second.
    if (m_stepClock.elapsed() > step.timeoutMs)
        fail(QStringLiteral("did not happen within %1 ms%2; status line: %3")
                 .arg(step.timeoutMs)
                 .arg(m_waitingFor.isEmpty()
                          ? QString()
                          : QStringLiteral(" (waited for ") + m_waitingFor + QLatin1Char(')'),
                      m_window->status()));
}

// Ends the run: the timer is stopped and no further step is arranged. The picture is taken before
// the signal goes out, since the receiver may close things down.
void HeadlessRun::fail(const QString &why)
{
    m_poll.stop();
    // Outside the range of steps there is no name to give, so "run" stands in.
    const QString name = m_current >= 0 && m_current < m_steps.size() ? m_steps[m_current].name
                                                                      : QStringLiteral("run");
    if (m_window)
        savePicture(QStringLiteral("failed.png"));
    report(QStringLiteral("%1: FAILED: %2").arg(name, why));
    Q_EMIT finished(1);
}

void HeadlessRun::report(const QString &line)
{
    // Seconds with two decimals, padded to six characters so that the lines align: 3250 ms gives
    // "[  3.25 s] ".
    const QString stamped
        = QStringLiteral("[%1 s] ").arg(m_clock.elapsed() / 1000.0, 6, 'f', 2) + line;
    std::fprintf(stdout, "%s\n", stamped.toLocal8Bit().constData());
    // Without the flush, lines could sit in the buffer when the output goes to a pipe or file and
    // be lost if the process ends abruptly.
    std::fflush(stdout);
    // Opened and closed for each line, so the log on disk is complete up to the last report. If it
    // cannot be opened the line still goes to standard output. The file is UTF-8, while the
    // console gets the local encoding.
    QFile log(QDir(m_outputDir).filePath(QStringLiteral("steps.txt")));
    if (log.open(QIODevice::Append | QIODevice::Text))
        log.write(stamped.toUtf8() + '\n');
}

// Returns whether the composed picture was written. The extra screen grab on xcb has no part in
// the result, as it usually happens after the return.
bool HeadlessRun::savePicture(const QString &name)
{
    // On a real display also what the screen shows: the window manager and
    // the server decide there how the floating windows look (a window with
    // no compositor behind it shows no translucency).
    // The server shows a window once it has painted it: a moment later.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QString path = QDir(m_outputDir).filePath(QStringLiteral("screen-") + name);
        // The path is captured by value because the grab can run after this function has returned,
        // and the window is tested again at that time. With this object as the timer's context, a
        // pending grab is dropped if the object is destroyed.
        auto grab = [this, path] {
            if (QScreen *screen = m_window ? m_window->screen() : nullptr)
                screen->grabWindow(0).save(path);
        };
        // A failed run ends at once: its screen as it is.
        if (name == QLatin1String("failed.png"))
            grab();
        else
            QTimer::singleShot(120, this, grab);
    }
    return composeScreen(m_window).save(QDir(m_outputDir).filePath(name));
}

// Paints the window and the floating windows over it into one image, without asking the screen, so
// it also works on platforms that have none. Only windows that meet the main window's frame are
// included.
QImage HeadlessRun::composeScreen(QWidget *window)
{
    const QRect frame = window->frameGeometry();
    const qreal ratio = window->devicePixelRatioF();
    // The image is sized in device pixels: a frame of 800 by 600 at a ratio of 1.5 gives 1200 by
    // 900. With the ratio set on the image, the painting below goes on in logical coordinates.
    QImage image((QSizeF(frame.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(0x30, 0x33, 0x38));
    QPainter painter(&image);
    // The frame includes the title bar and borders, the grabbed content does not. With the frame
    // at (100, 100) and the content at (101, 130) it is drawn at (1, 30), and the fill colour
    // shows where the decoration would be.
    painter.drawPixmap(window->geometry().topLeft() - frame.topLeft(), window->grab());
    // Floating windows in the order they were made, which is the order they
    // stack in: the tip bar, overlay and status bar, then toasts.
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget == window || !widget->isVisible() || widget->isMinimized()
            || !widget->geometry().intersects(frame))
            continue;
        // grab() renders the widget's content without its window opacity, so a toast in the middle
        // of its fade would look solid without this.
        painter.setOpacity(widget->windowOpacity());
        const QPoint at = widget->geometry().topLeft() - frame.topLeft();
        // A window shaped by a mask shows only inside it, as on a screen.
        const QRegion mask = widget->mask();
        // An empty mask means an unshaped window, not an invisible one. Setting the whole image
        // then also removes the clip left by the window painted before. A mask is in the widget's
        // own coordinates, hence the shift.
        painter.setClipRegion(mask.isEmpty() ? QRegion(image.rect()) : mask.translated(at));
        painter.drawPixmap(at, widget->grab());
    }
    painter.end();
    return image;
}

// Null both when no bar is shown and when it has no button that can be pressed; the steps use it
// to ask whether the bar is there as well as to get the button.
QAbstractButton *HeadlessRun::tipBarButton() const
{
    QWidget *bar = visibleTopLevel(QStringLiteral("aiReflowTipBar"));
    if (!bar)
        return nullptr;
    const QList<QPushButton *> buttons = bar->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->isVisible() && button->isEnabled())
            return button;
    }
    return nullptr;
}

// Takes the first visible toast, recognised by class name. Either output may be null when the
// caller has no use for it. Without a toast neither is written, so callers initialise them first;
// with one, the button is set to null if none is visible, while the text stays untouched if all
// labels are empty.
QWidget *HeadlessRun::resultToast(QString *text, QAbstractButton **button) const
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (!widget->isVisible() || !widget->inherits("KLiteToastWidget"))
            continue;
        if (text) {
            const QList<QLabel *> labels = widget->findChildren<QLabel *>();
            for (QLabel *label : labels) {
                // No break here: with several labels that have text, the last one wins. The same
                // goes for the visible buttons below.
                if (!label->text().isEmpty())
                    *text = label->text();
            }
        }
        if (button) {
            *button = nullptr;
            const QList<QPushButton *> buttons = widget->findChildren<QPushButton *>();
            for (QPushButton *candidate : buttons) {
                if (candidate->isVisible())
                    *button = candidate;
            }
        }
        return widget;
    }
    return nullptr;
}

// Matches the start of the object name, so bars with differing endings are found too. A bar
// without a usable button does not end the search; the next one is tried.
QAbstractButton *HeadlessRun::statusBarButton() const
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (!widget->isVisible()
            || !widget->objectName().startsWith(QLatin1String("aiReflowStatusBar")))
            continue;
        const QList<QPushButton *> buttons = widget->findChildren<QPushButton *>();
        for (QPushButton *button : buttons) {
            if (button->isVisible() && button->isEnabled())
                return button;
        }
    }
    return nullptr;
}

// Asks for the bar alone, so it also holds while the bar has no button to press. That suits the
// pictures, which need only the bar, whereas the Stop step needs statusBarButton().
bool HeadlessRun::statusBarVisible() const
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->isVisible()
            && widget->objectName().startsWith(QLatin1String("aiReflowStatusBar")))
            return true;
    }
    return false;
}

} // namespace lumodemo
