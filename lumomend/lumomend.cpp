// liblumomend is the static core linked into a shared library; everything it
// exports is lumoai_createUiController, declared in controller/aireflow.h.
#include "controller/aireflow.h"
