// The floating surfaces of KAiReflowUiController as far as the session needs
// them: which surfaces are shown and for which page. Each operation that may
// be called from any thread first moves itself to the controller's thread.
#include "controller/uicontroller.h"

#include "log.h"

#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

namespace lumoai {

void KAiReflowUiController::showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody)
{
    if (postToOwnThread([this, pageIndex, blockBox, exceedsBody] {
            showTipBar(pageIndex, blockBox, exceedsBody);
        }))
        return;
    if (m_accessState != 1)
        return;
    LUMO_DEBUG() << "tip bar for page" << pageIndex << "exceedsBody=" << exceedsBody;
}

void KAiReflowUiController::hideTipBar()
{
    if (postToOwnThread([this] { hideTipBar(); }))
        return;
    if (m_tipBarTimer)
        m_tipBarTimer->stop();
    if (m_tipBar)
        m_tipBar->close();
    m_tipBar = nullptr;
}

void KAiReflowUiController::showToast(const QString &text, int toastType, const QString &buttonText,
                                      std::function<void()> onButton)
{
    Q_UNUSED(onButton);
    LUMO_DEBUG() << "toast:" << text << "type=" << toastType << "button=" << buttonText;
}

void KAiReflowUiController::showOverlay(int pageIndex, const QVector<QRectF> &rects)
{
    if (postToOwnThread([this, pageIndex, rects] { showOverlay(pageIndex, rects); }))
        return;
    m_overlayRecords.clear();
    if (rects.isEmpty()) {
        LUMO_WARNING() << "overlay has no rectangles";
        return;
    }
    m_overlayRecords.push_back(AiReflowOverlayRecord { pageIndex, rects });
}

void KAiReflowUiController::hideOverlay()
{
    if (postToOwnThread([this] { hideOverlay(); }))
        return;
    for (const QPointer<QWidget> &overlay : qAsConst(m_overlays)) {
        if (overlay)
            overlay->close();
    }
    m_overlays.clear();
    m_overlayRecords.clear();
}

void KAiReflowUiController::showStatusBar()
{
    if (postToOwnThread([this] { showStatusBar(); }))
        return;
    LUMO_DEBUG() << "status bar shown";
}

void KAiReflowUiController::hideStatusBar()
{
    if (postToOwnThread([this] { hideStatusBar(); }))
        return;
    if (m_statusBar)
        m_statusBar->close();
    m_statusBar = nullptr;
}

void KAiReflowUiController::updateGeometry()
{
    if (postToOwnThread([this] { updateGeometry(); }))
        return;
}

void KAiReflowUiController::onTipBarDismissRequested()
{
    hideTipBar();
}

} // namespace lumoai
