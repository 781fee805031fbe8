// The status word, the health checks and the health thread.
#include "health.h"

#include "config.h"
#include "log.h"
#include "mcu_protocol.h"
#include "peripheral_cache.h"
#include "rootpath.h"
#include "storage.h"

#include <atomic>
#include <cstdio>
#include <fstream>

devStatusInfo devStatus;

namespace {

using namespace std::chrono_literals;

constexpr int CHECK_EVERY_PASSES = 15; // 15 passes of 100 ms
constexpr auto PASS_SLEEP = 100ms;

std::mutex linksLock;
HealthLinks links {};

// Written by the health thread, copied by readers; the lock keeps a copy whole.
std::mutex tempLock;
TemperatureInfo temperatures {};
int overTempFlag = 0;

ServiceThread checkService;

HealthLinks currentLinks()
{
    std::lock_guard<std::mutex> guard(linksLock);
    return links;
}

// The thermal zone's value in degrees C; false when the file cannot be read.
bool readCpuTemperature(float &celsius)
{
    std::ifstream in(boardPath(CPU_TEMP_FILE));
    long milli = 0;
    if (!(in >> milli))
        return false;
    celsius = static_cast<float>(milli) / 1000.0f;
    return true;
}

} // namespace

void setHealthLinks(const HealthLinks &l)
{
    std::lock_guard<std::mutex> guard(linksLock);
    links = l;
}

uint16_t getCameraStatus() { return devStatus.state.load(); }

void syncCameraStatus(uint16_t bit, int on)
{
    uint16_t now = on ? static_cast<uint16_t>(devStatus.state.fetch_or(bit) | bit)
                      : static_cast<uint16_t>(devStatus.state.fetch_and(static_cast<uint16_t>(~bit)) & ~bit);
    setLedMode(now);
}

void setStatusBits(uint16_t bits, bool on)
{
    std::lock_guard<std::mutex> guard(devStatus.lock);
    if (on)
        devStatus.state.fetch_or(bits);
    else
        devStatus.state.fetch_and(static_cast<uint16_t>(~bits));
}

void setSDFormatFlag(int v) { setStatusBits(STORAGE_FORMAT_BIT, v != 0); }

void getTemperatureInfo(TemperatureInfo *buf)
{
    if (!buf)
        return;
    std::lock_guard<std::mutex> guard(tempLock);
    *buf = temperatures;
}

int getOverTempFlag()
{
    std::lock_guard<std::mutex> guard(tempLock);
    return overTempFlag;
}

namespace {
// Sets or clears a link's not-connected bit and, when that changes the bit, says so on the
// terminal: the checks repeat every 1.5 s, so only the changes are worth a line, and they are
// how the link's state can be followed from outside the daemon.
void setLinkBit(uint16_t bit, bool lost, const char *link)
{
    bool was;
    {
        std::lock_guard<std::mutex> guard(devStatus.lock);
        was = (devStatus.state.load() & bit) != 0;
        if (lost)
            devStatus.state.fetch_or(bit);
        else
            devStatus.state.fetch_and(static_cast<uint16_t>(~bit));
    }
    if (was != lost)
        lg_printf(LG_LOG_INFO, "%s link %s\n", link, lost ? "lost" : "back");
}
} // namespace

void checkDlsStatus()
{
    setLinkBit(DLS_NC_BIT, getDLSConnectStatus() == 0, "DLS");
    setStatusBits(GPS_NG_BIT, (getDlsStatus() & 0x08) != 0);
}

void checkCoMcuStatus() { setLinkBit(CP_NC_BIT, getCoMcuConnectStatus() == 0, "co-processor"); }

void checkGpsStatus() { setStatusBits(GPS_SIG_BIT, getGpsFixType() != 3); }

void checkTemperature()
{
    float cpu = 0.0f;
    bool cpuRead = readCpuTemperature(cpu);
    if (!cpuRead) {
        std::printf("open cpu tmep file error!\n");
        std::fflush(stdout);
    }
    float pcb = 0.0f;
    getBmp280Temp(&pcb);
    HealthLinks l = currentLinks();
    bool sensorsHot = l.sensorsOverTemp && l.sensorsOverTemp() != 0;
    bool over;
    {
        std::lock_guard<std::mutex> guard(tempLock);
        if (cpuRead)
            temperatures.cpuTemperature = cpu;
        temperatures.pcbTemperature = pcb;
        over = temperatures.cpuTemperature > CPU_OVER_TEMP || pcb > PCB_OVER_TEMP || sensorsHot;
        overTempFlag = over ? 1 : 0;
    }
    setStatusBits(OVERHEAT_BIT, over);
}

void runHealthChecks()
{
    checkSdCardStatus();
    checkDlsStatus();
    checkCoMcuStatus();
    checkTemperature();
    checkGpsStatus();
}

void checkThread(const StopToken &stop)
{
    HealthLinks l = currentLinks();
    if (l.tiffRecord)
        handTiffRecords(l.tiffRecord);
    {
        std::lock_guard<std::mutex> guard(devStatus.lock);
        devStatus.state = 0;
    }
    checkSdCardStatus();
    for (int pass = 1;; ++pass) {
        if (pass % CHECK_EVERY_PASSES == 0)
            runHealthChecks();
        setLedMode(getCameraStatus());
        if (stop.sleepFor(PASS_SLEEP))
            break;
        if (l.flightStatusMonitor)
            l.flightStatusMonitor();
        uint8_t rtk = (l.timeSyncOnline && l.timeSyncOnline()) ? 1 : 0;
        updateConfiguration([rtk](CONFIGURATION &c) { c.useRtkFlag = rtk; });
    }
}

pthread_t startCheckThread()
{
    return startServiceThread(checkService, "checkThread", checkThread, __func__, __LINE__);
}

void stopCheckThread() { checkService.stop(); }
