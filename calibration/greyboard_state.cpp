// Grey-board capture flags shared between dispatch and the grey-board thread.
#include "greyboard_state.h"

#include <atomic>

namespace {
std::atomic<bool> processing {false};
std::atomic<bool> dimming {false};
std::atomic<MsgBoxMsgInfo *> msgGray {nullptr};
} // namespace

bool getGrayBoardProcessing() { return processing.load(); }
void setGrayBoardProcessing(bool busy) { processing = busy; }
bool getGrayBoardDimmingMode() { return dimming.load(); }
void setGrayBoardDimmingMode(bool on) { dimming = on; }
MsgBoxMsgInfo *getGrayBoardMsg() { return msgGray.load(); }
void publishGrayBoardMsg(MsgBoxMsgInfo *msg) { msgGray = msg; }
