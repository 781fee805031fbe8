// Grey-board capture flags shared between dispatch, the grey-board thread and the command interface.
#include "greyboard_state.h"

#include <atomic>
#include <mutex>

namespace {
using steadyClock = std::chrono::steady_clock;

std::atomic<bool> processing {false};
std::atomic<bool> dimming {false};
std::atomic<int> dimmingState {GREY_STANDBY};
// The time point is kept as its tick count so that it fits in an atomic. A count of 0 is the
// clock's epoch, so before initGreyBoardStartTime the mode counts as started long ago.
std::atomic<steadyClock::rep> startTicks {0};
constexpr int SENSORS = 6;
std::mutex exposureLock;
struct Exposure {
    bool known = false;
    double gain = 0, time = 0;
} latest[SENSORS];
} // namespace

bool getGrayBoardProcessing() { return processing.load(); }
void setGrayBoardProcessing(bool busy) { processing = busy; }
bool getGrayBoardDimmingMode() { return dimming.load(); }
void setGrayBoardDimmingMode(bool on) { dimming = on; }
int getGreyBoardDimmingState() { return dimmingState.load(); }
void setGreyBoardDimmingState(int state) { dimmingState = state; }
void initGreyBoardStartTime() { setGreyBoardStartTime(steadyClock::now()); }
void setGreyBoardStartTime(steadyClock::time_point start) { startTicks = start.time_since_epoch().count(); }
std::chrono::steady_clock::time_point getGreyBoardStartTime()
{
    return steadyClock::time_point(steadyClock::duration(startTicks.load()));
}
void recordLatestExposure(int sensor, double gain, double time)
{
    // An out-of-range sensor is ignored and records nothing.
    if (sensor < 0 || sensor >= SENSORS)
        return;
    std::lock_guard<std::mutex> guard(exposureLock);
    latest[sensor] = {true, gain, time};
}

bool getLatestExposure(int sensor, double *gain, double *time)
{
    if (sensor < 0 || sensor >= SENSORS)
        return false;
    // Both outputs are written even for a sensor with no frame yet, where they are 0. Both
    // pointers must therefore be non-null.
    std::lock_guard<std::mutex> guard(exposureLock);
    *gain = latest[sensor].gain;
    *time = latest[sensor].time;
    return latest[sensor].known;
}
