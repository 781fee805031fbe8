// Frame capture and dispatch: owns the video-capture device, waits for each triggered exposure,
// collects the frames of one capture (one per enabled sensor, then the binned preview frame) into
// pool blocks with the exposure data and the photo metadata of the moment, and routes the set to
// its consumers (picture making, grey board, reflectance, preview) by its stream profile. The
// camera message (enabled sensors and their bands) and the camera-wide flags are kept by
// CaptureState (capture_state.h); the functions here wrap it.
#pragma once

#include "fpga.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "msgbox.h"

#include <cstdint>

struct CameraTiffInfo;

struct cameraMsg {
    int32_t fgpaWorkMode;
    char picPath[40];                     // current picture folder
    int32_t triMode;                      // configured trigger mode
    int32_t captureNum;                   // capture counter
    int32_t picNum;                       // frames per capture: enabled sensors, +1 while binning is on
    uint8_t channelNum[CMOS_NUM];         // 1-based numbers of the enabled sensors, ascending; rest 0
    uint8_t channelRepeatState[CMOS_NUM]; // 1 if another sensor carries the same band
    bandMsg cmosBandMsg[CMOS_NUM];        // band of each sensor, by sensor
};

struct previewStatus {
    bool fgpaBinningMode;
    bool inPreviewMode;
    bool previewModeTrigger;
    bool previewTriggerResult;
};

constexpr int VIDEO_WIDTH = 1280;
constexpr int VIDEO_HEIGHT = 960;
constexpr int VIDEO_BUFFERS = 7;
constexpr uint32_t VIDEO_FRAME_BYTES = VIDEO_WIDTH * VIDEO_HEIGHT * 2;
constexpr int FRAME_WAIT_MS = 500;   // per frame of a capture
constexpr int STROBE_WAIT_MS = 2000; // from trigger to exposure strobe

// Programs the FPGA for capturing and makes the frame path's boxes; before any capture thread.
int initCamera();
// The capture thread and the dispatcher, each stoppable: a stop wakes every wait at once. Stop the
// capture thread before the dispatcher; a set the dispatcher still holds queued when it stops is
// dropped and its blocks handed back. The starters return 0, or -1 (logged) when the thread could
// not be started; a dispatcher that could not be refuses the capture loop's sets from then on.
int startCaptureThread();
void stopCaptureThread();
int startViDataDispatchThread();
void stopViDataDispatchThread();
int postMsgToDispatch(MsgBoxMsgInfo *msg);

// Rebuilds a camera message from the configuration and the FPGA.
int setFPGAMsg(cameraMsg *msg);
int setFPGAMsgExternal();
int setPhotoType(int type);
void getCameraMsg(cameraMsg *msg);
// A copy of the live photo-metadata record, the one the capture loop stamps and refreshes at each
// capture before it copies it into the set's block; what a set without its own block is written with.
void getLiveTiffInfo(CameraTiffInfo *info);

void setUsePinPointFlag(bool v);
bool getUsePinPointFlag();
void setCalcReflectivity(bool v);
bool getCalcReflectivity();
void setInPreviewModeFlag(bool v);
bool getInPreviewFlag();
void setPreviewTriggerFlag(bool v);
bool getPreviewTriggerFlag();
void setPreviewTriggerResult(bool v);
bool getPreviewTriggerResult();
void setFpgaBinningModeFlag(bool v);
bool getFpgaBinningModeFlag();
// The sensors' over-temperature flag of the FPGA status read at the last capture (a copy taken
// under the capture state's lock; the health thread asks).
bool getCmosTempStatus();

// Routing of one frame set, as the dispatcher computes it.
uint32_t getMsgStreamProfile(bool previewTrigger, int photoFormat, bool greyDimming);
// Routes one raw-frame message (the dispatcher's step; exposed for tests): shares its blocks among
// the consumers of its profile through FrameSet, posts it to their open boxes and hands back the
// shares of those that did not take it.
void processViRawMsg(MsgBoxMsgInfo *msg);
// Whether the preview thread is still busy with the previous frame (set by the preview writer).
void setWritePreviewImageFlag(bool busy);
bool getWritePreviewImageFlag();
