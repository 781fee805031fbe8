// SD card format thread, the clock thread, time zones.
#include "sysutils.h"

#include "config_db.h"
#include "health.h"
#include "log.h"
#include "msgbox.h"
#include "photo_records.h"
#include "service_thread.h"
#include "storage.h"
#include "vtxexec.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char *UMOUNT_SD_CMD = "umount /dev/mmcblk0p1";
constexpr const char *MKFS_SD_CMD = "mkfs.fat /dev/mmcblk0p1";
constexpr const char *MOUNT_SD_CMD = "mount /dev/mmcblk0p1 /run/media/mmcblk0p1";
constexpr int LONG_TIMEOUT = 1; // executeManualCommand's 5 s reply time-out

std::atomic<int> formatResult {SD_FORMAT_RUNNING};
// Formats run one after another on one worker, started with the first request: a second request
// waits in the worker's box for the first to end. At shutdown a running format is finished first,
// so the card is never left unmounted.
std::mutex formatWorkerLock;
threadMsgBoxHandleInfo formatRequests;
ServiceThread formatWorker;
std::mutex linksLock;
FormatLinks formatLinks {};

ServiceThread clockService;

FormatLinks currentFormatLinks()
{
    std::lock_guard<std::mutex> guard(linksLock);
    return formatLinks;
}

void clearSDCardContent()
{
    FormatLinks l = currentFormatLinks();
    formatResult = SD_FORMAT_RUNNING;
    if (l.setTriggerPause)
        l.setTriggerPause(1);
    int result = SD_FORMAT_FAILED;
    if (getSDFormatEnable() == 1) {
        setSDFormatFlag(1);
        result = clearSDCard();
        std::this_thread::sleep_for(1s);
        setSDFormatFlag(0);
        if (l.setStorageCheckFlag)
            l.setStorageCheckFlag();
    }
    if (result == SD_FORMAT_DONE) {
        // The image-transmission counters start again with the empty card.
        UpdateConfigDirect("config", "TransSetNum", "0");
        UpdateConfigDirect("config", "TransSetImageNum", "1");
        UpdateConfigDirect("config", "TransRefNum", "0");
        UpdateConfigDirect("config", "TransRefImageNum", "1");
    }
    if (l.setTriggerPause)
        l.setTriggerPause(0);
    // Published last, so a poller that sees the result finds the keys written and triggering free.
    formatResult = result;
}

void clearSDCardContentThread(const StopToken &stop)
{
    uint32_t request = 0;
    while (fetchMsgUntilStop(&formatRequests, &request, sizeof request, -1, stop) == sizeof request)
        clearSDCardContent();
}

// Queues one format; false when the worker could not be started.
bool requestFormat()
{
    std::lock_guard<std::mutex> guard(formatWorkerLock);
    if (checkMsgBoxReady(&formatRequests) != 1 && createMsgBox(&formatRequests) != 1)
        return false;
    if (!formatWorker.running() && !formatWorker.start("", clearSDCardContentThread))
        return false;
    const uint32_t request = 1;
    return postMsgBox(&formatRequests, &request, sizeof request) == sizeof request;
}

int daysInMonth(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 400 == 0) || (year % 4 == 0 && year % 100 != 0)))
        return 29;
    return days[month - 1];
}

} // namespace

void setFormatLinks(const FormatLinks &links)
{
    std::lock_guard<std::mutex> guard(linksLock);
    formatLinks = links;
}

int beginToFormatSDCard()
{
    // Cleared here rather than only in the thread, so a poller never reads the last format's result.
    formatResult = SD_FORMAT_RUNNING;
    if (requestFormat()) {
        std::printf("begin to ClearSDCardContentThread\n");
    } else {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", __func__, __LINE__);
        formatResult = SD_FORMAT_FAILED;
    }
    std::fflush(stdout);
    return 0;
}

int getFormatSDResult() { return formatResult.load(); }

int clearSDCard()
{
    if (executeManualCommand(UMOUNT_SD_CMD, LONG_TIMEOUT) != 0) {
        std::printf("Failed to clear SD card!\n");
        std::fflush(stdout);
        return SD_FORMAT_FAILED;
    }
    // Once unmounted the card is always mounted again, also when the format failed: an unmounted
    // card would leave pictures going to the board's own file system under the mount folder.
    bool formatted = executeManualCommand(MKFS_SD_CMD, LONG_TIMEOUT) == 0;
    bool mounted = executeManualCommand(MOUNT_SD_CMD, LONG_TIMEOUT) == 0;
    if (!formatted || !mounted) {
        std::printf("Failed to clear SD card!\n");
        std::fflush(stdout);
        return SD_FORMAT_FAILED;
    }
    FormatLinks l = currentFormatLinks();
    if (l.resetCaptureNum)
        l.resetCaptureNum();
    std::printf("SD card format success\n");
    std::fflush(stdout);
    return SD_FORMAT_DONE;
}

int updateDateTimePass(DateTimeSyncState &state)
{
    CameraTiffInfo info {};
    getTiffInfo(&info);
    const m_gps_info &g = info.tiff_dls.dls_gps;
    if (g.gps_year == 0 || g.gps_year < 25)
        return DATE_SYNC_INVALID;
    bool fix3d = g.gps_fixType == 3;
    if (g.gps_hour == state.lastHour && !(fix3d && !state.fixSeen))
        return DATE_SYNC_IDLE;
    state.lastHour = g.gps_hour;
    if (fix3d)
        state.fixSeen = 1;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "date %02d%02d%02d%02d%04d.%02d", g.gps_month, g.gps_day, g.gps_hour, g.gps_min,
                  g.gps_year, g.gps_sec);
    std::printf("time sync:%s\n", cmd);
    std::fflush(stdout);
    if (executeManualCommand(cmd, LONG_TIMEOUT) != 0) {
        lg_printf(LG_LOG_ERROR, "Failed to update time to system!\n");
        return DATE_SYNC_FAILED;
    }
    return DATE_SYNC_SET;
}

void UpdateDateTimeThread(const StopToken &stop)
{
    DateTimeSyncState state;
    for (;;) {
        int r = updateDateTimePass(state);
        if (stop.sleepFor(r == DATE_SYNC_INVALID ? 3s : 1s))
            break;
    }
}

int updateDateTime()
{
    startServiceThread(clockService, "UpdateDateTimeThread", UpdateDateTimeThread, __func__, __LINE__);
    return 0;
}

void stopUpdateDateTime() { clockService.stop(); }

void stopSDFormat()
{
    std::lock_guard<std::mutex> guard(formatWorkerLock);
    formatWorker.stop();
}

int calculateTimezone(double lat, double lon)
{
    if ((lat >= 17.9 && lat <= 53.0 && lon >= 75.0 && lon <= 125.0) ||
        (lat >= 40.0 && lat <= 53.0 && lon >= 125.0 && lon <= 135.0))
        return 8;
    // A position that is no longitude at all (no fix yet, a corrupt report) keeps UTC.
    if (!std::isfinite(lon) || std::fabs(lon) > 180.0)
        return 0;
    int n = static_cast<int>(std::fabs(lon) + 0.5);
    int offset = n / 15 + (n % 15 >= 8 ? 1 : 0);
    return lon > 0 ? offset : -offset;
}

int UTCToLocalTime(double lat, double lon, const TimeConvertInfo *utc, TimeConvertInfo *time)
{
    if (!utc || !time || utc->month < 1 || utc->month > 12)
        return -1;
    int year = utc->year, month = utc->month, day = utc->day;
    int hour = utc->hour + calculateTimezone(lat, lon);
    if (hour > 23) {
        hour -= 24;
        day += 1;
        int len = daysInMonth(year, month);
        if (day > len) {
            day -= len;
            month += 1;
            if (month > 12) {
                month -= 12;
                year += 1;
            }
        }
    } else if (hour < 0) {
        hour += 24;
        day -= 1;
        if (day < 1) {
            month -= 1;
            if (month < 1) {
                month = 12;
                year -= 1;
            }
            day = daysInMonth(year, month);
        }
    }
    time->year = year;
    time->month = month;
    time->day = day;
    time->hour = hour;
    return 0;
}
