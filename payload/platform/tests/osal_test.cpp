// The operating-system abstraction: tasks and their stop, mutexes, semaphores and their time-out,
// the two clocks and their origins, random numbers.
#include "osal.h"

#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>

namespace {

// Fake wall clock in microseconds, which the fixture installs in place of the real one.
std::atomic<uint64_t> fakeNowUs {0};
uint64_t fakeClock() { return fakeNowUs.load(); }

class OsalClockTest : public ::testing::Test {
protected:
    // The fake clock goes in before the origins are reset, so each test's first reading becomes
    // the new origin. TearDown restores the real clock and resets again, so later tests start
    // clean.
    void SetUp() override
    {
        fakeNowUs = 1709812800ull * 1000000 + 123456; // 2024-03-07 12:00:00.123456
        osalSetWallClockForTest(fakeClock);
        osalResetTimeOriginsForTest();
    }
    void TearDown() override
    {
        osalSetWallClockForTest(nullptr);
        osalResetTimeOriginsForTest();
    }
};

// The first reading is the origin, so it reads as 0, and one hour later the value is 3600 ×
// 1,000,000 = 3600000000.
TEST_F(OsalClockTest, MicrosecondsCountFromTheirFirstReading)
{
    uint64_t us = 99;
    ASSERT_EQ(Osal_GetTimeUs(&us), 0u);
    EXPECT_EQ(us, 0u);
    fakeNowUs += 3600ull * 1000000; // one hour later
    ASSERT_EQ(Osal_GetTimeUs(&us), 0u);
    EXPECT_EQ(us, 3600000000ull);
    EXPECT_EQ(Osal_GetTimeUs(nullptr), 227u);
}

TEST_F(OsalClockTest, MillisecondsReturnTheRawReadingFirstThenTheTimeSinceIt)
{
    uint32_t ms = 0;
    ASSERT_EQ(Osal_GetTimeMs(&ms), 0u);
    // The raw millisecond value is cut to 32 bits, so the test applies the same cast before
    // comparing.
    EXPECT_EQ(ms, static_cast<uint32_t>(fakeNowUs.load() / 1000)) << "the first reading is the raw value";
    fakeNowUs += 2500000;
    ASSERT_EQ(Osal_GetTimeMs(&ms), 0u);
    // 2,500,000 µs after the first reading, the millisecond value is 2500.
    EXPECT_EQ(ms, 2500u);
    // The two clocks keep separate origins: microseconds start now.
    uint64_t us = 1;
    ASSERT_EQ(Osal_GetTimeUs(&us), 0u);
    EXPECT_EQ(us, 0u);
}

// What a task saw of itself; one per task.
struct TaskProbe {
    // started and loops are atomic because the task thread writes them while the test thread reads
    // them.
    std::atomic<bool> started {false};
    std::atomic<int> loops {0};
    char name[32] = {};
};

void *sleepyTask(void *arg)
{
    auto *probe = static_cast<TaskProbe *>(arg);
    // The task reads its own thread name, which Osal_TaskCreate must have set.
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
    probe->started.store(true);
    // A non-zero return from the sleep is what ends the loop; Osal_TaskDestroy causes it, and the
    // thread then returns.
    while (Osal_TaskSleepMs(5) == 0)
        probe->loops++;
    return nullptr;
}

TEST(OsalTask, RunsNamedAndEndsWhenDestroyedThroughItsSleep)
{
    TaskProbe probe;
    T_DjiTaskHandle task = nullptr;
    int before = osalTaskCount();
    ASSERT_EQ(Osal_TaskCreate("user_subscription_task", sleepyTask, 2048, &probe, &task), 0u);
    EXPECT_EQ(osalTaskCount(), before + 1);
    // At least two loops shows that the sleep returned 0 more than once before the task was
    // destroyed.
    ASSERT_TRUE(eventually([&] { return probe.started.load() && probe.loops.load() >= 2; }));
    EXPECT_STREQ(probe.name, "user_subscripti") << "names are cut to 15 characters";
    EXPECT_EQ(Osal_TaskDestroy(task), 0u); // returns once the task has ended
    // Destroy has already returned, so the count read here must not change when read again.
    int after = probe.loops.load();
    EXPECT_EQ(probe.loops.load(), after);
    EXPECT_EQ(osalTaskCount(), before);
    EXPECT_EQ(Osal_TaskDestroy(task), 227u) << "a task is destroyed once";
    // A null name is refused.
    EXPECT_EQ(Osal_TaskCreate(nullptr, sleepyTask, 0, nullptr, &task), 227u);
}

TEST(OsalTask, DestroyAllEndsEveryTask)
{
    TaskProbe a, b;
    T_DjiTaskHandle ta, tb;
    ASSERT_EQ(Osal_TaskCreate("a", sleepyTask, 0, &a, &ta), 0u);
    ASSERT_EQ(Osal_TaskCreate("b", sleepyTask, 0, &b, &tb), 0u);
    ASSERT_TRUE(eventually([&] { return a.started.load() && b.started.load(); }));
    EXPECT_GE(osalDestroyAllTasks(), 2);
    EXPECT_EQ(osalTaskCount(), 0);
}

// A task that starts others as it begins (as the data channels' service does), destroyed while it
// does so: every task ends, and none is stopped while it is still being started.
void *idleTask(void *)
{
    while (Osal_TaskSleepMs(5) == 0) {
    }
    return nullptr;
}

void *spawningTask(void *arg)
{
    auto *spawned = static_cast<std::atomic<int> *>(arg);
    T_DjiTaskHandle child;
    // The zero-length sleep lets a stop request end the spawning loop between creations.
    for (int i = 0; i < 20 && Osal_TaskSleepMs(0) == 0; ++i)
        if (Osal_TaskCreate("child", idleTask, 0, nullptr, &child) == 0)
            spawned->fetch_add(1);
    while (Osal_TaskSleepMs(1) == 0) {
    }
    return nullptr;
}

TEST(OsalTask, DestroyAllWhileTasksAreStartingOthersEndsThemAll)
{
    // Fifty rounds repeat the race between tasks being created and all tasks being destroyed.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> spawned {0};
        T_DjiTaskHandle t;
        ASSERT_EQ(Osal_TaskCreate("spawner", spawningTask, 0, &spawned, &t), 0u);
        // Destroy-all starts only after at least one child exists, so it meets the spawner while
        // it may still be creating more.
        ASSERT_TRUE(eventually([&] { return spawned.load() > 0; }));
        osalDestroyAllTasks();
        EXPECT_EQ(osalTaskCount(), 0) << "round " << round;
    }
}

TEST(OsalTask, SleepOutsideATaskJustSleeps)
{
    EXPECT_EQ(Osal_TaskSleepMs(1), 0u);
    // On a thread that is not a task, no stop is ever requested, so the sleep returns 0.
    EXPECT_FALSE(osalTaskStopToken().stopRequested());
}

TEST(OsalSync, MutexesAndSemaphores)
{
    T_DjiMutexHandle m = nullptr;
    ASSERT_EQ(Osal_MutexCreate(&m), 0u);
    EXPECT_EQ(Osal_MutexLock(m), 0u);
    EXPECT_EQ(Osal_MutexUnlock(m), 0u);
    EXPECT_EQ(Osal_MutexDestroy(m), 0u);
    EXPECT_EQ(Osal_MutexLock(nullptr), 227u);

    T_DjiSemaHandle s = nullptr;
    ASSERT_EQ(Osal_SemaphoreCreate(1, &s), 0u);
    EXPECT_EQ(Osal_SemaphoreWait(s), 0u) << "the initial value lets one waiter through";
    EXPECT_EQ(Osal_SemaphoreTimedWait(s, 30), 236u) << "nothing posted: the wait times out";
    EXPECT_EQ(Osal_SemaphorePost(s), 0u);
    EXPECT_EQ(Osal_SemaphoreTimedWait(s, 1500), 0u);
    // The post comes from another thread while this one waits.
    std::thread poster([s] { Osal_SemaphorePost(s); });
    EXPECT_EQ(Osal_SemaphoreTimedWait(s, static_cast<uint32_t>(testBound(std::chrono::seconds(5)).count())), 0u);
    poster.join();
    EXPECT_EQ(Osal_SemaphoreDestroy(s), 0u);
}

TEST(OsalMisc, RandomNumbersStayBelow65535AndMemoryComesFromTheHeap)
{
    for (int i = 0; i < 100; ++i) {
        // Starting at 65535 means a call that left r unset would fail the check below.
        uint16_t r = 65535;
        ASSERT_EQ(Osal_GetRandomNum(&r), 0u);
        EXPECT_LT(r, 65535);
    }
    void *p = Osal_Malloc(64);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 64);
    Osal_Free(p);
}

} // namespace
