/*
 * Answers the add-on's questions about the view and passes its page operations on to the main
 * window or the current tab's document. The current tab is looked up on every call, so an answer
 * follows tab switches, and calls that need a tab report failure or zero without one.
 * mapPageRectToGlobal() also remembers the tip bar's page, box and anchor, from which
 * followTipBar() later moves the bar.
 */
#include "reflowhost.h"

#include "doctab.h"
#include "document.h"
#include "editrun.h"
#include "fixrequest.h"
#include "mainwindow.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QApplication>

#include <cmath>

namespace lumodemo {

bool DemoReflowHost::mapPageRectsToGlobal(int pageIndex, const QVector<QRectF> &rects, int &x,
                                          int &y, int &width, int &height)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab || rects.isEmpty())
        return false;
    QRect covered;
    // The result is the smallest screen rectangle around all the rects. One that cannot be mapped
    // fails the whole call, and the output values are written only after the loop, so they stay as
    // they were.
    for (const QRectF &rect : rects) {
        const QRect global = tab->mapPageRectToGlobal(pageIndex, rect.normalized());
        if (global.isNull())
            return false;
        covered = covered.united(global);
    }
    x = covered.x();
    y = covered.y();
    width = std::max(1, covered.width());
    height = std::max(1, covered.height());
    return true;
}

bool DemoReflowHost::mapPageRectToGlobal(int pageIndex, const lumoai::AiReflowBox &box, int &x,
                                         int &y)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    const QRect global
        = tab->mapPageRectToGlobal(pageIndex, QRectF(box.left, box.top, box.width(), box.height()));
    if (global.isNull())
        return false;
    // Above the block's top edge, centred on its visible part so the bar
    // stays on screen for a block wider than the view.
    const QRect visible = global.intersected(tab->visibleGlobalRect());
    // A block from x 100 to 900 in a view that starts at 300 is centred at 600, not 500. If no
    // part is visible, the whole block's centre is used.
    x = (visible.isEmpty() ? global : visible).center().x();
    y = global.top();
    // Kept for followTipBar(), which maps the same box again after the view has moved.
    m_tipPage = pageIndex;
    m_tipBox = box;
    m_tipAnchor = QPoint(x, y);
    return true;
}

void DemoReflowHost::followTipBar()
{
    KDocTab *tab = m_window->currentTab();
    QWidget *bar = nullptr;
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->objectName() == QLatin1String("aiReflowTipBar") && widget->isVisible())
            bar = widget;
    }
    if (!bar || !tab || m_tipPage < 0)
        return;
    // The old anchor must be copied first, because the mapping below overwrites m_tipAnchor. The
    // bar then moves by the difference, which keeps its offset from the anchor: if the anchor goes
    // from y 200 to 150, the bar goes up by 50.
    const QPoint before = m_tipAnchor;
    int x = 0;
    int y = 0;
    if (!mapPageRectToGlobal(m_tipPage, m_tipBox, x, y))
        return;
    if (!tab->visibleGlobalRect().contains(QPoint(x, y))) {
        // Out of sight: Edit > AI Fix (Ctrl+Shift+F) runs the fix.
        if (m_window->controller())
            m_window->controller()->hideTipBar();
        return;
    }
    bar->move(bar->pos() + QPoint(x, y) - before);
}

bool DemoReflowHost::placeWidget(int width, int height, int margin, int &x, int &y)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    // Bottom centre of the view.
    const QRect view = tab->visibleGlobalRect();
    x = view.center().x() - width / 2;
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. For a view with top 100
    // and height 800, bottom is 899, so a widget 60 high with margin 20 starts at 900 - 60 - 20 =
    // 820.
    y = view.bottom() + 1 - height - margin;
    return true;
}

bool DemoReflowHost::placeToast(int width, int margin, int &x, int &y)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    // Top centre of the view.
    const QRect view = tab->visibleGlobalRect();
    x = view.center().x() - width / 2;
    y = view.top() + margin;
    return true;
}

int DemoReflowHost::pageCount()
{
    KDocTab *tab = m_window->currentTab();
    return tab ? tab->document()->pageCount() : 0;
}

bool DemoReflowHost::exportPages(std::vector<int> &pages, const std::wstring &pdfPath)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    QString error;
    if (!tab->document()->exportPages(pages, QString::fromStdWString(pdfPath), &error)) {
        // The add-on only gets false back, so the reason is shown on the status line here.
        m_window->setStatus(QStringLiteral("Export for the AI fix failed: ") + error);
        return false;
    }
    return true;
}

bool DemoReflowHost::replacePages(const std::vector<int> &pages, const std::wstring &pdfPath)
{
    return m_window->replacePages(pages, QString::fromStdWString(pdfPath));
}

void DemoReflowHost::undoReplace()
{
    m_window->undoReplace();
}

void DemoReflowHost::refreshView()
{
    if (KDocTab *tab = m_window->currentTab())
        tab->viewport()->update();
}

void DemoReflowHost::onFixRequested()
{
    m_window->requestFix();
}

void DemoReflowHost::prepareForReflow()
{
    // Nothing may change under the fix: an open editor is dropped.
    KDocTab *tab = m_window->currentTab();
    // The open editor is closed before the window hears of the milestone, and false discards its
    // text.
    if (tab && tab->isEditing())
        tab->endEdit(false);
    m_window->fixMilestone();
}

bool DemoReflowHost::visibleViewportRect(QRect &rect)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    rect = tab->visibleGlobalRect();
    return true;
}

bool DemoReflowHost::isViewActive()
{
    // Qt counts a minimized window as visible, so that state needs its own test.
    return m_window->isVisible() && !m_window->isMinimized() && m_window->currentTab();
}

bool DemoReflowHost::fileIdentity(QString &integrityCheckValue, QString &cloudFileId)
{
    KDocTab *tab = m_window->currentTab();
    if (!tab)
        return false;
    const QString sha1 = tab->document()->fileSha1();
    // Without a hash there is no identity to give, and both output strings stay untouched.
    if (sha1.isEmpty())
        return false;
    integrityCheckValue = sha1;
    cloudFileId.clear(); // a local file has none
    return true;
}

} // namespace lumodemo
