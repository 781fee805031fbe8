// One capture set's pool blocks and who still holds them: the band frames and the preview frame
// (vipipe, MEMP_RAW blocks), the metadata block (tiff, MEMP_1K) and the reflectance results
// (gpuResult). The dispatcher shares a set among the consumers of its stream profile through the
// shared release counters (msgBoxAtomic, one for the frames and one for the metadata block); every
// consumer gives its share back through here and the last holder of a block frees it. Nothing
// else frees a set's blocks.
#pragma once

#include "fpga.h"
#include "mempool.h"
#include "msgbox.h"

#include <cstdint>

// The consumers of a frame set (stream profile bits); a consumer's bit is also its release bit.
enum DISPATCH_STREAM : uint32_t {
    DISPATCH_STREAM_VI_TO_RAWTIF = 1,
    DISPATCH_STREAM_VI_TO_GREYBOARD = 2,
    DISPATCH_STREAM_VI_TO_GPU = 4,
    DISPATCH_STREAM_VI_TO_PREVIEW = 8,
    DISPATCH_STREAM_GPU_TO_REFJPG = 16,
    DISPATCH_STREAM_GPU_TO_REFTIF = 32,
    DISPATCH_STREAM_MASK = 0xFFFF,
};

// The streams a raw frame set can be routed to.
constexpr uint32_t DISPATCH_RAW_STREAMS = DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD |
    DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_PREVIEW;
// Consumers that hold the band frames (the preview takes a copy instead).
constexpr uint32_t DISPATCH_FRAME_HOLDERS =
    DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_GPU;
// Consumers that hold the metadata block: the TIFF writers and the reflectance outputs.
constexpr uint32_t DISPATCH_TIFF_HOLDERS = DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD |
    DISPATCH_STREAM_GPU_TO_REFJPG | DISPATCH_STREAM_GPU_TO_REFTIF;
// The reflectance pipeline passes the metadata block on to its outputs.
constexpr uint32_t DISPATCH_REFLECTANCE_OUTPUTS = DISPATCH_STREAM_GPU_TO_REFJPG | DISPATCH_STREAM_GPU_TO_REFTIF;
static_assert(DISPATCH_FRAME_HOLDERS == 0x07 && DISPATCH_TIFF_HOLDERS == 0x33);

// Frames of one capture at most: one per band, then the binned preview frame.
constexpr int CAPTURE_FRAMES = CMOS_NUM + 1;
static_assert(CAPTURE_FRAMES == sizeof(MsgBoxMsgInfo::vipipe) / sizeof(_ViPipe));
static_assert(CMOS_NUM == sizeof(MsgBoxMsgInfo::gpuResult) / sizeof(void *));

class FrameSet {
public:
    explicit FrameSet(MsgBoxMsgInfo &msg) : m_(msg) {}

    // The capture's side, before the set is shared.
    // Takes a zeroed MEMP_RAW block for frame `i` unless it has one; false when the pool is empty.
    bool takeFrame(int i);
    // Hands back the blocks of frames `first` and later.
    void freeFramesFrom(int first);
    // Frees every block of a set that no consumer received.
    void freeUnshared();

    // The dispatcher's side.
    // Shares the set among the holders named in `profile`; a metadata block none of them holds is
    // freed at once.
    void share(uint32_t profile);
    // Frees frame `i` (the preview frame once its copy is made).
    void freeFrame(int i);
    // Consumers of `profile` that did not receive the set (not in `posted`) give up their shares.
    void handBackUnposted(uint32_t profile, uint32_t posted);

    // The consumers' side: `holder` lets go of the frames, the metadata block or the reflectance
    // results; the last holder frees them.
    void releaseFrames(uint32_t holder);
    void releaseTiff(uint32_t holder);
    void releaseResults(uint32_t holder);
    // Frames and metadata block together.
    void release(uint32_t holder)
    {
        releaseFrames(holder);
        releaseTiff(holder);
    }
    // The reader of this message is done with it, handled or not: gives back what a message of
    // its type holds (a raw set, a consumer's share, a preview copy).
    void releaseMessage();

private:
    void freeFrames(memp_type pool);
    void freeTiff();

    MsgBoxMsgInfo &m_;
};
