// How tests wait: on an event (a file appeared, a frame arrived, a state changed) with a generous
// upper bound, never a fixed sleep followed by a count. Every bound is multiplied by
// ZQ_TEST_TIME_SCALE (default 1), so a slow or sanitized run can stretch them all at once.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

// The factor of ZQ_TEST_TIME_SCALE; values below 1 are taken as 1.
inline double testTimeScale()
{
    static const double scale = [] {
        const char *v = std::getenv("ZQ_TEST_TIME_SCALE");
        double s = v ? std::atof(v) : 1.0;
        return s >= 1.0 ? s : 1.0;
    }();
    return scale;
}

// An upper bound for a test's wait, scaled.
inline std::chrono::milliseconds testBound(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(static_cast<long long>(limit.count() * testTimeScale()));
}

// Polls `cond` until it holds or the scaled `limit` has passed; true when it held.
template <typename Pred> bool eventually(Pred cond, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto until = std::chrono::steady_clock::now() + testBound(limit);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <typename Pred> bool eventually(Pred cond, int limitMs)
{
    return eventually(cond, std::chrono::milliseconds(limitMs));
}
