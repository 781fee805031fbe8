// The exposure flag, lock-free so that the SIGIO handler may set it.
#include "flash_flag.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<int> flashFlag {0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is written in signal context");
std::atomic<int64_t> strobeNs {0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the time is written in signal context");

int64_t monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t); // async-signal-safe
    // Monotonic, so a wall-clock change never makes a strobe look older or newer.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
} // namespace

void noteStrobe()
{
    // The time is stored before the flag's release store, so a reader that sees the flag through
    // getFlashFlag's acquire load also sees this strobe's time.
    strobeNs.store(monotonicNs(), std::memory_order_relaxed);
    setFlashFlag(true);
}

uint64_t strobeAgeUs()
{
    int64_t at = strobeNs.load(std::memory_order_relaxed);
    // Zero means no strobe yet. A strobe 2,500,000 ns ago gives 2500 µs.
    int64_t age = at ? monotonicNs() - at : 0;
    return age > 0 ? static_cast<uint64_t>(age / 1000) : 0;
}

int64_t lastStrobeUs() { return strobeNs.load(std::memory_order_relaxed) / 1000; }

void setFlashFlag(bool v) { flashFlag.store(v ? 1 : 0, std::memory_order_release); }

bool getFlashFlag() { return flashFlag.load(std::memory_order_acquire) != 0; }
