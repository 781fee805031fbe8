// zqcamd: the camera daemon's entry point and its fixed start-up order.
#include "capture.h"
#include "config.h"
#include "fpga.h"
#include "health.h"
#include "log.h"
#include "mcu_protocol.h"
#include "mempool.h"
#include "pending_steps.h"
#include "photo_metadata.h"
#include "picture_make.h"
#include "rootpath.h"
#include "startup.h"
#include "sysutils.h"
#include "trigger_mode.h"
#include "vtxexec.h"
#include "watchdog.h"

#include <cstdio>
#include <unistd.h>

namespace {

int setCameraIp()
{
    CONFIGURATION rec {};
    getConfig(&rec);
    rec.macAddress[sizeof rec.macAddress - 1] = 0;
    return setCameraIpWithMac(reinterpret_cast<const char *>(rec.macAddress));
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (::chdir(boardPath(APP_DIR).c_str()) != 0)
        std::printf("chdir %s failed\n", boardPath(APP_DIR).c_str());
    vtxExecInit();
    memp_init();
    logLockInit();
    lg_printf(LG_LOG_WARNIG, "=================================================\n");
    lg_printf(LG_LOG_WARNIG, "===  ZQ350V2 series multispectral camera Log  ===\n");
    lg_printf(LG_LOG_WARNIG, "=================================================\n");
    WriteSdLockInit();
    initFPGABandMsg();
    loadConfig();
    setCameraIp();
    startGstEncoderThread();
    int psdkRet = psdkInit();
    if (psdkRet != 0)
        lg_printf(LG_LOG_INFO, "warning: PSDK init error :%d\n", psdkRet);
    startMcuCommServer();
    if (upgradeRequested(psdkRet, argc, argv)) {
        std::printf("prepare to update.Ver:%s\n", argv[2]);
        lg_printf(LG_LOG_WARNIG, "prepare to update.Ver:%s\n", argv[2]);
        startOta(argv[2]);
    }
    HealthLinks links {};
    links.flightStatusMonitor = flightStatusMonitor;
    links.sensorsOverTemp = [] { return getCmosTempStatus() ? 1 : 0; };
    setHealthLinks(links);
    FormatLinks formatLinks {};
    formatLinks.setTriggerPause = setTrggerPauseFlag;
    formatLinks.resetCaptureNum = resetcaptureNum;
    formatLinks.setStorageCheckFlag = setStorageCheckFlag;
    setFormatLinks(formatLinks);
    startCheckThread();
    initCamera();
    startOsdkServer();
    startPreviewThread();
    startImageTransmitThread();
    startCaptureThread();
    startPictureMakeThread();
    startGrayBoardThread();
    startViDataDispatchThread();
    updateDateTime();
    key_signal_init();
    startOpenclThread();
    start_watchdog_thread();
    startModeSwitchThread();
    return 0;
}
