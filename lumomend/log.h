// The add-on's log lines: Qt's message logger, each line starting with
// "[AI Reflow]" and then the streamed values, strings unquoted.
#pragma once

#include <QtCore/QDebug>

#define LUMO_DEBUG() qDebug().noquote() << "[AI Reflow]"
#define LUMO_WARNING() qWarning().noquote() << "[AI Reflow]"
