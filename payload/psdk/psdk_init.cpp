// psdkInit: the SDK's start-up order, the optional modules, and stopPsdk.
#include "psdk.h"

#include "psdk_links.h"
#include "sdk_core.h"

#include "camera_media.h"
#include "data_transmission.h"
#include "flight_data.h"
#include "hal_network.h"
#include "hal_uart.h"
#include "log.h"
#include "mop_channel_service.h"
#include "osal.h"
#include "osal_filesystem.h"
#include "osal_socket.h"
#include "payload_camera.h"
#include "positioning_service.h"
#include "sdk_data_channel.h"
#include "sdk_platform.h"
#include "time_sync_service.h"
#include "user_info.h"

#include <cstdio>
#include <mutex>

namespace {

// The one code psdkInit returns on every failure path, whichever step refused.
constexpr int PSDK_FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;

// Guards aircraftInfo: psdkInit writes it, stopPsdk clears it and the two getters read it, so a
// reader never sees a half-copied record.
std::mutex infoLock;
// Stays zeroed until the base info has been read, so the getters return 0 before start-up and
// again after stopPsdk; a later failure (the alias) leaves it filled.
T_DjiAircraftInfoBaseInfo aircraftInfo {};

// A module whose subsystem is not built yet: one marked call, a log line and nothing else.
void notBuiltYet(const char *step) { lg_printf(LG_LOG_INFO, "startup: %s not built yet\n", step); }

// The handler tables have static storage, so the addresses registerPorts hands over stay valid
// after it returns.
const T_DjiHalUartHandler uartHandler = {HalUart_Init, HalUart_DeInit, HalUart_WriteData, HalUart_ReadData,
                                         HalUart_GetStatus};
const T_DjiHalNetworkHandler networkHandler = {HalNetWork_Init, HalNetWork_DeInit, HalNetWork_GetDeviceInfo};
// Positional aggregate initialisation: the entries must stay in the field order of
// T_DjiOsalHandler, or a call lands on the wrong function.
const T_DjiOsalHandler osalHandler = {
    Osal_TaskCreate,
    Osal_TaskDestroy,
    Osal_TaskSleepMs,
    Osal_MutexCreate,
    Osal_MutexDestroy,
    Osal_MutexLock,
    Osal_MutexUnlock,
    Osal_SemaphoreCreate,
    Osal_SemaphoreDestroy,
    Osal_SemaphoreWait,
    Osal_SemaphoreTimedWait,
    Osal_SemaphorePost,
    Osal_GetTimeMs,
    Osal_GetTimeUs,
    Osal_GetRandomNum,
    Osal_Malloc,
    Osal_Free,
};
const T_DjiSocketHandler socketHandler = {Osal_Socket,      Osal_Close,      Osal_Bind,      Osal_UdpSendData,
                                          Osal_UdpRecvData, Osal_TcpListen,  Osal_TcpAccept, Osal_TcpConnect,
                                          Osal_TcpSendData, Osal_TcpRecvData};
const T_DjiFileSystemHandler fileSystemHandler = {
    Osal_FileOpen, Osal_FileClose, Osal_FileWrite, Osal_FileRead, Osal_FileSeek, Osal_FileSync, Osal_DirOpen,
    Osal_DirClose, Osal_DirRead,   Osal_Mkdir,     Osal_Unlink,   Osal_Rename,   Osal_Stat,
};

// Registers UART, network, OSAL, socket, the console and the file system in that order and stops
// at the first refusal with a printed line; on false psdkInit returns before the core is touched,
// so nothing needs undoing.
bool registerPorts()
{
    if (DjiPlatform_RegHalUartHandler(&uartHandler) != 0) {
        std::printf("register hal uart handler error\n");
        return false;
    }
    if (DjiPlatform_RegHalNetworkHandler(&networkHandler) != 0) {
        std::printf("register hal network handler error\n");
        return false;
    }
    if (DjiPlatform_RegOsalHandler(&osalHandler) != 0) {
        std::printf("register osal handler error\n");
        return false;
    }
    if (DjiPlatform_RegSocketHandler(&socketHandler) != 0) {
        std::printf("register osal socket handler error\n");
        return false;
    }
    T_DjiLoggerConsole console {DjiUser_PrintConsole, DJI_LOGGER_CONSOLE_LOG_LEVEL_INFO, true};
    if (DjiLogger_AddConsole(&console) != 0) {
        std::printf("add printf console error\n");
        return false;
    }
    if (DjiPlatform_RegFileSystemHandler(&fileSystemHandler) != 0) {
        std::printf("register osal filesystem handler error\n");
        return false;
    }
    return true;
}

// The aircraft and mount combinations on which payloads collaborate.
bool collaborates(const T_DjiAircraftInfoBaseInfo &info)
{
    // The two M210 V2 types count only on payload port 2, while the M300 RTK and M350 RTK count on
    // any mount.
    bool m210 = info.aircraftType == DJI_AIRCRAFT_TYPE_M210_V2 || info.aircraftType == DJI_AIRCRAFT_TYPE_M210RTK_V2;
    return (m210 && info.mountPosition == DJI_MOUNT_POSITION_PAYLOAD_PORT_NO2) ||
        info.aircraftType == DJI_AIRCRAFT_TYPE_M300_RTK || info.aircraftType == DJI_AIRCRAFT_TYPE_M350_RTK;
}

// Each module is started in turn and a failure is only logged, so the next one still starts and no
// module can make psdkInit fail.
void startModules(const T_DjiAircraftInfoBaseInfo &info)
{
    DjiTest_DataTransmissionInit(); // logs its own failures
    if (DjiTest_CameraInit() != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) camera emu common init error\n", __FUNCTION__, __LINE__);
    if (DjiTest_CameraMediaInit() != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) camera emu media init error\n", __FUNCTION__, __LINE__);
    // Default high-speed shares in per cent, 20 data, 60 video and 20 download (sum 100);
    // psdkSetBandwidthProportion can replace them later.
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel share {20, 60, 20};
    if (DjiHighSpeedDataChannel_SetBandwidthProportion(share) != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) set bandwidth distribution for high-speed channel error\n", __FUNCTION__,
                  __LINE__);
    if (DjiTest_FcSubscriptionInit() != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) data subscription sample init error\n", __FUNCTION__, __LINE__);
    // Time sync and RTK positioning start here, after the flight data, so that the RTK aircraft get
    // event-time positions for their captures.
    DjiTest_TimeSyncInit();
    DjiTest_PositioningInit();
    // The XPort step is only reached on that adapter type; the widget step below runs on every
    // adapter.
    if (info.djiAdapterType == DJI_SDK_ADAPTER_TYPE_XPORT)
        notBuiltYet("DjiTest_XPortInit");
    notBuiltYet("DjiTest_WidgetInit");
}

} // namespace

// Steps run in order: ports, user info, core, aircraft info, alias, modules, reliable channels,
// application start. Once DjiCore_Init has succeeded, a failure calls DjiCore_DeInit before
// returning PSDK_FAIL, so the SDK line is not left open.
int psdkInit()
{
    if (!registerPorts())
        return PSDK_FAIL;
    T_DjiUserInfo userInfo;
    if (DjiUser_FillInUserInfo(&userInfo) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) Fill user info error, please check user info config\n", __FUNCTION__,
                  __LINE__);
        return PSDK_FAIL;
    }
    std::printf("###start psdk instance init\n");
    if (DjiCore_Init(&userInfo) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) Core init error\n", __FUNCTION__, __LINE__);
        return PSDK_FAIL;
    }
    // Zero-initialised, so fields the SDK leaves unset read as 0.
    T_DjiAircraftInfoBaseInfo info {};
    if (DjiAircraftInfo_GetBaseInfo(&info) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) get aircraft base info error\n", __FUNCTION__, __LINE__);
        DjiCore_DeInit();
        return PSDK_FAIL;
    }
    {
        std::lock_guard<std::mutex> g(infoLock);
        aircraftInfo = info;
    }
    // The photo metadata learns the aircraft type before any module starts, so captures from the
    // modules already carry it.
    announceAircraftType(info.aircraftType);
    std::printf("###psdk instance init finish\n");
    if (DjiCore_SetAlias(PSDK_ALIAS) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) set alias error\n", __FUNCTION__, __LINE__);
        DjiCore_DeInit();
        return PSDK_FAIL;
    }
    startModules(info);
    if (collaborates(info))
        notBuiltYet("DjiTest_PayloadCollaborationInit");
    startMop();
    // A failed application start is logged only; psdkInit still returns 0 and the modules keep
    // running.
    if (DjiCore_ApplicationStart() != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) start sdk application error\n", __FUNCTION__, __LINE__);
    std::printf("###PsdkCore application start finish\n");
    return 0;
}

void stopPsdk()
{
    // The link first: a task waiting for an answer then gets its error at once.
    DjiCore_DeInit();
    // The tasks go after the core, then the module state is reset, so a later psdkInit starts the
    // modules from scratch.
    osalDestroyAllTasks();
    resetMopChannelService();
    resetTimeSyncService();
    resetDataTransmission();
    resetPayloadCamera();
    DjiPlatform_Reset();
    // Clearing the record makes psdkAircraftType and psdkMountPosition return 0 again.
    std::lock_guard<std::mutex> g(infoLock);
    aircraftInfo = {};
}

uint32_t psdkAircraftType()
{
    std::lock_guard<std::mutex> g(infoLock);
    return aircraftInfo.aircraftType;
}

uint32_t psdkMountPosition()
{
    std::lock_guard<std::mutex> g(infoLock);
    return aircraftInfo.mountPosition;
}

// Compares only the type it is given and does not read aircraftInfo, so it works before start-up
// or on a type from elsewhere.
bool psdkRtkAircraft(uint32_t type)
{
    return type == DJI_AIRCRAFT_TYPE_M210RTK_V2 || type == DJI_AIRCRAFT_TYPE_M300_RTK ||
        type == DJI_AIRCRAFT_TYPE_M350_RTK;
}

// Passes the three shares on unchecked; whether they must add up to 100 is left to the SDK, which
// may refuse them.
void psdkSetBandwidthProportion(uint8_t dataStream, uint8_t videoStream, uint8_t downloadStream)
{
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel share {dataStream, videoStream, downloadStream};
    T_DjiReturnCode rc = DjiHighSpeedDataChannel_SetBandwidthProportion(share);
    // The code is cast to unsigned long long so it matches %llu whatever width T_DjiReturnCode
    // has.
    if (rc != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) set bandwidth distribution for high-speed channel error: %llu\n", __FUNCTION__,
                  __LINE__, static_cast<unsigned long long>(rc));
}
