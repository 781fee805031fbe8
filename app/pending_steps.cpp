// Placeholders for start-up steps whose subsystems are not built yet (see pending_steps.h).
#include "pending_steps.h"

#include "log.h"

void startOta(const char *version) { lg_printf(LG_LOG_ERROR, "startup: startOta(%s) not built yet\n", version); }
