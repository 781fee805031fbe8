// Cost of the capture loop per capture: for each of the seven frames (six bands and the preview),
// wait until the video device is readable, dequeue a buffer, copy its 1280 x 960 16-bit frame into
// a pool block and queue the buffer again, as the capture thread does against the virtual board's
// video device (same device layer, same shared-memory buffers). Beside it, a plain copy of the
// same bytes between the same memory, which is the floor the loop cannot go below.
#include "capture.h"
#include "devio.h"
#include "mempool.h"
#include "video_device.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/videodev2.h>
#include <memory>
#include <sys/mman.h>
#include <sys/select.h>
#include <vector>

namespace {

constexpr int FRAMES = 7;

// The board's video device served in this process, and the daemon's side of it, streaming.
struct Rig {
    std::string root;
    VirtualVideo video;
    std::unique_ptr<VirtualDevice> dev;
    int fd = -1;
    std::array<uint8_t *, VIDEO_BUFFERS> maps {};
    std::vector<uint8_t> frame; // what the sensors deliver

    Rig() : frame(VIDEO_FRAME_BYTES)
    {
        char tmpl[] = "/tmp/zqcam-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("ZQCAM_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/dev");
        dev = std::make_unique<VirtualDevice>(root + "/dev/video1", video);
        video.setDevice(dev.get());
        if (!dev->start())
            fail("video device did not start");
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 7);

        fd = dev_open("/dev/video1", O_RDWR | O_NONBLOCK);
        if (fd < 0)
            fail("open /dev/video1");
        v4l2_format fmt {};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = VIDEO_WIDTH;
        fmt.fmt.pix.height = VIDEO_HEIGHT;
        fmt.fmt.pix.pixelformat = v4l2_fourcc('B', 'Y', 'R', '2');
        v4l2_requestbuffers req {};
        req.count = VIDEO_BUFFERS;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (dev_ioctl(fd, VIDIOC_S_FMT, &fmt) < 0 || dev_ioctl(fd, VIDIOC_REQBUFS, &req) < 0 ||
            req.count != VIDEO_BUFFERS)
            fail("format or buffers");
        for (uint32_t i = 0; i < VIDEO_BUFFERS; ++i) {
            v4l2_buffer b = buffer(i);
            if (dev_ioctl(fd, VIDIOC_QUERYBUF, &b) < 0)
                fail("QUERYBUF");
            void *p = dev_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED)
                fail("mmap");
            maps[i] = static_cast<uint8_t *>(p);
            if (dev_ioctl(fd, VIDIOC_QBUF, &b) < 0)
                fail("QBUF");
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (dev_ioctl(fd, VIDIOC_STREAMON, &type) < 0)
            fail("STREAMON");
    }
    ~Rig()
    {
        dev_close(fd);
        dev->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    [[noreturn]] static void fail(const char *what)
    {
        std::fprintf(stderr, "capture_bench: %s: %s\n", what, std::strerror(errno));
        std::exit(1);
    }
    static v4l2_buffer buffer(uint32_t index)
    {
        v4l2_buffer b {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = index;
        return b;
    }
    // One capture's frames arrive from the FPGA.
    void expose()
    {
        for (int k = 0; k < FRAMES; ++k)
            if (!video.deliver(frame.data(), frame.size()))
                fail("a frame found no queued buffer");
    }
    bool readable(int ms) const
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv {ms / 1000, (ms % 1000) * 1000};
        return ::select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
    }
};

Rig &rig()
{
    static Rig r;
    return r;
}

std::array<void *, FRAMES> takeBlocks()
{
    std::array<void *, FRAMES> blocks {};
    for (auto &b : blocks)
        if (!(b = memp_calloc(MEMP_RAW)))
            Rig::fail("pool empty");
    return blocks;
}

void giveBlocks(const std::array<void *, FRAMES> &blocks)
{
    for (void *b : blocks)
        memp_free(MEMP_RAW, b);
}

// range(0): 1 when the pool blocks are taken (zeroed) inside the timed part, as the loop takes them
// for every capture; 0 for dequeue, copy and requeue alone.
void BM_CaptureLoop(benchmark::State &state)
{
    memp_init();
    Rig &r = rig();
    const bool takeInside = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        r.expose();
        std::array<void *, FRAMES> blocks {};
        if (!takeInside)
            blocks = takeBlocks();
        state.ResumeTiming();

        if (takeInside)
            blocks = takeBlocks();
        for (int i = 0; i < FRAMES; ++i) {
            if (!r.readable(500))
                Rig::fail("frame missing");
            v4l2_buffer b = Rig::buffer(0);
            if (dev_ioctl(r.fd, VIDIOC_DQBUF, &b) < 0)
                Rig::fail("DQBUF");
            std::memcpy(blocks[i], r.maps[b.index], VIDEO_FRAME_BYTES);
            if (dev_ioctl(r.fd, VIDIOC_QBUF, &b) < 0)
                Rig::fail("QBUF");
        }
        benchmark::DoNotOptimize(blocks[FRAMES - 1]);

        state.PauseTiming();
        giveBlocks(blocks);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * VIDEO_FRAME_BYTES);
    state.SetLabel(takeInside ? "with pool blocks taken per capture" : "dequeue, copy, requeue");
}
BENCHMARK(BM_CaptureLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes copied from the same mapped buffers into the same pool blocks, nothing else.
void BM_CopySevenFrames(benchmark::State &state)
{
    memp_init();
    Rig &r = rig();
    std::array<void *, FRAMES> blocks = takeBlocks();
    for (auto _ : state) {
        for (int i = 0; i < FRAMES; ++i)
            std::memcpy(blocks[i], r.maps[i], VIDEO_FRAME_BYTES);
        benchmark::DoNotOptimize(blocks[FRAMES - 1]);
    }
    giveBlocks(blocks);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * VIDEO_FRAME_BYTES);
}
BENCHMARK(BM_CopySevenFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
