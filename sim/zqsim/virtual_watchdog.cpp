// The virtual watchdog: the Linux watchdog requests, and a thread that notices a missed time-out.
#include "virtual_watchdog.h"

#include "standin.h"

#include <cerrno>
#include <cstring>
#include <linux/watchdog.h>

namespace {

// The reply is one native int and replaces whatever out held.
void putInt(std::vector<uint8_t> &out, int v)
{
    out.resize(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
}

} // namespace

VirtualWatchdog::VirtualWatchdog(ExpiredFn onExpired, int timeoutSeconds)
    : onExpired_(std::move(onExpired)), timeout_(timeoutSeconds), lastFeed_(Clock::now())
{
    // The thread starts in the body, after the members it reads are initialised. It waits unarmed
    // until the first open or feed.
    startStandInThread(thread_, "watchdog", [this](const StopToken &stop) { watch(stop); });
}

VirtualWatchdog::~VirtualWatchdog()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // quit_ is set under lock_ and cv_ is woken, because watch() waits on cv_ and would not
        // otherwise leave its wait. Only then is the thread stopped.
        quit_ = true;
    }
    cv_.notify_all();
    thread_.stop();
}

int VirtualWatchdog::timeoutSeconds() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return timeout_;
}

bool VirtualWatchdog::armed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return armed_;
}

uint64_t VirtualWatchdog::keepalives() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return keepalives_;
}

int VirtualWatchdog::expiries() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return expiries_;
}

// The caller holds lock_. The notify wakes watch() out of its unarmed wait, or makes it recompute
// the deadline from the new lastFeed_.
void VirtualWatchdog::feedLocked()
{
    armed_ = true;
    lastFeed_ = Clock::now();
    ++keepalives_;
    cv_.notify_all();
}

int VirtualWatchdog::ioctl(int, uint64_t request, uint64_t, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
                           int &err)
{
    std::lock_guard<std::mutex> guard(lock_);
    switch (request) {
    case WDIOC_KEEPALIVE: feedLocked(); return 0;
    case WDIOC_SETTIMEOUT: {
        int t = 0;
        // The new time-out arrives in the caller's buffer as one int. A value outside
        // 1..MAX_TIMEOUT_S is refused, and the old time-out stays.
        if (in.size() < sizeof t) {
            err = EFAULT;
            return -1;
        }
        std::memcpy(&t, in.data(), sizeof t);
        if (t < 1 || t > MAX_TIMEOUT_S) {
            err = EINVAL;
            return -1;
        }
        timeout_ = t;
        feedLocked(); // the kernel pings on a new time-out
        putInt(out, timeout_);
        return 0;
    }
    case WDIOC_GETTIMEOUT: putInt(out, timeout_); return 0;
    case WDIOC_GETTIMELEFT: {
        // Example: with a time-out of 60 s and a feed 15.4 s ago, 44.6 s are left, reported
        // truncated as 44. A disarmed watchdog reports 0.
        auto left = std::chrono::seconds(timeout_) - (Clock::now() - lastFeed_);
        putInt(out, armed_ ? static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(left).count()) : 0);
        return 0;
    }
    default: err = ENOTTY; return -1;
    }
}

void VirtualWatchdog::opened(int)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Clearing expectClose_ keeps a 'V' written by an earlier client from letting this close
    // disarm it.
    expectClose_ = false;
    feedLocked(); // opening starts the watchdog
}

void VirtualWatchdog::closed(int)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Only a close whose last write held 'V' disarms. Any other close leaves the watch thread
    // timing.
    if (expectClose_)
        armed_ = false;
    expectClose_ = false;
}

void VirtualWatchdog::received(int, const uint8_t *data, std::size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    // As the Linux core: every write feeds, and the last write decides whether a close disarms.
    expectClose_ = std::memchr(data, 'V', len) != nullptr;
    feedLocked();
}

void VirtualWatchdog::watch(const StopToken &)
{
    // The stop comes through quit_ under the lock, which the condition variable waits on.
    std::unique_lock<std::mutex> lk(lock_);
    while (!quit_) {
        if (!armed_) {
            cv_.wait(lk, [this] { return quit_ || armed_; });
            continue;
        }
        auto deadline = lastFeed_ + std::chrono::seconds(timeout_);
        if (Clock::now() < deadline) {
            cv_.wait_until(lk, deadline);
            continue;
        }
        // Disarming here makes it fire once per lapse. It then waits unarmed until the next open
        // or feed.
        armed_ = false;
        ++expiries_;
        int t = timeout_;
        // The lock is released around the callback so that the callback can use the accessors, and
        // clients can keep feeding, without deadlock.
        lk.unlock();
        if (onExpired_)
            onExpired_(t);
        lk.lock();
    }
}
