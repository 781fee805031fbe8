// The camera's health: the 16-bit status word that drives the status LED and every status report,
// the health thread checkThread that keeps its bits 0-9 current (SD card, light sensor unit,
// co-processor, temperatures, GPS fix), the temperatures it reads, and the per-capture snapshot of
// the sensor cache (getTiffInfo). The SD card itself is storage.h's.
#pragma once

#include "service_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <pthread.h>

// Status word bits; each enumerator is the bit's mask. A set bit reports a problem or an activity.
enum DEV_STATE_BIT : uint16_t {
    OVERHEAT_BIT = 0x0001,              // CPU above 80.0, board above 75.0 or a sensor too hot
    NO_STORAGE_DEV_BIT = 0x0002,        // no card, or a write-protected one
    STORAGE_WRITE_PROTECT_BIT = 0x0004, // never set: a write-protected card sets bit 1
    STORAGE_FORMAT_BIT = 0x0008,        // a format runs
    STORAGE_CAP_BIT = 0x0010,           // less than 500 MiB free
    STORAGE_WRITE_BIT = 0x0020,         // a picture is being written
    DLS_NC_BIT = 0x0040,                // the light sensor unit is not connected
    CP_NC_BIT = 0x0080,                 // the camera co-processor is not connected
    GPS_NG_BIT = 0x0100,                // the light sensor unit's status has bit 3 set
    GPS_SIG_BIT = 0x0200,               // no 3-D fix
    UPGRADE_FAILD_BIT = 0x0400,
    UPGRADING_BIT = 0x0800,
    NORMAL_BIT = 0x1000,
    UPGRADE_SUC_BIT = 0x2000,
};

// The status word. Every change is one atomic read-modify-write, so a bit set by picture making
// is never lost to a check that changes another bit at the same moment; the lock orders the checks.
struct devStatusInfo {
    std::mutex lock;
    std::atomic<uint16_t> state {0};
};
extern devStatusInfo devStatus;

struct TemperatureInfo {
    float cpuTemperature; // degrees C
    float pcbTemperature; // degrees C, the co-processor's barometer
};

constexpr const char *CPU_TEMP_FILE = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr float CPU_OVER_TEMP = 80.0f; // degrees C, strictly above is too hot
constexpr float PCB_OVER_TEMP = 75.0f;

struct CameraTiffInfo;

// Collaborators of the health thread in later layers; each may be left null and is then skipped.
struct HealthLinks {
    CameraTiffInfo *tiffRecord;    // capture's photo-metadata record: given the product record and
                                   // the calibration records when the thread starts
    void (*flightStatusMonitor)(); // trigger modes, once per pass
    int (*timeSyncOnline)();       // non-zero while the drone's time synchronisation is on line
    int (*sensorsOverTemp)();      // non-zero while the front end reports a sensor too hot
                                   // (fpgaStatusInfo.fpgaOverTempFlag)
};
// Call before startCheckThread.
void setHealthLinks(const HealthLinks &links);

uint16_t getCameraStatus();
// Sets (`on` non-zero) or clears the bits of `bit` and pushes the new word to the LED.
void syncCameraStatus(uint16_t bit, int on);
// 1 sets, 0 clears STORAGE_FORMAT_BIT.
void setSDFormatFlag(int v);
// Sets or clears `bits` under the status lock (the checks' way of changing the word).
void setStatusBits(uint16_t bits, bool on);

void getTemperatureInfo(TemperatureInfo *buf);
// 1 while over-temperature, as of the last temperature check.
int getOverTempFlag();

// The checks of one health pass, in the thread's order (SD: checkSdCardStatus, storage.h).
void checkDlsStatus();
void checkCoMcuStatus();
void checkTemperature();
void checkGpsStatus();
// All five checks in order.
void runHealthChecks();

// Snapshot of the co-processor, light sensor (with GPS) and RTK records of the sensor cache into
// `info`, under the cache lock; the other fields of `info` are left as they are. 0, -1 for null.
int getTiffInfo(CameraTiffInfo *info);
// Copies the product record into `rec` and points it at the six calibration records, which this
// module keeps from now on (checkThread does it for HealthLinks::tiffRecord). 0, -1 for null.
int handTiffRecords(CameraTiffInfo *rec);

// Starts checkThread; returns its identifier, 0 on failure.
pthread_t startCheckThread();
void checkThread(const StopToken &stop);
// The camera never stops its health thread; tests do. Returns once the thread has ended.
void stopCheckThread();
