// The controller's side of web page hosting: engine warm-up and the standby
// hosts.
#include "controller/surfaces.h"

#include "ui/jsbridge.h"
#include "ui/webhosting.h"

#include "nzolite/kjsextention.h"

#include <QtWidgets/QWidget>

namespace lumoai {

void KAiReflowSurfaces::warmUpWebEngine()
{
    InitJSCoreService(QString());
    registerJsBridge();
    const QString path = entryPagePath();
    // One warm-up window at a time; it closes itself after its life.
    if (path.isEmpty() || m_warmWindow)
        return;
    m_warmWindow = createWarmUpWindow(path);
}

QWidget *KAiReflowSurfaces::createStandbyHost(const QString &objectName)
{
    return createStandbyHostWindow(objectName);
}

void KAiReflowSurfaces::closeStandbyHosts()
{
    if (m_preOverlayHost) {
        m_preOverlayHost->close();
        m_preOverlayHost = nullptr;
    }
    if (m_preStatusBarHost) {
        m_preStatusBarHost->close();
        m_preStatusBarHost = nullptr;
    }
}

} // namespace lumoai
