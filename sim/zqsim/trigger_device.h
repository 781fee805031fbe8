// The virtual trigger device behind "/dev/trigirq", as the trigger-interrupt driver behaves for
// user space: ioctl 7 pulses the trigger line (5 ms, like the driver's sleep) and every other
// command does nothing; both return 0. The exposure strobe (bit 0) and the PPS edge (bit 1, once
// a second) reach every open as a 4-byte event word, which raises SIGIO on an O_ASYNC descriptor.
// A PPS edge is held back while a strobe is fresh, and a strobe waits a few ms after a PPS word.
// An open whose last word is still unread gets no second word behind it, which a one-read-per-
// signal reader could miss: the events are held, merged into one word as the driver's read-and-
// clear word merges them, and sent once the reader has taken the last one.
// Owns the event words, the PPS clock and the held words' sender (service threads); what a pulse
// does is the caller's (camera_head.h). Tests wait for the events on a condition variable
// (waitStrobes, waitPpsEdges).
#pragma once

#include "devserver.h"
#include "service_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

class TriggerDevice : public VirtualDevice::Handler {
public:
    static constexpr uint32_t EVENT_STROBE = 1;
    static constexpr uint32_t EVENT_PPS = 2;
    static constexpr uint64_t CMD_TRIGGER = 7;

    // `pulse` is called for each ioctl 7 (on the device thread, before the 5 ms wait).
    explicit TriggerDevice(std::function<void()> pulse);
    ~TriggerDevice() override;

    // The device whose opens receive the words; set before serving, nullptr after (which stops the
    // held words' sender).
    void setDevice(VirtualDevice *dev);
    // Starts or stops the PPS edges (stop joins).
    void startPps(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    void stopPps();

    // Raises the exposure strobe: bit 0 to every open.
    void strobe();
    // One PPS edge from outside (the aircraft's receiver) at once: bit 1 to every open. The
    // aircraft's time messages name this instant, so it is not held back behind a strobe.
    void pps();

    uint64_t strobes() const;
    uint64_t ppsEdges() const;
    uint64_t ioctls() const { return ioctls_; }
    // Wait until `count` strobes, or PPS edges, have been raised in all (each is counted before
    // its word goes out); false when `limit` passes first.
    bool waitStrobes(uint64_t count, std::chrono::milliseconds limit) const;
    bool waitPpsEdges(uint64_t count, std::chrono::milliseconds limit) const;

    int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
              int &err) override;
    void opened(int client) override;
    void closed(int client) override;

private:
    using Clock = std::chrono::steady_clock;
    void ppsLoop(const StopToken &stop, std::chrono::milliseconds period);
    void raise(uint32_t bit);
    void sendHeldWords();
    void stopHeldWords();
    void counted(uint64_t &counter);
    bool waitCount(const uint64_t &counter, uint64_t count, std::chrono::milliseconds limit) const;

    std::function<void()> pulse_;
    std::mutex wordLock_; // orders strobe and PPS words; everything down to the sender
    VirtualDevice *dev_ = nullptr;
    Clock::time_point lastStrobe_ {}, lastPps_ {};
    std::set<int> opens_;
    std::map<int, uint32_t> held_; // per open: the merged bits waiting for its last word to be read
    std::condition_variable heldChanged_;
    bool senderStop_ = false;
    ServiceThread sender_;
    ServiceThread ppsThread_;
    mutable std::mutex countLock_; // the word counters
    mutable std::condition_variable countChanged_;
    uint64_t strobes_ = 0, pps_ = 0;
    std::atomic<uint64_t> ioctls_ {0};
};
