// The frame dispatcher: routes each captured set to its consumers by its stream profile.
#include "capture.h"

#include "capture_state.h"
#include "config.h"
#include "config_db.h"
#include "drone_link.h"
#include "greyboard_state.h"
#include "log.h"
#include "mempool.h"
#include "preview.h"
#include "service_thread.h"
#include "trigger_mode.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Box readiness is polled this often while the dispatcher starts.
constexpr useconds_t BOX_POLL_US = 100;
constexpr auto BOX_ERROR_PAUSE = std::chrono::milliseconds(100);

// The capture is routed or dropped: let the next trigger through. The exposure flag is the
// capture loop's: a strobe seen meanwhile is the next exposure's, and clearing it here would
// leave that exposure's frames to be taken for a later capture.
void clearCaptureFlags() { setTriggerFlag(false); }

int postTo(threadMsgBoxHandleInfo *box, const MsgBoxMsgInfo &msg, MsgBoxMsgType type)
{
    return postFrameBoxAs(box, &msg, type) == static_cast<int>(sizeof msg) ? 0 : -1;
}

// Preview: a copy of the last frame for the preview writer unless it is still busy with the last
// one; the frame itself goes back to the pool. A saved capture reports that it was routed.
void handPreview(MsgBoxMsgInfo *msg, int frames)
{
    const int last = frames - 1;
    if (!getWritePreviewImageFlag() && msg->vipipe[last].Raw) {
        msg->savePreviewMem = memp_calloc(MEMP_RAW);
        if (!msg->savePreviewMem) {
            lg_printf(LG_LOG_ERROR, "msg->savePreviewMem memp_calloc failed\n");
        } else {
            std::memcpy(msg->savePreviewMem, msg->vipipe[last].Raw, msg->vipipe[last].imageSize);
            if (postRawToPreview(msg) != 0)
                memp_free(MEMP_RAW, msg->savePreviewMem); // no preview reader: nothing leaks
            msg->savePreviewMem = nullptr;
        }
    }
    FrameSet(*msg).freeFrame(last);
    if (getPreviewTriggerFlag()) {
        setPreviewTriggerFlag(false);
        setPreviewTriggerResult(true);
    }
}

// Where the set's band frames go. `routed` turns false when a grey-board capture cannot take the
// set; `needAllBands` when it could not because bands were missing.
struct Routing {
    uint32_t posted = 0;
    bool routed = true;
    bool needAllBands = false;
};

void postToGreyBoard(const MsgBoxMsgInfo *msg, Routing &r)
{
    std::printf("post raw to greyboard capture\n");
    CONFIGURATION cfg {};
    getConfig(&cfg);
    if ((cfg.channel & FPGA_ALL_CHANNELS) != FPGA_ALL_CHANNELS ||
        msg->saveImageNum != static_cast<uint32_t>(CMOS_NUM)) {
        r.needAllBands = true;
        r.routed = false;
    } else if (!getGrayBoardProcessing() && postTo(&grayThreadMsgBoxHandle, *msg, VI_RAW_TO_GREY) == 0) {
        r.posted |= DISPATCH_STREAM_VI_TO_GREYBOARD;
    } else {
        r.routed = false;
    }
}

Routing postBandFrames(const MsgBoxMsgInfo *msg, uint32_t profile)
{
    Routing r;
    if ((profile & DISPATCH_STREAM_VI_TO_GPU) && postTo(&threadGpuMsgBoxHandle, *msg, VI_RAW_TO_GPU) == 0)
        r.posted |= DISPATCH_STREAM_VI_TO_GPU;
    if (profile & DISPATCH_STREAM_VI_TO_GREYBOARD)
        postToGreyBoard(msg, r);
    if (r.routed && (profile & DISPATCH_STREAM_VI_TO_RAWTIF) &&
        postTo(&pictureMakeThreadMsgBoxHandle, *msg, PIC_TIF_SAVE) == 0)
        r.posted |= DISPATCH_STREAM_VI_TO_RAWTIF;
    return r;
}

// A grey-board capture needs every band: switch all six on; the next capture has them.
void switchAllBandsOn()
{
    updateConfiguration([](CONFIGURATION &c) { c.channel = FPGA_ALL_CHANNELS; });
    setFPGAChannel(FPGA_ALL_CHANNELS);
    setFPGAMsgExternal();
    UpdateConfigDirect("config", "Channel", "3F");
}

// Saved sets are held until picture making runs, unless it could not be started.
void waitForReader(const threadMsgBoxHandleInfo *box, const StopToken &stop)
{
    while (frameBoxAwaited(box) && !stop.stopRequested())
        ::usleep(BOX_POLL_US);
}

// Nobody routes any more: the sets still queued are dropped, a capture waiting on one is let go,
// and the capture loop's next post is refused, so that it drops its set rather than wait for good.
void dropUnroutedSets()
{
    if (closeFrameBox(&threadVIMsgBoxHandle) > 0) {
        setPreviewTriggerFlag(false);
        clearCaptureFlags();
        CaptureState::instance().markSetDone();
    }
}

void ZQ_ViDataDispatchThread(const StopToken &stop)
{
    waitForReader(&pictureMakeThreadMsgBoxHandle, stop);
    for (;;) {
        MsgBoxMsgInfo msg;
        int r = fetchMsgUntilStop(&threadVIMsgBoxHandle, &msg, sizeof msg, -1, stop);
        if (r == MSGBOX_STOPPED || (r < 0 && stop.sleepFor(BOX_ERROR_PAUSE)))
            break; // a box that cannot be read is asked again later, not in a busy loop
        if (r != static_cast<int>(sizeof msg) || msg.msg_type != VI_RAW)
            continue;
        CONFIGURATION cfg {};
        getConfig(&cfg);
        msg.streamProfile = getMsgStreamProfile(getPreviewTriggerFlag(), cfg.photoFormat, getGrayBoardDimmingMode());
        if (msg.streamProfile & DISPATCH_STREAM_VI_TO_GREYBOARD)
            droneLink().controlXPort(1);
        processViRawMsg(&msg);
        CaptureState::instance().markSetDone();
    }
    dropUnroutedSets();
}

ServiceThread &dispatchService()
{
    static ServiceThread *service = new ServiceThread; // never destroyed: see CaptureState
    return *service;
}

} // namespace

int startViDataDispatchThread()
{
    openFrameBox(&threadVIMsgBoxHandle); // before the thread: no capture may find it closed
    if (!startServiceThread(dispatchService(), "ZQ_ViDataDispatchThread", ZQ_ViDataDispatchThread, __func__,
                            __LINE__)) {
        if (!dispatchService().running()) // not a second start: there is no dispatcher at all
            dropUnroutedSets();
        return -1;
    }
    return 0;
}

void stopViDataDispatchThread() { dispatchService().stop(); }

uint32_t getMsgStreamProfile(bool previewTrigger, int photoFormat, bool greyDimming)
{
    uint32_t p = DISPATCH_STREAM_VI_TO_PREVIEW;
    if (previewTrigger)
        p = photoFormat == PARA_PIC_TIFF
            ? (DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW)
            : (DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_PREVIEW | DISPATCH_STREAM_GPU_TO_REFJPG);
    if (greyDimming)
        p |= DISPATCH_STREAM_VI_TO_GREYBOARD;
    return p;
}

void processViRawMsg(MsgBoxMsgInfo *msg)
{
    const uint32_t profile = msg->streamProfile;
    const int frames = static_cast<int>(msg->saveImageNum) + 1;
    FrameSet set(*msg);
    Routing routing;
    if (profile & DISPATCH_RAW_STREAMS) {
        set.share(profile);
        if (profile & DISPATCH_STREAM_VI_TO_PREVIEW)
            handPreview(msg, frames);
        if (profile & DISPATCH_FRAME_HOLDERS)
            routing = postBandFrames(msg, profile);
    }
    // Every consumer that did not receive the set gives up its share; the blocks go back to the
    // pool only when no consumer that did receive them still holds them.
    set.handBackUnposted(profile, routing.posted);
    if (routing.needAllBands)
        switchAllBandsOn();
    clearCaptureFlags();
}
