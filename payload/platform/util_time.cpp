// Real and processor time stamps of the process.
#include "util_time.h"

#include <sys/resource.h>
#include <time.h>

namespace {

uint64_t toMs(const timeval &tv)
{
    // Microseconds are truncated: 2 s 345678 µs gives 2345 ms.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

} // namespace

T_DjiRunTimeStamps DjiUtilTime_GetRunTimeStamps()
{
    T_DjiRunTimeStamps s {};
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is unaffected by wall-clock changes but has no fixed start, so only
    // differences of realMs mean anything. If getrusage fails, the user and system times stay 0.
    s.realMs = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    rusage ru {};
    if (::getrusage(RUSAGE_SELF, &ru) == 0) {
        s.userMs = toMs(ru.ru_utime);
        s.systemMs = toMs(ru.ru_stime);
    }
    return s;
}
