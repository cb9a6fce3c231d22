// The host's view of the AI reflow add-on.
//
// A host loads liblumomend, resolves the C function lumoai_createUiController
// and drives the whole feature through IAiReflowUiController. In the other
// direction it hands the controller an IAiReflowHost.
//
// The declaration order of the virtual operations below is a binary contract:
// a host compiled against its own copy of these declarations, in this order,
// works with this library. Append nothing in the middle.
//
// Threads: showTipBar, hideTipBar, showOverlay, hideOverlay, showStatusBar,
// hideStatusBar, updateGeometry and reset may be called from any thread; they
// take effect on the controller's thread, in the order of calling. Every other
// operation must be called on the controller's (GUI) thread. Every call into
// IAiReflowHost happens on the controller's thread.
#pragma once

#include "api/reflowtypes.h"

class QObject;

namespace lumoai {

struct IAiReflowUiController
{
    virtual ~IAiReflowUiController() = default;

    virtual void setHost(IAiReflowHost *host) = 0;
    virtual void showTipBar(int pageIndex, const AiReflowBox &blockBox, int exceedsBody) = 0;
    virtual void hideTipBar() = 0;
    virtual void showToast(const QString &text, int toastType, const QString &buttonText,
                           std::function<void()> onButton)
        = 0;
    virtual void showOverlay(int pageIndex, const QVector<QRectF> &rects) = 0;
    virtual void hideOverlay() = 0;
    virtual void showStatusBar() = 0;
    virtual void hideStatusBar() = 0;
    virtual void requestReflow(const AiReflowRequest &request, const QVector<QRectF> &rects) = 0;
    virtual void stopReflow() = 0;
    virtual void updateGeometry() = 0;
    virtual void reset() = 0;
    virtual void refreshAiAccess() = 0;
    // 0 unknown, 1 granted, 2 denied.
    virtual int aiAccessState() = 0;
    // True exactly when aiAccessState() is 1.
    virtual bool hasAiAccess() = 0;
};

} // namespace lumoai

// The only exported function. Installs the add-on's translations once per
// process and returns a new controller whose QObject parent is `parent`, or
// null when it cannot be made. The caller owns the result.
extern "C" {
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    lumoai::IAiReflowUiController *lumoai_createUiController(QObject *parent);
}
