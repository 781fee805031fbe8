// Grey-board capture flags shared between dispatch, the grey-board thread and the command interface.
#include "greyboard_state.h"

#include <atomic>

namespace {
using steadyClock = std::chrono::steady_clock;

std::atomic<bool> processing {false};
std::atomic<bool> dimming {false};
std::atomic<int> dimmingState {GREY_STANDBY};
std::atomic<steadyClock::rep> startTicks {0};
std::atomic<MsgBoxMsgInfo *> msgGray {nullptr};
} // namespace

bool getGrayBoardProcessing() { return processing.load(); }
void setGrayBoardProcessing(bool busy) { processing = busy; }
bool getGrayBoardDimmingMode() { return dimming.load(); }
void setGrayBoardDimmingMode(bool on) { dimming = on; }
int getGreyBoardDimmingState() { return dimmingState.load(); }
void setGreyBoardDimmingState(int state) { dimmingState = state; }
void initGreyBoardStartTime() { startTicks = steadyClock::now().time_since_epoch().count(); }
std::chrono::steady_clock::time_point getGreyBoardStartTime()
{
    return steadyClock::time_point(steadyClock::duration(startTicks.load()));
}
MsgBoxMsgInfo *getGrayBoardMsg() { return msgGray.load(); }
void publishGrayBoardMsg(MsgBoxMsgInfo *msg) { msgGray = msg; }
