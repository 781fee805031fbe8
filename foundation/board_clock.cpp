// The board's wall clock: the system clock plus the virtual board's offset, when there is one.
#include "board_clock.h"

#include "rootpath.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr long RECHECK_NS = 200L * 1000 * 1000; // how stale the offset may be after a `date`

std::atomic<long long> offsetS {0};
std::atomic<long long> checkedAtNs {-1};
std::atomic<long long> fileStamp {-1};

long long monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Re-reads the offset file when it changed; cheap between changes (one stat per recheck period).
long long currentOffset()
{
    static const std::string path = boardRoot().empty() ? std::string() : boardPath("/run/board/clock_offset");
    if (path.empty())
        return 0;
    long long now = monotonicNs();
    long long last = checkedAtNs.load(std::memory_order_relaxed);
    if (last >= 0 && now - last < RECHECK_NS)
        return offsetS.load(std::memory_order_relaxed);
    checkedAtNs.store(now, std::memory_order_relaxed);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        offsetS.store(0, std::memory_order_relaxed);
        return 0;
    }
    long long stamp = (static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) * 31 + st.st_size;
    if (stamp == fileStamp.load(std::memory_order_relaxed))
        return offsetS.load(std::memory_order_relaxed);
    long long value = 0;
    if (std::FILE *f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%lld", &value) != 1)
            value = 0;
        std::fclose(f);
    }
    offsetS.store(value, std::memory_order_relaxed);
    fileStamp.store(stamp, std::memory_order_relaxed);
    return value;
}

} // namespace

void boardClockNow(struct timespec *now)
{
    clock_gettime(CLOCK_REALTIME, now);
    now->tv_sec += static_cast<time_t>(currentOffset());
}

std::time_t boardTime()
{
    timespec t {};
    boardClockNow(&t);
    return t.tv_sec;
}
