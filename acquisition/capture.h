// Frame capture and dispatch: owns the video-capture device, waits for each triggered exposure,
// collects the frames of one capture (one per enabled sensor, then the binned preview frame) into
// pool blocks with the exposure data and the photo metadata of the moment, and routes the set to
// its consumers (picture making, grey board, reflectance, preview) by its stream profile. Also
// holds the camera message (enabled sensors and their bands) and the camera-wide flags.
#pragma once

#include "fpga.h"
#include "msgbox.h"

#include <cstdint>

struct cameraMsg {
    int32_t fgpaWorkMode;
    char picPath[40];              // current picture folder
    int32_t triMode;               // configured trigger mode
    int32_t captureNum;            // capture counter
    int32_t picNum;                // frames per capture: enabled sensors, +1 while binning is on
    uint8_t channelNum[CMOS_NUM];  // 1-based numbers of the enabled sensors, ascending; rest 0
    uint8_t channelRepeatState[CMOS_NUM]; // 1 if another sensor carries the same band
    bandMsg cmosBandMsg[CMOS_NUM]; // band of each sensor, by sensor
};

struct previewStatus {
    bool fgpaBinningMode;
    bool inPreviewMode;
    bool previewModeTrigger;
    bool previewTriggerResult;
};

enum DISPATCH_STREAM : uint32_t {
    DISPATCH_STREAM_VI_TO_RAWTIF = 1,
    DISPATCH_STREAM_VI_TO_GREYBOARD = 2,
    DISPATCH_STREAM_VI_TO_GPU = 4,
    DISPATCH_STREAM_VI_TO_PREVIEW = 8,
    DISPATCH_STREAM_GPU_TO_REFJPG = 16,
    DISPATCH_STREAM_GPU_TO_REFTIF = 32,
    DISPATCH_STREAM_MASK = 0xFFFF,
};

constexpr int VIDEO_WIDTH = 1280;
constexpr int VIDEO_HEIGHT = 960;
constexpr int VIDEO_BUFFERS = 7;
constexpr uint32_t VIDEO_FRAME_BYTES = VIDEO_WIDTH * VIDEO_HEIGHT * 2;
constexpr int FRAME_WAIT_MS = 500;       // per frame of a capture
constexpr int STROBE_WAIT_MS = 2000;     // from trigger to exposure strobe

// The boxes of the frame path (each created by its reader).
extern threadMsgBoxHandleInfo threadVIMsgBoxHandle;
extern threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle;
extern threadMsgBoxHandleInfo previewThreadMsgBoxHandle;
extern threadMsgBoxHandleInfo grayThreadMsgBoxHandle;
extern threadMsgBoxHandleInfo threadGpuMsgBoxHandle;

int initCamera();
int startCaptureThread();
int startViDataDispatchThread();
int postMsgToDispatch(MsgBoxMsgInfo *msg);

// Rebuilds a camera message from the configuration and the FPGA.
int setFPGAMsg(cameraMsg *msg);
int setFPGAMsgExternal();
int setPhotoType(int type);
void getCameraMsg(cameraMsg *msg);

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
bool getCmosTempStatus();

// Routing of one frame set, as the dispatcher computes it.
uint32_t getMsgStreamProfile(bool previewTrigger, int photoFormat, bool greyDimming);
// Routes one raw-frame message (the dispatcher's step; exposed for tests).
void processViRawMsg(MsgBoxMsgInfo *msg);
// Frees every frame block of the message and its metadata block.
void releaseViRawMsg(MsgBoxMsgInfo *msg, int frames);
// One consumer is done with a raw-frame message: releases its bit and, when it was the last,
// frees the frames. Every consumer of a dispatched frame set calls this once.
void releaseViRawConsumer(MsgBoxMsgInfo *msg, uint32_t bit);
// Whether the preview thread is still busy with the previous frame (set by the preview writer).
void setWritePreviewImageFlag(bool busy);
bool getWritePreviewImageFlag();
