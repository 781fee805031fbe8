// Event positioning: the aircraft's solution at each event's aircraft time.
#include "sdk_positioning.h"

#include "core_link.h"
#include "core_modules.h"
#include "sdk_core.h"

#include <ctime>
#include <mutex>
#include <vector>

namespace {

std::mutex lock;
bool inited;
// Sent with every position request; 0 until SetTaskIndex and again after a reset.
uint16_t taskIndex;

bool toUtcUs(const T_DjiTimeSyncAircraftTime &t, uint64_t &us)
{
    // Checks field ranges only, letting a second of 60 through; timegm then reads the fields as
    // UTC.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60 ||
        t.microsecond >= 1000000 || t.year < 1970)
        return false;
    std::tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    std::time_t s = timegm(&tm);
    if (s < 0)
        return false;
    // E.g. one second after the epoch with microsecond 5 gives 1 * 1000000 + 5 = 1000005.
    us = static_cast<uint64_t>(s) * 1000000 + t.microsecond;
    return true;
}

} // namespace

T_DjiReturnCode DjiPositioning_Init()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    std::lock_guard<std::mutex> g(lock);
    inited = true;
    return 0;
}

T_DjiReturnCode DjiPositioning_DeInit()
{
    positioningReset();
    return 0;
}

T_DjiReturnCode DjiPositioning_SetTaskIndex(uint8_t index)
{
    std::lock_guard<std::mutex> g(lock);
    if (!inited)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    taskIndex = index;
    return 0;
}

T_DjiReturnCode DjiPositioning_GetPositionInformationSync(uint8_t eventCount, T_DjiPositioningEventInfo *eventInfo,
                                                          T_DjiPositioningPositionInfo *positionInfo)
{
    if (eventCount == 0 || eventCount > SDK_POSITION_MAX_EVENTS || !eventInfo || !positionInfo)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // The task index is filled in under the lock below; the payload is this header followed by one
    // 64-bit UTC microsecond count per event.
    SdkPositionRequest req {0, eventCount};
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
        req.taskIndex = taskIndex;
    }
    std::vector<uint8_t> payload, answer;
    sdkPut(payload, req);
    for (uint8_t i = 0; i < eventCount; ++i) {
        uint64_t us = 0;
        // A bad time at any index returns before anything is sent.
        if (!toUtcUs(eventInfo[i].eventTime, us))
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
        sdkPut(payload, us);
    }
    uint64_t rc = coreLink().request(SDK_SET_POSITIONING, SDK_POSITIONING_GET, payload, &answer);
    if (rc != 0)
        return rc;
    for (uint8_t i = 0; i < eventCount; ++i) {
        SdkPositionRecord r {};
        // The answer holds one record per event in request order; record i starts at i * sizeof r,
        // and an answer too short for all of them fails with SYSTEM_ERROR, possibly after earlier
        // entries of positionInfo were filled.
        if (!sdkGet(std::span<const uint8_t>(answer), i * sizeof r, r))
            return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
        positionInfo[i].positionSolutionProperty = static_cast<E_DjiPositioningSolutionProperty>(r.solutionProperty);
        positionInfo[i].targetPointPosition = {r.longitude, r.latitude, r.height};
        positionInfo[i].targetPointPositionStandardDeviation = {r.longitudeDeviation, r.latitudeDeviation,
                                                                r.heightDeviation};
    }
    return 0;
}

void positioningReset()
{
    std::lock_guard<std::mutex> g(lock);
    inited = false;
    // The task index goes back to 0 along with `inited`, so a fresh Init starts from task 0.
    taskIndex = 0;
}
