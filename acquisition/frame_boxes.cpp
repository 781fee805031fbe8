// The frame path's boxes, made once, with their readers' open and close.
#include "frame_boxes.h"

#include "frame_set.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

threadMsgBoxHandleInfo threadVIMsgBoxHandle;
threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle;
threadMsgBoxHandleInfo previewThreadMsgBoxHandle;
threadMsgBoxHandleInfo grayThreadMsgBoxHandle;
threadMsgBoxHandleInfo threadGpuMsgBoxHandle;

namespace {

// Per-box state kept beside the box: open gates posts, and abandoned tells writers waiting for the
// reader to go on without it.
struct Slot {
    explicit Slot(threadMsgBoxHandleInfo *b) : box(b) {}
    threadMsgBoxHandleInfo *const box;
    std::atomic<bool> open {false};
    std::atomic<bool> abandoned {false};
    std::mutex postLock; // held across a post, so that a close knows when none is in flight
};

// The fixed set of frame-path boxes. slotOf returns null for any other box, so open, close and
// post ignore or refuse it.
Slot slots[] = {Slot(&threadVIMsgBoxHandle), Slot(&pictureMakeThreadMsgBoxHandle), Slot(&previewThreadMsgBoxHandle),
                Slot(&grayThreadMsgBoxHandle), Slot(&threadGpuMsgBoxHandle)};

std::mutex createLock;

Slot *slotOf(const threadMsgBoxHandleInfo *box)
{
    for (Slot &s : slots)
        if (s.box == box)
            return &s;
    return nullptr;
}

int releaseQueued(threadMsgBoxHandleInfo *box)
{
    int n = 0;
    MsgBoxMsgInfo msg;
    // A zero timeout takes only what is already queued; each message's pool blocks are handed back
    // through FrameSet.
    while (fetchMsgByWait(box, &msg, sizeof msg, 0) == static_cast<int>(sizeof msg)) {
        FrameSet(msg).releaseMessage();
        ++n;
    }
    return n;
}

} // namespace

int createFramePathBoxes()
{
    std::lock_guard<std::mutex> guard(createLock);
    int result = 0;
    for (Slot &s : slots)
        if (checkMsgBoxReady(s.box) != 1 && createMsgBox(s.box) != 1)
            result = -1;
    // Only the capture box opens here. The consumers' boxes stay closed until their readers call
    // openFrameBox, so nothing is posted to a consumer that never starts.
    slots[0].open = checkMsgBoxReady(&threadVIMsgBoxHandle) == 1;
    return result;
}

void openFrameBox(threadMsgBoxHandleInfo *box)
{
    if (Slot *s = slotOf(box)) {
        s->abandoned = false;
        s->open = true;
    }
}

int closeFrameBox(threadMsgBoxHandleInfo *box)
{
    Slot *s = slotOf(box);
    if (!s)
        return 0;
    // Cleared first, so a post that takes postLock afterwards sees the box closed and returns -1.
    s->open = false;
    // A post already past its check may be blocked on a full box: keep emptying it until that
    // post is through, then once more for what it wrote.
    int n = 0;
    for (;;) {
        n += releaseQueued(box);
        if (s->postLock.try_lock())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lock is held until after this last drain, so no post can slip in between.
    n += releaseQueued(box);
    s->postLock.unlock();
    return n;
}

bool frameBoxOpen(const threadMsgBoxHandleInfo *box)
{
    const Slot *s = slotOf(box);
    return s && s->open.load();
}

int abandonFrameBox(threadMsgBoxHandleInfo *box)
{
    int n = closeFrameBox(box);
    // Marked after the close, so frameBoxAwaited turns false only once the queued sets have been
    // handed back.
    if (Slot *s = slotOf(box))
        s->abandoned = true;
    return n;
}

bool frameBoxAwaited(const threadMsgBoxHandleInfo *box)
{
    const Slot *s = slotOf(box);
    return s && !s->open.load() && !s->abandoned.load();
}

int postFrameBoxAs(threadMsgBoxHandleInfo *box, const MsgBoxMsgInfo *msg, MsgBoxMsgType type)
{
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = type;
    return postFrameBox(box, &copy);
}

void serveFrameBox(threadMsgBoxHandleInfo *box, const StopToken &stop,
                   const std::function<void(MsgBoxMsgInfo &)> &handle)
{
    constexpr auto unreadablePause = std::chrono::milliseconds(100);
    for (;;) {
        MsgBoxMsgInfo msg;
        int r = fetchMsgUntilStop(box, &msg, sizeof msg, -1, stop);
        // A stop ends the loop at once. Any other failure pauses 100 ms and ends the loop if the
        // stop comes during the pause; a short read is dropped unhandled.
        if (r == MSGBOX_STOPPED || (r < 0 && stop.sleepFor(unreadablePause)))
            break;
        if (r == static_cast<int>(sizeof msg))
            handle(msg);
    }
    closeFrameBox(box);
}

int postFrameBox(threadMsgBoxHandleInfo *box, const MsgBoxMsgInfo *msg)
{
    Slot *s = slotOf(box);
    if (!s)
        return -1;
    // Held across the open check and the possibly blocking post; this is what closeFrameBox waits
    // out.
    std::lock_guard<std::mutex> guard(s->postLock);
    if (!s->open.load())
        return -1;
    return postMsgByWait(box, msg, sizeof *msg);
}
