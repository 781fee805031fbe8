// An in-process virtual board on a fresh root, and a capture client that uses the video device
// the way the daemon does (through the device layer: format, 7 mapped buffers, queue, stream).
// Waits for frames and board events are generous scaled bounds (wait.h): a sanitized build on a
// loaded machine renders a capture in seconds.
#pragma once

#include "board.h"
#include "devio.h"
#include "virtual_board.h"

#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/videodev2.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

// The bound on one board event (a frame, a capture, a strobe word), in milliseconds.
inline int eventWaitMs() { return static_cast<int>(testBound(std::chrono::seconds(20)).count()); }
inline std::chrono::milliseconds eventWait() { return std::chrono::milliseconds(eventWaitMs()); }

inline constexpr uint32_t FPGA_READ(int reg) { return 0x100003 + 2 * reg; }
inline constexpr uint32_t FPGA_WRITE(int reg) { return 0x100004 + 2 * reg; }
enum : int {
    REG_CHANNEL = 14,
    REG_MODE = 15,
    REG_FUNC = 16,
    REG_TIME_TOP = 17,
    REG_TIME = 23,
    REG_GAIN = 29,
    REG_MEAN = 45
};

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(initBoardRoot(root.path(), true), 0);
        VirtualBoardConfig cfg;
        cfg.root = root.path();
        ASSERT_TRUE(boardBands(root.path(), "", cfg.bandCodes));
        cfg.seed = 7;
        cfg.pps = withPps;
        board = std::make_unique<VirtualBoard>(cfg);
        ASSERT_TRUE(board->start());
    }
    void TearDown() override
    {
        if (board)
            board->stop();
    }

    // Writes one FPGA register through the device layer, as the daemon's FPGA module does.
    void fpgaWrite(int reg, uint32_t value)
    {
        int fd = dev_open("/dev/fpga", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dev_ioctl(fd, FPGA_WRITE(reg), value), 0);
        dev_close(fd);
    }
    uint32_t fpgaRead(int reg)
    {
        int fd = dev_open("/dev/fpga", O_RDWR);
        uint32_t v = 0;
        if (fd >= 0) {
            dev_ioctl(fd, FPGA_READ(reg), &v);
            dev_close(fd);
        }
        return v;
    }
    // The trigger as the daemon fires it: open, ioctl 7, close.
    void pulse()
    {
        int fd = dev_open("/dev/trigirq", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dev_ioctl(fd, 7, 0), 0);
        dev_close(fd);
    }
    std::string ctl(const std::string &line) { return board->command(line); }

    bool withPps = false;
    TestRoot root;
    std::unique_ptr<VirtualBoard> board;
};

// The daemon's capture set-up on /dev/video1.
struct CaptureClient {
    int fd = -1;
    std::vector<uint8_t *> maps;
    std::vector<uint32_t> lengths;

    bool open(int buffers = 7)
    {
        fd = dev_open("/dev/video1", O_RDWR | O_NONBLOCK);
        if (fd < 0)
            return false;
        v4l2_format f {};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (dev_ioctl(fd, VIDIOC_G_FMT, &f) != 0)
            return false;
        f.fmt.pix.width = 1280;
        f.fmt.pix.height = 960;
        f.fmt.pix.pixelformat = v4l2_fourcc('B', 'Y', 'R', '2');
        if (dev_ioctl(fd, VIDIOC_S_FMT, &f) != 0)
            return false;
        v4l2_requestbuffers r {};
        r.count = static_cast<uint32_t>(buffers);
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = V4L2_MEMORY_MMAP;
        if (dev_ioctl(fd, VIDIOC_REQBUFS, &r) != 0)
            return false;
        for (uint32_t i = 0; i < r.count; ++i) {
            v4l2_buffer b = buffer(i);
            if (dev_ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
                return false;
            void *p = dev_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED)
                return false;
            maps.push_back(static_cast<uint8_t *>(p));
            lengths.push_back(b.length);
            if (dev_ioctl(fd, VIDIOC_QBUF, &b) != 0)
                return false;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return dev_ioctl(fd, VIDIOC_STREAMON, &type) == 0;
    }
    ~CaptureClient()
    {
        for (std::size_t i = 0; i < maps.size(); ++i)
            dev_munmap(maps[i], lengths[i]);
        if (fd >= 0)
            dev_close(fd);
    }
    static v4l2_buffer buffer(uint32_t index)
    {
        v4l2_buffer b {};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return b;
    }
    // select() on the descriptor, as the capture loop waits for a frame; a signal does not end it.
    bool readable(int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            if (left.count() < 0)
                left = std::chrono::microseconds(0);
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv {static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            int r = ::select(fd + 1, &set, nullptr, nullptr, &tv);
            if (r >= 0 || errno != EINTR)
                return r == 1;
        }
    }
    // Waits for, dequeues, copies and requeues one frame; empty when none comes.
    std::vector<uint8_t> next(int timeoutMs = eventWaitMs())
    {
        if (!readable(timeoutMs))
            return {};
        v4l2_buffer b = buffer(0);
        if (dev_ioctl(fd, VIDIOC_DQBUF, &b) != 0)
            return {};
        std::vector<uint8_t> frame(maps[b.index], maps[b.index] + b.bytesused);
        dev_ioctl(fd, VIDIOC_QBUF, &b);
        return frame;
    }
};

inline std::vector<uint8_t> readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string readText(const std::string &path)
{
    std::vector<uint8_t> b = readBytes(path);
    return std::string(b.begin(), b.end());
}

// Mean of a 16-bit frame's samples.
inline double frameMean(const std::vector<uint8_t> &frame)
{
    const auto *p = reinterpret_cast<const uint16_t *>(frame.data());
    std::size_t n = frame.size() / 2;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    return n ? sum / n : 0;
}
