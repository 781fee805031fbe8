// The capture thread: the video device, and the capture loop that turns each trigger into one
// frame set for the dispatcher.
#include "capture.h"

#include "capture_state.h"
#include "config.h"
#include "devio.h"
#include "drone_link.h"
#include "flash_flag.h"
#include "greyboard_state.h"
#include "health.h"
#include "log.h"
#include "mempool.h"
#include "photo_records.h"
#include "picture_make.h"
#include "service_thread.h"
#include "taskpool.h"
#include "trigger_mode.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t PIX_FMT_BYR2 = v4l2_fourcc('B', 'Y', 'R', '2');
constexpr auto POLL_STEP = std::chrono::milliseconds(1); // flag polling of the capture loop
constexpr auto POOL_RETRY = std::chrono::seconds(1);     // an empty frame pool is asked again after
// How long an exposure waits for its RTK fix (a request to the aircraft and back); the frames
// stay queued in the driver meanwhile.
constexpr int RTK_WAIT_MS = 300;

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

// The video-capture device with its mapped driver buffers.
class VideoDevice {
public:
    // Opens the device, sets the format, maps and queues the buffers and starts streaming.
    bool open();
    // Stops streaming, unmaps the buffers and closes the device.
    void close();
    int fd() const { return fd_; }

    // Dequeues one filled buffer, copies it into `block` (one frame at most) and queues it again.
    // Returns the bytes copied, or -1 when no buffer could be taken into the block.
    long readFrame(void *block);
    // Frames of a dropped capture may still be in the driver's queue (an exposure whose strobe was
    // lost still delivers its frames, a late frame comes after its capture gave up); left there,
    // the next capture would take them as its own. Hands them straight back; returns how many.
    int discardQueued();

private:
    struct buffer {
        void *start;
        size_t length;
    };
    void mapBuffers();

    int fd_ = -1;
    unsigned nBuffers_ = 0;
    buffer buffers_[VIDEO_BUFFERS] = {};
};

bool VideoDevice::open()
{
    fd_ = openVideo();
    initJpegLibLock();
    if (setVideoFormat(fd_) != 0) {
        dev_close(fd_);
        fd_ = dev_open("/dev/video0", O_RDWR | O_NONBLOCK);
        setVideoFormat(fd_);
    }
    if (fd_ < 0)
        return false;
    mapBuffers();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_STREAMON error!\n", "captureThread", __LINE__);
    return true;
}

void VideoDevice::mapBuffers()
{
    v4l2_requestbuffers req {};
    req.count = VIDEO_BUFFERS;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_REQBUFS error!\n", "captureThread", __LINE__);
    nBuffers_ = req.count < VIDEO_BUFFERS ? req.count : VIDEO_BUFFERS;
    for (unsigned i = 0; i < nBuffers_; ++i) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) {
            lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QUERYBUF error!\n", "captureThread", __LINE__);
            continue;
        }
        buffers_[i].length = buf.length;
        buffers_[i].start = dev_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
        if (buffers_[i].start == MAP_FAILED) {
            lg_printf(LG_LOG_ERROR, "%s[%d].mmap failed!\n", "captureThread", __LINE__);
            buffers_[i] = {nullptr, 0};
            continue;
        }
        if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0)
            lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QBUF error!\n", "captureThread", __LINE__);
    }
}

void VideoDevice::close()
{
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMOFF, &type) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_STREAMOFF error!\n", "captureThread", __LINE__);
    for (unsigned i = 0; i < nBuffers_; ++i)
        if (buffers_[i].start && dev_munmap(buffers_[i].start, buffers_[i].length) != 0)
            lg_printf(LG_LOG_ERROR, "%s[%d].munmap error!\n", "captureThread", __LINE__);
    dev_close(fd_);
    fd_ = -1;
    nBuffers_ = 0;
}

long VideoDevice::readFrame(void *block)
{
    v4l2_buffer buf {};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_DQBUF error!\n", "savePic2mem", __LINE__);
        return -1;
    }
    if (buf.index >= nBuffers_ || !block) {
        xioctl(fd_, VIDIOC_QBUF, &buf);
        return -1;
    }
    size_t len = buffers_[buf.index].length;
    if (len > VIDEO_FRAME_BYTES)
        len = VIDEO_FRAME_BYTES; // a pool block holds one frame, never more
    std::memcpy(block, buffers_[buf.index].start, len);
    if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QBUF error!\n", "savePic2mem", __LINE__);
    return static_cast<long>(len);
}

int VideoDevice::discardQueued()
{
    int n = 0;
    for (unsigned k = 0; k < 4 * nBuffers_ + 8; ++k) { // bounded even if a driver kept answering
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0)
            break;
        if (buf.index < nBuffers_)
            xioctl(fd_, VIDIOC_QBUF, &buf);
        ++n;
    }
    if (n > 0)
        lg_printf(LG_LOG_ERROR, "capture: %d frame(s) of a dropped capture discarded\n", n);
    return n;
}

// The frames a capture takes now: every enabled sensor, and the preview frame while binning.
int framesPerCapture(const cameraMsg &cam) { return cam.picNum > CAPTURE_FRAMES ? CAPTURE_FRAMES : cam.picNum; }

// The capture loop (savePic2mem): one pass per trigger, from the trigger to a set the dispatcher
// has routed, or to a dropped capture whose blocks are all back in the pool. A stop ends it at the
// next wait; a capture it interrupts is dropped, a set already posted belongs to the box.
class CaptureLoop {
public:
    CaptureLoop(VideoDevice &video, const StopToken &stop) : video_(video), stop_(stop) {}
    void run();

private:
    enum class Outcome { Routed, Dropped, Stopped };

    void prepare();
    Outcome captureOnce();
    bool waitForTrigger();
    bool takeFrameBlocks(MsgBoxMsgInfo &msg, int frames);
    bool waitForStrobe();
    void stampCaptureTime();
    void fitFrameBlocks(MsgBoxMsgInfo &msg, int frames);
    // Frames read before the set was complete (all of them when it is), or -1 on a stop.
    int readFrames(MsgBoxMsgInfo &msg, const cameraMsg &cam, int frames);
    void recordExposure(MsgBoxMsgInfo &msg, const cameraMsg &cam, int i, const FPGAStatusData &status);
    FPGAStatusData readFpgaStatus(MsgBoxMsgInfo &msg);
    Outcome postAndWaitRouted(MsgBoxMsgInfo &msg);
    void dropCapture(MsgBoxMsgInfo &msg, bool discardQueued);

    VideoDevice &video_;
    const StopToken &stop_;
    CameraTiffInfo tiffInfo_ {}; // the photo-metadata record of the moment
    FPGAStatusData status_ {};   // read at the first frame of the capture in progress
};

// The capture is routed or dropped: let the next trigger through. The exposure flag goes first:
// a trigger granted the moment the trigger flag clears may strobe at once, and its exposure must
// not be wiped.
void clearCaptureFlags()
{
    setFlashFlag(false);
    setTriggerFlag(false);
}

void CaptureLoop::prepare()
{
    handTiffRecords(&tiffInfo_); // the product record and the six calibration records
    CaptureState::instance().setLiveTiffInfo(tiffInfo_);
    setTriggerFlag(false);
    setInPreviewModeFlag(true);
    setFpgaBinningModeFlag(true);
    if (setFPGABinning(true) != 0)
        std::printf("***********setFPGABinning error********\n");
    float ceiling = 5.0f;
    setFPGAUpperIntegralTime(&ceiling);
}

void CaptureLoop::run()
{
    prepare();
    while (captureOnce() != Outcome::Stopped) {
    }
}

// Waits for a trigger. In external-signal mode the pulse reaches the sensors without a trigger
// request, so an exposure strobe seen while idle starts a capture of its own.
bool CaptureLoop::waitForTrigger()
{
    for (;;) {
        if (getTriggerFlag())
            return true;
        if (getFlashFlag() && getModeSwitchStruct(nullptr) == TRI_MODE_EXT) {
            setTriggerFlag(true);
            setPreviewTriggerFlag(true); // an external pulse asks for a saved picture
            return true;
        }
        if (stop_.sleepFor(POLL_STEP))
            return false;
    }
}

// An empty pool stalls the capture rather than losing frames.
bool CaptureLoop::takeFrameBlocks(MsgBoxMsgInfo &msg, int frames)
{
    FrameSet set(msg);
    for (int i = 0; i < frames; ++i) {
        while (!set.takeFrame(i)) {
            lg_printf(LG_LOG_ERROR, "V4L2 image receive: memp_calloc error!\n");
            if (stop_.sleepFor(POOL_RETRY))
                return false;
        }
    }
    return true;
}

bool CaptureLoop::waitForStrobe()
{
    for (int waited = 0; waited < STROBE_WAIT_MS; ++waited) {
        if (getFlashFlag())
            return true;
        if (stop_.sleepFor(POLL_STEP))
            return false;
    }
    return getFlashFlag();
}

void CaptureLoop::stampCaptureTime()
{
    DroneLinkPorts link = droneLink();
    uint32_t type = link.aircraftType();
    CONFIGURATION cfg {};
    getConfig(&cfg);
    bool rtkAircraft = type == DJI_AIRCRAFT_TYPE_M210RTK_V2 || type == DJI_AIRCRAFT_TYPE_M300_RTK ||
        type == DJI_AIRCRAFT_TYPE_M350_RTK;
    // The RTK fix and the aircraft time of this exposure are asked for and awaited here: the
    // snapshot below and the metadata block copied at the first frame must carry this capture's,
    // not the previous one's.
    bool rtkTimed = false;
    if (rtkAircraft && cfg.useRtkFlag) {
        link.rtkPositionEvent(strobeAgeUs()); // the exposure, not this moment, is to be positioned
        rtkTimed = link.rtkPositionWait(&tiffInfo_.localTime, RTK_WAIT_MS);
        if (!rtkTimed)
            lg_printf(LG_LOG_ERROR, "capture: no RTK time for this exposure within %d ms, board clock used\n",
                      RTK_WAIT_MS);
    }
    if (!rtkTimed)
        getCurrentTime(&tiffInfo_.localTime);
    getTiffInfo(&tiffInfo_);
    if (!rtkTimed)
        tiffInfo_.rtk_info.rtk_info_update = false; // any fix there belongs to another exposure
    CaptureState::instance().setLiveTiffInfo(tiffInfo_);
}

// The set may have changed while waiting for the exposure: fewer frames hand their spare blocks
// back, more take theirs now (without waiting: a missing block drops the capture below).
void CaptureLoop::fitFrameBlocks(MsgBoxMsgInfo &msg, int frames)
{
    FrameSet set(msg);
    set.freeFramesFrom(frames);
    for (int i = 0; i < frames; ++i)
        if (!set.takeFrame(i))
            break;
}

// At the first frame: the sensors' exposure and temperature for the capture state and the
// metadata block of the set (none when the small pool is empty).
FPGAStatusData CaptureLoop::readFpgaStatus(MsgBoxMsgInfo &msg)
{
    CaptureState &state = CaptureState::instance();
    FPGAStatusData status = state.fpgaStatus();
    getIntegralTime(&status);
    getIntegralGain(&status);
    getCmosTemperature(&status);
    state.setFpgaStatus(status);
    if (void *block = memp_calloc(MEMP_1K)) {
        std::memcpy(block, &tiffInfo_, sizeof tiffInfo_);
        msg.tiff = block;
    }
    return status;
}

// A band frame (every frame but the preview frame) carries its sensor's gain and time, which are
// also kept as the sensor's latest exposure.
void CaptureLoop::recordExposure(MsgBoxMsgInfo &msg, const cameraMsg &cam, int i, const FPGAStatusData &status)
{
    if (cam.channelNum[i] == 0)
        return;
    int sensor = cam.channelNum[i] - 1;
    msg.vipipe[i].gain = status.integralGain[sensor];
    msg.vipipe[i].time = status.integralTime[sensor];
    msg.chnNum[i] = static_cast<uint8_t>(sensor);
    recordLatestExposure(sensor, msg.vipipe[i].gain, msg.vipipe[i].time);
}

int CaptureLoop::readFrames(MsgBoxMsgInfo &msg, const cameraMsg &cam, int frames)
{
    FPGAStatusData status {};
    for (int i = 0; i < frames; ++i) {
        int ready = stop_.waitReadable(video_.fd(), FRAME_WAIT_MS);
        if (ready == -1)
            return -1;
        if (ready != 1) {
            lg_printf(LG_LOG_DEBUG, "select time out\n");
            return i;
        }
        long len = video_.readFrame(msg.vipipe[i].Raw);
        if (len < 0)
            return i;
        msg.vipipe[i].imageSize = static_cast<uint32_t>(len);
        msg.vipipe[i].index = static_cast<uint32_t>(i);
        if (i == 0)
            status = readFpgaStatus(msg);
        if (i < frames - 1)
            recordExposure(msg, cam, i, status);
    }
    return frames;
}

// Drops the capture in progress: every block back to the pool, its save request withdrawn, the
// camera free for the next trigger. Frames still queued in the driver go with it when asked.
void CaptureLoop::dropCapture(MsgBoxMsgInfo &msg, bool discardQueued)
{
    if (discardQueued)
        video_.discardQueued();
    FrameSet(msg).freeUnshared();
    setPreviewTriggerFlag(false);
    clearCaptureFlags();
}

CaptureLoop::Outcome CaptureLoop::postAndWaitRouted(MsgBoxMsgInfo &msg)
{
    CaptureState &state = CaptureState::instance();
    uint64_t doneBefore = state.setsDone();
    if (postMsgToDispatch(&msg) != static_cast<int>(sizeof msg)) {
        // Nobody will route it: waiting below would hold the camera for good.
        lg_printf(LG_LOG_ERROR, "capture: dispatcher box unavailable, capture dropped\n");
        dropCapture(msg, false);
        return Outcome::Dropped;
    }
    // Until the set is routed the trigger flag still names this capture, and waiting on it again
    // would start a phantom capture. The flag itself cannot tell when routing is done: a waiting
    // trigger may set it again the moment the dispatcher clears it.
    while (state.setsDone() == doneBefore)
        if (stop_.sleepFor(POLL_STEP))
            return Outcome::Stopped; // the set is the box's now
    return Outcome::Routed;
}

CaptureLoop::Outcome CaptureLoop::captureOnce()
{
    MsgBoxMsgInfo msg;
    std::memset(&msg, 0, sizeof msg);
    if (!waitForTrigger())
        return Outcome::Stopped;

    cameraMsg cam;
    getCameraMsg(&cam);
    int frames = framesPerCapture(cam);
    if (!takeFrameBlocks(msg, frames) || !waitForStrobe()) {
        if (stop_.stopRequested()) {
            dropCapture(msg, false);
            return Outcome::Stopped;
        }
        lg_printf(LG_LOG_ERROR, "capture: no exposure strobe within %d ms, capture dropped\n", STROBE_WAIT_MS);
        dropCapture(msg, true);
        return Outcome::Dropped;
    }
    stampCaptureTime();
    getCameraMsg(&cam);
    frames = framesPerCapture(cam);
    fitFrameBlocks(msg, frames);

    int received = readFrames(msg, cam, frames);
    if (received < 0) {
        dropCapture(msg, true);
        return Outcome::Stopped;
    }
    if (received != frames || frames == 0) {
        lg_printf(LG_LOG_ERROR, "V4L2 image missing, realRecv=%d, prepareToRecv=%d\n", received, frames);
        dropCapture(msg, true);
        return Outcome::Dropped;
    }
    msg.saveImageNum = static_cast<uint32_t>(frames - 1);
    msg.msg_type = VI_RAW;
    return postAndWaitRouted(msg);
}

void captureThread(const StopToken &stop)
{
    VideoDevice video;
    if (!video.open()) {
        lg_printf(LG_LOG_ERROR, "captureThread: no video device, capture stopped\n");
        return;
    }
    cameraMsg built {};
    setFPGAMsg(&built);
    CaptureState::instance().setCameraMessage(built);
    CaptureLoop(video, stop).run();
    video.close();
}

ServiceThread &captureService()
{
    static ServiceThread *service = new ServiceThread; // never destroyed: see CaptureState
    return *service;
}

} // namespace

int initCamera()
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    CaptureState::instance().setConfig(cfg);
    createFramePathBoxes();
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
    if (!captureService().start("captureThread", captureThread)) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

void stopCaptureThread() { captureService().stop(); }

int postMsgToDispatch(MsgBoxMsgInfo *msg) { return postFrameBox(&threadVIMsgBoxHandle, msg); }
