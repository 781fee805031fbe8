// Service threads: the stop token as flag, sleep and descriptor; stop joins; the stop signals.
#include "msgbox.h"
#include "service_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Each body blocks in a different way; stop() must wake and join every one of them.
TEST(ServiceThread, StopWakesEveryKindOfWait)
{
    // A pipe that nobody writes to, so the poller can only leave its wait through the stop.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    threadMsgBoxHandleInfo box;
    ASSERT_EQ(createMsgBox(&box), 1);

    struct Case {
        const char *name;
        ServiceThread::Body body;
    };
    // Counts bodies whose wait reported the stop through its own return value; four cases, so four
    // are expected.
    std::atomic<int> woken {0};
    const Case cases[] = {
        {"sleeper",
         [&](const StopToken &t) {
             // sleepFor returns true only when a stop cuts it short, and 24 h leaves no other way
             // out within the test.
             if (t.sleepFor(24h))
                 ++woken;
         }},
        {"poller",
         [&](const StopToken &t) {
             // waitReadable returns -1 once a stop is requested, even with no timeout.
             if (t.waitReadable(pipefd[0], -1) == -1)
                 ++woken;
         }},
        {"boxreader",
         [&](const StopToken &t) {
             MsgBoxMsgInfo m {};
             // The unlimited box fetch ends with MSGBOX_STOPPED once the token's stop is
             // requested.
             if (fetchMsgUntilStop(&box, &m, sizeof m, -1, t) == MSGBOX_STOPPED)
                 ++woken;
         }},
        {"flagpoller",
         [&](const StopToken &t) {
             // A body that uses the token only as a flag, checking it every millisecond.
             while (!t.stopRequested())
                 std::this_thread::sleep_for(1ms);
             ++woken;
         }},
    };
    std::vector<std::unique_ptr<ServiceThread>> threads;
    for (const Case &c : cases) {
        threads.push_back(std::make_unique<ServiceThread>());
        ASSERT_TRUE(threads.back()->start(c.name, c.body)) << c.name;
        EXPECT_TRUE(threads.back()->running());
    }
    for (auto &t : threads) {
        // stop must wake the body and join it before returning, since running is checked as false
        // right after.
        t->stop();
        EXPECT_FALSE(t->running()) << t->name();
    }
    EXPECT_EQ(woken.load(), 4);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::close(box.pipefd[0]);
    ::close(box.pipefd[1]);
}

TEST(ServiceThread, WaitsReportReadableAndTimeoutBeforeAnyStop)
{
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    StopSource src;
    StopToken tok = src.token();
    // No data and a timeout of 0 give 0; after one byte is written, the unlimited wait gives 1.
    EXPECT_EQ(tok.waitReadable(pipefd[0], 0), 0);
    ASSERT_EQ(::write(pipefd[1], "x", 1), 1);
    EXPECT_EQ(tok.waitReadable(pipefd[0], -1), 1);
    // A sleep that runs its full length returns false.
    EXPECT_FALSE(tok.sleepFor(1ms));
    src.requestStop();
    src.requestStop(); // twice is harmless
    EXPECT_TRUE(tok.stopRequested());
    EXPECT_EQ(tok.waitReadable(pipefd[0], -1), -1); // a stop wins over data
    // Once stopped, even a 24 h sleep returns true at once.
    EXPECT_TRUE(tok.sleepFor(24h));
    // A default token is never stopped and has no descriptor (-1).
    EXPECT_FALSE(StopToken().stopRequested());
    EXPECT_EQ(StopToken().fd(), -1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST(ServiceThread, RestartsAfterStopAndRefusesASecondStart)
{
    ServiceThread t;
    std::atomic<int> runs {0};
    auto body = [&](const StopToken &tok) {
        ++runs;
        tok.sleepFor(24h);
    };
    ASSERT_TRUE(t.start("twice", body));
    // A second start while the body is still running is refused.
    EXPECT_FALSE(t.start("twice", body));
    t.stop();
    // After stop the same object starts again, and a repeated stop does nothing, so the body ran
    // exactly twice.
    ASSERT_TRUE(t.start("twice", body));
    t.stop();
    t.stop();
    EXPECT_EQ(runs.load(), 2);
}

TEST(StopSignals, ASignalOrTheTokenEndsTheWait)
{
    // Blocking the stop signals first keeps each raised signal pending instead of ending the
    // process; waitStopSignal then returns its number.
    blockStopSignals();
    ::raise(SIGTERM);
    EXPECT_EQ(waitStopSignal(), SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(waitStopSignal(), SIGINT);
    StopSource src;
    ServiceThread stopper;
    // The body requests the stop, and waitStopSignal given that token returns 0 with no signal
    // pending.
    ASSERT_TRUE(stopper.start("stopper", [&](const StopToken &) { src.requestStop(); }));
    EXPECT_EQ(waitStopSignal(src.token()), 0);
}

} // namespace
