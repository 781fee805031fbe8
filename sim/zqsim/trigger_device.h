// The virtual trigger device behind "/dev/trigirq", as the trigger-interrupt driver behaves for
// user space: ioctl 7 pulses the trigger line (5 ms, like the driver's sleep) and every other
// command does nothing; both return 0. The exposure strobe (word 1) and the PPS edge (word 2,
// once a second) reach every open as a 4-byte event word, which raises SIGIO on an O_ASYNC
// descriptor. A PPS edge is held back while a strobe is fresh, and a strobe waits a few ms after a
// PPS word, so that the one-read-per-signal reader never sees two words behind one signal.
// Owns the event words and the PPS clock (a service thread); what a pulse does is the caller's
// (camera_head.h). Tests wait for the words on a condition variable (waitStrobes, waitPpsEdges).
#pragma once

#include "devserver.h"
#include "service_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class TriggerDevice : public VirtualDevice::Handler {
public:
    static constexpr uint32_t EVENT_STROBE = 1;
    static constexpr uint32_t EVENT_PPS = 2;
    static constexpr uint64_t CMD_TRIGGER = 7;

    // `pulse` is called for each ioctl 7 (on the device thread, before the 5 ms wait).
    explicit TriggerDevice(std::function<void()> pulse);
    ~TriggerDevice() override;

    void setDevice(VirtualDevice *dev) { dev_ = dev; }
    // Starts or stops the PPS edges (stop joins).
    void startPps(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    void stopPps();

    // Raises the exposure strobe: the word 1 to every open.
    void strobe();

    uint64_t strobes() const;
    uint64_t ppsEdges() const;
    uint64_t ioctls() const { return ioctls_; }
    // Wait until `count` strobe words, or PPS words, have been sent in all (each is counted just
    // before it goes out); false when `limit` passes first.
    bool waitStrobes(uint64_t count, std::chrono::milliseconds limit) const;
    bool waitPpsEdges(uint64_t count, std::chrono::milliseconds limit) const;

    int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in,
              std::vector<uint8_t> &out, int &err) override;

private:
    using Clock = std::chrono::steady_clock;
    void ppsLoop(const StopToken &stop, std::chrono::milliseconds period);
    void counted(uint64_t &counter);
    bool waitCount(const uint64_t &counter, uint64_t count, std::chrono::milliseconds limit) const;

    std::function<void()> pulse_;
    VirtualDevice *dev_ = nullptr;
    std::mutex wordLock_; // orders strobe and PPS words
    Clock::time_point lastStrobe_{}, lastPps_{};
    ServiceThread ppsThread_;
    mutable std::mutex countLock_; // the word counters
    mutable std::condition_variable countChanged_;
    uint64_t strobes_ = 0, pps_ = 0;
    std::atomic<uint64_t> ioctls_{0};
};
