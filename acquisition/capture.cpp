// The capture thread, the camera message and the frame dispatcher.
#include "capture.h"

#include "config.h"
#include "config_db.h"
#include "devio.h"
#include "drone_link.h"
#include "flash_flag.h"
#include "greyboard_state.h"
#include "health.h"
#include "log.h"
#include "mempool.h"
#include "photo_records.h"
#include "picture_make.h"
#include "taskpool.h"
#include "thread_util.h"
#include "trigger_mode.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

threadMsgBoxHandleInfo threadVIMsgBoxHandle;
threadMsgBoxHandleInfo pictureMakeThreadMsgBoxHandle;
threadMsgBoxHandleInfo previewThreadMsgBoxHandle;
threadMsgBoxHandleInfo grayThreadMsgBoxHandle;
threadMsgBoxHandleInfo threadGpuMsgBoxHandle;

namespace {

std::mutex msgLock; // guards fpgaMsg and fpgaConfig: command threads rebuild them while capturing
cameraMsg fpgaMsg {};
CONFIGURATION fpgaConfig {};

std::atomic<bool> fgpaBinningMode{false};
std::atomic<bool> inPreviewMode{false};
std::atomic<bool> previewModeTrigger{false};
std::atomic<bool> previewTriggerResult{false};
std::atomic<bool> usePinPointFlag{false};
std::atomic<bool> calcReflectivity{false};
std::atomic<bool> writePreviewImage{false};
std::atomic<uint64_t> routedSets{0}; // frame sets the dispatcher has finished routing

CameraTiffInfo captureTiffInfo {}; // the capture thread's photo-metadata record

struct buffer {
    void *start;
    size_t length;
};

constexpr uint32_t PIX_FMT_BYR2 = v4l2_fourcc('B', 'Y', 'R', '2');

int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = dev_ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

int setVideoFormat(int fd)
{
    v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) < 0) {
        lg_printf(LG_LOG_ERROR, "[%s]%d.VIDIOC_G_FMT error!\n", __func__, __LINE__);
        return -1;
    }
    fmt.fmt.pix.width = VIDEO_WIDTH;
    fmt.fmt.pix.height = VIDEO_HEIGHT;
    fmt.fmt.pix.pixelformat = PIX_FMT_BYR2;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
        lg_printf(LG_LOG_ERROR, "[%s]%d.VIDIOC_S_FMT error!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int openVideo()
{
    int fd = dev_open("/dev/video1", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "[%s]%d .video1 open error!\n", __func__, __LINE__);
        fd = dev_open("/dev/video0", O_RDWR | O_NONBLOCK);
        if (fd < 0)
            lg_printf(LG_LOG_ERROR, "[%s]%d .video0 open error!\n", __func__, __LINE__);
    }
    return fd;
}

bool waitReadable(int fd, int ms)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv {ms / 1000, (ms % 1000) * 1000};
        int r = ::select(fd + 1, &set, nullptr, nullptr, &tv);
        if (r < 0 && errno == EINTR)
            continue; // SIGIO of the trigger device arrives here too
        return r > 0;
    }
}

void freeFrames(MsgBoxMsgInfo *msg, int frames)
{
    for (int i = 0; i < frames && i < 7; ++i) {
        if (msg->vipipe[i].Raw) {
            memp_free(MEMP_RAW, msg->vipipe[i].Raw);
            msg->vipipe[i].Raw = nullptr;
        }
    }
}

void freeTiff(MsgBoxMsgInfo *msg)
{
    if (msg->tiff) {
        memp_free(MEMP_1K, msg->tiff);
        msg->tiff = nullptr;
    }
}

// Frames of a dropped capture may still be in the driver's queue (an exposure whose strobe was
// lost still delivers its frames, a late frame comes after its capture gave up); left there, the
// next capture would take them as its own. Hands them straight back; returns how many.
int discardQueuedFrames(int fd, unsigned nBuffers)
{
    int n = 0;
    for (unsigned k = 0; k < 4 * nBuffers + 8; ++k) { // bounded even if a driver kept answering
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buf) < 0)
            break;
        if (buf.index < nBuffers)
            xioctl(fd, VIDIOC_QBUF, &buf);
        ++n;
    }
    if (n > 0)
        lg_printf(LG_LOG_ERROR, "capture: %d frame(s) of a dropped capture discarded\n", n);
    return n;
}

// The capture is routed or dropped: let the next trigger through. The exposure flag goes first:
// a trigger granted the moment the trigger flag clears may strobe at once, and its exposure must
// not be wiped.
void clearCaptureFlags()
{
    setFlashFlag(false);
    setTriggerFlag(false);
}

// Waits for a trigger. In external-signal mode the pulse reaches the sensors without a trigger
// request, so an exposure strobe seen while idle starts a capture of its own.
void waitForTrigger()
{
    for (;;) {
        if (getTriggerFlag())
            return;
        if (getFlashFlag() && getModeSwitchStruct(nullptr) == TRI_MODE_EXT) {
            setTriggerFlag(true);
            setPreviewTriggerFlag(true); // an external pulse asks for a saved picture
            return;
        }
        ::usleep(1000);
    }
}

bool waitForStrobe()
{
    for (int waited = 0; waited < STROBE_WAIT_MS; ++waited) {
        if (getFlashFlag())
            return true;
        ::usleep(1000);
    }
    return getFlashFlag();
}

void stampCaptureTime()
{
    DroneLinkPorts link = droneLink();
    uint32_t type = link.aircraftType();
    CONFIGURATION cfg {};
    getConfig(&cfg);
    bool rtkAircraft = type == DJI_AIRCRAFT_TYPE_M210RTK_V2 || type == DJI_AIRCRAFT_TYPE_M300_RTK ||
                       type == DJI_AIRCRAFT_TYPE_M350_RTK;
    if (rtkAircraft && cfg.useRtkFlag)
        link.rtkPositionEvent();
    else
        getCurrentTime(&captureTiffInfo.localTime);
    getTiffInfo(&captureTiffInfo);
}

void savePic2mem(int fd, buffer *buffers, unsigned nBuffers)
{
    handTiffRecords(&captureTiffInfo); // the product record and the six calibration records
    setTriggerFlag(false);
    createMsgBox(&threadVIMsgBoxHandle);
    setInPreviewModeFlag(true);
    setFpgaBinningModeFlag(true);
    if (setFPGABinning(true) != 0)
        std::printf("***********setFPGABinning error********\n");
    float ceiling = 5.0f;
    setFPGAUpperIntegralTime(&ceiling);

    for (;;) {
        MsgBoxMsgInfo msg;
        std::memset(&msg, 0, sizeof msg);
        waitForTrigger();

        cameraMsg cam;
        getCameraMsg(&cam);
        int picNum = cam.picNum > 7 ? 7 : cam.picNum;
        for (int i = 0; i < picNum; ++i) {
            while (!(msg.vipipe[i].Raw = memp_calloc(MEMP_RAW))) {
                lg_printf(LG_LOG_ERROR, "V4L2 image receive: memp_calloc error!\n");
                ::sleep(1);
            }
        }
        if (!waitForStrobe()) {
            lg_printf(LG_LOG_ERROR, "capture: no exposure strobe within %d ms, capture dropped\n", STROBE_WAIT_MS);
            discardQueuedFrames(fd, nBuffers);
            freeFrames(&msg, picNum);
            setPreviewTriggerFlag(false);
            clearCaptureFlags();
            continue;
        }
        stampCaptureTime();
        getCameraMsg(&cam); // the set may have changed while waiting for the exposure
        picNum = cam.picNum > 7 ? 7 : cam.picNum;
        for (int i = 0; i < 7; ++i) {
            if (i >= picNum && msg.vipipe[i].Raw) { // fewer frames now: hand the spare blocks back
                memp_free(MEMP_RAW, msg.vipipe[i].Raw);
                msg.vipipe[i].Raw = nullptr;
            }
        }
        for (int i = 0; i < picNum; ++i) {
            if (!msg.vipipe[i].Raw && !(msg.vipipe[i].Raw = memp_calloc(MEMP_RAW)))
                break;
        }

        int received = 0;
        for (int i = 0; i < picNum; ++i) {
            if (!waitReadable(fd, FRAME_WAIT_MS)) {
                lg_printf(LG_LOG_DEBUG, "select time out\n");
                break;
            }
            v4l2_buffer buf {};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
                lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_DQBUF error!\n", __func__, __LINE__);
                break;
            }
            if (buf.index >= nBuffers || !msg.vipipe[i].Raw) {
                xioctl(fd, VIDIOC_QBUF, &buf);
                break;
            }
            size_t len = buffers[buf.index].length;
            if (len > VIDEO_FRAME_BYTES)
                len = VIDEO_FRAME_BYTES; // a pool block holds one frame, never more
            std::memcpy(msg.vipipe[i].Raw, buffers[buf.index].start, len);
            msg.vipipe[i].imageSize = static_cast<uint32_t>(len);
            msg.vipipe[i].index = static_cast<uint32_t>(i);
            if (xioctl(fd, VIDIOC_QBUF, &buf) < 0)
                lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QBUF error!\n", __func__, __LINE__);
            if (i == 0) {
                getIntegralTime(&fpgaStatusInfo);
                getIntegralGain(&fpgaStatusInfo);
                getCmosTemperature(&fpgaStatusInfo);
                if (void *block = memp_calloc(MEMP_1K)) {
                    std::memcpy(block, &captureTiffInfo, sizeof captureTiffInfo);
                    msg.tiff = block;
                }
            }
            if (i < picNum - 1 && cam.channelNum[i] > 0) {
                int sensor = cam.channelNum[i] - 1;
                msg.vipipe[i].gain = fpgaStatusInfo.integralGain[sensor];
                msg.vipipe[i].time = fpgaStatusInfo.integralTime[sensor];
                msg.chnNum[i] = static_cast<uint8_t>(sensor);
                if (MsgBoxMsgInfo *gray = getGrayBoardMsg()) {
                    gray->vipipe[i].gain = msg.vipipe[i].gain;
                    gray->vipipe[i].time = msg.vipipe[i].time;
                }
            }
            ++received;
        }

        if (received == picNum && picNum > 0) {
            msg.saveImageNum = static_cast<uint32_t>(picNum - 1);
            msg.msg_type = VI_RAW;
            uint64_t routedBefore = routedSets.load();
            if (postMsgToDispatch(&msg) != static_cast<int>(sizeof msg)) {
                // Nobody will route it: waiting below would hold the camera for good.
                lg_printf(LG_LOG_ERROR, "capture: dispatcher box unavailable, capture dropped\n");
                freeFrames(&msg, 7);
                freeTiff(&msg);
                setPreviewTriggerFlag(false);
                clearCaptureFlags();
                continue;
            }
            // Until the set is routed the trigger flag still names this capture, and waiting on it
            // again would start a phantom capture. The flag itself cannot tell when routing is done:
            // a waiting trigger may set it again the moment the dispatcher clears it.
            while (routedSets.load() == routedBefore)
                ::usleep(1000);
        } else {
            lg_printf(LG_LOG_ERROR, "V4L2 image missing, realRecv=%d, prepareToRecv=%d\n", received, picNum);
            discardQueuedFrames(fd, nBuffers);
            freeFrames(&msg, 7);
            freeTiff(&msg);
            setPreviewTriggerFlag(false);
            clearCaptureFlags();
        }
    }
}

void *captureThread(void *)
{
    threadStartup("captureThread");
    int fd = openVideo();
    initJpegLibLock();
    if (setVideoFormat(fd) != 0) {
        dev_close(fd);
        fd = dev_open("/dev/video0", O_RDWR | O_NONBLOCK);
        setVideoFormat(fd);
    }
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "captureThread: no video device, capture stopped\n");
        return nullptr;
    }
    v4l2_requestbuffers req {};
    req.count = VIDEO_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_REQBUFS error!\n", __func__, __LINE__);
    unsigned nBuffers = req.count < VIDEO_BUFFERS ? req.count : VIDEO_BUFFERS;
    buffer buffers[VIDEO_BUFFERS] = {};
    for (unsigned i = 0; i < nBuffers; ++i) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
            lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QUERYBUF error!\n", __func__, __LINE__);
            continue;
        }
        buffers[i].length = buf.length;
        buffers[i].start = dev_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (buffers[i].start == MAP_FAILED) {
            lg_printf(LG_LOG_ERROR, "%s[%d].mmap failed!\n", __func__, __LINE__);
            buffers[i] = {nullptr, 0};
            continue;
        }
        if (xioctl(fd, VIDIOC_QBUF, &buf) < 0)
            lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QBUF error!\n", __func__, __LINE__);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_STREAMON error!\n", __func__, __LINE__);

    cameraMsg built {};
    setFPGAMsg(&built);
    {
        std::lock_guard<std::mutex> guard(msgLock);
        built.picNum += fpgaMsg.picNum - fpgaMsg.picNum; // keep the binning count applied below
        fpgaMsg = built;
    }
    savePic2mem(fd, buffers, nBuffers);

    if (xioctl(fd, VIDIOC_STREAMOFF, &type) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_STREAMOFF error!\n", __func__, __LINE__);
    for (unsigned i = 0; i < nBuffers; ++i)
        if (buffers[i].start && dev_munmap(buffers[i].start, buffers[i].length) != 0)
            lg_printf(LG_LOG_ERROR, "%s[%d].munmap error!\n", __func__, __LINE__);
    dev_close(fd);
    return nullptr;
}

int postTo(threadMsgBoxHandleInfo *box, MsgBoxMsgInfo *msg)
{
    return postMsgByWait(box, msg, sizeof *msg) == static_cast<int>(sizeof *msg) ? 0 : -1;
}

void *ZQ_ViDataDispatchThread(void *)
{
    threadStartup("ZQ_ViDataDispatchThread");
    while (checkMsgBoxReady(&threadVIMsgBoxHandle) != 1)
        ::usleep(100);
    while (checkMsgBoxReady(&pictureMakeThreadMsgBoxHandle) != 1)
        ::usleep(100);
    for (;;) {
        MsgBoxMsgInfo msg;
        if (fetchMsgByWait(&threadVIMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg))
            continue;
        if (msg.msg_type != VI_RAW)
            continue;
        CONFIGURATION cfg {};
        getConfig(&cfg);
        msg.streamProfile = getMsgStreamProfile(getPreviewTriggerFlag(), cfg.photoFormat, getGrayBoardDimmingMode());
        if (msg.streamProfile & DISPATCH_STREAM_VI_TO_GREYBOARD)
            droneLink().controlXPort(1);
        processViRawMsg(&msg);
        ++routedSets;
    }
    return nullptr;
}

} // namespace

int initCamera()
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    {
        std::lock_guard<std::mutex> guard(msgLock);
        fpgaConfig = cfg;
    }
    pool_init(1);
    setFPGAChannel(static_cast<uint8_t>(cfg.channel));
    setFPGAManuExposureGain(false);
    setFPGADarkComp(2, 0);
    setFPGADarkComp(4, 0);
    setFPGADarkComp(8, 0);
    setFpgeMeanTarget();
    setFPGAStandby(false);
    return 0;
}

int startCaptureThread()
{
    return startDetachedThread(captureThread, nullptr, __func__, __LINE__) ? 0 : -1;
}

int startViDataDispatchThread()
{
    pthread_t tid;
    pthread_create(&tid, nullptr, ZQ_ViDataDispatchThread, nullptr);
    pthread_detach(tid);
    return 0;
}

int postMsgToDispatch(MsgBoxMsgInfo *msg)
{
    return postMsgByWait(&threadVIMsgBoxHandle, msg, sizeof *msg);
}

int setFPGAMsg(cameraMsg *msg)
{
    if (!msg)
        return -1;
    CONFIGURATION cfg {};
    getConfig(&cfg);
    std::memset(msg->channelNum, 0, sizeof msg->channelNum);
    int enabled = 0;
    uint32_t mask = cfg.channel & 0x3F;
    for (int bit = 0; bit < CMOS_NUM && mask >> bit; ++bit)
        if (mask & (1u << bit))
            msg->channelNum[enabled++] = static_cast<uint8_t>(bit + 1);
    msg->picNum = enabled + (getFpgaBinningModeFlag() ? 1 : 0);
    lg_printf(LG_LOG_INFO, "channel number:%d\n", msg->picNum);
    if (cfg.bandFormConfig == 1)
        getFPGABandFormConfig(msg->cmosBandMsg);
    else
        getFPGABand(msg->cmosBandMsg);
    for (int i = 0; i < CMOS_NUM; ++i)
        std::printf("band:%d, colName:%s\n", msg->cmosBandMsg[i].band, msg->cmosBandMsg[i].colName);
    msg->triMode = getTriggerMode();
    for (int i = 0; i < CMOS_NUM; ++i)
        for (int j = i + 1; j < CMOS_NUM; ++j)
            if (msg->cmosBandMsg[i].band == msg->cmosBandMsg[j].band)
                msg->channelRepeatState[i] = msg->channelRepeatState[j] = 1;
    return 0;
}

int setFPGAMsgExternal()
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    cameraMsg rebuilt;
    {
        std::lock_guard<std::mutex> guard(msgLock);
        fpgaConfig = cfg;
        rebuilt = fpgaMsg; // keeps the repeat flags, which are never cleared
    }
    setFPGAMsg(&rebuilt);
    {
        std::lock_guard<std::mutex> guard(msgLock);
        fpgaMsg = rebuilt;
    }
    ::usleep(2000);
    return 0;
}

int setPhotoType(int type)
{
    UpdateConfigDirect("config", "PhotoFormat", type ? "1" : "0");
    setPhotoFormatPara(type ? static_cast<PARA_PIC_TYPE>(1) : static_cast<PARA_PIC_TYPE>(0));
    return setFPGAMsgExternal();
}

void getCameraMsg(cameraMsg *msg)
{
    if (!msg)
        return;
    std::lock_guard<std::mutex> guard(msgLock);
    *msg = fpgaMsg;
}

void setUsePinPointFlag(bool v) { usePinPointFlag = v; }
bool getUsePinPointFlag() { return usePinPointFlag.load(); }
void setCalcReflectivity(bool v) { calcReflectivity = v; }
bool getCalcReflectivity() { return calcReflectivity.load(); }
void setInPreviewModeFlag(bool v) { inPreviewMode = v; }
bool getInPreviewFlag() { return inPreviewMode.load(); }
void setPreviewTriggerFlag(bool v) { previewModeTrigger = v; }
bool getPreviewTriggerFlag() { return previewModeTrigger.load(); }
void setPreviewTriggerResult(bool v) { previewTriggerResult = v; }
bool getPreviewTriggerResult() { return previewTriggerResult.load(); }
bool getFpgaBinningModeFlag() { return fgpaBinningMode.load(); }
bool getCmosTempStatus() { return fpgaStatusInfo.fpgaOverTempFlag; }
void setWritePreviewImageFlag(bool busy) { writePreviewImage = busy; }
bool getWritePreviewImageFlag() { return writePreviewImage.load(); }

void setFpgaBinningModeFlag(bool v)
{
    bool was = fgpaBinningMode.exchange(v);
    if (was == v)
        return; // counting the preview frame twice would misnumber every capture
    std::lock_guard<std::mutex> guard(msgLock);
    fpgaMsg.picNum += v ? 1 : -1;
    std::printf("fpgaMsg.picNum = %d\n", fpgaMsg.picNum);
}

uint32_t getMsgStreamProfile(bool previewTrigger, int photoFormat, bool greyDimming)
{
    uint32_t p = DISPATCH_STREAM_VI_TO_PREVIEW;
    if (previewTrigger)
        p = photoFormat == 0 ? (DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW)
                             : (DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_PREVIEW | DISPATCH_STREAM_GPU_TO_REFJPG);
    if (greyDimming)
        p |= DISPATCH_STREAM_VI_TO_GREYBOARD;
    return p;
}

void releaseViRawMsg(MsgBoxMsgInfo *msg, int frames)
{
    freeFrames(msg, frames);
    freeTiff(msg);
}

void releaseViRawConsumer(MsgBoxMsgInfo *msg, uint32_t bit)
{
    if (releaseMsgAtomicLock(msg->viRaw_Atomic, bit) == 1) {
        msg->viRaw_Atomic = nullptr;
        freeFrames(msg, static_cast<int>(msg->saveImageNum) + 1);
    }
    if (msg->tiff && releaseMsgAtomicLock(msg->tiff_Atomic, bit) == 1) {
        msg->tiff_Atomic = nullptr;
        freeTiff(msg);
    }
}

void processViRawMsg(MsgBoxMsgInfo *msg)
{
    const uint32_t p = msg->streamProfile;
    const int frames = static_cast<int>(msg->saveImageNum) + 1;
    uint32_t posted = 0;
    bool fullMaskDropped = false;

    if (p & (DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_GPU |
             DISPATCH_STREAM_VI_TO_PREVIEW)) {
        msg->gpuRawMemType = MEMP_RAW;
        msg->viRaw_Atomic = nullptr;
        msg->tiff_Atomic = nullptr;
        if (p & 7)
            msg->viRaw_Atomic = initMsgAtomicLock(p & 7);
        if (msg->tiff) {
            if (p & 0x33)
                msg->tiff_Atomic = initMsgAtomicLock(p & 0x33);
            else
                freeTiff(msg);
        }
        if (p & DISPATCH_STREAM_VI_TO_PREVIEW) {
            int last = frames - 1;
            if (!getWritePreviewImageFlag() && msg->vipipe[last].Raw) {
                msg->savePreviewMem = memp_calloc(MEMP_RAW);
                if (!msg->savePreviewMem) {
                    lg_printf(LG_LOG_ERROR, "msg->savePreviewMem memp_calloc failed\n");
                } else {
                    std::memcpy(msg->savePreviewMem, msg->vipipe[last].Raw, msg->vipipe[last].imageSize);
                    MsgBoxMsgInfo preview = *msg;
                    preview.msg_type = PREVIEW_IMAGE_SAVE;
                    if (postTo(&previewThreadMsgBoxHandle, &preview) != 0)
                        memp_free(MEMP_RAW, msg->savePreviewMem); // no preview reader: nothing leaks
                    msg->savePreviewMem = nullptr;
                }
            }
            if (msg->vipipe[last].Raw) {
                memp_free(MEMP_RAW, msg->vipipe[last].Raw);
                msg->vipipe[last].Raw = nullptr;
            }
            if (getPreviewTriggerFlag()) {
                setPreviewTriggerFlag(false);
                setPreviewTriggerResult(true);
            }
        }
        if (p & 7) {
            bool routed = true;
            if (p & DISPATCH_STREAM_VI_TO_GPU) {
                MsgBoxMsgInfo m = *msg;
                m.msg_type = VI_RAW_TO_GPU;
                if (postTo(&threadGpuMsgBoxHandle, &m) == 0)
                    posted |= DISPATCH_STREAM_VI_TO_GPU;
            }
            if (p & DISPATCH_STREAM_VI_TO_GREYBOARD) {
                std::printf("post raw to greyboard capture\n");
                CONFIGURATION cfg {};
                getConfig(&cfg);
                if ((cfg.channel & 0x3F) == 0x3F && msg->saveImageNum == 6) {
                    MsgBoxMsgInfo m = *msg;
                    m.msg_type = VI_RAW_TO_GREY;
                    if (!getGrayBoardProcessing() && postTo(&grayThreadMsgBoxHandle, &m) == 0)
                        posted |= DISPATCH_STREAM_VI_TO_GREYBOARD;
                    else
                        routed = false;
                } else {
                    fullMaskDropped = true;
                    routed = false;
                }
            }
            if (routed && (p & DISPATCH_STREAM_VI_TO_RAWTIF)) {
                MsgBoxMsgInfo m = *msg;
                m.msg_type = PIC_TIF_SAVE;
                if (postTo(&pictureMakeThreadMsgBoxHandle, &m) == 0)
                    posted |= DISPATCH_STREAM_VI_TO_RAWTIF;
            }
        }
    }

    // Every consumer that did not receive the set gives up its share; the frames go back to the
    // pool only when no consumer that did receive them still holds them.
    uint32_t unposted = (p & 7) & ~posted;
    if (msg->viRaw_Atomic) {
        if (unposted && releaseMsgAtomicLock(msg->viRaw_Atomic, unposted) == 1)
            freeFrames(msg, frames);
    } else {
        freeFrames(msg, frames);
    }
    if (msg->tiff) {
        uint32_t tiffHeld = 0;
        if (posted & DISPATCH_STREAM_VI_TO_RAWTIF)
            tiffHeld |= DISPATCH_STREAM_VI_TO_RAWTIF;
        if (posted & DISPATCH_STREAM_VI_TO_GPU)
            tiffHeld |= DISPATCH_STREAM_GPU_TO_REFJPG | DISPATCH_STREAM_GPU_TO_REFTIF;
        uint32_t tiffDrop = (p & 0x33) & ~tiffHeld;
        if (!msg->tiff_Atomic)
            freeTiff(msg);
        else if (tiffDrop && releaseMsgAtomicLock(msg->tiff_Atomic, tiffDrop) == 1)
            freeTiff(msg);
    }

    if (fullMaskDropped) {
        // A grey-board capture needs every band: switch all six on; the next capture has them.
        updateConfiguration([](CONFIGURATION &c) { c.channel = 0x3F; });
        setFPGAChannel(0x3F);
        setFPGAMsgExternal();
        UpdateConfigDirect("config", "Channel", "3F");
    }
    clearCaptureFlags();
}
