// The trigger thread, the trigger arbiter and the firing of the trigger device.
#include "trigger_mode.h"

#include "capture.h"
#include "config.h"
#include "config_db.h"
#include "devio.h"
#include "drone_link.h"
#include "fpga.h"
#include "log.h"
#include "mcu_protocol.h"
#include "peripheral_cache.h"
#include "thread_util.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int> mode_type{TRI_MODE_OFF};
std::mutex modeLock;
MODE_DATA mode_data {};

std::atomic<bool> triggerFlag{false};
std::atomic<uint8_t> triggerPause{0};
std::atomic<uint8_t> timerTriggerPause{0};
std::atomic<bool> bConfigWriteOkFlag{false};
std::atomic<bool> firstConfigOk{false};
std::atomic<bool> firstGetAltitude{false};
std::atomic<uint8_t> aircraftTriggerFlag{0};
std::atomic<uint8_t> gsAppType{APP_PILOT};
std::atomic<uint8_t> lastFlightStatus{FLIGHT_STATUS_STOPED};
std::atomic<uint8_t> monitorFlightStatus{FLIGHT_STATUS_STOPED};

float initialAltitude = 0.0f;   // trigger thread only
double flydistance = 0.0;       // trigger thread only
m_lonAndLatInfo lastLonAndLatInfo {};

MODE_DATA modeData()
{
    std::lock_guard<std::mutex> guard(modeLock);
    return mode_data;
}

m_lonAndLatInfo currentPosition()
{
    m_lonAndLatInfo pos {};
    getLonAndLatInfo(&pos);
    return pos;
}

bool inAir(uint8_t status)
{
    return status == FLIGHT_STATUS_IN_AIR;
}

// Pilot and Fly rules: whether to mark the next capture as saved and whether to fire.
void applyRules(int kind, uint8_t app, bool air, int mode)
{
    bool fly = app == APP_FLY;
    bool allowed = air && (!fly || aircraftTriggerFlag.load());
    switch (kind) {
    case PRO_MAIN_LOOP:
        if (!air && !getTriggerFlag())
            tri_capature_IO(TRI_IN, 0);
        break;
    case PRO_OVLP:
        if (allowed) {
            setPreviewTriggerFlag(true);
            tri_capature_IO(TRI_IN, 0);
        }
        break;
    case PRO_TIMER:
        if (allowed) {
            setPreviewTriggerFlag(true);
            tri_capature_IO(TRI_IN, 0);
        } else if (!fly && !air) {
            setPreviewTriggerFlag(true);
        }
        break;
    case PRO_UAV_SINGLE:
        if (air && (mode == TRI_MODE_TIME || mode == TRI_MODE_OVLP))
            break;
        setPreviewTriggerFlag(true);
        if (air)
            tri_capature_IO(TRI_IN, 0);
        break;
    default:
        break;
    }
}

void programExternalInput(const MODE_DATA &d)
{
    switch (d.out_mode.cSignalTrigType) {
    case RISING_EDGE: setOutTriMode(RISING_EDGE, 0); break;
    case FALLING_EDGE: setOutTriMode(FALLING_EDGE, 0); break;
    case PWM: setOutTriMode(PWM, d.out_mode.fPwmThreshold); break;
    case TIRGER_OFF: setOutTriMode(TIRGER_OFF, 0); break;
    default: break;
    }
}

void *TriModeThread(void *)
{
    threadStartup("TriModeThread");
    ::sleep(3);
    if (reloadTriggerMode() == TRI_MODE_TIME) {
        // The camera never starts shooting on a timer by itself after power-up.
        UpdateConfigDirect("trigger", "PhotoMode", "0");
    }
    // The first pass applies the stored mode as a reload would (co-processor input, gimbal
    // adapter); without it a camera powered up in external or overlap mode would stay idle
    // until the mode was set again.
    setConfigWriteOkFlag(true);
    ::sleep(2);
    initialAltitude = getBaroAltitude();
    CONFIGURATION cfg {};
    getConfig(&cfg);
    setSyncSignalType(cfg.syncSignalType, 1.5f);

    bool active = false;
    int tick = 0;
    for (;;) {
        if (bConfigWriteOkFlag.load()) {
            int mode = reloadTriggerMode();
            lg_printf(LG_LOG_INFO, "mode_type = %d\n", mode);
            if (mode == TRI_MODE_OFF) {
                active = false;
                setOutTriMode(TIRGER_OFF, 0);
                droneLink().controlXPort(0);
            } else if (mode == TRI_MODE_EXT) {
                active = true;
            } else {
                active = true;
                setOutTriMode(TIRGER_INTERNAL, 0);
                droneLink().controlXPort(1);
            }
            bConfigWriteOkFlag = false;
            firstConfigOk = false;
        }
        int mode = mode_type.load();
        if (!active) {
            ::usleep(300 * 1000);
            tick += 300;
        } else if (mode == TRI_MODE_EXT) {
            if (!firstConfigOk.load()) {
                programExternalInput(modeData());
                ::usleep(500 * 1000);
                firstConfigOk = true;
            } else {
                ::usleep(300 * 1000);
            }
        } else {
            if (firstGetAltitude.exchange(false)) {
                ::usleep(500 * 1000);
                initialAltitude = getBaroAltitude();
            }
            if (mode == TRI_MODE_TIME) {
                handleTimingTrigger();
                int w = timedPassSleepMs(modeData().time_mode.fTime);
                ::usleep(static_cast<useconds_t>(w) * 1000);
                tick += w;
            } else if (mode == TRI_MODE_OVLP) {
                ::usleep(100 * 1000);
                handleOvlpTrigger();
                tick += 100;
            } else {
                ::usleep(300 * 1000);
                tick += 300;
            }
        }
        if (tick >= 300) {
            tri_capature_IO_ARB(PRO_MAIN_LOOP);
            tick = 0;
        }
    }
    return nullptr;
}

} // namespace

int reloadTriggerMode()
{
    MODE_DATA d {};
    int mode = getModeSwitchData(&d);
    if (mode < 0)
        mode = TRI_MODE_OFF;
    {
        std::lock_guard<std::mutex> guard(modeLock);
        mode_data = d;
    }
    mode_type = mode;
    return mode;
}

int startModeSwitchThread()
{
    pthread_t tid = 0;
    if (pthread_create(&tid, nullptr, TriModeThread, nullptr) != 0 || tid == 0) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", __func__, __LINE__);
        return 0;
    }
    pthread_join(tid, nullptr);
    return 0;
}

void setConfigWriteOkFlag(bool v) { bConfigWriteOkFlag = v; }
bool getConfigWriteOkFlag() { return bConfigWriteOkFlag.load(); }

int getModeSwitchStruct(void *out)
{
    if (out) {
        MODE_DATA d = modeData();
        std::memcpy(out, &d, sizeof d);
    }
    return mode_type.load();
}

void setTriggerFlag(bool v) { triggerFlag = v; }
bool getTriggerFlag() { return triggerFlag.load(); }
void setTrggerPauseFlag(uint8_t v) { triggerPause = v; }
uint8_t getTrggerPauseFlag() { return triggerPause.load(); }
void setTimerTrggerPauseFlag(uint8_t v) { timerTriggerPause = v; }
void setGSAppType(uint8_t type) { gsAppType = type; }
uint8_t getGSAppType() { return gsAppType.load(); }
void setAircraftTriggerFlag(uint8_t v) { aircraftTriggerFlag = v; }

void flightStatusMonitor()
{
    uint8_t status = droneLink().flightStatus();
    if (status == monitorFlightStatus.exchange(status))
        return;
    if (inAir(status) && mode_type.load() != TRI_MODE_OFF)
        droneLink().controlXPort(1);
}

double calcFlyDistance(double h, double line, double overlap)
{
    return line * 3750.0 * (1.0 - overlap) * h / 5.2e6;
}

double getDistance(double lat1, double lng1, double lat2, double lng2)
{
    const double rad = 0.017453292519943295;
    double a = lat1 * rad, b = lat2 * rad;
    double dLat = a - b, dLng = (lng1 - lng2) * rad;
    double s = 2 * std::asin(std::sqrt(std::pow(std::sin(dLat / 2), 2) +
                                       std::cos(a) * std::cos(b) * std::pow(std::sin(dLng / 2), 2)));
    s *= 6378.137;
    return std::round(s * 10000) / 10;
}

int timedPassSleepMs(float fTime)
{
    int w = static_cast<int>(fTime * 1000.0f - 30.0f);
    return w < 970 ? 970 : w;
}

void handleTimingTrigger()
{
    MODE_DATA d = modeData();
    if (d.time_mode.fTime < 1.0f) {
        lg_printf(LG_LOG_DEBUG, "the time less than the minimum value!\n");
        return;
    }
    if (d.time_mode.fLowLtdHeight > 0.0f) {
        float h = getBaroAltitude();
        lg_printf(LG_LOG_ERROR, "height %.2f initial %.2f limit %.2f\n", static_cast<double>(h),
                  static_cast<double>(initialAltitude), static_cast<double>(d.time_mode.fLowLtdHeight));
        if (h < d.time_mode.fLowLtdHeight - 3.0f)
            return;
    }
    if (!timerTriggerPause.load())
        tri_capature_IO_ARB(PRO_TIMER);
}

void handleOvlpTrigger()
{
    MODE_DATA d = modeData();
    m_lonAndLatInfo now = currentPosition();
    if (!firstConfigOk.exchange(true)) {
        flydistance = calcFlyDistance(d.ovlp_mode.fAltitude, OVLP_LINE, d.ovlp_mode.fOverlapRate);
        lg_printf(LG_LOG_INFO, "ol_m_fd:%lf\n", flydistance);
        lastLonAndLatInfo = now;
    }
    float h = getBaroAltitude();
    if (getGSAppType() == APP_PILOT && h > OVLP_MIN_HEIGHT)
        flydistance = calcFlyDistance(h, OVLP_LINE, d.ovlp_mode.fOverlapRate);
    double dist = getDistance(lastLonAndLatInfo.gps_latitude, lastLonAndLatInfo.gps_longitude, now.gps_latitude,
                              now.gps_longitude);
    if (h > OVLP_MIN_HEIGHT && flydistance > 0 && dist >= flydistance) {
        lastLonAndLatInfo = now;
        tri_capature_IO_ARB(PRO_OVLP);
    }
}

int tri_capature_IO_ARB(int kind)
{
    int mode = mode_type.load();
    DroneLinkPorts link = droneLink();
    link.aircraftType();
    uint8_t status = link.flightStatus();
    uint8_t app = getGSAppType();
    if (kind == PRO_MAIN_LOOP && status != lastFlightStatus.load()) {
        lastFlightStatus = status;
        float ceiling = 5.0f;
        setFPGAUpperIntegralTime(&ceiling);
        if (!inAir(status))
            aircraftTriggerFlag = 0;
        if (app == APP_FLY) {
            if (inAir(status))
                link.setBandwidthProportion(70, 20, 10);
            else
                link.setBandwidthProportion(30, 60, 10);
        }
    }
    if (app != APP_PILOT && app != APP_FLY)
        return 0;
    applyRules(kind, app, inAir(status), mode);
    return 0;
}

int tri_capature_IO(TRIGGER_TYPE type, int)
{
    int mode = mode_type.load();
    if ((mode == TRI_MODE_TIME || mode == TRI_MODE_OVLP) && type == TRI_SIGNAL)
        return 0;
    int fd = dev_open("/dev/trigirq", O_RDWR);
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "io ctrl file open failed!\n");
        return -1;
    }
    int result = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Claim the capture before pulsing, so that two callers can never both fire into one
        // capture's buffers.
        bool expected = false;
        if (triggerFlag.compare_exchange_strong(expected, true)) {
            if (dev_ioctl(fd, TRIGGER_IOCTL, 0) < 0) {
                lg_printf(LG_LOG_ERROR, "trigger request failed\n");
                triggerFlag = false; // no exposure will come: don't hold the camera busy
            } else {
                result = 0;
            }
            break;
        }
        lg_printf(LG_LOG_INFO, "trigger delay 50ms\n");
        ::usleep(50 * 1000);
        if (attempt == 9)
            lg_printf(LG_LOG_ERROR, "goto out!\n");
    }
    dev_close(fd);
    return result;
}
