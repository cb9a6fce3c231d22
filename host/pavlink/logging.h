#pragma once

#include <QtCore/QLoggingCategory>

// Debug lines of the module, off unless QT_LOGGING_RULES enables
// "pavlink.debug". They carry the prefix "[pavlink]" and never a header
// value, a body or a proxy credential.
Q_DECLARE_LOGGING_CATEGORY(lcPavlink)
