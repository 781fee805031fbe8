// Live preview: owns the preview thread (imagePreviewThread), which takes the binned preview frame
// of each capture from the dispatcher and reduces it to an 8-bit grey picture framed in NV12
// 1440 x 1080, and the encoder thread (GstEncoderThread), which runs the GStreamer pipeline that
// encodes one picture at a time to H.264 into a ring of three files read by the payload camera's
// video task. One picture at most is in flight; frames that come while it is encoded are dropped.
// The H.264 element is a build-time choice (ZQ_H264_ENCODER): the board's hardware encoder, or a
// software stand-in with the same settings on a PC.
#pragma once

#include "msgbox.h"

#include <cstdint>

constexpr int PREVIEW_WIDTH = 1280;
constexpr int PREVIEW_HEIGHT = 640;
constexpr uint32_t PREVIEW_FRAME_BYTES = 1638400; // 1280 x 640 x 16-bit
constexpr int PREVIEW_PICTURE_WIDTH = 1440;
constexpr int PREVIEW_PICTURE_HEIGHT = 1080;
constexpr uint32_t PREVIEW_PICTURE_BYTES = 2332800; // NV12 1440 x 1080
static_assert(PREVIEW_FRAME_BYTES == PREVIEW_WIDTH * PREVIEW_HEIGHT * 2);
static_assert(PREVIEW_PICTURE_BYTES == PREVIEW_PICTURE_WIDTH * PREVIEW_PICTURE_HEIGHT * 3 / 2);

// The encoder's output files, written in turn.
constexpr int GST_RING_SLOTS = 3;
constexpr const char *GST_RING_DIR = "/opt/vtx/app/media_file/";

// The preview thread. Its box is open from the start until it stops; a stop ends it between frames
// and hands back every frame still queued. Stop it after the frame path.
int startPreviewThread();
void stopPreviewThread();
// Posts a copy of `msg` as PREVIEW_IMAGE_SAVE to the preview thread (waits while the box is
// full): 0, or -1 when the preview does not run (the caller keeps its preview block then).
int postRawToPreview(MsgBoxMsgInfo *msg);
// Frames the preview thread has handled, lowest bit.
uint8_t getPreviewTickFlag();

// The encoder thread: builds the pipeline once, then encodes each accepted picture. A stop ends a
// picture being encoded (it is not finished) and tears the pipeline down. Stop it last.
int startGstEncoderThread();
void stopGstEncoderThread();
// Accepts one preview frame (PREVIEW_FRAME_BYTES of 16-bit samples) for encoding: 0 accepted; -1
// refused (a picture is still in flight, the length is wrong, or the encoder does not run).
int gstEncodePlayRaw(void *src, int encLen);
// The encoder thread has built its pipeline and takes pictures.
bool gstEncoderReady();
// True from the moment a picture is accepted until its file is finished and handed to the ring
// (or until the pipeline failed on it, which leaves it pending).
bool gstEncoderBusy();

// Frames the w x h 8-bit image `src` into the W x H luma plane `dst`: the image at the left edge,
// each row padded on the right with zeros, (H - h) / 2 zero rows above and below (only when
// H - h > 1).
void PicBorderFill(const uint8_t *src, int w, int h, uint8_t *dst, int W, int H);
// The 8-bit grey image of a 16-bit little-endian frame: the high byte of each of `samples`.
void previewTo8bit(const uint8_t *src, uint8_t *dst, int samples);
// Both at once, as the encoder takes a frame: the preview frame (PREVIEW_FRAME_BYTES) reduced to
// 8 bits and framed into the picture's luma plane (1440 x 1080) in one pass.
void previewFrameToLuma(const uint8_t *frame, uint8_t *luma);

// The ring of encoded files. Reader side: the path of the next finished file, or nullptr when
// there is none; once it is sent (and not before) upRingBuff moves on to the next one.
const char *getGstEncoderPic();
void upRingBuff();
// Writer side: the slot being written; its advance (it never moves onto the reader's slot, the same
// file is written again instead); the reader's slot when a file is waiting, else -1.
int getRingBuffWrite();
void upRingBuffWrite();
int getRingBuffRead();
