// The controller's side of web page hosting: engine warm-up and the standby
// hosts.
#include "controller/uicontroller.h"

#include "ui/webhosting.h"

namespace lumoai {

void KAiReflowUiController::warmUpWebEngine() { }

QWidget *KAiReflowUiController::createStandbyHost(const QString &objectName)
{
    Q_UNUSED(objectName);
    return nullptr;
}

void KAiReflowUiController::closeStandbyHosts()
{
    if (m_preOverlayHost)
        m_preOverlayHost->close();
    if (m_preStatusBarHost)
        m_preStatusBarHost->close();
}

} // namespace lumoai
