// Start-up steps whose subsystems are not built yet. Each is one clearly marked call that logs
// "startup: <step> not built yet" at level 4 and does nothing else; the subsystem that lands
// replaces its entry here with the real function.
#pragma once

void WriteSdLockInit();
void startGstEncoderThread();
int psdkInit();                 // non-zero: the payload SDK did not start
void startMcuCommServer();
void startOta(const char *version);
void startCheckThread();
void initCamera();
void startOsdkServer();
void startPreviewThread();
void startImageTransmitThread();
void startCaptureThread();
void startPictureMakeThread();
void startGrayBoardThread();
void startViDataDispatchThread();
void updateDateTime();
void startOpenclThread();
void start_watchdog_thread();
// Creates TriModeThread and joins it; returns only when the thread cannot be created.
int startModeSwitchThread();
