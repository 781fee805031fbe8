// Grey-board capture: the thread that takes the six-band captures of the grey-board mode, has
// libpanelscan find the reference board in one band, checks the result against the mode's time
// limits, and on success takes the board's reflectances from its code, measures its radiance in
// every band and hands the capture to picture making as a grey-board set. Owns the binding to
// libpanelscan and the mode's decisions; the shared flags are greyboard_state.h's.
#pragma once

#include "msgbox.h"
#include "panelscan.h"

#include <cstdint>

constexpr const char *PANELSCAN_LIBRARY = "/opt/vtx/app/libpanelscan.so";
constexpr int GREY_NO_CODE_LIMIT_S = 25;     // no code, or the board not located
constexpr int GREY_WRONG_SERIAL_LIMIT_S = 3; // a code that is not a grey board's
constexpr double GREY_MIN_SIDE = 250.0;      // pixels between the first two board corners
constexpr int GREY_MAX_VALUES = 30;          // reflectances taken from one code
constexpr int GREY_FRAME_ROWS = 960;
constexpr int GREY_FRAME_COLS = 1280;
constexpr int GREY_ID_BAND_SLOT = 2; // the band the board is identified in

// The result codes beyond libpanelscan's own.
constexpr int GREY_RESULT_WRONG_SERIAL = 103;

// Position of a band in the board's value list by wavelength / 10; 0 for other wavelengths.
extern const uint8_t (&CAMERA_SPECTRUM_MAP)[100];
int spectrumPosition(int wavelengthNm);

int startGrayBoardThread();
void stopGrayBoardThread();
// Posts a copy of a six-band capture message to the thread: the record's size, or -1.
int postMsgToGrayBordThread(const MsgBoxMsgInfo *msg);

// Loads libpanelscan: 0, -1 when it cannot be loaded, -2 when its entry point is missing.
int initMethod();
// Binds an identification function loaded by other means, or none (tests).
void setIndentifyProcess(indentify_process_fn fn);
double calDistance(double x1, double y1, double x2, double y2);

// The library's result after the camera's own checks: a serial not starting with "C" becomes
// GREY_RESULT_WRONG_SERIAL, a board smaller than GREY_MIN_SIDE becomes PANELSCAN_CENTER_OUTSIDE.
int checkGreyResult(int result, const DataContainer &c);
// The state the mode moves to for a checked result after `elapsedS` whole seconds of the mode, or
// -1 when the mode stays as it is (a failure still within its time limit).
int greyBoardNextState(int result, long elapsedS);

// The board's reflectances per band slot from its code, for the slots' wavelengths: a code with
// values (a new board) replaces the slots its values cover, value / 100 at the slot's position in
// CAMERA_SPECTRUM_MAP; an old board leaves `ref` as it is. Returns the slots replaced.
int boardReflectances(const DataContainer &c, const int *wavelengthNm, float *ref);

// One capture through the thread's steps (the loop body; tests call it directly). Takes ownership
// of the message's grey-board share.
void greyBoardHandle(MsgBoxMsgInfo *msg);
