// PPS pulse hook, newest-pulse callback and the time-sync task.
#include "time_sync_service.h"

#include "log.h"
#include "sdk_platform.h"
#include "sdk_time_sync.h"

#include <atomic>
#include <cstdio>

namespace {

// The handler table of the pulse: set up the pulse's interrupt, read its newest time.
struct TimeSyncHandler {
    // Called once during initialisation; a non-zero return fails it.
    T_DjiReturnCode (*PpsSignalResponseInit)();
    // Registered with the SDK, which calls it to get the payload-local time of the newest pulse.
    T_DjiReturnCode (*GetNewestPpsTriggerLocalTimeUs)(uint64_t *localTimeUs);
};

// The pulse comes in through the trigger device's PPS word; nothing to arm here.
T_DjiReturnCode ppsSignalResponseInit() { return 0; }

// Both entries are set here, so the null checks in DjiTest_TimeSyncInit pass with this table.
const TimeSyncHandler handler {ppsSignalResponseInit, DjiTest_GetNewestPpsTriggerLocalTimeUs};

std::atomic<bool> pulseSeen {false};
// Payload OSAL time of the newest pulse, in milliseconds.
std::atomic<uint32_t> newestPpsMs {0};
// Countdown that each pulse resets to 255 and the task halves once a second: 127, 63, 31, 15, 7,
// 3, 1, then 0 on the eighth second, which marks the link offline.
std::atomic<uint8_t> timeoutByte {255};
std::atomic<bool> online {false};

void *timeSyncTask(void *)
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // The task runs once a second and ends as soon as a sleep returns non-zero.
    while (osal->TaskSleepMs(1000) == 0) {
        uint8_t t = static_cast<uint8_t>(timeoutByte.load() >> 1);
        // The countdown has run out: start again at 255 and go offline until the next pulse sets
        // online again.
        if (t == 0) {
            t = 255;
            online.store(false);
        }
        timeoutByte.store(t);
        // Offline, the time is not converted or logged, but the countdown keeps running.
        if (!online.load())
            continue;
        uint32_t nowMs = 0;
        T_DjiReturnCode rc = osal->GetTimeMs(&nowMs);
        if (rc != 0) {
            lg_printf(LG_LOG_ERROR, "[%s:%d) get current time error: 0x%08llX.\n", __FUNCTION__, __LINE__,
                      static_cast<unsigned long long>(rc));
            continue;
        }
        T_DjiTimeSyncAircraftTime at {};
        // The OSAL time is in milliseconds and the conversion takes microseconds.
        rc = DjiTimeSync_TransferToAircraftTime(static_cast<uint64_t>(nowMs) * 1000, &at);
        if (rc != 0) {
            lg_printf(LG_LOG_ERROR, "[%s:%d) transfer to aircraft time error: 0x%08llX.\n", __FUNCTION__, __LINE__,
                      static_cast<unsigned long long>(rc));
            continue;
        }
        lg_printf(LG_LOG_INFO, "[%s:%d) current aircraft time is %d.%d.%d %d:%d %d %d.\n", __FUNCTION__, __LINE__,
                  at.year, at.month, at.day, at.hour, at.minute, at.second, static_cast<int>(at.microsecond));
        std::printf("current aircraft time is %d.%d.%d %d:%d %d %d.\n", at.year, at.month, at.day, at.hour, at.minute,
                    at.second, static_cast<int>(at.microsecond));
    }
    return nullptr;
}

} // namespace

T_DjiReturnCode DjiTest_TimeSyncInit()
{
    // The only failure value this function returns, whichever step fails.
    constexpr T_DjiReturnCode FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    if (DjiTimeSync_Init() != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) time synchronization module init error.\n", __FUNCTION__, __LINE__);
        return FAIL;
    }
    if (!handler.PpsSignalResponseInit) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) time sync handler PpsSignalResponseInit interface is NULL error\n",
                  __FUNCTION__, __LINE__);
        return FAIL;
    }
    if (!handler.GetNewestPpsTriggerLocalTimeUs) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) time sync handler GetNewestPpsTriggerLocalTimeUs interface is NULL error\n",
                  __FUNCTION__, __LINE__);
        return FAIL;
    }
    // The pulse setup runs first; if it fails, the callback is never registered.
    if (handler.PpsSignalResponseInit() != 0 ||
        DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(handler.GetNewestPpsTriggerLocalTimeUs) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) register GetNewestPpsTriggerLocalTimeUsCallback error.\n", __FUNCTION__,
                  __LINE__);
        return FAIL;
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    T_DjiTaskHandle task = nullptr;
    // The task is created last, so it runs only when every earlier step succeeded.
    if (!osal || osal->TaskCreate("user_time_sync_task", timeSyncTask, 2048, nullptr, &task) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) user time sync task create error.\n", __FUNCTION__, __LINE__);
        return FAIL;
    }
    return 0;
}

// An edge seen right now has an age of zero.
void DjiTest_PpsirqHandler() { ppsPulseSeen(0); }

void ppsPulseSeen(uint64_t ageUs)
{
    uint32_t ms = 0;
    if (T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler())
        osal->GetTimeMs(&ms);
    // The age is rounded to whole milliseconds: 1499 us takes off 1 ms and 1500 us takes off 2 ms.
    ms -= static_cast<uint32_t>((ageUs + 500) / 1000);
    newestPpsMs.store(ms);
    pulseSeen.store(true);
    std::printf("Receive pps get time :%u\n", ms);
    // Each pulse resets the countdown and brings time sync online at once.
    timeoutByte.store(255);
    online.store(true);
}

int getTimeSyncIsOnlie() { return online.load() ? 1 : 0; }

T_DjiReturnCode DjiTest_GetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs)
{
    if (!localTimeUs) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) Input pointer is null.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    }
    if (!pulseSeen.load()) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) PPS have not been triggered.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND;
    }
    *localTimeUs = static_cast<uint64_t>(newestPpsMs.load()) * 1000;
    return 0;
}

// Clears the stored pulse and goes offline, so the SDK gets "not found" until the next pulse.
void resetTimeSyncService()
{
    pulseSeen.store(false);
    newestPpsMs.store(0);
    timeoutByte.store(255);
    online.store(false);
}
