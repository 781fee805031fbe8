// The pool blocks of a capture set and their shared release counters.
#include "frame_set.h"

namespace {

// Drops `holders` from a counter; true when no holder is left and the blocks must go. A set that
// was never shared (no counter) has a single holder.
bool lastHolder(msgBoxAtomic *&counter, uint32_t holders)
{
    if (releaseMsgAtomicLock(counter, holders) != 1)
        return false;
    counter = nullptr; // the counter went with its last holder
    return true;
}

} // namespace

bool FrameSet::takeFrame(int i)
{
    if (!m_.vipipe[i].Raw)
        m_.vipipe[i].Raw = memp_calloc(MEMP_RAW);
    return m_.vipipe[i].Raw != nullptr;
}

void FrameSet::freeFrame(int i)
{
    memp_free(MEMP_RAW, m_.vipipe[i].Raw);
    m_.vipipe[i].Raw = nullptr;
}

void FrameSet::freeFramesFrom(int first)
{
    for (int i = first; i < CAPTURE_FRAMES; ++i)
        freeFrame(i);
}

void FrameSet::freeFrames(memp_type pool)
{
    for (_ViPipe &frame : m_.vipipe) {
        memp_free(pool, frame.Raw);
        frame.Raw = nullptr;
    }
}

void FrameSet::freeTiff()
{
    memp_free(MEMP_1K, m_.tiff);
    m_.tiff = nullptr;
}

void FrameSet::freeUnshared()
{
    freeFrames(MEMP_RAW);
    freeTiff();
}

void FrameSet::share(uint32_t profile)
{
    m_.gpuRawMemType = MEMP_RAW;
    m_.viRaw_Atomic = nullptr;
    m_.tiff_Atomic = nullptr;
    if (profile & DISPATCH_FRAME_HOLDERS)
        m_.viRaw_Atomic = initMsgAtomicLock(profile & DISPATCH_FRAME_HOLDERS);
    if (m_.tiff) {
        if (profile & DISPATCH_TIFF_HOLDERS)
            m_.tiff_Atomic = initMsgAtomicLock(profile & DISPATCH_TIFF_HOLDERS);
        else
            freeTiff();
    }
}

void FrameSet::handBackUnposted(uint32_t profile, uint32_t posted)
{
    uint32_t unposted = (profile & DISPATCH_FRAME_HOLDERS) & ~posted;
    if (!m_.viRaw_Atomic)
        freeFrames(MEMP_RAW);
    else if (unposted && lastHolder(m_.viRaw_Atomic, unposted))
        freeFrames(MEMP_RAW);

    if (!m_.tiff)
        return;
    // Holders of the metadata block that received the set: picture making, the grey board (which
    // hands the block on with a successful set, or gives it back itself), and the reflectance
    // pipeline on behalf of its outputs.
    uint32_t held = posted & (DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD);
    if (posted & DISPATCH_STREAM_VI_TO_GPU)
        held |= DISPATCH_REFLECTANCE_OUTPUTS;
    uint32_t dropped = (profile & DISPATCH_TIFF_HOLDERS) & ~held;
    if (!m_.tiff_Atomic)
        freeTiff();
    else if (dropped && lastHolder(m_.tiff_Atomic, dropped))
        freeTiff();
}

void FrameSet::releaseFrames(uint32_t holder)
{
    if (lastHolder(m_.viRaw_Atomic, holder))
        freeFrames(static_cast<memp_type>(m_.gpuRawMemType));
}

void FrameSet::releaseTiff(uint32_t holder)
{
    if (m_.tiff && lastHolder(m_.tiff_Atomic, holder))
        freeTiff();
}

void FrameSet::releaseResults(uint32_t holder)
{
    if (!lastHolder(m_.gpuResult_Atomic, holder))
        return;
    for (void *&result : m_.gpuResult) {
        memp_free(static_cast<memp_type>(m_.gpuResultMemType), result);
        result = nullptr;
    }
}

void FrameSet::releaseMessage()
{
    switch (m_.msg_type) {
    case VI_RAW: // still the capture's own
        freeUnshared();
        break;
    case VI_RAW_TO_GPU:
        releaseFrames(DISPATCH_STREAM_VI_TO_GPU);
        releaseTiff(DISPATCH_REFLECTANCE_OUTPUTS);
        break;
    case VI_RAW_TO_GREY: release(DISPATCH_STREAM_VI_TO_GREYBOARD); break;
    case PIC_TIF_SAVE:
    case PIC_TIF_SAVE_FROM_GREY: {
        uint32_t holder = m_.msg_type == PIC_TIF_SAVE ? DISPATCH_STREAM_VI_TO_RAWTIF : DISPATCH_STREAM_VI_TO_GREYBOARD;
        if (m_.streamProfile & holder) {
            releaseTiff(holder);
            releaseFrames(holder);
        }
        break;
    }
    case PIC_REF_JPEG_SAVE: // the reflectance pipeline passed the frames on with its own bit
        releaseTiff(DISPATCH_STREAM_GPU_TO_REFJPG);
        releaseResults(DISPATCH_STREAM_GPU_TO_REFJPG);
        releaseFrames(DISPATCH_STREAM_VI_TO_GPU);
        break;
    case PREVIEW_IMAGE_SAVE:
        memp_free(MEMP_RAW, m_.savePreviewMem);
        m_.savePreviewMem = nullptr;
        break;
    default: break;
    }
}
