// The exposure flag, lock-free so that the SIGIO handler may set it.
#include "flash_flag.h"

#include <atomic>

namespace {
std::atomic<int> flashFlag {0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is written in signal context");
} // namespace

void setFlashFlag(bool v) { flashFlag.store(v ? 1 : 0, std::memory_order_release); }

bool getFlashFlag() { return flashFlag.load(std::memory_order_acquire) != 0; }
