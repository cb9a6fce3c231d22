// Loading the AI add-on the way a host does: the shared library by path at
// run time, its one exported factory resolved by name. Nothing of the
// add-on is linked into the demo.
#pragma once

#include "controller/aireflow.h"

#include <QtCore/QString>

namespace lumodemo {

// The library the demo loads: $LUMO_ADDON_LIBRARY, else liblumomend.so in
// the lib directory beside the program's bin directory.
QString addOnLibraryPath();

// A new controller without parent, or null with `problem` saying why. The
// library stays loaded for the rest of the process.
lumoai::IAiReflowUiController *createAddOnController(QString *problem);

} // namespace lumodemo
