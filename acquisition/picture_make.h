// Picture making: numbers each capture, makes sure the picture folders exist, names one file per
// band and hands each band to the photo metadata writer (16-bit TIFF for raw bands, JPEG for
// reflectance bands). Owns the file names inside the picture folders and the capture counters.
#pragma once

#include "msgbox.h"

#include <cstdint>

struct PictureMakeInfo {
    char path[60];         // the folder
    MsgBoxMsgInfo *msgObj; // the message, in a MEMP_1K block
    uint32_t idx;          // capture number used in the file names
};

constexpr float PICTURE_FOCAL_LENGTH = 520.0f; // 1/100 mm
constexpr float PICTURE_F_NUMBER = 220.0f;     // 1/100
constexpr uint32_t IMG_SAVE_RAW_TIFF = 6;      // TIFF | FILE
constexpr uint32_t IMG_SAVE_REF_JPEG = 21;     // JPEG | FILE | REFMAX
constexpr int REF_JPEG_QUALITY = 80;

// The picture-making thread; a stop ends it between sets (a set being written is finished) and
// hands back the sets still queued for it. Stop it after the dispatcher. 0, or -1 (logged) when
// the thread could not be started: its box then refuses sets and the dispatcher no longer waits for it.
int startPictureMakeThread();
void stopPictureMakeThread();
// Posts a copy of `msg` as `type` to picture making: the record's size, or -1 when picture making
// does not run (the caller keeps its share then).
int postViRawToMakePic(const MsgBoxMsgInfo *msg, MsgBoxMsgType type);
uint32_t getPicSaveIndex();
void resetcaptureNum();
void setStorageCheckFlag();
void makePath(uint32_t n);

// One message through the picture-making steps (the thread's loop body; tests call it directly).
// Takes ownership of the message's shares of frames and blocks.
void pictureMakeHandle(const MsgBoxMsgInfo *msg);

// Band file name for capture `idx` (patterns of raw, grey-board and reflectance bands); false, with
// a log line, when the name does not fit `size`.
bool makeBandFileName(char *out, std::size_t size, const char *folder, uint32_t idx, int bandNm, bool repeated,
                      int position, MsgBoxMsgType type);

int saveRawStream2Tiff(PictureMakeInfo *info);
int saveRefStream2jpeg(PictureMakeInfo *info);

void initJpegLibLock();
// Compresses a w x h 8-bit grey image into `out` (which must hold the result); returns its size,
// or 0 when the compressor fails.
uint32_t rawTojpeg(const uint8_t *raw, uint8_t *out, int quality, uint32_t w, uint32_t h, uint32_t outSize);
// Reflectance floats to 8-bit pixels: values clipped to 1.0 in place, scaled by their maximum.
// Returns the maximum after clipping (0 when every value is 0 or below).
float reflectanceTo8bit(float *values, uint8_t *out, uint32_t count);
