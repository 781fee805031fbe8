// The message boxes of the frame path: the capture box (capture loop to dispatcher) and the boxes
// of the dispatcher's consumers. All are made once, before any thread of the path starts
// (createFramePathBoxes, called by initCamera), and never again. A reader's starter opens its box
// and the reader closes it when it stops; sets are posted only to open boxes, so a
// consumer that does not run never holds a set's blocks, and closing hands back every set still
// queued.
#pragma once

#include "msgbox.h"
#include "service_thread.h"

#include <functional>

extern threadMsgBoxHandleInfo threadVIMsgBoxHandle;          // capture loop -> dispatcher
extern threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle; // -> picture making
extern threadMsgBoxHandleInfo previewThreadMsgBoxHandle;     // -> preview
extern threadMsgBoxHandleInfo grayThreadMsgBoxHandle;        // -> grey-board capture
extern threadMsgBoxHandleInfo threadGpuMsgBoxHandle;         // -> reflectance pipeline

// Makes the boxes not made yet. The capture box opens at once: its sets wait for the dispatcher
// however late it starts. 0, or -1 when a box could not be made.
int createFramePathBoxes();

// The reader's side. Closing stops the posts (waiting for one in flight) and releases every
// message still queued through FrameSet::releaseMessage; returns how many there were.
void openFrameBox(threadMsgBoxHandleInfo *box);
int closeFrameBox(threadMsgBoxHandleInfo *box);
bool frameBoxOpen(const threadMsgBoxHandleInfo *box);
// A reader that could not be started: its box is closed as by closeFrameBox (returning as much)
// and marked given up, so that writers holding their sets until it opens (frameBoxAwaited) go on
// without it. Opening the box again clears the mark.
int abandonFrameBox(threadMsgBoxHandleInfo *box);
// Whether the box's reader is still to come: the box is neither open nor given up.
bool frameBoxAwaited(const threadMsgBoxHandleInfo *box);

// Posts one message to an open box: the record's size, or -1 when the box is closed or is not a
// frame-path box.
int postFrameBox(threadMsgBoxHandleInfo *box, const MsgBoxMsgInfo *msg);
// Posts a copy of `msg` retyped as `type`, as postFrameBox.
int postFrameBoxAs(threadMsgBoxHandleInfo *box, const MsgBoxMsgInfo *msg, MsgBoxMsgType type);

// A reader's loop: hands every whole message of `box` to `handle` until the stop (a box that cannot
// be read is asked again after a pause, not in a busy loop), then closes the box, which hands back
// what is still queued. A message is handled whole: the stop is looked at between messages.
void serveFrameBox(threadMsgBoxHandleInfo *box, const StopToken &stop,
                   const std::function<void(MsgBoxMsgInfo &)> &handle);
