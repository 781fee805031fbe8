// The capture thread: the video device, and the capture loop that turns each trigger into one
// frame set for the dispatcher.
#include "capture.h"

#include "board_clock.h"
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
#include "trigger_state.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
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

// Which exposure a frame came from, as the driver stamps its buffer.
struct FrameTag {
    uint32_t sequence = 0;  // counts every frame since streaming started, the lost ones included
    int64_t exposureUs = 0; // start of its exposure, CLOCK_MONOTONIC us; 0 when the driver does not say
};

// The video-capture device with its mapped driver buffers.
class VideoDevice {
public:
    // Opens the device, sets the format, maps and queues the buffers and starts streaming.
    bool open();
    // Stops streaming, unmaps the buffers and closes the device.
    void close();
    int fd() const { return fd_; }

    // The frame at the head of the stream: the one held back, or else the next filled buffer,
    // taken from the driver and held until it is copied or handed back. False when none waits
    // (or the driver refused; logged). A gap in the sequence is logged as frames lost.
    bool head(FrameTag &tag);
    bool holding() const { return held_; }
    // Copies the held frame into `block` (one frame at most) and queues its buffer again.
    // Returns the bytes copied, or -1 when there was none to copy.
    long take(void *block);
    // Queues the held frame's buffer again unread.
    void handBack();
    // Frames of a dropped capture may still be in the driver's queue (an exposure whose strobe was
    // lost still delivers its frames); left there, the next capture would take them as its own.
    // Hands them straight back; returns how many, and in `newestUs` the latest exposure start
    // among them (left as it was when none was stamped).
    int discardQueued(int64_t &newestUs);

private:
    struct buffer {
        void *start;
        size_t length;
    };
    void mapBuffers();

    int fd_ = -1;
    unsigned nBuffers_ = 0;
    buffer buffers_[VIDEO_BUFFERS] = {};
    v4l2_buffer heldBuf_ {};
    bool held_ = false;
    bool seen_ = false; // a frame was dequeued since streaming started
    uint32_t lastSequence_ = 0;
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

bool VideoDevice::head(FrameTag &tag)
{
    if (!held_) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
            if (errno != EAGAIN)
                lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_DQBUF error!\n", "savePic2mem", __LINE__);
            return false;
        }
        if (buf.index >= nBuffers_ || !buffers_[buf.index].start) {
            xioctl(fd_, VIDIOC_QBUF, &buf);
            return false;
        }
        if (seen_ && buf.sequence != lastSequence_ + 1)
            lg_printf(LG_LOG_ERROR, "capture: %u frame(s) lost in the video driver\n",
                      buf.sequence - lastSequence_ - 1);
        seen_ = true;
        lastSequence_ = buf.sequence;
        heldBuf_ = buf;
        held_ = true;
    }
    tag.sequence = heldBuf_.sequence;
    // Only a start-of-exposure stamp names the exposure: all the frames of one share it.
    bool soe = (heldBuf_.flags & V4L2_BUF_FLAG_TSTAMP_SRC_MASK) == V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
    tag.exposureUs = soe ? static_cast<int64_t>(heldBuf_.timestamp.tv_sec) * 1000000 + heldBuf_.timestamp.tv_usec : 0;
    return true;
}

long VideoDevice::take(void *block)
{
    if (!held_ || !block)
        return -1;
    size_t len = buffers_[heldBuf_.index].length;
    if (len > VIDEO_FRAME_BYTES)
        len = VIDEO_FRAME_BYTES; // a pool block holds one frame, never more
    std::memcpy(block, buffers_[heldBuf_.index].start, len);
    handBack();
    return static_cast<long>(len);
}

void VideoDevice::handBack()
{
    if (!held_)
        return;
    held_ = false;
    if (xioctl(fd_, VIDIOC_QBUF, &heldBuf_) < 0)
        lg_printf(LG_LOG_ERROR, "%s[%d].VIDIOC_QBUF error!\n", "savePic2mem", __LINE__);
}

int VideoDevice::discardQueued(int64_t &newestUs)
{
    int n = 0;
    FrameTag tag;
    for (unsigned k = 0; k < 4 * nBuffers_ + 8 && head(tag); ++k) { // bounded even if a driver kept answering
        if (tag.exposureUs > newestUs)
            newestUs = tag.exposureUs;
        handBack();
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
//
// Each capture takes one exposure whole: the frames the driver stamps with that exposure's start,
// in unbroken sequence. Exposures are taken oldest first; frames of an exposure a capture already
// took or gave up are handed back as they turn up, and a set that cannot be made whole (a frame
// lost, or the next exposure's frame where this one's should be) is dropped with its line. In
// external-signal mode every exposure is a capture: the strobe starts one, and so do frames of an
// exposure whose strobe word was merged with another's.
class CaptureLoop {
public:
    CaptureLoop(VideoDevice &video, const StopToken &stop) : video_(video), stop_(stop) {}
    void run();

private:
    enum class Outcome { Routed, Dropped, Stopped };

    void prepare();
    Outcome captureOnce();
    // True with `external` set when the capture answers an external exposure (strobe or frames),
    // clear when it answers a granted trigger.
    bool waitForTrigger(bool &external);
    bool exposureWaiting();
    bool takeFrameBlocks(MsgBoxMsgInfo &msg, int frames);
    bool waitForStrobe(int64_t sinceUs);
    int64_t exposureStartUs(int64_t sinceUs);
    void stampCaptureTime(int64_t startUs);
    void fitFrameBlocks(MsgBoxMsgInfo &msg, int frames);
    // Whether a frame belongs to an exposure this capture must not take: one already taken or given
    // up, or one that started before the capture's trigger (`sinceUs`). Counted for the log.
    bool passedOver(const FrameTag &tag, int64_t sinceUs);
    void logPassedOver();
    // Frames read into the set before it was complete or could not be made whole (all of them
    // when it is whole), or -1 on a stop.
    int readFrames(MsgBoxMsgInfo &msg, const cameraMsg &cam, int frames, int64_t sinceUs);
    void recordExposure(MsgBoxMsgInfo &msg, const cameraMsg &cam, int i);
    void readFpgaStatus();
    void attachMetadata(MsgBoxMsgInfo &msg, const FrameTag &first);
    Outcome postAndWaitRouted(MsgBoxMsgInfo &msg);
    void dropCapture(MsgBoxMsgInfo &msg, bool discardQueued);

    VideoDevice &video_;
    const StopToken &stop_;
    CameraTiffInfo tiffInfo_ {}; // the photo-metadata record of the moment
    FPGAStatusData status_ {};   // read when the capture in progress took its exposure
    bool rtkTimed_ = false;      // the capture in progress has the aircraft's time of its exposure
    int64_t takenUs_ = 0;        // start of the latest exposure taken or given up (0: none stamped)
    int leftovers_ = 0, strays_ = 0;
};

// The capture is routed or dropped: let the next trigger through. The exposure flag is not
// touched: it belongs to whichever exposure raised it, which the next capture answers.
void clearCaptureFlags() { setTriggerFlag(false); }

int64_t monotonicUs()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The board clock's time at monotonic instant `atUs`, the monotonic clock read on both sides of
// the wall clock so that a thread preempted in between does not shift it.
void boardTimeAt(int64_t atUs, CURRENT_TIME *t)
{
    timespec wall {};
    int64_t mono = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int64_t before = monotonicUs();
        boardClockNow(&wall);
        int64_t after = monotonicUs();
        mono = before + (after - before) / 2;
        if (after - before < 1000)
            break;
    }
    int64_t us = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000 - (mono - atUs);
    time_t sec = static_cast<time_t>(us / 1000000);
    struct tm local {};
    ::localtime_r(&sec, &local);
    t->iYear = local.tm_year + 1900;
    t->chMon = static_cast<uint8_t>(local.tm_mon + 1);
    t->chDay = static_cast<uint8_t>(local.tm_mday);
    t->chHour = static_cast<uint8_t>(local.tm_hour);
    t->chMin = static_cast<uint8_t>(local.tm_min);
    t->chSec = static_cast<uint8_t>(local.tm_sec);
    t->chMil = static_cast<int>(us % 1000000 / 1000);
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

bool CaptureLoop::passedOver(const FrameTag &tag, int64_t sinceUs)
{
    if (tag.exposureUs == 0)
        return false; // a driver that does not stamp exposures: frames are taken as they come
    if (tag.exposureUs <= takenUs_) {
        ++leftovers_;
        return true;
    }
    if (tag.exposureUs < sinceUs) {
        ++strays_;
        return true;
    }
    return false;
}

void CaptureLoop::logPassedOver()
{
    if (leftovers_ > 0)
        lg_printf(LG_LOG_ERROR, "capture: %d frame(s) of a dropped capture discarded\n", leftovers_);
    if (strays_ > 0)
        lg_printf(LG_LOG_ERROR, "capture: %d frame(s) of an exposure before the trigger discarded\n", strays_);
    leftovers_ = strays_ = 0;
}

// Frames of an exposure no capture has taken wait in the driver (leftovers are handed back).
bool CaptureLoop::exposureWaiting()
{
    if (!video_.holding() && stop_.waitReadable(video_.fd(), 0) != 1)
        return false; // nothing filled: no need to ask the driver
    FrameTag tag;
    bool waiting = false;
    while (video_.head(tag)) {
        if (!passedOver(tag, 0)) {
            waiting = true;
            break;
        }
        video_.handBack();
    }
    logPassedOver();
    return waiting;
}

// Waits for a trigger. In external-signal mode the pulse reaches the sensors without a trigger
// request, so an exposure seen while idle starts a capture of its own: its strobe, or its frames
// when its strobe word went out merged with an earlier one's. The capture answers the strobe,
// whose flag is taken down here; a strobe from now on is a later exposure's.
bool CaptureLoop::waitForTrigger(bool &external)
{
    for (;;) {
        if (getTriggerFlag()) {
            external = false;
            return true;
        }
        if (getModeSwitchStruct(nullptr) == TRI_MODE_EXT) {
            if (getFlashFlag() || exposureWaiting()) {
                setFlashFlag(false);
                setTriggerFlag(true);
                setPreviewTriggerFlag(true); // an external pulse asks for a saved picture
                external = true;
                return true;
            }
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

// The strobe of the granted trigger: a flag left by a strobe before the trigger was claimed (an
// exposure nobody asked for) is not it. Taken down once seen.
bool CaptureLoop::waitForStrobe(int64_t sinceUs)
{
    auto seen = [&] { return getFlashFlag() && lastStrobeUs() >= sinceUs; };
    for (int waited = 0; waited < STROBE_WAIT_MS && !seen(); ++waited)
        if (stop_.sleepFor(POLL_STEP))
            return false;
    if (!seen())
        return false;
    setFlashFlag(false);
    return true;
}

// When the exposure this capture will take started: the stamp of its first frame when that is
// already waiting (the capture is behind), otherwise its strobe, which has just been seen.
int64_t CaptureLoop::exposureStartUs(int64_t sinceUs)
{
    FrameTag tag;
    while (video_.head(tag)) {
        if (!passedOver(tag, sinceUs))
            return tag.exposureUs ? tag.exposureUs : monotonicUs() - static_cast<int64_t>(strobeAgeUs());
        video_.handBack();
    }
    int64_t strobe = lastStrobeUs();
    return strobe ? strobe : monotonicUs();
}

// The time and the sensor snapshot of the exposure starting at `startUs`.
void CaptureLoop::stampCaptureTime(int64_t startUs)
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
    rtkTimed_ = false;
    if (rtkAircraft && cfg.useRtkFlag) {
        int64_t age = monotonicUs() - startUs;
        link.rtkPositionEvent(age > 0 ? static_cast<uint64_t>(age) : 0); // the exposure, not this moment
        rtkTimed_ = link.rtkPositionWait(&tiffInfo_.localTime, RTK_WAIT_MS);
        if (!rtkTimed_)
            lg_printf(LG_LOG_ERROR, "capture: no RTK time for this exposure within %d ms, board clock used\n",
                      RTK_WAIT_MS);
    }
    if (!rtkTimed_)
        boardTimeAt(startUs, &tiffInfo_.localTime);
    getTiffInfo(&tiffInfo_);
    if (!rtkTimed_)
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

// The sensors' exposure and temperature for the capture state, read as the capture takes its
// exposure: before the FPGA moves on to the next one.
void CaptureLoop::readFpgaStatus()
{
    CaptureState &state = CaptureState::instance();
    FPGAStatusData status = state.fpgaStatus();
    getIntegralTime(&status);
    getIntegralGain(&status);
    getCmosTemperature(&status);
    state.setFpgaStatus(status);
    status_ = status;
}

// At the first frame: the exposure's own time, when the driver stamped it and the aircraft gave
// none, and the metadata block of the set (none when the small pool is empty).
void CaptureLoop::attachMetadata(MsgBoxMsgInfo &msg, const FrameTag &first)
{
    if (first.exposureUs != 0 && !rtkTimed_) {
        boardTimeAt(first.exposureUs, &tiffInfo_.localTime);
        CaptureState::instance().setLiveTiffInfo(tiffInfo_);
    }
    if (void *block = memp_calloc(MEMP_1K)) {
        std::memcpy(block, &tiffInfo_, sizeof tiffInfo_);
        msg.tiff = block;
    }
}

// A band frame (every frame but the preview frame) carries its sensor's gain and time, which are
// also kept as the sensor's latest exposure.
void CaptureLoop::recordExposure(MsgBoxMsgInfo &msg, const cameraMsg &cam, int i)
{
    if (cam.channelNum[i] == 0)
        return;
    int sensor = cam.channelNum[i] - 1;
    msg.vipipe[i].gain = status_.integralGain[sensor];
    msg.vipipe[i].time = status_.integralTime[sensor];
    msg.chnNum[i] = static_cast<uint8_t>(sensor);
    recordLatestExposure(sensor, msg.vipipe[i].gain, msg.vipipe[i].time);
}

int CaptureLoop::readFrames(MsgBoxMsgInfo &msg, const cameraMsg &cam, int frames, int64_t sinceUs)
{
    FrameTag first;
    int i = 0;
    while (i < frames) {
        if (!video_.holding()) {
            int ready = stop_.waitReadable(video_.fd(), FRAME_WAIT_MS);
            if (ready == -1) {
                logPassedOver();
                return -1;
            }
            if (ready != 1) {
                lg_printf(LG_LOG_DEBUG, "select time out\n");
                break;
            }
        }
        FrameTag tag;
        if (!video_.head(tag))
            break;
        bool ours = i > 0 && tag.exposureUs != 0 && tag.exposureUs == first.exposureUs;
        if (!ours && passedOver(tag, sinceUs)) {
            video_.handBack();
            continue;
        }
        if (i == 0) {
            first = tag;
            if (tag.exposureUs != 0)
                takenUs_ = tag.exposureUs; // this capture's, whole or not
        } else if (tag.exposureUs != first.exposureUs || tag.sequence != first.sequence + static_cast<uint32_t>(i)) {
            // A frame of this exposure was lost, or this is the next exposure's first frame (left
            // held for its capture): the set cannot be made whole.
            break;
        }
        long len = video_.take(msg.vipipe[i].Raw);
        if (len < 0)
            break;
        msg.vipipe[i].imageSize = static_cast<uint32_t>(len);
        msg.vipipe[i].index = static_cast<uint32_t>(i);
        if (i == 0)
            attachMetadata(msg, first);
        if (i < frames - 1)
            recordExposure(msg, cam, i);
        ++i;
    }
    logPassedOver();
    return i;
}

// Drops the capture in progress: every block back to the pool, its save request withdrawn, the
// camera free for the next trigger. Frames still queued in the driver go with it when asked.
void CaptureLoop::dropCapture(MsgBoxMsgInfo &msg, bool discardQueued)
{
    if (discardQueued)
        video_.discardQueued(takenUs_);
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
    bool external = false;
    if (!waitForTrigger(external))
        return Outcome::Stopped;
    // A granted trigger's exposure starts after the trigger was claimed; in external-signal mode
    // every exposure is one to take, oldest first.
    int64_t sinceUs = getModeSwitchStruct(nullptr) == TRI_MODE_EXT ? 0 : TriggerState::instance().claimedAtUs();

    cameraMsg cam;
    getCameraMsg(&cam);
    int frames = framesPerCapture(cam);
    if (!takeFrameBlocks(msg, frames) || (!external && !waitForStrobe(sinceUs))) {
        if (stop_.stopRequested()) {
            dropCapture(msg, false);
            return Outcome::Stopped;
        }
        lg_printf(LG_LOG_ERROR, "capture: no exposure strobe within %d ms, capture dropped\n", STROBE_WAIT_MS);
        dropCapture(msg, true);
        return Outcome::Dropped;
    }
    readFpgaStatus();
    stampCaptureTime(exposureStartUs(sinceUs));
    getCameraMsg(&cam);
    frames = framesPerCapture(cam);
    fitFrameBlocks(msg, frames);

    int received = readFrames(msg, cam, frames, sinceUs);
    if (received < 0) {
        dropCapture(msg, true);
        return Outcome::Stopped;
    }
    if (received != frames || frames == 0) {
        lg_printf(LG_LOG_ERROR, "V4L2 image missing, realRecv=%d, prepareToRecv=%d\n", received, frames);
        dropCapture(msg, false);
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
