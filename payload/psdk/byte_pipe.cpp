// The receive side's pipe to a processing thread.
#include "byte_pipe.h"

#include "log.h"
#include "sdk_platform.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// How often a writer waiting on a full pipe looks whether its task is being stopped.
constexpr int FULL_POLL_MS = 100;

bool taskStopping()
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    return osal && osal->TaskSleepMs(0) != 0;
}

} // namespace

bool BytePipe::open()
{
    std::lock_guard<std::mutex> g(lock_);
    if (fds_[0] >= 0)
        return true;
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    // The writer never blocks inside the lock on a reader that has stopped.
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    return true;
}

void BytePipe::close()
{
    std::lock_guard<std::mutex> g(lock_);
    ++generation_;
    for (int &fd : fds_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int BytePipe::readFd() const
{
    std::lock_guard<std::mutex> g(lock_);
    return fds_[0];
}

void BytePipe::commit(const uint8_t *bytes, uint16_t n)
{
    if (!bytes || n == 0)
        return;
    std::unique_lock<std::mutex> lk(lock_);
    if (fds_[1] < 0) {
        dropped_ += n; // not opened yet: nobody would read them
        return;
    }
    const uint64_t generation = generation_;
    uint16_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fds_[1], bytes + done, n - done);
        if (w > 0) {
            done = static_cast<uint16_t>(done + w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            break;
        // Full: the processing thread is busy (a format takes seconds). The lock is let go meanwhile.
        pollfd writable {fds_[1], POLLOUT, 0};
        lk.unlock();
        ::poll(&writable, 1, FULL_POLL_MS);
        const bool stopping = taskStopping();
        lk.lock();
        if (stopping || fds_[1] < 0 || generation_ != generation)
            break;
    }
    if (done < n) {
        dropped_ += n - done;
        lg_printf(LG_LOG_ERROR, "%u received bytes dropped, nobody reads them\n", n - done);
    }
}
