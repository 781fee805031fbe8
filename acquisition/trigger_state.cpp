// The trigger state object.
#include "trigger_state.h"

#include "drone_link.h"
#include "log.h"
#include "trigger_mode.h"

#include <ctime>

// Every caller shares one object, built on the first call; the private constructor leaves this as
// the only way to reach it.
TriggerState &TriggerState::instance()
{
    static TriggerState *state = new TriggerState; // never destroyed: threads may outlive main
    return *state;
}

void TriggerState::reset()
{
    // The two atomics are outside the lock, so they are cleared before it is taken; a reader can
    // briefly see them reset while the locked fields still hold their old values.
    triggerFlag_ = false;
    claimedAtUs_ = 0;
    std::lock_guard<std::mutex> guard(lock_);
    modeType_ = TRI_MODE_OFF;
    modeData_ = {};
    configWriteOk_ = false;
    triggerPause_ = 0;
    timerTriggerPause_ = 0;
    aircraftTriggerFlag_ = 0;
    gsAppType_ = APP_PILOT;
    lastFlightStatus_ = FLIGHT_STATUS_STOPED;
    monitorFlightStatus_ = FLIGHT_STATUS_STOPED;
    active_ = false;
    firstConfigOk_ = false;
    firstGetAltitude_ = false;
    initialAltitude_ = 0.0f;
    flydistance_ = 0.0;
    lastLonAndLatInfo_ = {};
}

int TriggerState::reload()
{
    MODE_DATA d {};
    // The settings are read before the lock is taken, so mode() and data() callers never wait on
    // the read; a negative return counts as mode off, and d (zeroed first) is stored either way.
    int mode = getModeSwitchData(&d);
    if (mode < 0)
        mode = TRI_MODE_OFF;
    // Mode and parameters are replaced in one lock hold, but a caller that reads mode() and then
    // data() can still see a reload land between the two calls.
    std::lock_guard<std::mutex> guard(lock_);
    modeData_ = d;
    modeType_ = mode;
    return mode;
}

int TriggerState::mode() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return modeType_;
}

MODE_DATA TriggerState::data() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return modeData_;
}

bool TriggerState::claimCapture()
{
    bool expected = false;
    // Only the caller that moves the flag from false to true wins; until setTriggerFlag(false)
    // clears it, every other claim returns false and leaves the timestamp alone.
    if (!triggerFlag_.compare_exchange_strong(expected, true))
        return false;
    // Noted before the trigger request goes out, so before its exposure can start.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, tv_sec 12 and tv_nsec 345678901 give 12000000 + 345678 = 12345678 us.
    claimedAtUs_.store(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    return true;
}

void TriggerState::setConfigWriteOk(bool v)
{
    std::lock_guard<std::mutex> guard(lock_);
    configWriteOk_ = v;
}

bool TriggerState::configWriteOk() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return configWriteOk_;
}

void TriggerState::setTriggerPause(uint8_t v)
{
    std::lock_guard<std::mutex> guard(lock_);
    triggerPause_ = v;
}

uint8_t TriggerState::triggerPause() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return triggerPause_;
}

void TriggerState::setTimerTriggerPause(uint8_t v)
{
    std::lock_guard<std::mutex> guard(lock_);
    timerTriggerPause_ = v;
}

uint8_t TriggerState::timerTriggerPause() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return timerTriggerPause_;
}

void TriggerState::setAircraftTriggerFlag(uint8_t v)
{
    std::lock_guard<std::mutex> guard(lock_);
    aircraftTriggerFlag_ = v;
}

uint8_t TriggerState::aircraftTriggerFlag() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return aircraftTriggerFlag_;
}

void TriggerState::setGSAppType(uint8_t v)
{
    std::lock_guard<std::mutex> guard(lock_);
    gsAppType_ = v;
}

uint8_t TriggerState::gsAppType() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return gsAppType_;
}

void TriggerState::setInitialAltitude(float v)
{
    std::lock_guard<std::mutex> guard(lock_);
    initialAltitude_ = v;
}

float TriggerState::initialAltitude() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return initialAltitude_;
}

bool TriggerState::noteFlightStatus(uint8_t status)
{
    std::lock_guard<std::mutex> guard(lock_);
    // After reset the last status is FLIGHT_STATUS_STOPED, so a repeat of the same status returns
    // false and only a different one reports a change.
    if (status == lastFlightStatus_)
        return false;
    lastFlightStatus_ = status;
    return true;
}

bool TriggerState::noteMonitoredFlightStatus(uint8_t status)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The same test on a field of its own, so the health thread's and the arbiter's looks never
    // consume each other's changes.
    if (status == monitorFlightStatus_)
        return false;
    monitorFlightStatus_ = status;
    return true;
}

TriggerPhase TriggerState::phase() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Inactive until a reload marks a mode active; in external mode firstConfigOk_ separates setup
    // from running, and any other mode falls through to Tail.
    if (!active_)
        return TriggerPhase::Inactive;
    switch (modeType_) {
    case TRI_MODE_EXT: return firstConfigOk_ ? TriggerPhase::External : TriggerPhase::ExternalSetup;
    case TRI_MODE_TIME: return TriggerPhase::Timed;
    case TRI_MODE_OVLP: return TriggerPhase::Overlap;
    default: return TriggerPhase::Tail;
    }
}

void TriggerState::finishReload(bool active)
{
    std::lock_guard<std::mutex> guard(lock_);
    active_ = active;
    // Clearing firstConfigOk_ sends external mode back to ExternalSetup and makes the next
    // overlapDue call re-seed its distance and start point.
    configWriteOk_ = false;
    firstConfigOk_ = false;
}

void TriggerState::markExternalProgrammed()
{
    std::lock_guard<std::mutex> guard(lock_);
    firstConfigOk_ = true;
}

bool TriggerState::takeFirstGetAltitude()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns the flag and clears it, so only one caller sees each true.
    bool was = firstGetAltitude_;
    firstGetAltitude_ = false;
    return was;
}

bool TriggerState::overlapDue(float h, const m_lonAndLatInfo &now)
{
    std::lock_guard<std::mutex> guard(lock_);
    // First pass after a reload: the distance comes from the planned altitude and the start point
    // is the current position, so this call's distance is 0 and it returns false.
    if (!firstConfigOk_) {
        firstConfigOk_ = true;
        flydistance_ = calcFlyDistance(modeData_.ovlp_mode.fAltitude, OVLP_LINE, modeData_.ovlp_mode.fOverlapRate);
        lg_printf(LG_LOG_INFO, "ol_m_fd:%lf\n", flydistance_);
        lastLonAndLatInfo_ = now;
    }
    if (gsAppType_ == APP_PILOT && h > OVLP_MIN_HEIGHT)
        flydistance_ = calcFlyDistance(h, OVLP_LINE, modeData_.ovlp_mode.fOverlapRate);
    double dist = getDistance(lastLonAndLatInfo_.gps_latitude, lastLonAndLatInfo_.gps_longitude, now.gps_latitude,
                              now.gps_longitude);
    // Below OVLP_MIN_HEIGHT nothing is ever due; the start point moves only on a due capture, so
    // distance counts from the last capture point, not from the last check.
    if (h > OVLP_MIN_HEIGHT && flydistance_ > 0 && dist >= flydistance_) {
        lastLonAndLatInfo_ = now;
        return true;
    }
    return false;
}
