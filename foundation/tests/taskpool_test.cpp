// The task pool: order of jobs, unrun jobs at destroy, and use without a pool.
#include "taskpool.h"

#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex orderLock;
std::vector<int> order;

void *record(void *arg)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

TEST(TaskPool, OneWorkerRunsJobsInOrder)
{
    pool_init(1);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(pool_add_worker(record, reinterpret_cast<void *>(static_cast<intptr_t>(i))), 0);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> guard(orderLock);
        return order.size() == 20;
    }));
    EXPECT_EQ(pool_destroy(), 0);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(pool_destroy(), -1);
}

std::promise<void> firstStarted;
std::shared_future<void> releaseFirst;
std::atomic<int> calls {0};

void *blocker(void *)
{
    firstStarted.set_value();
    releaseFirst.wait();
    ++calls;
    return nullptr;
}

void *counter(void *)
{
    ++calls;
    return nullptr;
}

TEST(TaskPool, QueuedJobsAreDroppedUnrunAtDestroy)
{
    std::promise<void> release;
    releaseFirst = release.get_future().share();
    pool_init(1);
    pool_add_worker(blocker, nullptr);
    firstStarted.get_future().wait();
    EXPECT_EQ(get_thread_pool_state(), 1);
    for (int i = 0; i < 3; ++i)
        pool_add_worker(counter, nullptr);
    std::thread destroyer([] { EXPECT_EQ(pool_destroy(), 0); });
    // The running job ends only once the destruction has begun, so the queued ones never start.
    ASSERT_TRUE(eventually([] { return pool_shutdown_requested(); }));
    release.set_value();
    destroyer.join();
    EXPECT_EQ(calls.load(), 1); // only the running job finished; the three queued ones were freed
}

TEST(TaskPool, AddingWithoutAPoolQueuesNothing)
{
    testing::internal::CaptureStdout();
    pool_add_worker(counter, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "*******pool is NULL");
}

} // namespace
