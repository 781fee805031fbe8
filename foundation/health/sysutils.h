// System utilities shared by several subsystems: the SD card format in the background, the clock
// thread that sets the board's clock from GPS time, and the time-zone and UTC-to-local conversion
// of a position. Every shell command goes through the command server (vtxexec.h); on the virtual
// board vtxsysd acts them out, so neither the format nor the clock ever touches the machine the
// simulation runs on.
#pragma once

#include "service_thread.h"

#include <cstdint>

// ---- SD card format ----

enum SD_FORMAT_RESULT {
    SD_FORMAT_RUNNING = 0, // a format runs, or none ran yet
    SD_FORMAT_DONE = 1,
    SD_FORMAT_FAILED = -1, // failed or refused
};

// What the format touches in later layers; each may be left null and is then skipped.
struct FormatLinks {
    void (*setTriggerPause)(uint8_t on); // trigger modes: holds off triggering while the card is cleared
    void (*resetCaptureNum)();           // picture making: capture counters back to the start
    void (*setStorageCheckFlag)();       // picture making: check the card again before the next write
};
void setFormatLinks(const FormatLinks &links);

// Starts the format thread; always 0. Prints "begin to ClearSDCardContentThread".
int beginToFormatSDCard();
// The format result (SD_FORMAT_RESULT); callers poll it after beginToFormatSDCard.
int getFormatSDResult();
// Ends the format worker at shutdown, after the format it is running (if any) has finished.
void stopSDFormat();
// Unmounts, formats and mounts the card again: 1, or -1 ("Failed to clear SD card!"). When a step
// after the unmount fails, the card is mounted again so that it is not left out of service.
int clearSDCard();

// ---- clock ----

// Starts UpdateDateTimeThread; 0.
int updateDateTime();
void UpdateDateTimeThread(const StopToken &stop);
// Ends the clock thread (shutdown); returns once it has ended.
void stopUpdateDateTime();

// What one pass of the clock thread keeps between passes.
struct DateTimeSyncState {
    int lastHour = -1;
    int fixSeen = 0;
};
enum DATE_SYNC_PASS {
    DATE_SYNC_INVALID = -1, // no valid GPS time yet (the thread sleeps 3 s)
    DATE_SYNC_IDLE = 0,     // nothing to do
    DATE_SYNC_SET = 1,      // the clock was set
    DATE_SYNC_FAILED = 2,   // the date command failed (retried at the next hour change)
};
// One pass: reads the light sensor unit's GPS time from the sensor cache and sets the clock when
// it is valid and the hour changed or a 3-D fix was first reached.
int updateDateTimePass(DateTimeSyncState &state);

// ---- time zones ----

// Year, month (1-12), day (1-31), hour (0-23).
struct TimeConvertInfo {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
};
static_assert(sizeof(TimeConvertInfo) == 16);

// Whole-hour offset of a position in degrees: 8 for the China region, else by longitude.
int calculateTimezone(double lat, double lon);
// `utc` in local time of the position into `time`; 0, or -1 for a null argument or a month
// outside 1-12.
int UTCToLocalTime(double lat, double lon, const TimeConvertInfo *utc, TimeConvertInfo *time);
