// Message boxes: one-way channels between threads, each an operating-system pipe carrying
// fixed-size records (mostly MsgBoxMsgInfo), plus the shared-release record msgBoxAtomic that
// lets several consumers share one set of pool blocks and the last one free them.
#pragma once

#include "service_thread.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/time.h>

struct threadMsgBoxHandleInfo {
    int pipefd[2] = {-1, -1}; // read end, write end; below 1 counts as invalid
};

enum MsgBoxMsgType : uint32_t {
    MSGBOX_FILE_FRAME = 0,
    MSGBOX_FILE_STOP = 1,
    VI_RAW = 2,
    VI_RAW_TO_GPU = 3,
    VI_RAW_TO_GREY = 4,
    GPU_KERNEL_RESULT = 5,
    PIC_TIF_SAVE = 6,
    PIC_TIF_SAVE_FROM_GREY = 7,
    PIC_REF_TIFF_SAVE = 8,
    PIC_REF_JPEG_SAVE = 9,
    LINK_FILE_CMD = 10,
    LINK_PRODUCT_PKT = 11,
    LINK_PRODUCT_EVT = 12,
    PSDK_XPORT_EVT = 13,
    PREVIEW_IMAGE_SAVE = 14,
};

struct msgBoxAtomic {
    std::mutex VencLock;
    uint32_t VencUseModle; // consumers that still hold the shared blocks (bit set)
};

struct _ViPipe {
    void *Raw; // the frame's pool block
    uint32_t index;
    uint32_t imageSize; // bytes
    uint64_t startTick;
    uint64_t endTick;
    double gain;
    double time;
};

struct MsgBoxMsgInfo {
    MsgBoxMsgType msg_type;
    uint32_t streamProfile;         // consumers of this frame set (bit set)
    msgBoxAtomic *viRaw_Atomic;     // sharing record of the raw band frames
    msgBoxAtomic *VencAtomic;       // sharing record of encoder data
    msgBoxAtomic *gpuResult_Atomic; // sharing record of the reflectance results
    msgBoxAtomic *tiff_Atomic;      // sharing record of the TIFF block
    uint32_t pipeBit;               // bands present (bit set)
    uint32_t pipeFlag;
    uint32_t saveImageNum; // band images in the set
    _ViPipe vipipe[7];     // six bands and the preview frame
    uint8_t chnNum[6];
    void *gpuResult[6];        // reflectance result block per band
    uint32_t gpuResultMemType; // pool class of the result blocks
    uint32_t gpuRawMemType;    // pool class of the raw blocks
    uint32_t SaveBit;          // bands to save (bit set)
    uint32_t picLen[7];        // bytes per band picture
    void *savePreviewMem;      // preview copy, a MEMP_RAW block
    uint32_t SaveIdex;         // picture index
    uint32_t TriMode;          // trigger mode that produced the set
    float farg[2];
    uint32_t productEvt;
    void *production;
    void *tiff; // TIFF information block, a MEMP_1K block
};

// The record never leaves the process; on the 32-bit board it is exactly 480 bytes. A 64-bit host
// build has wider pointers, so there the only requirement is one atomic pipe write per record.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(_ViPipe) == 48);
static_assert(offsetof(MsgBoxMsgInfo, vipipe) == 40);
static_assert(offsetof(MsgBoxMsgInfo, gpuResult) == 384);
static_assert(offsetof(MsgBoxMsgInfo, tiff) == 476);
static_assert(sizeof(MsgBoxMsgInfo) == 480);
#endif
static_assert(sizeof(MsgBoxMsgInfo) <= 4096, "a box record must stay one atomic pipe write (PIPE_BUF)");

// The 12-byte file-link message and the 8-byte gimbal-port event share the type field.
struct MsgBoxLinkFileMsg {
    uint32_t msg_type;
    uint32_t linkcmd;
    uint32_t linkFrame;
};
static_assert(sizeof(MsgBoxLinkFileMsg) == 12);
struct MsgBoxXportEvt {
    uint32_t msg_type;
    uint32_t evt;
};
static_assert(sizeof(MsgBoxXportEvt) == 8);

int createMsgBox(threadMsgBoxHandleInfo *box);
int checkMsgBoxReady(const threadMsgBoxHandleInfo *box);
// Writes one message, waiting while the box is full: `len`, or -1 when the box is not made or the
// write failed (the message, with any blocks it carries, is still the sender's then).
int postMsgBox(threadMsgBoxHandleInfo *box, const void *msg, uint16_t len);
int postMsgByWait(threadMsgBoxHandleInfo *box, const void *msg, uint16_t len);
// `wait` null waits without limit. Returns len, 0 on time-out, -1 on a wait error, 1 on a short read.
int fetchMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, const struct timeval *wait);
int fetchMsgByWait(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int waitMs);
int fetchMsgByWaitU(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, long waitU);
// `waitMs` in: the wait in milliseconds; out: the milliseconds that were left.
int fetchMsgByWaitC(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int *waitMs);
void clearMsg(threadMsgBoxHandleInfo *box);
// The wait of a service thread's box: as fetchMsgByWait (`waitMs` negative: no limit), but
// returns MSGBOX_STOPPED as soon as `stop` is requested, leaving queued records in the box.
constexpr int MSGBOX_STOPPED = -2;
int fetchMsgUntilStop(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int waitMs, const StopToken &stop);

msgBoxAtomic *initMsgAtomicLock(uint32_t count);
// Removes `clearflag` from the consumer set; 1 when the caller was the last and must free the blocks.
int releaseMsgAtomicLock(msgBoxAtomic *lock, uint32_t clearflag);
