// The demo editor's side of the add-on's host interface: page geometry from
// the current document view, page export and replacement on the current
// document, and the fix request built from the edit that awaits it.
#pragma once

#include "controller/aireflow.h"
#include "fixrequest.h"

#include <QtCore/QPoint>

class KxPdfMainWindow;

namespace lumodemo {

class DemoReflowHost : public lumoai::IAiReflowHost
{
public:
    explicit DemoReflowHost(KxPdfMainWindow *window) : m_window(window) { }

    bool mapPageRectsToGlobal(int pageIndex, const QVector<QRectF> &rects, int &x, int &y,
                              int &width, int &height) override;
    bool mapPageRectToGlobal(int pageIndex, const lumoai::AiReflowBox &box, int &x,
                             int &y) override;
    bool placeWidget(int width, int height, int margin, int &x, int &y) override;
    bool placeToast(int width, int margin, int &x, int &y) override;
    int pageCount() override;
    int pageSpan() override { return 1; }
    bool exportPages(std::vector<int> &pages, const std::wstring &pdfPath) override;
    bool replacePages(const std::vector<int> &pages, const std::wstring &pdfPath) override;
    void undoReplace() override;
    void refreshView() override;
    void onFixRequested() override;
    void prepareForReflow() override;
    bool visibleViewportRect(QRect &rect) override;
    bool isViewActive() override;
    bool fileIdentity(QString &integrityCheckValue, QString &cloudFileId) override;

    // Moves a visible tip bar along with its block after the view zoomed or
    // scrolled; hides it when the block's top edge left the view.
    void followTipBar();

private:
    KxPdfMainWindow *m_window;
    // Where the add-on last anchored the tip bar, to move it by as much as
    // its block moves.
    int m_tipPage = -1;
    lumoai::AiReflowBox m_tipBox;
    QPoint m_tipAnchor;
};

} // namespace lumodemo
