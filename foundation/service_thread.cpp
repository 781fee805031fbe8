// Stop tokens on an eventfd, the service thread, and the process's stop signals.
#include "service_thread.h"

#include "log.h"
#include "thread_util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

// One State is shared by a source and all its tokens: the flag answers stopRequested without a
// system call, and the eventfd lets poll wake on the same stop.
struct StopToken::State {
    State() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~State()
    {
        if (fd >= 0)
            ::close(fd);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    std::atomic<bool> stopped {false};
    int fd;
};

bool StopToken::stopRequested() const { return state_ && state_->stopped.load(std::memory_order_acquire); }

int StopToken::fd() const { return state_ ? state_->fd : -1; }

int StopToken::waitReadable(int fd, int timeoutMs, short events) const
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a retry after a signal shortens the remaining wait instead of
    // starting it over.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2];
    nfds_t n = 0;
    // The caller's descriptor goes first, so fds[0] is that descriptor whenever fd is
    // non-negative; with fd -1, only the stop descriptor is polled.
    if (fd >= 0)
        fds[n++] = {fd, events, 0};
    if (this->fd() >= 0)
        fds[n++] = {this->fd(), POLLIN, 0};
    for (;;) {
        if (stopRequested())
            return -1;
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounding up keeps a remainder such as 0.4 ms from becoming a zero-timeout poll that
            // spins.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int r = ::poll(fds, n, wait);
        if (r < 0 && errno == EINTR)
            continue; // a signal (SIGIO, SIGALRM) is not a reason to give up the wait
        if (r < 0)
            return -2;
        // This is checked before the caller's descriptor, so a stop wins over data that arrives in
        // the same poll.
        if (stopRequested())
            return -1;
        if (fd >= 0 && fds[0].revents != 0)
            return 1;
        // Only a poll that timed out after the deadline has passed ends the wait; with no limit,
        // wait is -1 and this never returns 0.
        if (r == 0 && wait >= 0 && Clock::now() >= until)
            return 0;
    }
}

bool StopToken::sleepFor(std::chrono::milliseconds d) const
{
    return waitReadable(-1, static_cast<int>(d.count())) == -1;
}

StopSource::StopSource() : state_(std::make_shared<StopToken::State>()) {}

void StopSource::requestStop()
{
    // Only the first request writes, so the counter is incremented once however often stop is
    // requested.
    if (state_->stopped.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    // The counter stays non-zero, so the descriptor stays readable for every waiter.
    [[maybe_unused]] ssize_t w = ::write(state_->fd, &one, sizeof one);
}

bool StopSource::stopRequested() const { return state_->stopped.load(std::memory_order_acquire); }

bool ServiceThread::start(std::string name, Body body)
{
    if (thread_.joinable())
        return false;
    name_ = std::move(name);
    // Each start gets a fresh source, so a stop requested on the previous run does not end the new
    // body at once.
    source_ = StopSource();
    try {
        // The lambda holds its own copies of the name and token, so the body never reads this
        // object's members.
        thread_ = std::thread([name = name_, token = source_.token(), body = std::move(body)] {
            if (!name.empty())
                threadStartup(name.c_str());
            body(token);
        });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void ServiceThread::requestStop() { source_.requestStop(); }

void ServiceThread::stop()
{
    source_.requestStop();
    if (!thread_.joinable())
        return;
    // A thread cannot join itself, so a body that calls stop() on its own thread is detached
    // instead.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

pthread_t startServiceThread(ServiceThread &thread, const char *name, ServiceThread::Body body, const char *caller,
                             int line)
{
    if (!thread.start(name, std::move(body))) {
        lg_printf(LG_LOG_ERROR, "%s[%d] thread creat faild!\n", caller, line);
        return 0;
    }
    return thread.id();
}

namespace {

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void blockStopSignals()
{
    sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitStopSignal(const StopToken &token)
{
    sigset_t set = stopSignalSet();
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
    // Without a signalfd, only the token can end the wait; SIGTERM is returned if a year passes
    // without a stop.
    if (sfd < 0)
        return token.sleepFor(std::chrono::hours(24 * 365)) ? 0 : SIGTERM;
    int signo = 0;
    while (signo == 0) {
        int r = token.waitReadable(sfd, -1);
        if (r == -1)
            break;
        // A poll error is retried, and a short read leaves signo at 0, so the loop waits again.
        if (r != 1)
            continue;
        signalfd_siginfo info {};
        if (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            signo = static_cast<int>(info.ssi_signo);
    }
    ::close(sfd);
    return signo;
}
