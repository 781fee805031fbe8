// Placeholders for start-up steps whose subsystems are not built yet (see pending_steps.h).
#include "pending_steps.h"

#include "log.h"
#include "thread_util.h"

#include <pthread.h>
#include <unistd.h>

namespace {
void pending(const char *step)
{
    lg_printf(LG_LOG_INFO, "startup: %s not built yet\n", step);
}

// Until trigger modes land, the thread that the main thread joins only keeps the process alive.
void *TriModeThread(void *)
{
    threadStartup("TriModeThread");
    for (;;)
        ::pause();
    return nullptr;
}
} // namespace

void WriteSdLockInit() { pending("WriteSdLockInit"); }
void startGstEncoderThread() { pending("startGstEncoderThread"); }
int psdkInit()
{
    pending("psdkInit");
    return -1;
}
void startMcuCommServer() { pending("startMcuCommServer"); }
void startOta(const char *version)
{
    lg_printf(LG_LOG_ERROR, "startup: startOta(%s) not built yet\n", version);
}
void startCheckThread() { pending("startCheckThread"); }
void initCamera() { pending("initCamera"); }
void startOsdkServer() { pending("startOsdkServer"); }
void startPreviewThread() { pending("startPreviewThread"); }
void startImageTransmitThread() { pending("startImageTransmitThread"); }
void startCaptureThread() { pending("startCaptureThread"); }
void startPictureMakeThread() { pending("startPictureMakeThread"); }
void startGrayBoardThread() { pending("startGrayBoardThread"); }
void startViDataDispatchThread() { pending("startViDataDispatchThread"); }
void updateDateTime() { pending("updateDateTime"); }
void startOpenclThread() { pending("startOpenclThread"); }
void start_watchdog_thread() { pending("start_watchdog_thread"); }

int startModeSwitchThread()
{
    pthread_t tid = 0;
    if (pthread_create(&tid, nullptr, TriModeThread, nullptr) != 0 || tid == 0) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", __func__, __LINE__);
        return 0;
    }
    pthread_join(tid, nullptr);
    return 0;
}
