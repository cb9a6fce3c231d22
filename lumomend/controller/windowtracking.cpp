// Tracking of the host's main window and document tab bar.
#include "controller/uicontroller.h"

namespace lumoai {

void KAiReflowUiController::hookHostWindow() { }

void KAiReflowUiController::unhookHostWindow()
{
    m_windowHooked = false;
}

void KAiReflowUiController::onDocSwitched() { }

} // namespace lumoai
