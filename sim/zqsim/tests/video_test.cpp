// The video capture and trigger devices through the daemon's device layer: formats and buffers,
// a trigger's strobe word and frames, binning and channel masks, exposure, gain and automatic
// exposure, refused requests, SIGIO and PPS.
#include "board_fixture.h"
#include "sensors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <poll.h>

namespace {

using namespace std::chrono;

TEST_F(BoardTest, FormatIsFixedAndBuffersAreSevenFrameSizedMaps)
{
    int fd = dev_open("/dev/video1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    v4l2_capability cap {};
    ASSERT_EQ(dev_ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);

    v4l2_format f {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 640; // a driver with one format adjusts the request to it
    f.fmt.pix.height = 480;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(dev_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 1280u);
    EXPECT_EQ(f.fmt.pix.height, 960u);
    EXPECT_EQ(f.fmt.pix.pixelformat, v4l2_fourcc('B', 'Y', 'R', '2'));
    EXPECT_EQ(f.fmt.pix.bytesperline, 2560u);
    EXPECT_EQ(f.fmt.pix.sizeimage, 2457600u);

    v4l2_requestbuffers r {};
    r.count = 7;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(dev_ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    ASSERT_EQ(r.count, 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        v4l2_buffer b = CaptureClient::buffer(i);
        ASSERT_EQ(dev_ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.length, 2457600u);
        EXPECT_EQ(b.m.offset, i * 2457600u);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_QUEUED);
    }
    dev_close(fd);
}

TEST_F(BoardTest, TriggerGivesTheStrobeWordThenEachFrameExactlyAsDumped)
{
    std::string dump = root / "dump";
    ASSERT_EQ(ctl("dump " + dump), "ok\n");
    fpgaWrite(REG_MODE, 1); // binning: the preview frame comes last
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    int events = dev_open("/dev/trigirq", O_RDWR);
    ASSERT_GE(events, 0);
    EXPECT_FALSE(cam.readable(0));

    pulse();
    pollfd p {events, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, eventWaitMs()), 1);
    uint32_t word = 0;
    ASSERT_EQ(dev_read(events, &word, 4), 4);
    EXPECT_EQ(word, 1u);

    for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(cam.readable(eventWaitMs())) << "frame " << k;
        v4l2_buffer b = CaptureClient::buffer(0);
        ASSERT_EQ(dev_ioctl(cam.fd, VIDIOC_DQBUF, &b), 0);
        EXPECT_EQ(b.bytesused, 2457600u);
        EXPECT_FALSE(b.flags & (V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_QUEUED)); // now the application's
        EXPECT_EQ(b.sequence, static_cast<uint32_t>(k));
        std::vector<uint8_t> frame(cam.maps[b.index], cam.maps[b.index] + b.bytesused);
        std::vector<uint8_t> expected = readBytes(dump + "/capture_0001_frame_" + std::to_string(k) + ".raw");
        EXPECT_TRUE(frame == expected) << "frame " << k << " differs from the dump";
        ASSERT_EQ(dev_ioctl(cam.fd, VIDIOC_QBUF, &b), 0);
    }
    // Readable exactly while a filled buffer waits: all seven were taken.
    EXPECT_FALSE(cam.readable(50));
    v4l2_buffer b = CaptureClient::buffer(0);
    EXPECT_EQ(dev_ioctl(cam.fd, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, EAGAIN);
    std::string info = readText(dump + "/capture_0001.txt");
    EXPECT_NE(info.find("frame 0 sensor 1 band 450"), std::string::npos) << info;
    EXPECT_NE(info.find("frame 6 preview"), std::string::npos) << info;
    dev_close(events);
}

TEST_F(BoardTest, FramesWaitInOrderUntilTheyAreDequeued)
{
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(ctl("dump " + (root / "dump")), "ok\n");
    ASSERT_EQ(ctl("trigger"), "ok capture 1 frames 6 delivered 6\n");
    // Every notice is there before the first dequeue; each dequeue takes exactly one.
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(cam.readable(0)) << k;
        std::vector<uint8_t> f = cam.next(0);
        EXPECT_TRUE(f == readBytes(root / ("dump/capture_0001_frame_" + std::to_string(k) + ".raw"))) << k;
    }
    EXPECT_FALSE(cam.readable(0));
}

TEST_F(BoardTest, ALostFrameLeavesTheOthersInOrder)
{
    fpgaWrite(REG_MODE, 1);
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(ctl("dump " + (root / "dump")), "ok\n");
    ASSERT_EQ(ctl("drop 3"), "ok\n");
    ASSERT_EQ(ctl("trigger"), "ok capture 1 frames 7 delivered 6\n");
    for (int k : {0, 1, 2, 4, 5, 6})
        EXPECT_TRUE(cam.next(0) == readBytes(root / ("dump/capture_0001_frame_" + std::to_string(k) + ".raw"))) << k;
    EXPECT_FALSE(cam.readable(0));
    ASSERT_EQ(ctl("trigger"), "ok capture 2 frames 7 delivered 7\n"); // one capture only
    EXPECT_EQ(ctl("drop 7").rfind("error", 0), 0u);
}

// A reader that falls behind must still tell the exposures apart: every frame of one exposure
// carries that exposure's start as its timestamp, and the sequence counts the frames dropped for
// want of a queued buffer, so a gap shows how many were lost.
TEST_F(BoardTest, FramesNameTheirExposureAndDroppedFramesLeaveAGapInTheSequence)
{
    fpgaWrite(REG_MODE, 1);
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(ctl("dump " + (root / "dump")), "ok\n");
    ASSERT_EQ(ctl("trigger"), "ok capture 1 frames 7 delivered 7\n");
    ASSERT_EQ(ctl("trigger"), "ok capture 2 frames 7 delivered 0\n") << "every buffer still holds capture 1";
    auto drain = [&](std::vector<v4l2_buffer> &out) {
        for (int k = 0; k < 7; ++k) {
            ASSERT_TRUE(cam.readable(0)) << k;
            v4l2_buffer b = CaptureClient::buffer(0);
            ASSERT_EQ(dev_ioctl(cam.fd, VIDIOC_DQBUF, &b), 0);
            out.push_back(b);
        }
        for (v4l2_buffer &b : out)
            ASSERT_EQ(dev_ioctl(cam.fd, VIDIOC_QBUF, &b), 0);
    };
    std::vector<v4l2_buffer> first, third;
    drain(first);
    ASSERT_EQ(ctl("trigger"), "ok capture 3 frames 7 delivered 7\n");
    drain(third);
    ASSERT_EQ(first.size(), 7u);
    ASSERT_EQ(third.size(), 7u);
    auto usOf = [](const v4l2_buffer &b) { return b.timestamp.tv_sec * 1000000LL + b.timestamp.tv_usec; };
    for (int k = 0; k < 7; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(first[k].sequence, static_cast<uint32_t>(k));
        EXPECT_EQ(third[k].sequence, static_cast<uint32_t>(14 + k)) << "capture 2's seven frames were counted";
        for (const v4l2_buffer *b : {&first[k], &third[k]}) {
            uint32_t flags = b->flags;
            EXPECT_EQ(flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, static_cast<uint32_t>(V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC));
            EXPECT_EQ(flags & V4L2_BUF_FLAG_TSTAMP_SRC_MASK, static_cast<uint32_t>(V4L2_BUF_FLAG_TSTAMP_SRC_SOE));
        }
        EXPECT_EQ(usOf(first[k]), usOf(first[0])) << "one exposure, one start";
        EXPECT_EQ(usOf(third[k]), usOf(third[0]));
    }
    EXPECT_GT(usOf(third[0]), usOf(first[0]));
    // The dump names the same start.
    for (auto [n, b] : {std::pair {1, first[0]}, std::pair {3, third[0]}}) {
        std::string info = readText(root / ("dump/capture_000" + std::to_string(n) + ".txt"));
        long long sec = 0, usec = 0;
        ASSERT_EQ(std::sscanf(info.c_str(), "exposure monotonic %lld.%lld", &sec, &usec), 2) << info;
        EXPECT_EQ(sec * 1000000 + usec, usOf(b)) << "capture " << n;
    }
}

struct MaskCase {
    uint32_t mask;
    bool binning;
    int frames;
};

TEST_F(BoardTest, EnabledSensorsAndBinningDecideTheFramesOfACapture)
{
    const MaskCase cases[] = {{0x3F, true, 7}, {0x3F, false, 6}, {0x05, true, 3}, {0x20, false, 1}};
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(ctl("dump " + (root / "dump")), "ok\n");
    int capture = 0;
    for (const MaskCase &c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.mask) + " binning " + std::to_string(c.binning));
        fpgaWrite(REG_CHANNEL, c.mask);
        fpgaWrite(REG_MODE, c.binning ? 1 : 0);
        std::string n = std::to_string(c.frames);
        ASSERT_EQ(ctl("trigger"),
                  "ok capture " + std::to_string(++capture) + " frames " + n + " delivered " + n + "\n");
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "dump/capture_%04d", capture);
        std::string info = readText(root / (std::string(prefix) + ".txt"));
        int k = 0;
        for (int s = 0; s < 6; ++s) {
            if (!((c.mask >> s) & 1))
                continue;
            EXPECT_NE(info.find("frame " + std::to_string(k) + " sensor " + std::to_string(s + 1) + " "),
                      std::string::npos)
                << info;
            ++k;
        }
        for (int i = 0; i < c.frames; ++i)
            EXPECT_FALSE(cam.next().empty()) << "frame " << i;
        EXPECT_FALSE(cam.readable(0)) << "more frames than the capture has";
    }
}

TEST_F(BoardTest, PreviewFrameIsTheBinnedMosaicOfTheSensors)
{
    fpgaWrite(REG_MODE, 1);
    fpgaWrite(REG_CHANNEL, 0x3F);
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    pulse();
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 7; ++k)
        frames.push_back(cam.next());
    ASSERT_EQ(frames.back().size(), 2457600u);
    const auto *preview = reinterpret_cast<const uint16_t *>(frames.back().data());
    for (int s = 0; s < 6; ++s) {
        const auto *f = reinterpret_cast<const uint16_t *>(frames[s].data());
        for (auto [tx, ty] : {std::pair {0, 0}, std::pair {200, 150}, std::pair {425, 319}}) {
            uint32_t sum = 0;
            for (int dy = 0; dy < 3; ++dy)
                for (int dx = 0; dx < 3; ++dx)
                    sum += f[(ty * 3 + dy) * 1280 + tx * 3 + dx];
            int px = (s % 3) * 426 + tx, py = (s / 3) * 320 + ty;
            EXPECT_EQ(preview[py * 1280 + px], (sum + 4) / 9) << "sensor " << s + 1 << " at " << tx << "," << ty;
        }
    }
    // Beyond the 1280 x 640 samples the preview reader uses, the buffer is empty.
    for (int i = 640 * 1280; i < 960 * 1280; i += 997)
        EXPECT_EQ(preview[i], 0) << i;
}

struct ExposureCase {
    uint32_t time, gain;
};

TEST_F(BoardTest, IntegrationTimeAndGainScaleTheSignal)
{
    ASSERT_EQ(ctl("noise off"), "ok\n");
    // The signal follows the calibration file's response c1 t g + c2 (t in ms, g the gain factor).
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    ASSERT_TRUE(loadSensorCalibration(root / "opt/vtx/config/calibrationData.ini", cal));
    const double offsetMs = cal[1].exposureOffsetMs();
    ASSERT_GT(offsetMs, 0.0);
    fpgaWrite(REG_FUNC, 0); // manual: the registers stay as written
    fpgaWrite(REG_CHANNEL, 0x02);
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    const ExposureCase cases[] = {{20, 0}, {40, 0}, {10, 0}, {20, 1}, {10, 2}, {5, 3}};
    const double black = 3200; // the factory calibration's black level of sensor 2
    auto response = [&](const ExposureCase &c) { return c.time * 0.024 * (1 << c.gain) + offsetMs; };
    double base = 0;
    for (const ExposureCase &c : cases) {
        fpgaWrite(REG_TIME + 1, c.time);
        fpgaWrite(REG_GAIN + 1, c.gain);
        pulse();
        std::vector<uint8_t> f = cam.next();
        ASSERT_FALSE(f.empty());
        double signal = frameMean(f) - black;
        if (base == 0)
            base = signal;
        const double factor = response(c) / response(cases[0]);
        EXPECT_NEAR(signal / base, factor, 0.002 * factor) << "time " << c.time << " gain " << c.gain;
        // The mean register reports the frame on the 12-bit scale.
        EXPECT_NEAR(fpgaRead(REG_MEAN + 1), frameMean(f) / 16.0, 1.0);
    }
    EXPECT_GT(base, 1000.0);
    // No light at all: every pixel sits at the black level.
    ASSERT_EQ(ctl("sky 0"), "ok\n");
    fpgaWrite(REG_TIME + 1, 20);
    pulse();
    std::vector<uint8_t> dark = cam.next();
    ASSERT_FALSE(dark.empty());
    const auto *p = reinterpret_cast<const uint16_t *>(dark.data());
    EXPECT_TRUE(std::all_of(p, p + 1280 * 960, [](uint16_t v) { return v == 3200; }));
}

struct AeCase {
    double sky;
    bool gainExpected; // the integration ceiling forces gain
};

TEST_F(BoardTest, AutomaticExposureSettlesTheMeanNearTheTarget)
{
    const AeCase cases[] = {{800, false}, {3000, false}, {100, true}};
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    fpgaWrite(REG_FUNC, 3);
    for (const AeCase &c : cases) {
        SCOPED_TRACE("sky " + std::to_string(c.sky));
        ASSERT_EQ(ctl("sky " + std::to_string(c.sky)), "ok\n");
        for (int i = 0; i < 10; ++i) {
            pulse();
            for (int k = 0; k < 6; ++k)
                ASSERT_FALSE(cam.next().empty());
        }
        for (int s = 0; s < 6; ++s) {
            // target: the middle of the 32..80 window of 8-bit means, i.e. 56 x 16 on the 12-bit scale
            EXPECT_NEAR(fpgaRead(REG_MEAN + s), 56 * 16, 8 * 16) << "sensor " << s + 1;
            EXPECT_LE(fpgaRead(REG_TIME + s), 208u) << "sensor " << s + 1; // the 5 ms ceiling holds
            if (c.gainExpected)
                EXPECT_GT(fpgaRead(REG_GAIN + s), 0u) << "sensor " << s + 1;
            else
                EXPECT_EQ(fpgaRead(REG_GAIN + s), 0u) << "sensor " << s + 1;
        }
    }
}

std::vector<uint8_t> record(const void *p, std::size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST_F(BoardTest, RequestsADriverRefusesAreRefused)
{
    CaptureClient cam;
    ASSERT_TRUE(cam.open()); // streaming with seven queued buffers
    auto buf = [](uint32_t index, uint32_t memory) {
        v4l2_buffer b = CaptureClient::buffer(index);
        b.memory = memory;
        return record(&b, sizeof b);
    };
    v4l2_format out {};
    out.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    v4l2_format cap {};
    cap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_requestbuffers userptr {};
    userptr.count = 7;
    userptr.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    userptr.memory = V4L2_MEMORY_USERPTR;
    v4l2_requestbuffers again = userptr;
    again.memory = V4L2_MEMORY_MMAP;
    const std::vector<std::pair<const char *, std::tuple<unsigned long, std::vector<uint8_t>, int>>> cases = {
        {"format of another buffer type", {VIDIOC_G_FMT, record(&out, sizeof out), EINVAL}},
        {"format change while buffers exist", {VIDIOC_S_FMT, record(&cap, sizeof cap), EBUSY}},
        {"user-pointer buffers", {VIDIOC_REQBUFS, record(&userptr, sizeof userptr), EINVAL}},
        {"new buffers while streaming", {VIDIOC_REQBUFS, record(&again, sizeof again), EBUSY}},
        {"query past the last buffer", {VIDIOC_QUERYBUF, buf(7, V4L2_MEMORY_MMAP), EINVAL}},
        {"queue a queued buffer", {VIDIOC_QBUF, buf(3, V4L2_MEMORY_MMAP), EINVAL}},
        {"queue a user-pointer buffer", {VIDIOC_QBUF, buf(0, V4L2_MEMORY_USERPTR), EINVAL}},
        {"dequeue with nothing filled", {VIDIOC_DQBUF, buf(0, V4L2_MEMORY_MMAP), EAGAIN}},
        {"an input the device does not have", {VIDIOC_ENUMINPUT, std::vector<uint8_t>(sizeof(v4l2_input)), ENOTTY}},
        {"a request of another device", {0x100003, std::vector<uint8_t>(4), ENOTTY}},
    };
    for (const auto &[what, c] : cases) {
        auto [request, bytes, err] = c;
        errno = 0;
        EXPECT_EQ(dev_ioctl(cam.fd, request, bytes.data()), -1) << what;
        EXPECT_EQ(errno, err) << what;
    }
    // Mapping outside the buffers fails.
    EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, cam.fd, 7 * 2457600), MAP_FAILED);
    EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, cam.fd, 4096), MAP_FAILED);

    // Another open cannot take the buffers of this one, nor stream them.
    int other = dev_open("/dev/video1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(other, 0);
    errno = 0;
    EXPECT_EQ(dev_ioctl(other, VIDIOC_REQBUFS, &again), -1);
    EXPECT_EQ(errno, EBUSY);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev_ioctl(other, VIDIOC_STREAMOFF, &type), -1);
    dev_close(other);
}

TEST_F(BoardTest, StreamingOffReturnsTheBuffersAndClosingFreesThem)
{
    {
        CaptureClient cam;
        ASSERT_TRUE(cam.open());
        ASSERT_EQ(ctl("trigger"), "ok capture 1 frames 6 delivered 6\n");
        ASSERT_TRUE(cam.readable(0));
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(dev_ioctl(cam.fd, VIDIOC_STREAMOFF, &type), 0);
        EXPECT_FALSE(cam.readable(0)); // the filled buffers went back with their notices
        ASSERT_EQ(ctl("trigger"), "ok capture 2 frames 6 delivered 0\n"); // not streaming: dropped
    }
    // The owner closed: a new open gets buffers and frames.
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    ASSERT_EQ(ctl("trigger"), "ok capture 3 frames 6 delivered 6\n");
}

// ---- the trigger device ----

std::atomic<uint32_t> sigioWord {0};
std::atomic<int> sigioCount {0};
int sigioFd = -1;

void onSigio(int)
{
    uint32_t w = 0;
    if (::read(sigioFd, &w, 4) == 4) { // what the daemon's handler does
        sigioWord |= w;
        ++sigioCount;
    }
}

TEST_F(BoardTest, StrobeRaisesSigioAndOtherCommandsDoNothing)
{
    struct sigaction sa {
    }, old {};
    sa.sa_handler = onSigio;
    ASSERT_EQ(::sigaction(SIGIO, &sa, &old), 0);
    sigioFd = dev_open("/dev/trigirq", O_RDWR);
    ASSERT_GE(sigioFd, 0);
    ASSERT_EQ(::fcntl(sigioFd, F_SETOWN, ::getpid()), 0);
    ASSERT_EQ(::fcntl(sigioFd, F_SETFL, ::fcntl(sigioFd, F_GETFL) | O_ASYNC | O_NONBLOCK), 0);
    sigioWord = 0;
    sigioCount = 0;

    int fd = dev_open("/dev/trigirq", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev_ioctl(fd, 8, 0), 0); // does nothing, as the driver
    EXPECT_EQ(dev_ioctl(fd, 0x1234, 0), 0);
    EXPECT_EQ(board->trigger().strobes(), 0u);
    EXPECT_EQ(dev_ioctl(fd, 7, 0), 0);
    dev_close(fd);
    ASSERT_TRUE(board->trigger().waitStrobes(1, eventWait()));
    EXPECT_TRUE(eventually([] { return sigioCount > 0; }, eventWait()));
    EXPECT_EQ(sigioCount, 1); // one word, one signal
    EXPECT_EQ(sigioWord, 1u);
    EXPECT_TRUE(board->camera().waitCaptures(1, eventWait())); // the strobe comes before the frames are made

    // A sleeping FPGA ignores the line: no strobe, no capture.
    fpgaWrite(REG_MODE, 2);
    EXPECT_EQ(ctl("trigger"), "ok no exposure: the FPGA is in standby\n");
    EXPECT_EQ(board->trigger().strobes(), 1u);
    dev_close(sigioFd);
    ::sigaction(SIGIO, &old, nullptr);
}

// The line's high phase is timed on the board's clock, which the test moves itself: no edge races
// the real clock.
TEST_F(BoardTest, AnEdgeWhileTheLineIsHighIsNotASecondTrigger)
{
    auto now = std::make_shared<std::atomic<long long>>(0); // microseconds after `base`
    const auto base = CameraHead::Clock::now();
    board->camera().setClock([now, base] { return base + microseconds(now->load()); });
    struct {
        long long atUs;
        bool newEdge;
    } const cases[] = {
        {0, true},     // the first pulse raises the line
        {1000, false}, // still high
        {4999, false}, // still high, just
        {5000, true},  // low again after 5 ms: a new edge
        {7000, false}, // high from the edge at 5 ms
        {11000, true},
    };
    uint64_t first = 0, edges = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.atUs << " us");
        now->store(c.atUs);
        uint64_t ticket = board->camera().pulse();
        EXPECT_EQ(ticket != 0, c.newEdge);
        if (ticket && !first)
            first = ticket;
        edges += c.newEdge;
    }
    CameraHead::Stats st = board->camera().stats();
    EXPECT_EQ(st.pulses, std::size(cases));
    EXPECT_EQ(st.ignoredEdges, std::size(cases) - edges);
    EXPECT_TRUE(board->camera().waitCaptures(edges, eventWait())) << "one capture per edge";
    CaptureReport r;
    ASSERT_TRUE(board->camera().wait(first, r, eventWait()));
    EXPECT_EQ(r.capture, 1u);
    board->camera().setClock(nullptr);
}

// While the FPGA is busy it latches four edges; later ones are lost rather than queued, so a flood
// of pulses never leaves a backlog of captures behind it.
TEST_F(BoardTest, AnFpgaBusyWithFourEdgesLosesTheNext)
{
    auto now = std::make_shared<std::atomic<long long>>(0);
    const auto base = CameraHead::Clock::now();
    board->camera().setClock([now, base] { return base + microseconds(now->load()); });
    board->camera().stop(); // busy: nothing is carried out until it starts again
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 6; ++i) {
        now->store(i * 6000LL); // each a new edge on the line
        tickets.push_back(board->camera().pulse());
    }
    EXPECT_EQ(std::count(tickets.begin(), tickets.end(), 0u), 2);
    EXPECT_NE(tickets[3], 0u) << "the fourth edge is latched";
    EXPECT_EQ(tickets[4], 0u);
    CameraHead::Stats st = board->camera().stats();
    EXPECT_EQ(st.busyEdges, 2u);
    EXPECT_EQ(st.ignoredEdges, 0u);
    board->camera().start();
    EXPECT_TRUE(board->camera().waitCaptures(4, eventWait()));
    CaptureReport r;
    ASSERT_TRUE(board->camera().wait(tickets[3], r, eventWait()));
    EXPECT_EQ(r.capture, 4u);
    now->store(60000);
    EXPECT_NE(board->camera().pulse(), 0u) << "free again once the latched edges are carried out";
    EXPECT_TRUE(board->camera().waitCaptures(5, eventWait()));
    board->camera().setClock(nullptr);
}

// The daemon's handler reads one word per signal. When it is too slow for a strobe right behind
// another word (here: SIGIO held back in the one thread it goes to), the two signals become one;
// the device then holds the strobe until the last word has been read, so no strobe is left behind
// unread.
TEST_F(BoardTest, AReaderTooSlowForTwoWordsStillGetsEach)
{
    struct sigaction sa {
    }, old {};
    sa.sa_handler = onSigio;
    ASSERT_EQ(::sigaction(SIGIO, &sa, &old), 0);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &io, nullptr), 0);
    sigioFd = dev_open("/dev/trigirq", O_RDWR);
    ASSERT_GE(sigioFd, 0);
    f_owner_ex owner {F_OWNER_TID, ::gettid()};
    ASSERT_EQ(::fcntl(sigioFd, F_SETOWN_EX, &owner), 0);
    ASSERT_EQ(::fcntl(sigioFd, F_SETFL, ::fcntl(sigioFd, F_GETFL) | O_ASYNC | O_NONBLOCK), 0);
    ASSERT_TRUE(eventually([&] { return ctl("status").find("trigirq opens=1 ") != std::string::npos; }));
    sigioWord = 0;
    sigioCount = 0;

    pulse();
    ASSERT_TRUE(board->trigger().waitStrobes(1, eventWait()));
    pulse(); // well after the first: the line is low again
    ASSERT_TRUE(board->trigger().waitStrobes(2, eventWait()));
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &io, nullptr), 0); // one signal for both strobes
    EXPECT_TRUE(eventually([] { return sigioCount == 2; }, eventWait())) << sigioCount << " words read";
    EXPECT_EQ(sigioWord, 1u);
    dev_close(sigioFd);
    ::sigaction(SIGIO, &old, nullptr);
}

class PpsTest : public BoardTest {
protected:
    PpsTest() { withPps = true; }
    void SetUp() override
    {
        started = steady_clock::now(); // before the board and its PPS clock start
        BoardTest::SetUp();
    }
    steady_clock::time_point started;
};

// Reads event words from the trigger device until `pps` PPS words and `strobes` strobe words have
// come in all; records when each PPS word arrived. False when they do not come in time.
bool readWords(int fd, std::size_t pps, int strobes, std::vector<steady_clock::time_point> &ppsAt, int &strobesSeen)
{
    const auto until = steady_clock::now() + eventWait();
    while (ppsAt.size() < pps || strobesSeen < strobes) {
        auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        uint32_t w = 0;
        if (dev_read(fd, &w, 4) != 4)
            return false;
        if (w == TriggerDevice::EVENT_PPS)
            ppsAt.push_back(steady_clock::now());
        else if (w == TriggerDevice::EVENT_STROBE)
            ++strobesSeen;
        else
            ADD_FAILURE() << "unexpected word " << w;
    }
    return true;
}

TEST_F(PpsTest, PpsWordComesOnceASecondAndStrobesStayApart)
{
    int fd = dev_open("/dev/trigirq", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<steady_clock::time_point> pps;
    int strobes = 0;
    ASSERT_TRUE(readWords(fd, 1, 0, pps, strobes));
    pulse(); // a strobe between two PPS words
    ASSERT_TRUE(readWords(fd, 3, 1, pps, strobes));
    dev_close(fd);
    EXPECT_EQ(strobes, 1) << "one pulse, one strobe word";
    EXPECT_GE(board->trigger().ppsEdges(), pps.size());
    // Once a second from the start, whatever a strobe held back: the k-th word read (the device
    // may have sent one before this open) cannot come before k seconds have passed.
    for (std::size_t k = 0; k < pps.size(); ++k)
        EXPECT_GE(pps[k] - started, seconds(k + 1)) << "PPS word " << k + 1;
}

} // namespace
