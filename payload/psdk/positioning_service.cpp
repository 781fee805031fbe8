// RTK event positioning: the event box, its task, and the RTK record.
#include "positioning_service.h"

#include "flight_data.h"
#include "log.h"
#include "msgbox.h"
#include "osal.h"
#include "peripheral_cache.h"
#include "sdk_platform.h"
#include "sdk_positioning.h"
#include "sysutils.h"
#include "time_sync_service.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// The message sent through the box. It is exactly 16 bytes, so the task can reject any short read
// by comparing with sizeof. Type 1 is the only type the task handles.
struct RtkEventMsg {
    uint32_t type; // 1: a capture
    uint32_t reserved;
    uint64_t timeUs; // OSAL time of the capture
};
static_assert(sizeof(RtkEventMsg) == 16);

// Posters hold this lock across postMsgByWait, and the task holds it while closing the pipes. A
// post therefore either completes before teardown or sees boxReady false.
std::mutex boxLock; // the box's life against the posters
threadMsgBoxHandleInfo positioningBox;
bool boxReady;
std::atomic<int> positionedEvents {0};

// eventsPosted counts accepted posts and eventsHandled counts finished type-1 messages.
// waitDjiRtkpositionEvt waits until handled catches up with posted.
std::mutex doneLock; // the event counts and the last event's time
std::condition_variable doneChanged;
uint64_t eventsPosted, eventsHandled;
CURRENT_TIME lastEventTime;
bool lastEventTimed;

std::mutex rtkLock; // the RTK record below
m_rtk_info rtkRecord {};
bool rtkNew;

void fillRtk(m_rtk_info &r, const T_DjiPositioningPositionInfo &pos)
{
    r.rtk_longitude = pos.targetPointPosition.longitude;
    r.rtk_latitude = pos.targetPointPosition.latitude;
    r.rtk_altitude = pos.targetPointPosition.height * 10;
    r.rtk_position_property = pos.positionSolutionProperty;
    const DegreeParts lo = splitDegrees(r.rtk_longitude), la = splitDegrees(r.rtk_latitude);
    r.rtk_longitude_degree = lo.degree;
    r.irtk_longitude_minute = lo.iminute;
    r.rtk_longitude_second = std::trunc(lo.second * 1000);
    r.rtk_latitude_degree = la.degree;
    r.irtk_latitude_minute = la.iminute;
    r.rtk_latitude_second = std::trunc(la.second * 1000);
    r.rtk_info_update = r.rtk_longitude_degree != 0 && r.rtk_latitude_degree != 0;
}

// Stamps the capture with the event's aircraft time; false when there is none.
bool stampEvent(const RtkEventMsg &msg, uint16_t eventIndex, T_DjiPositioningEventInfo &event, CURRENT_TIME &local)
{
    {
        // Clears the cache's update flag before this event is positioned, so the previous record
        // no longer reads as new while this one is pending.
        TiffLockGuard g;
        peripheralCache.rtk_info.rtk_info_update = false;
    }
    uint64_t ppsUs = 0;
    // The PPS time is only logged. The call's return code is ignored.
    DjiTest_GetNewestPpsTriggerLocalTimeUs(&ppsUs);
    std::printf("ppsNewestTriggerTimeUs:%llu\n", static_cast<unsigned long long>(ppsUs));

    event.eventSetIndex = eventIndex;
    event.targetPointIndex = 0;
    // The event is the exposure itself: its time, not a second before it, is what the aircraft
    // must position.
    T_DjiReturnCode rc = DjiTimeSync_TransferToAircraftTime(msg.timeUs, &event.eventTime);
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) transfer to aircraft time error: 0x%08llX.\n", __FUNCTION__, __LINE__,
                  static_cast<unsigned long long>(rc));
        return false; // the capture keeps the board clock's time
    }
    const T_DjiTimeSyncAircraftTime &t = event.eventTime;
    std::printf("aircraftTime:year:%d,month:%d,day:%d,hour:%d,minute:%d,second:%d\n", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
    // The aircraft keeps UTC; the camera's clock and its GPS time fields run on the local time of
    // the position once there is a fix, and so does the capture's time.
    TimeConvertInfo utc {t.year, t.month, t.day, t.hour}, zoned = utc;
    {
        TiffLockGuard g;
        const m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
        // The time is converted only with a fix type of 2 or more. Without one, zoned stays equal
        // to utc. Only year to hour are converted; minute and second come straight from the
        // aircraft time, and 123456 µs gives chMil 123.
        if (gps.gps_fixType >= 2)
            UTCToLocalTime(gps.gps_latitude / 10000000.0, gps.gps_longitude / 10000000.0, &utc, &zoned);
    }
    local.iYear = zoned.year;
    local.chMon = static_cast<uint8_t>(zoned.month);
    local.chDay = static_cast<uint8_t>(zoned.day);
    local.chHour = static_cast<uint8_t>(zoned.hour);
    local.chMin = t.minute;
    local.chSec = t.second;
    local.chMil = static_cast<int>(t.microsecond / 1000);
    std::printf("gps_year: %d,gps_month: %d,gps_day: %d,gps_hour: %d,gps_min: %d,gps_sec: %d,gps_msec: %d\n",
                local.iYear, local.chMon, local.chDay, local.chHour, local.chMin, local.chSec, local.chMil);
    return true;
}

void handleEvent(const RtkEventMsg &msg, uint16_t eventIndex)
{
    T_DjiPositioningEventInfo event {};
    CURRENT_TIME local {};
    // The time is recorded even on failure, with lastEventTimed false, so a waiter gets false
    // instead of a stale time.
    bool timed = stampEvent(msg, eventIndex, event, local);
    {
        std::lock_guard<std::mutex> g(doneLock);
        lastEventTime = local;
        lastEventTimed = timed;
    }
    if (!timed)
        return;

    T_DjiPositioningPositionInfo pos {};
    // On failure the event still counts as handled and timed, but no RTK record is written and
    // rtkNew is unchanged.
    if (DjiPositioning_GetPositionInformationSync(1, &event, &pos) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) get position information error.\n", __FUNCTION__, __LINE__);
        return;
    }
    positionedEvents.fetch_add(1);
    std::printf("lon111: %f, lat222: %f\n", pos.targetPointPosition.longitude, pos.targetPointPosition.latitude);
    m_rtk_info r {};
    fillRtk(r, pos);
    {
        TiffLockGuard g;
        peripheralCache.rtk_info = r;
    }
    std::lock_guard<std::mutex> g(rtkLock);
    rtkRecord = r;
    rtkNew = true;
}

void *positioningTask(void *)
{
    {
        std::lock_guard<std::mutex> g(boxLock);
        // On failure the task ends and boxReady stays false, so every later post is dropped.
        if (createMsgBox(&positioningBox) < 0) // 1 when ready
            return nullptr;
        boxReady = true;
        // Both counters are reset under both locks, so a waiter never compares against counts from
        // an earlier box.
        std::lock_guard<std::mutex> d(doneLock); // a new box: nothing of an earlier one is pending
        eventsPosted = eventsHandled = 0;
    }
    StopToken stop = osalTaskStopToken();
    uint16_t eventIndex = 0;
    // eventIndex advances only for handled messages and, being uint16_t, wraps from 65535 to 0.
    for (;;) {
        RtkEventMsg msg {};
        int r = fetchMsgUntilStop(&positioningBox, &msg, sizeof msg, -1, stop);
        if (r == MSGBOX_STOPPED)
            break;
        // Short reads and other types are dropped without counting as handled. Waiters for such
        // posts time out.
        if (r == static_cast<int>(sizeof msg) && msg.type == 1) {
            handleEvent(msg, eventIndex++);
            std::lock_guard<std::mutex> g(doneLock);
            ++eventsHandled;
            doneChanged.notify_all();
        }
    }
    std::lock_guard<std::mutex> g(boxLock);
    boxReady = false;
    for (int &fd : positioningBox.pipefd) {
        ::close(fd);
        fd = -1;
    }
    return nullptr;
}

} // namespace

T_DjiReturnCode DjiTest_PositioningInit()
{
    // Every failing step returns this one code.
    constexpr T_DjiReturnCode FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    if (DjiPositioning_Init() != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) positioning module init error.\n", __FUNCTION__, __LINE__);
        return FAIL;
    }
    DjiPositioning_SetTaskIndex(0);
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    T_DjiTaskHandle task = nullptr;
    if (!osal || osal->TaskCreate("user_positioning_task", positioningTask, 2048, nullptr, &task) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) user positioning task create error.\n", __FUNCTION__, __LINE__);
        return FAIL;
    }
    return 0;
}

void setDjiRtkpositionEvt() { setDjiRtkpositionEvtAt(0); }

// The clock has millisecond resolution and the age is clamped at 0. For example, 5000 ms with
// ageUs 2000 gives 4,998,000 µs. Without an OSAL handler the time is 0 minus the age, clamped to
// 0.
void setDjiRtkpositionEvtAt(uint64_t ageUs)
{
    uint32_t ms = 0;
    if (T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler())
        osal->GetTimeMs(&ms);
    uint64_t nowUs = static_cast<uint64_t>(ms) * 1000;
    RtkEventMsg msg {1, 0, nowUs > ageUs ? nowUs - ageUs : 0};
    std::lock_guard<std::mutex> g(boxLock);
    if (!boxReady)
        return; // no box: the event is lost, as a post to a missing box would be
    {
        // The count rises before the post, so the task can never report more handled than posted.
        // It is rolled back if the post fails.
        std::lock_guard<std::mutex> d(doneLock);
        ++eventsPosted;
    }
    if (postMsgByWait(&positioningBox, &msg, sizeof msg) != static_cast<int>(sizeof msg)) {
        std::lock_guard<std::mutex> d(doneLock);
        --eventsPosted;
    }
}

bool waitDjiRtkpositionEvt(CURRENT_TIME *time, int timeoutMs)
{
    std::unique_lock<std::mutex> lk(doneLock);
    // With nothing ever posted it returns false at once, without waiting.
    if (eventsPosted == 0)
        return false;
    // On timeout the result is false. Otherwise it is whether the most recently handled event got
    // its aircraft time.
    if (!doneChanged.wait_for(lk, std::chrono::milliseconds(timeoutMs), [] { return eventsHandled >= eventsPosted; }))
        return false;
    if (lastEventTimed && time)
        *time = lastEventTime;
    return lastEventTimed;
}

int getDjiRtkPositioning(m_rtk_info *out)
{
    std::lock_guard<std::mutex> g(rtkLock);
    // Every call that finds a record clears rtkNew, including the -3 case. A zero position is
    // therefore reported once and then -1 until a new record arrives.
    if (!rtkNew)
        return -1;
    rtkNew = false;
    if (rtkRecord.rtk_longitude == 0 && rtkRecord.rtk_latitude == 0)
        return -3;
    if (out)
        *out = rtkRecord;
    return 0;
}

int rtkPositionedEventCount() { return positionedEvents.load(); }
