// Start-up steps whose subsystems are not built yet. Each is one clearly marked call that logs
// "startup: <step> not built yet" at level 4 and does nothing else; the subsystem that lands
// replaces its entry here with the real function.
#pragma once

void startGrayBoardThread();
void startOpenclThread();
