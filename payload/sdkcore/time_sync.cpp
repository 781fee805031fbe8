// PPS time synchronisation: the aircraft's pulse times paired with the payload's, and payload
// times turned into aircraft (UTC) times.
#include "sdk_time_sync.h"

#include "core_link.h"
#include "core_modules.h"
#include "sdk_commands.h"
#include "sdk_core.h"
#include "sdk_platform.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace {

std::mutex lock;
bool inited;
DjiGetNewestPpsTriggerLocalTimeUsCallback newestPps;
bool havePulse;
uint64_t pulseUtcUs;     // UTC of the aircraft's newest pulse
uint64_t pulseArrivalUs; // OSAL time when the aircraft told us

uint64_t osalNowUs()
{
    uint32_t ms = 0;
    if (T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler())
        osal->GetTimeMs(&ms);
    return static_cast<uint64_t>(ms) * 1000;
}

void onPush(const SdkFrameView &f)
{
    SdkPpsTime t {};
    if (f.header.cmdId != SDK_TIME_PPS || !sdkGet(f.payload, 0, t))
        return;
    uint64_t now = osalNowUs();
    std::lock_guard<std::mutex> g(lock);
    if (!inited)
        return;
    havePulse = true;
    pulseUtcUs = t.utcUs;
    pulseArrivalUs = now;
}

} // namespace

T_DjiReturnCode DjiTimeSync_Init()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    osalNowUs(); // the OSAL clock's origin is set by its first reading: take it before any pulse
    {
        std::lock_guard<std::mutex> g(lock);
        inited = true;
    }
    coreLink().setPushHandler(SDK_SET_TIME, onPush);
    return 0;
}

T_DjiReturnCode DjiTimeSync_DeInit()
{
    coreLink().setPushHandler(SDK_SET_TIME, nullptr);
    timeSyncReset();
    return 0;
}

T_DjiReturnCode DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(DjiGetNewestPpsTriggerLocalTimeUsCallback callback)
{
    if (!callback)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(lock);
    if (!inited)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    newestPps = callback;
    return 0;
}

T_DjiReturnCode DjiTimeSync_TransferToAircraftTime(uint64_t localTimeUs, T_DjiTimeSyncAircraftTime *aircraftTime)
{
    if (!aircraftTime)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    DjiGetNewestPpsTriggerLocalTimeUsCallback cb;
    uint64_t utc, arrival;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited || !newestPps)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
        if (!havePulse)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND;
        cb = newestPps;
        utc = pulseUtcUs;
        arrival = pulseArrivalUs;
    }
    uint64_t ppsLocalUs = 0;
    if (T_DjiReturnCode rc = cb(&ppsLocalUs); rc != 0)
        return rc;
    // The aircraft pulses on whole UTC seconds; the payload's newest pulse is the one the
    // aircraft reported, or a whole number of seconds from it.
    double apart = (static_cast<double>(ppsLocalUs) - static_cast<double>(arrival)) / 1e6;
    int64_t pulseUtc = static_cast<int64_t>(utc) + static_cast<int64_t>(std::llround(apart)) * 1000000;
    int64_t at = pulseUtc + (static_cast<int64_t>(localTimeUs) - static_cast<int64_t>(ppsLocalUs));
    if (at < 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_OUT_OF_RANGE;
    std::time_t sec = static_cast<std::time_t>(at / 1000000);
    std::tm tm {};
    if (!gmtime_r(&sec, &tm))
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    aircraftTime->year = static_cast<uint16_t>(tm.tm_year + 1900);
    aircraftTime->month = static_cast<uint8_t>(tm.tm_mon + 1);
    aircraftTime->day = static_cast<uint8_t>(tm.tm_mday);
    aircraftTime->hour = static_cast<uint8_t>(tm.tm_hour);
    aircraftTime->minute = static_cast<uint8_t>(tm.tm_min);
    aircraftTime->second = static_cast<uint8_t>(tm.tm_sec);
    aircraftTime->microsecond = static_cast<uint32_t>(at % 1000000);
    return 0;
}

void timeSyncReset()
{
    std::lock_guard<std::mutex> g(lock);
    inited = false;
    newestPps = nullptr;
    havePulse = false;
}
