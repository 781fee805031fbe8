// Grey-board capture state that frame dispatch, the grey-board thread and the command interface
// share: whether the grey-board thread is busy, whether the dimming mode (grey-board captures
// requested) is on, how the current or last grey-board capture went and when its mode was switched
// on, and the latest exposure of every sensor. Each is a single value read without a lock, but for
// the exposures, which are kept under one.
#pragma once

#include <chrono>

// How the grey-board capture went, as the operator is told.
enum greyBoardDimmingState : int {
    GREY_STANDBY = 0,
    GREY_WAIT = 1,               // mode on, no usable board seen yet
    GREY_QR1_FAILED = 2,         // no code found within the time limit
    GREY_QR2_FAILED = 3,         // a code that is not a grey board's
    GREY_POSITIONING_FAILED = 4, // the board was not located, or too small
    GREY_TIMEOUT_FAILED = 5,     // defined for the operator's tools; never entered
    GREY_SUCCESS = 6,
};

bool getGrayBoardProcessing();
void setGrayBoardProcessing(bool busy);
bool getGrayBoardDimmingMode();
void setGrayBoardDimmingMode(bool on);

int getGreyBoardDimmingState();
void setGreyBoardDimmingState(int state);
// Notes now as the start of the grey-board mode; its time limits count from here. The clock is
// monotonic, so setting the board's clock from GPS time does not move them.
void initGreyBoardStartTime();
std::chrono::steady_clock::time_point getGreyBoardStartTime();
void setGreyBoardStartTime(std::chrono::steady_clock::time_point start);

// The exposure of each sensor's most recent frame (gain factor, time in ms), which the capture loop
// records and the board measurement from operator-named pictures uses. False for a sensor that has
// taken no frame yet.
void recordLatestExposure(int sensor, double gain, double time);
bool getLatestExposure(int sensor, double *gain, double *time);
