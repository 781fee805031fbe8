// The trigger state, owned by one object: the live mode and its parameters (mode_type, mode_data),
// the capture interlock (triggerFlag), the flags other threads set (reload request, pauses, the
// aircraft's permission, the application type), the flight status the arbiter and the health
// thread last saw, and the trigger thread's progress (whether a mode is active, the first pass
// after a reload, the altitudes and the overlap start point). Everything sits under one lock
// except the interlock, a single atomic that the capture loop polls and a granted trigger claims
// by compare-and-swap. The trigger thread's loop runs on the phases below.
#pragma once

#include "config.h"
#include "peripheral_cache.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum class TriggerPhase {
    Inactive,      // mode off: 300 ms passes, each with the main-loop tick
    ExternalSetup, // external signal, first pass after a reload: program the co-processor's input
    External,      // external signal: the pulse needs nothing from here; 300 ms passes, no tick
    Timed,         // one timed check per interval
    Overlap,       // an overlap-distance check every 100 ms
    Tail,          // 300 ms passes
};

class TriggerState {
public:
    static TriggerState &instance();

    // Back to the state at power-up (for tests).
    void reset();

    // Loads the mode and its parameters from the settings; returns the mode.
    int reload();
    int mode() const;
    MODE_DATA data() const;

    // The capture interlock. claimCapture sets the flag only when it was clear, and notes when:
    // an exposure that started before the claim is not the claimed capture's.
    bool claimCapture();
    // CLOCK_MONOTONIC microseconds of the last successful claim (0 before any).
    int64_t claimedAtUs() const { return claimedAtUs_.load(); }
    void setTriggerFlag(bool v) { triggerFlag_.store(v); }
    bool triggerFlag() const { return triggerFlag_.load(); }

    void setConfigWriteOk(bool v);
    bool configWriteOk() const;
    void setTriggerPause(uint8_t v);
    uint8_t triggerPause() const;
    void setTimerTriggerPause(uint8_t v);
    uint8_t timerTriggerPause() const;
    void setAircraftTriggerFlag(uint8_t v);
    uint8_t aircraftTriggerFlag() const;
    void setGSAppType(uint8_t v);
    uint8_t gsAppType() const;

    // The arbiter's main-loop look at the flight status: true when it changed since the last one.
    bool noteFlightStatus(uint8_t status);
    // The health thread's look, kept apart from the arbiter's.
    bool noteMonitoredFlightStatus(uint8_t status);

    // The trigger thread's progress.
    TriggerPhase phase() const;
    // A requested reload is done: the mode is `active` or not, the first pass comes next.
    void finishReload(bool active);
    void markExternalProgrammed();
    bool takeFirstGetAltitude();
    void setInitialAltitude(float h);
    float initialAltitude() const;

    // One overlap check at height `h` and position `now` with the planned parameters: true when
    // the distance since the last capture is flown (the start point then moves to `now`).
    bool overlapDue(float h, const m_lonAndLatInfo &now);

private:
    TriggerState() = default;

    std::atomic<bool> triggerFlag_ {false};
    std::atomic<int64_t> claimedAtUs_ {0};
    mutable std::mutex lock_;
    int modeType_ = 0;
    MODE_DATA modeData_ {};
    bool configWriteOk_ = false;
    uint8_t triggerPause_ = 0;
    uint8_t timerTriggerPause_ = 0;
    uint8_t aircraftTriggerFlag_ = 0;
    uint8_t gsAppType_ = 0;
    uint8_t lastFlightStatus_ = 0;
    uint8_t monitorFlightStatus_ = 0;
    bool active_ = false;
    bool firstConfigOk_ = false;
    bool firstGetAltitude_ = false;
    float initialAltitude_ = 0.0f;
    double flydistance_ = 0.0;
    m_lonAndLatInfo lastLonAndLatInfo_ {};
};
