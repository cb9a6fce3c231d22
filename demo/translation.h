// The editor's own texts in the user's language, as the add-on's are: the
// translation files beside the program, chosen by the system locale.
#pragma once

namespace lumodemo {

// Installs the editor's translation for the system locale (lumodemo_<lang>.qm
// in translations/ beside the program) and Qt's own one where the system has
// it. Call once the application object exists and before any window is made.
void installEditorTranslation();

} // namespace lumodemo
