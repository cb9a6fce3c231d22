/*
 * Defines the logging category that logging.h declares.
 */
#include "logging.h"

// The QtInfoMsg threshold is what silences qCDebug by default.
Q_LOGGING_CATEGORY(lcPavlink, "pavlink", QtInfoMsg)
