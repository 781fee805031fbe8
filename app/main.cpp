// zqcamd: the camera daemon's entry point, its fixed start-up order, and its shutdown: on SIGTERM
// or SIGINT every thread that start-up started is stopped, in reverse order, and the process ends
// with status 0 with nothing half-written on the card and every pool block back.
// The factory's production server is not part of start-up: it starts only when the settings key
// "config"/"ProductionServer" is "1" (the factory seed has "0"; `zqsim init ROOT --production` sets
// it), never from the command line, so it cannot be mistaken for the upgrade switch `zqcamd 1 VER`.
#include "capture.h"
#include "command_set.h"
#include "config.h"
#include "drone_link.h"
#include "flight_data.h"
#include "fpga.h"
#include "greyboard.h"
#include "health.h"
#include "image_transmit.h"
#include "log.h"
#include "mcu_ota.h"
#include "mcu_protocol.h"
#include "mempool.h"
#include "osdk_server.h"
#include "payload_camera.h"
#include "photo_metadata.h"
#include "picture_make.h"
#include "positioning_service.h"
#include "preview.h"
#include "production.h"
#include "psdk.h"
#include "reflectance.h"
#include "rootpath.h"
#include "service_thread.h"
#include "startup.h"
#include "sysutils.h"
#include "taskpool.h"
#include "time_sync_service.h"
#include "trigger_mode.h"
#include "vtxexec.h"
#include "watchdog.h"

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

int setCameraIp()
{
    CONFIGURATION rec {};
    getConfig(&rec);
    rec.macAddress[sizeof rec.macAddress - 1] = 0;
    return setCameraIpWithMac(reinterpret_cast<const char *>(rec.macAddress));
}

// What start-up started, stopped in reverse order at shutdown.
class ShutdownSteps {
public:
    void add(const char *what, std::function<void()> stop) { steps_.emplace_back(what, std::move(stop)); }
    void run()
    {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            lg_printf(LG_LOG_DEBUG, "shutdown: %s\n", it->first);
            it->second();
        }
        steps_.clear();
    }

private:
    std::vector<std::pair<const char *, std::function<void()>>> steps_;
};

} // namespace

int main(int argc, char **argv)
{
    // Before any thread: the stop signals then reach only the waiter below.
    blockStopSignals();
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

    ShutdownSteps shutdown;
    // A format asked for by a command runs on a worker of its own; it is finished, never cut.
    shutdown.add("SD format", stopSDFormat);
    startGstEncoderThread();
    shutdown.add("video encoder", stopGstEncoderThread);
    DroneLinkPorts drone {};
    drone.aircraftType = psdkAircraftType;
    drone.flightStatus = getFlightStatus;
    drone.setBandwidthProportion = psdkSetBandwidthProportion;
    drone.rtkPositionEvent = setDjiRtkpositionEvtAt;
    drone.rtkPositionWait = waitDjiRtkpositionEvt;
    setDroneLinkPorts(drone);
    PayloadCameraPorts camera {};
    camera.triggerSingle = [] { tri_capature_IO_ARB(PRO_UAV_SINGLE); };
    camera.nextPreviewFile = getGstEncoderPic;
    camera.previewFileDone = upRingBuff;
    setPayloadCameraPorts(camera);
    int psdkRet = psdkInit();
    if (psdkRet != 0)
        lg_printf(LG_LOG_INFO, "warning: PSDK init error :%d\n", psdkRet);
    shutdown.add("payload SDK", stopPsdk);
    startMcuCommServer();
    shutdown.add("co-processor links", stopMcuCommServer);
    if (upgradeRequested(psdkRet, argc, argv)) {
        std::printf("prepare to update.Ver:%s\n", argv[2]);
        lg_printf(LG_LOG_WARNIG, "prepare to update.Ver:%s\n", argv[2]);
        // Never returns: the stop signals end the process through this start-up's shutdown.
        startOta(argv[2], [&shutdown] {
            shutdown.run();
            lg_printf(LG_LOG_WARNIG, "zqcamd: stopped\n");
        });
    }
    HealthLinks links {};
    links.flightStatusMonitor = flightStatusMonitor;
    links.sensorsOverTemp = [] { return getCmosTempStatus() ? 1 : 0; };
    links.timeSyncOnline = getTimeSyncIsOnlie;
    setHealthLinks(links);
    FormatLinks formatLinks {};
    formatLinks.setTriggerPause = setTrggerPauseFlag;
    formatLinks.resetCaptureNum = resetcaptureNum;
    formatLinks.setStorageCheckFlag = setStorageCheckFlag;
    setFormatLinks(formatLinks);
    startCheckThread();
    shutdown.add("health", stopCheckThread);
    initCamera();
    shutdown.add("task pool", [] { pool_destroy(); });
    startOsdkServer();
    shutdown.add("command channel", stopOsdkServer);
    if (productionServerEnabled() && startProductionServer() == 0)
        shutdown.add("production server", stopProductionServer);
    startPreviewThread();
    // Stopped after the frame path: it hands back every preview frame still queued for it.
    shutdown.add("preview", stopPreviewThread);
    startImageTransmitThread();
    shutdown.add("image transmission", stopImageTransmitThread);
    // The frame path stops from its source down: no new set is captured once the dispatcher has
    // gone, and picture making finishes the set it is writing before it hands back the rest.
    startCaptureThread();
    startPictureMakeThread();
    shutdown.add("frame path", [] {
        stopCaptureThread();
        stopViDataDispatchThread();
        stopGrayBoardThread();
        stopOpenclThread();
        stopPictureMakeThread();
    });
    startGrayBoardThread();
    startViDataDispatchThread();
    updateDateTime();
    shutdown.add("clock", stopUpdateDateTime);
    key_signal_init(ppsPulseSeen);
    shutdown.add("trigger signal", key_signal_close);
    setGrayBoardInfoHandler(setGrayBoardInfo);
    startOpenclThread();
    start_watchdog_thread();
    // The feeder lets go without disarming: a board that is not started again resets.
    shutdown.add("watchdog feeder", stop_watchdog_thread);

    ServiceThread stopWaiter;
    stopWaiter.start("stopSignalWaiter", [](const StopToken &token) {
        if (int signo = waitStopSignal(token); signo != 0) {
            lg_printf(LG_LOG_WARNIG, "zqcamd: signal %d, stopping\n", signo);
            requestModeSwitchStop();
        }
    });
    startModeSwitchThread();
    stopWaiter.stop();
    shutdown.run();
    lg_printf(LG_LOG_WARNIG, "zqcamd: stopped\n");
    return 0;
}
