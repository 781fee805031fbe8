// The one lifecycle of every long-lived thread in the daemon and the stand-ins: a ServiceThread
// starts a named body, hands it a StopToken, and on stop() asks it to finish and joins it. The
// token can be polled as a flag, slept on, or waited on as a descriptor beside the body's own
// descriptors, so a thread blocked in poll/select wakes at once when it is asked to stop.
// Also owns the process's stop signals (SIGTERM, SIGINT) for programs that run until told to end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

class StopToken {
public:
    StopToken() = default;

    bool stopRequested() const;
    // A descriptor that turns readable (and stays so) once stop is requested; -1 for a token that
    // can never stop (default-constructed).
    int fd() const;
    // Sleeps for `d` or until stop is requested; true when it was woken by the stop.
    bool sleepFor(std::chrono::milliseconds d) const;
    // Waits until `fd` is readable (`events` for poll), the time runs out (negative: no limit) or
    // stop is requested. Returns 1 readable, 0 timed out, -1 stop requested, -2 poll error.
    int waitReadable(int fd, int timeoutMs, short events = 0x001 /* POLLIN */) const;

private:
    friend class StopSource;
    struct State;
    explicit StopToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The owner's side of a token: requesting the stop wakes every waiter of every token it made.
class StopSource {
public:
    StopSource();
    StopToken token() const { return StopToken(state_); }
    void requestStop();
    bool stopRequested() const;

private:
    std::shared_ptr<StopToken::State> state_;
};

class ServiceThread {
public:
    using Body = std::function<void(const StopToken &)>;

    ServiceThread() = default;
    ~ServiceThread() { stop(); }
    ServiceThread(const ServiceThread &) = delete;
    ServiceThread &operator=(const ServiceThread &) = delete;

    // Starts `body` on a new thread whose first act is threadStartup(name) (kernel name and the
    // start line; an empty name leaves the thread unnamed and silent, as the workers that the
    // camera never named). False when the thread could not be created or one is already running.
    bool start(std::string name, Body body);
    // Asks the body to finish; does not wait.
    void requestStop();
    // Asks the body to finish and joins it. Safe to call more than once and from the destructor;
    // a thread that stops itself from its own body is left to end and detached.
    void stop();
    bool running() const { return thread_.joinable(); }
    // The thread's identifier while it runs, 0 otherwise (what the starters return).
    pthread_t id() { return thread_.joinable() ? thread_.native_handle() : 0; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    StopSource source_;
    std::thread thread_;
};

// The starters' convention on a service thread: starts `body` as `name` and returns the thread's
// identifier; on failure logs "<caller>[<line>] thread creat faild!" at level 0 and returns 0.
pthread_t startServiceThread(ServiceThread &thread, const char *name, ServiceThread::Body body, const char *caller,
                             int line);

// Blocks SIGTERM and SIGINT in the calling thread; threads started afterwards inherit the mask,
// so the signals reach only whoever waits for them. Call first thing in main.
void blockStopSignals();
// Waits until SIGTERM or SIGINT arrives (blocked beforehand with blockStopSignals) or `token`
// stops; returns the signal number, or 0 when the token stopped it.
int waitStopSignal(const StopToken &token = {});
