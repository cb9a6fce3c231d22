#include "log.h"

namespace lumoai {
Q_LOGGING_CATEGORY(lcLumo, "lumomend")
Q_LOGGING_CATEGORY(lcLumoController, "lumomend.controller")
Q_LOGGING_CATEGORY(lcLumoWorker, "lumomend.worker")
Q_LOGGING_CATEGORY(lcLumoService, "lumomend.service")
} // namespace lumoai
