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
#include "service_thread.h"
#include "trigger_state.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace {

constexpr auto START_DELAY = std::chrono::seconds(3); // before the stored mode is loaded
constexpr auto APPLY_DELAY = std::chrono::seconds(2); // before the first pass applies it
constexpr int IDLE_PASS_MS = 300;                     // inactive, external and tail passes
constexpr int SETUP_PASS_MS = 500;                    // after programming the external input or re-reading the height
constexpr int OVERLAP_PASS_MS = 100;
constexpr int MAIN_LOOP_TICK_MS = 300;
constexpr auto BUSY_RETRY = std::chrono::milliseconds(50);
constexpr int BUSY_RETRIES = 10;

TriggerState &state() { return TriggerState::instance(); }

m_lonAndLatInfo currentPosition()
{
    m_lonAndLatInfo pos {};
    getLonAndLatInfo(&pos);
    return pos;
}

bool inAir(uint8_t status) { return status == FLIGHT_STATUS_IN_AIR; }

// Pilot and Fly rules: whether to mark the next capture as saved and whether to fire.
void applyRules(int kind, uint8_t app, bool air, int mode)
{
    bool fly = app == APP_FLY;
    bool allowed = air && (!fly || state().aircraftTriggerFlag());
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
    default: break;
    }
}

// A landing or a take-off, seen on the main-loop tick.
void flightStatusChanged(DroneLinkPorts &link, uint8_t status, uint8_t app)
{
    float ceiling = 5.0f;
    setFPGAUpperIntegralTime(&ceiling);
    if (!inAir(status))
        state().setAircraftTriggerFlag(0);
    if (app == APP_FLY) {
        if (inAir(status))
            link.setBandwidthProportion(70, 20, 10);
        else
            link.setBandwidthProportion(30, 60, 10);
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

// A requested reload: the new mode's co-processor input and gimbal adapter position.
void applyReload()
{
    int mode = reloadTriggerMode();
    lg_printf(LG_LOG_INFO, "mode_type = %d\n", mode);
    bool active = true;
    if (mode == TRI_MODE_OFF) {
        active = false;
        setOutTriMode(TIRGER_OFF, 0);
        droneLink().controlXPort(0);
    } else if (mode != TRI_MODE_EXT) {
        setOutTriMode(TIRGER_INTERNAL, 0);
        droneLink().controlXPort(1);
    }
    state().finishReload(active);
}

// Sleeps one step of a pass; false when the thread was asked to stop instead.
bool pause(const StopToken &stop, int ms) { return !stop.sleepFor(std::chrono::milliseconds(ms)); }

// One pass of the trigger thread in its present phase: the milliseconds it adds to the main-loop
// tick, or -1 when a stop cut it short.
int runPass(const StopToken &stop)
{
    TriggerPhase phase = state().phase();
    switch (phase) {
    case TriggerPhase::Inactive: return pause(stop, IDLE_PASS_MS) ? IDLE_PASS_MS : -1;
    case TriggerPhase::ExternalSetup:
        programExternalInput(state().data());
        if (!pause(stop, SETUP_PASS_MS))
            return -1;
        state().markExternalProgrammed();
        return 0;
    case TriggerPhase::External: return pause(stop, IDLE_PASS_MS) ? 0 : -1;
    default: break;
    }
    if (state().takeFirstGetAltitude()) {
        if (!pause(stop, SETUP_PASS_MS))
            return -1;
        state().setInitialAltitude(getBaroAltitude());
    }
    if (phase == TriggerPhase::Timed) {
        handleTimingTrigger();
        int w = timedPassSleepMs(state().data().time_mode.fTime);
        return pause(stop, w) ? w : -1;
    }
    if (phase == TriggerPhase::Overlap) {
        if (!pause(stop, OVERLAP_PASS_MS))
            return -1;
        handleOvlpTrigger();
        return OVERLAP_PASS_MS;
    }
    return pause(stop, IDLE_PASS_MS) ? IDLE_PASS_MS : -1;
}

// Steps before the loop: the stored mode is loaded, a timed mode switched off (the camera never
// starts shooting on a timer by itself after power-up), and the first pass asked to apply it as a
// reload would (co-processor input, gimbal adapter); without that a camera powered up in external
// or overlap mode would stay idle until the mode was set again.
bool startUp(const StopToken &stop)
{
    if (stop.sleepFor(START_DELAY))
        return false;
    if (reloadTriggerMode() == TRI_MODE_TIME)
        UpdateConfigDirect("trigger", "PhotoMode", "0");
    setConfigWriteOkFlag(true);
    if (stop.sleepFor(APPLY_DELAY))
        return false;
    state().setInitialAltitude(getBaroAltitude());
    CONFIGURATION cfg {};
    getConfig(&cfg);
    setSyncSignalType(cfg.syncSignalType, 1.5f);
    return true;
}

void TriModeThread(const StopToken &stop)
{
    if (!startUp(stop))
        return;
    int tick = 0;
    for (;;) {
        if (getConfigWriteOkFlag())
            applyReload();
        int advanced = runPass(stop);
        if (advanced < 0)
            return;
        tick += advanced;
        if (tick >= MAIN_LOOP_TICK_MS) {
            tri_capature_IO_ARB(PRO_MAIN_LOOP);
            tick = 0;
        }
    }
}

// startModeSwitchThread runs the trigger thread and waits for its end; requestModeSwitchStop,
// from any thread, ends it. A stop asked for before the thread starts ends it as soon as it does.
class ModeSwitchRunner {
public:
    bool start()
    {
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = false;
        bool ok = thread_.start("TriModeThread", [this](const StopToken &stop) {
            TriModeThread(stop);
            std::lock_guard<std::mutex> g(lock_);
            ended_ = true;
            endedCv_.notify_all();
        });
        if (ok && stopWanted_)
            thread_.requestStop();
        return ok;
    }
    void waitEnded()
    {
        {
            std::unique_lock<std::mutex> guard(lock_);
            endedCv_.wait(guard, [this] { return ended_; });
            stopWanted_ = false;
        }
        thread_.stop(); // joins
    }
    void requestStop()
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopWanted_ = true;
        thread_.requestStop();
    }

private:
    std::mutex lock_;
    std::condition_variable endedCv_;
    bool ended_ = false;
    bool stopWanted_ = false;
    ServiceThread thread_;
};

ModeSwitchRunner &modeSwitch()
{
    static ModeSwitchRunner *runner = new ModeSwitchRunner; // never destroyed: see TriggerState
    return *runner;
}

} // namespace

int reloadTriggerMode() { return state().reload(); }

int startModeSwitchThread()
{
    if (!modeSwitch().start()) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", __func__, __LINE__);
        return 0;
    }
    modeSwitch().waitEnded();
    return 0;
}

void requestModeSwitchStop() { modeSwitch().requestStop(); }

void setConfigWriteOkFlag(bool v) { state().setConfigWriteOk(v); }
bool getConfigWriteOkFlag() { return state().configWriteOk(); }

int getModeSwitchStruct(void *out)
{
    if (out) {
        MODE_DATA d = state().data();
        std::memcpy(out, &d, sizeof d);
    }
    return state().mode();
}

void setTriggerFlag(bool v) { state().setTriggerFlag(v); }
bool getTriggerFlag() { return state().triggerFlag(); }
void setTrggerPauseFlag(uint8_t v) { state().setTriggerPause(v); }
uint8_t getTrggerPauseFlag() { return state().triggerPause(); }
void setTimerTrggerPauseFlag(uint8_t v) { state().setTimerTriggerPause(v); }
void setGSAppType(uint8_t type) { state().setGSAppType(type); }
uint8_t getGSAppType() { return state().gsAppType(); }
void setAircraftTriggerFlag(uint8_t v) { state().setAircraftTriggerFlag(v); }

void flightStatusMonitor()
{
    uint8_t status = droneLink().flightStatus();
    if (!state().noteMonitoredFlightStatus(status))
        return;
    if (inAir(status) && state().mode() != TRI_MODE_OFF)
        droneLink().controlXPort(1);
}

double calcFlyDistance(double h, double line, double overlap) { return line * 3750.0 * (1.0 - overlap) * h / 5.2e6; }

double getDistance(double lat1, double lng1, double lat2, double lng2)
{
    const double rad = 0.017453292519943295;
    double a = lat1 * rad, b = lat2 * rad;
    double dLat = a - b, dLng = (lng1 - lng2) * rad;
    double s = 2 *
        std::asin(std::sqrt(std::pow(std::sin(dLat / 2), 2) +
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
    MODE_DATA d = state().data();
    if (d.time_mode.fTime < 1.0f) {
        lg_printf(LG_LOG_DEBUG, "the time less than the minimum value!\n");
        return;
    }
    if (d.time_mode.fLowLtdHeight > 0.0f) {
        float h = getBaroAltitude();
        lg_printf(LG_LOG_ERROR, "height %.2f initial %.2f limit %.2f\n", static_cast<double>(h),
                  static_cast<double>(state().initialAltitude()), static_cast<double>(d.time_mode.fLowLtdHeight));
        if (h < d.time_mode.fLowLtdHeight - 3.0f)
            return;
    }
    if (!state().timerTriggerPause())
        tri_capature_IO_ARB(PRO_TIMER);
}

void handleOvlpTrigger()
{
    m_lonAndLatInfo now = currentPosition();
    if (state().overlapDue(getBaroAltitude(), now))
        tri_capature_IO_ARB(PRO_OVLP);
}

int tri_capature_IO_ARB(int kind)
{
    int mode = state().mode();
    DroneLinkPorts link = droneLink();
    link.aircraftType();
    uint8_t status = link.flightStatus();
    uint8_t app = getGSAppType();
    if (kind == PRO_MAIN_LOOP && state().noteFlightStatus(status))
        flightStatusChanged(link, status, app);
    if (app != APP_PILOT && app != APP_FLY)
        return 0;
    applyRules(kind, app, inAir(status), mode);
    return 0;
}

int tri_capature_IO(TRIGGER_TYPE type, int)
{
    int mode = state().mode();
    if ((mode == TRI_MODE_TIME || mode == TRI_MODE_OVLP) && type == TRI_SIGNAL)
        return 0;
    int fd = dev_open("/dev/trigirq", O_RDWR);
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "io ctrl file open failed!\n");
        return -1;
    }
    int result = -1;
    for (int attempt = 0; attempt < BUSY_RETRIES; ++attempt) {
        // Claim the capture before pulsing, so that two callers can never both fire into one
        // capture's buffers.
        if (state().claimCapture()) {
            if (dev_ioctl(fd, TRIGGER_IOCTL, 0) < 0) {
                lg_printf(LG_LOG_ERROR, "trigger request failed\n");
                setTriggerFlag(false); // no exposure will come: don't hold the camera busy
            } else {
                result = 0;
            }
            break;
        }
        lg_printf(LG_LOG_INFO, "trigger delay 50ms\n");
        std::this_thread::sleep_for(BUSY_RETRY);
        if (attempt == BUSY_RETRIES - 1)
            lg_printf(LG_LOG_ERROR, "goto out!\n");
    }
    dev_close(fd);
    return result;
}
