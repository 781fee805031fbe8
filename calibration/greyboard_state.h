// Grey-board capture state that frame dispatch consults: whether the grey-board thread is busy,
// whether the dimming mode (grey-board captures requested) is on, and the grey-board thread's
// published frame message that the capture loop fills with each frame's exposure.
#pragma once

#include "msgbox.h"

bool getGrayBoardProcessing();
void setGrayBoardProcessing(bool busy);
bool getGrayBoardDimmingMode();
void setGrayBoardDimmingMode(bool on);

// The grey-board thread's message (null until that thread publishes it).
MsgBoxMsgInfo *getGrayBoardMsg();
void publishGrayBoardMsg(MsgBoxMsgInfo *msg);
