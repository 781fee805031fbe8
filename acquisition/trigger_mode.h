// Trigger modes: the trigger thread that runs the configured mode (off, timed, external signal,
// overlap distance), the arbiter that merges its requests with single shots from the aircraft and
// the command interface, and the firing of the trigger device. A granted trigger sets the trigger
// flag, which stays set until the capture has been routed or dropped.
#pragma once

#include <cstdint>

enum MODE_TYPE {
    TRI_MODE_OFF = 0,
    TRI_MODE_TIME = 1,
    TRI_MODE_EXT = 2,
    TRI_MODE_OVLP = 3,
    TRI_MODE_TAIL = 4,
};

enum SIGNAL_TRIG_TYPE {
    RISING_EDGE = 0,
    FALLING_EDGE = 1,
    PWM = 2,
    TIRGER_OFF = 3,
    TIRGER_INTERNAL = 4,
};

enum TRIGGER_TYPE {
    TRI_SIGNAL = 0,
    TRI_IN = 1,
};

enum TRIGGER_REQUEST {
    PRO_MAIN_LOOP = 0, // the trigger thread's 300 ms tick
    PRO_OVLP = 1,
    PRO_TIMER = 2,
    PRO_UAV_SINGLE = 3, // one shot from the aircraft or a command
};

enum GS_APP_TYPE {
    APP_PILOT = 0,
    APP_FLY = 1,
};

constexpr double OVLP_LINE = 960.0;      // image rows across the flight line
constexpr float OVLP_MIN_HEIGHT = 10.0f; // m, no overlap capture below
constexpr int TRIGGER_IOCTL = 7;

// Runs TriModeThread and joins it: the caller blocks here until requestModeSwitchStop (or until the
// thread cannot be created); returns 0.
int startModeSwitchThread();
// Asks TriModeThread to end, from any thread (a signal waiter): its waits wake at once and
// startModeSwitchThread returns. A request made before the thread starts ends it as it starts.
void requestModeSwitchStop();

void setConfigWriteOkFlag(bool v);
bool getConfigWriteOkFlag();
// Copies the 8-byte mode parameters to `out` (when not null); returns the live mode.
int getModeSwitchStruct(void *out);

void setTriggerFlag(bool v);
bool getTriggerFlag();
void setTrggerPauseFlag(uint8_t v);
uint8_t getTrggerPauseFlag();
void setTimerTrggerPauseFlag(uint8_t v);

int tri_capature_IO_ARB(int kind);
int tri_capature_IO(TRIGGER_TYPE type, int usePend);

void setGSAppType(uint8_t type);
uint8_t getGSAppType();
void setAircraftTriggerFlag(uint8_t v);
void flightStatusMonitor();

// Metres between overlap captures at height h: the ground footprint of `line` rows of 3.75 um
// pixels behind a 5.2 mm lens, less the overlap.
double calcFlyDistance(double h, double line, double overlap);
// Great-circle distance in metres (0.1 m resolution) between two positions in degrees.
double getDistance(double lat1, double lng1, double lat2, double lng2);
// Sleep of one timed-mode pass, ms: truncate(fTime * 1000 - 30), at least 970.
int timedPassSleepMs(float fTime);

// One pass of the timed and overlap checks (the trigger thread calls them; tests drive them).
void handleTimingTrigger();
void handleOvlpTrigger();
// Loads the mode and its parameters from the settings as a reload does.
int reloadTriggerMode();
