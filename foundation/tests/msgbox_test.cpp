// Message boxes and the shared-release record.
#include "msgbox.h"

#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

// Owns one message box for a test: the constructor expects createMsgBox to report 1, and the
// destructor closes both pipe descriptors, including any descriptor a test has swapped in.
struct Box {
    threadMsgBoxHandleInfo h;
    Box() { EXPECT_EQ(createMsgBox(&h), 1); }
    ~Box()
    {
        ::close(h.pipefd[0]);
        ::close(h.pipefd[1]);
    }
};

// Builds a zeroed VI_RAW message whose SaveIdex carries the given index, so a reader can tell
// which posted message it got.
MsgBoxMsgInfo message(uint32_t index)
{
    MsgBoxMsgInfo m {};
    m.msg_type = VI_RAW;
    m.SaveIdex = index;
    return m;
}

// Five messages posted, then five fetched: each fetch must return exactly sizeof m and the index
// posted at that position, so messages are neither split, merged nor reordered.
TEST(MsgBox, MessagesArriveWholeAndInOrder)
{
    Box box;
    for (uint32_t i = 0; i < 5; ++i) {
        MsgBoxMsgInfo m = message(i);
        ASSERT_EQ(postMsgByWait(&box.h, &m, sizeof m), static_cast<int>(sizeof m));
    }
    for (uint32_t i = 0; i < 5; ++i) {
        MsgBoxMsgInfo m {};
        // A wait of 0 is enough here because all five messages are already queued.
        ASSERT_EQ(fetchMsgByWait(&box.h, &m, sizeof m, 0), static_cast<int>(sizeof m));
        EXPECT_EQ(m.SaveIdex, i);
    }
}

TEST(MsgBox, TimeoutsAndUnlimitedWaits)
{
    Box box;
    MsgBoxMsgInfo m {};
    auto t0 = steady_clock::now();
    // On an empty box a wait of 0 returns 0 at once.
    EXPECT_EQ(fetchMsgByWait(&box.h, &m, sizeof m, 0), 0);
    // The U variant given 1000 must also return 0 well inside the 500 ms bound, so each of its
    // units is shorter than half a millisecond.
    EXPECT_EQ(fetchMsgByWaitU(&box.h, &m, sizeof m, 1000), 0);
    EXPECT_LT(steady_clock::now() - t0, testBound(milliseconds(500)));

    // Posts 50 ms after the reader has started, so the unlimited wait (-1) below must block until
    // this message arrives and then return its full size.
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(50));
        MsgBoxMsgInfo x = message(9);
        postMsgBox(&box.h, &x, sizeof x);
    });
    EXPECT_EQ(fetchMsgByWait(&box.h, &m, sizeof m, -1), static_cast<int>(sizeof m));
    EXPECT_EQ(m.SaveIdex, 9u);
    late.join();
}

// Whether thread `tid` of this process is asleep in the kernel (state S in its stat line).
bool threadAsleep(pid_t tid)
{
    // The state letter sits two characters after the last ')' of the stat line, since the command
    // name in parentheses may itself hold spaces or ')'; a missing file gives an empty line and so
    // false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(MsgBox, CountdownLeavesTheRemainingTime)
{
    // The sender posts 30 ms after the reader is asleep in the wait; the budget is far longer, so
    // the message always arrives. What is left lies between the budget less the whole call and the
    // budget less those 30 ms: a wrong unit or no update fails one bound or the other.
    Box box;
    // The reader's kernel thread id, read by the sender thread to see when this thread is blocked
    // inside the fetch.
    const pid_t reader = ::gettid();
    std::atomic<bool> waiting {false};
    std::thread late([&] {
        // Sleeping only after the reader is both flagged and in state S keeps the 30 ms from being
        // spent before the fetch has begun.
        ASSERT_TRUE(eventually([&] { return waiting && threadAsleep(reader); }));
        std::this_thread::sleep_for(milliseconds(30));
        MsgBoxMsgInfo x = message(1);
        postMsgBox(&box.h, &x, sizeof x);
    });
    MsgBoxMsgInfo m {};
    const int budget = 60000;
    int wait = budget;
    auto t0 = steady_clock::now();
    waiting = true;
    EXPECT_EQ(fetchMsgByWaitC(&box.h, &m, sizeof m, &wait), static_cast<int>(sizeof m));
    const auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    late.join();
    // At least 30 ms passed in the wait, so with budget 60000 the remainder is at most 59971, one
    // millisecond allowed for rounding.
    EXPECT_LE(wait, budget - 29);
    // If the whole call took, say, 32 ms, the remainder must be at least 60000 - 32 - 1 = 59967.
    EXPECT_GE(wait, budget - took - 1);

    // An empty box with 20 ms left: the fetch times out with 0 and the countdown ends at exactly
    // 0.
    wait = 20;
    EXPECT_EQ(fetchMsgByWaitC(&box.h, &m, sizeof m, &wait), 0);
    EXPECT_EQ(wait, 0);
}

TEST(MsgBox, ClearEmptiesTheBox)
{
    Box box;
    for (uint32_t i = 0; i < 3; ++i) {
        MsgBoxMsgInfo m = message(i);
        postMsgBox(&box.h, &m, sizeof m);
    }
    // Discards the three queued messages, so the zero wait after it finds nothing.
    clearMsg(&box.h);
    MsgBoxMsgInfo m {};
    EXPECT_EQ(fetchMsgByWait(&box.h, &m, sizeof m, 0), 0);
}

TEST(MsgBox, InvalidBoxesAndShortReads)
{
    threadMsgBoxHandleInfo none;
    MsgBoxMsgInfo m {};
    // A handle never passed to createMsgBox is refused with -1 by the ready check, the post and
    // the fetch alike.
    EXPECT_EQ(checkMsgBoxReady(&none), -1);
    EXPECT_EQ(postMsgBox(&none, &m, sizeof m), -1);
    EXPECT_EQ(fetchMsgByWait(&none, &m, sizeof m, 0), -1);

    Box box;
    EXPECT_EQ(checkMsgBoxReady(&box.h), 1);
    MsgBoxXportEvt evt {PSDK_XPORT_EVT, 1};
    // A record smaller than the reader asks for: the fetch reports 1 rather than the full message
    // size.
    postMsgBox(&box.h, &evt, sizeof evt);
    EXPECT_EQ(fetchMsgByWait(&box.h, &m, sizeof m, 0), 1); // 8 bytes where 480 were expected
}

TEST(MsgBox, AFailedPostIsReportedNotCountedAsSent)
{
    struct sigaction ignore {
    }, old {};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe without readers returns an error instead of ending
    // the process; the old action is put back after the cases.
    sigaction(SIGPIPE, &ignore, &old); // the reader gone: the write fails with EPIPE
    struct Case {
        const char *name;
        void (*spoil)(Box &);
    } cases[] = {
        {"reader gone",
         [](Box &b) {
             ::close(b.h.pipefd[0]);
             // The read end is swapped for /dev/null, so the pipe has no reader while Box still
             // closes a valid descriptor.
             b.h.pipefd[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         }},
        {"write end not writable",
         [](Box &b) {
             ::close(b.h.pipefd[1]);
             // The write end is swapped for a read-only descriptor, so every write through it
             // fails.
             b.h.pipefd[1] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        c.spoil(box);
        MsgBoxMsgInfo m = message(1);
        // Both post variants must report -1 rather than a byte count when the write fails.
        EXPECT_EQ(postMsgBox(&box.h, &m, sizeof m), -1);
        EXPECT_EQ(postMsgByWait(&box.h, &m, sizeof m), -1);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(MsgAtomic, LastConsumerFrees)
{
    // The record is created with the consumer bits 1 and 4; releasing 1 leaves 4 pending and
    // returns 0, and releasing 4 empties the mask and returns 1.
    msgBoxAtomic *lock = initMsgAtomicLock(1 | 4);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(releaseMsgAtomicLock(lock, 1), 0);
    EXPECT_EQ(releaseMsgAtomicLock(lock, 4), 1); // the record is gone now (ASan checks)
    EXPECT_EQ(releaseMsgAtomicLock(nullptr, 1), 1);
}

TEST(MsgAtomic, ConcurrentReleasesNameExactlyOneLast)
{
    for (int round = 0; round < 50; ++round) {
        // 0x3F holds six bits, one per thread; in each of the 50 rounds the returns must sum to
        // exactly 1, so only one release sees the mask become empty.
        msgBoxAtomic *lock = initMsgAtomicLock(0x3F);
        std::atomic<int> lasts {0};
        std::vector<std::thread> consumers;
        for (int bit = 0; bit < 6; ++bit)
            consumers.emplace_back([&, bit] { lasts += releaseMsgAtomicLock(lock, 1u << bit); });
        for (auto &t : consumers)
            t.join();
        EXPECT_EQ(lasts.load(), 1);
    }
}

} // namespace
