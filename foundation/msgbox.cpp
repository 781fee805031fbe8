// Message boxes over pipes, and the shared-release record of frame sets.
#include "msgbox.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/select.h>
#include <unistd.h>

namespace {

int64_t monotonicUs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Waits for the read end until `deadlineUs` (monotonic; negative waits without limit).
// Returns 1 readable, 0 time-out, -1 error.
int waitReadable(int fd, int64_t deadlineUs)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv {};
        struct timeval *ptv = nullptr;
        if (deadlineUs >= 0) {
            int64_t left = deadlineUs - monotonicUs();
            if (left < 0)
                left = 0;
            tv.tv_sec = left / 1000000;
            tv.tv_usec = left % 1000000;
            ptv = &tv;
        }
        int r = ::select(fd + 1, &set, nullptr, nullptr, ptv);
        if (r < 0 && errno == EINTR)
            continue; // SIGIO and SIGALRM are in use in this process
        return r > 0 ? 1 : r;
    }
}

// One record from a readable box: len, or 1 for a short read.
int readRecord(threadMsgBoxHandleInfo *box, void *msg, uint16_t len)
{
    ssize_t n;
    do {
        n = ::read(box->pipefd[0], msg, len);
    } while (n < 0 && errno == EINTR);
    return n == len ? len : 1;
}

int fetchUntil(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int64_t deadlineUs)
{
    if (!box || box->pipefd[0] < 1)
        return -1;
    int r = waitReadable(box->pipefd[0], deadlineUs);
    if (r <= 0)
        return r;
    return readRecord(box, msg, len);
}

} // namespace

int createMsgBox(threadMsgBoxHandleInfo *box)
{
    if (!box)
        return -1;
    if (::pipe2(box->pipefd, O_CLOEXEC) != 0) {
        box->pipefd[0] = box->pipefd[1] = -1;
        return -1;
    }
    return checkMsgBoxReady(box);
}

int fetchMsgUntilStop(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int waitMs, const StopToken &stop)
{
    if (!box || box->pipefd[0] < 1)
        return -1;
    int r = stop.waitReadable(box->pipefd[0], waitMs);
    if (r == -1)
        return MSGBOX_STOPPED;
    if (r < -1)
        return -1;
    if (r == 0)
        return 0;
    return readRecord(box, msg, len);
}

int checkMsgBoxReady(const threadMsgBoxHandleInfo *box)
{
    return box && box->pipefd[0] > 0 && box->pipefd[1] > 0 ? 1 : -1;
}

int postMsgBox(threadMsgBoxHandleInfo *box, const void *msg, uint16_t len)
{
    if (!box || box->pipefd[1] < 1)
        return -1;
    // A message of up to PIPE_BUF bytes goes in whole or not at all; a longer one may be split by
    // a signal and is finished here, so that the reader never gets part of it.
    const auto *p = static_cast<const char *>(msg);
    std::size_t left = len;
    while (left > 0) {
        ssize_t n = ::write(box->pipefd[1], p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1; // the writer must know: a message it thinks sent may carry blocks
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return len;
}

int postMsgByWait(threadMsgBoxHandleInfo *box, const void *msg, uint16_t len) { return postMsgBox(box, msg, len); }

int fetchMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, const struct timeval *wait)
{
    int64_t deadline = -1;
    if (wait)
        deadline = monotonicUs() + static_cast<int64_t>(wait->tv_sec) * 1000000 + wait->tv_usec;
    return fetchUntil(box, msg, len, deadline);
}

int fetchMsgByWait(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int waitMs)
{
    if (waitMs < 0)
        return fetchUntil(box, msg, len, -1);
    return fetchUntil(box, msg, len, monotonicUs() + static_cast<int64_t>(waitMs) * 1000);
}

int fetchMsgByWaitU(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, long waitU)
{
    if (waitU < 0)
        waitU = 0;
    return fetchUntil(box, msg, len, monotonicUs() + waitU);
}

int fetchMsgByWaitC(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, int *waitMs)
{
    int ms = waitMs && *waitMs > 0 ? *waitMs : 0;
    int64_t deadline = monotonicUs() + static_cast<int64_t>(ms) * 1000;
    int r = fetchUntil(box, msg, len, deadline);
    if (waitMs) {
        int64_t left = deadline - monotonicUs();
        *waitMs = left > 0 ? static_cast<int>(left / 1000) : 0;
    }
    return r;
}

void clearMsg(threadMsgBoxHandleInfo *box)
{
    MsgBoxMsgInfo scratch;
    while (fetchMsgByWaitU(box, &scratch, sizeof scratch, 10) > 0) {
    }
}

msgBoxAtomic *initMsgAtomicLock(uint32_t count)
{
    auto *lock = new (std::nothrow) msgBoxAtomic;
    if (lock)
        lock->VencUseModle = count;
    return lock;
}

int releaseMsgAtomicLock(msgBoxAtomic *lock, uint32_t clearflag)
{
    if (!lock)
        return 1;
    uint32_t remaining;
    {
        std::lock_guard<std::mutex> guard(lock->VencLock);
        lock->VencUseModle &= ~clearflag;
        remaining = lock->VencUseModle;
    }
    if (remaining)
        return 0;
    delete lock;
    return 1;
}
