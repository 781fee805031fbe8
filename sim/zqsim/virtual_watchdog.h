// The virtual board's hardware watchdog behind "/dev/watchdog": armed when opened, fed by
// WDIOC_KEEPALIVE, by WDIOC_SETTIMEOUT and by any byte written; WDIOC_GETTIMEOUT and
// WDIOC_GETTIMELEFT report. When feeding stops for longer than the time-out it fires once and
// says so through a callback, where the real board would reset (the host may restart the daemon);
// it is armed again by the next open or feed. Closing after writing the magic character 'V'
// disarms it; any other close leaves it armed, as the Linux watchdog does. Its watching thread (a
// service thread) runs from construction to destruction.
#pragma once

#include "devserver.h"
#include "service_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class VirtualWatchdog : public VirtualDevice::Handler {
public:
    // Called on the watchdog's own thread with the time-out that ran out, in seconds.
    using ExpiredFn = std::function<void(int timeoutSeconds)>;
    static constexpr int DEFAULT_TIMEOUT_S = 60;
    static constexpr int MAX_TIMEOUT_S = 3600;

    explicit VirtualWatchdog(ExpiredFn onExpired, int timeoutSeconds = DEFAULT_TIMEOUT_S);
    ~VirtualWatchdog() override;
    VirtualWatchdog(const VirtualWatchdog &) = delete;
    VirtualWatchdog &operator=(const VirtualWatchdog &) = delete;

    int timeoutSeconds() const;
    bool armed() const;
    uint64_t keepalives() const; // feeds of any kind
    int expiries() const;        // times it ran out

    int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
              int &err) override;
    void opened(int client) override;
    void closed(int client) override;
    void received(int client, const uint8_t *data, std::size_t len) override;

private:
    using Clock = std::chrono::steady_clock;
    void feedLocked();
    void watch(const StopToken &stop);

    ExpiredFn onExpired_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool quit_ = false;
    int timeout_;
    bool armed_ = false;
    bool expectClose_ = false;
    Clock::time_point lastFeed_;
    uint64_t keepalives_ = 0;
    int expiries_ = 0;
    ServiceThread thread_;
};
