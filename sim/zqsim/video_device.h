// The virtual video capture device behind "/dev/video1": the V4L2 subset that frame capture uses
// (QUERYCAP, G_FMT, S_FMT, REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON, STREAMOFF) over the device
// layer, with memory-mapped buffers in one memfd. The open that requested the buffers owns them;
// each filled buffer writes a one-byte notice to that open, and dequeuing it consumes the notice,
// so the descriptor is readable exactly while a filled buffer waits. DQBUF never blocks (EAGAIN).
// Every buffer tells which exposure its frame came from, as the camera needs to keep captures
// apart when they follow each other closely: its sequence counts every frame the FPGA sent since
// streaming started, the ones dropped for want of a queued buffer included (a gap is a lost
// frame), and its timestamp is the start of the frame's exposure (V4L2_BUF_FLAG_TSTAMP_SRC_SOE),
// one value for all the frames of one exposure.
// Owns the buffer queue; not what goes into the frames (camera_head.h).
#pragma once

#include "devserver.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class VirtualVideo : public VirtualDevice::Handler {
public:
    static constexpr uint32_t WIDTH = 1280;
    static constexpr uint32_t HEIGHT = 960;
    static constexpr uint32_t FRAME_BYTES = WIDTH * HEIGHT * 2;
    static constexpr uint32_t MAX_BUFFERS = 32;

    VirtualVideo() = default;
    ~VirtualVideo() override;

    // The device whose opens receive the buffer notices; set before serving.
    void setDevice(VirtualDevice *dev) { dev_ = dev; }

    // Fills the oldest queued buffer with one frame (at most FRAME_BYTES) of the exposure that
    // started at `exposureStart` (CLOCK_MONOTONIC; none: the frame is stamped when it is filled,
    // as its end). False when the frame is dropped: not streaming, or no buffer queued (as a
    // capture driver drops it; its sequence number is used up all the same).
    bool deliver(const void *frame, std::size_t len, const timespec *exposureStart = nullptr);

    struct Stats {
        bool streaming = false;
        uint32_t buffers = 0, queued = 0, filled = 0;
        uint64_t delivered = 0, dropped = 0;
    };
    Stats stats() const;

    int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
              int &err) override;
    uint64_t consumedEvents(int client) override;
    int mmap(int client, uint64_t offset, uint64_t length, int &memFd, uint64_t &memOffset, int &err) override;
    void closed(int client) override;

private:
    enum class BufState { Idle, Queued, Filling, Done };
    struct Buffer {
        BufState state = BufState::Idle;
        uint32_t bytesused = 0, sequence = 0;
        int64_t sec = 0, usec = 0;
        bool startOfExposure = false; // the timestamp is the exposure's start, not the fill's end
    };
    // The memfd and this process's mapping of it; shared so a fill in progress outlives a free.
    struct Memory {
        int fd = -1;
        uint8_t *base = nullptr;
        std::size_t size = 0;
        ~Memory();
    };

    int requestBuffers(int client, uint32_t count, int &err);
    void freeBuffers();
    void stopStreaming();

    mutable std::mutex lock_;
    VirtualDevice *dev_ = nullptr;
    int owner_ = 0; // the open that holds the buffers; 0 for none
    bool streaming_ = false;
    std::vector<Buffer> bufs_;
    std::vector<uint32_t> queue_; // queued, in order
    std::vector<uint32_t> done_;  // filled, in order
    std::shared_ptr<Memory> mem_;
    std::map<int, uint64_t> consumed_;
    uint32_t sequence_ = 0;
    uint64_t delivered_ = 0, dropped_ = 0;
};
