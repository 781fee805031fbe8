// Placeholders for start-up steps whose subsystems are not built yet (see pending_steps.h).
#include "pending_steps.h"

#include "log.h"

namespace {
void pending(const char *step) { lg_printf(LG_LOG_INFO, "startup: %s not built yet\n", step); }

} // namespace

void startGrayBoardThread() { pending("startGrayBoardThread"); }
void startOpenclThread() { pending("startOpenclThread"); }
