// Tasks, mutexes, semaphores, clocks, random numbers and memory for the SDK.
#include "osal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <set>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Lives in liveTasks from creation until Osal_TaskDestroy removes it. Whoever removes it from that
// set is the one that deletes it.
struct OsalTask {
    ServiceThread thread;
    // Held while the thread is being started: a destroy that finds the task in the table (the
    // shutdown's, say, while a task creates another) waits until it can be stopped.
    std::mutex starting;
};

// Guards liveTasks only. It is never held while a thread is started or stopped.
std::mutex tasksLock;
std::set<OsalTask *> liveTasks;

// Set by each task's own thread when its body starts. Threads not created here keep the default
// token, and onTask stays false.
thread_local StopToken currentTaskToken;
thread_local bool onTask = false;

uint64_t realWallUs()
{
    timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

// Atomic, so a test can swap the clock while other threads read it.
std::atomic<uint64_t (*)()> wallClock {realWallUs};
// 0 = not read yet. A reading of exactly 0 cannot happen on a real wall clock.
std::atomic<uint64_t> msOrigin {0};
std::atomic<uint64_t> usOrigin {0};

// The first caller sets the origin and learns it did.
bool takeOrigin(std::atomic<uint64_t> &origin, uint64_t now)
{
    uint64_t expected = 0;
    // The load skips the compare-exchange once an origin exists. Only one caller can win the
    // exchange, so concurrent first readings agree on a single origin.
    return origin.load() == 0 && origin.compare_exchange_strong(expected, now);
}

} // namespace

T_DjiReturnCode Osal_TaskCreate(const char *name, DjiTaskFunc taskFunc, uint32_t, void *arg, T_DjiTaskHandle *task)
{
    if (!name || !taskFunc || !task)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    auto *t = new OsalTask;
    // The name is cut to at most 15 characters, for example a 20-character name keeps its first
    // 15.
    std::string shortName(name, ::strnlen(name, 15));
    // The task's own mutex is locked before the task enters liveTasks, so a destroy that finds it
    // there waits until start has returned.
    std::unique_lock<std::mutex> starting(t->starting);
    {
        std::lock_guard<std::mutex> g(tasksLock);
        liveTasks.insert(t);
    }
    bool ok = t->thread.start(shortName, [taskFunc, arg](const StopToken &stop) {
        // These run on the new thread, which makes the token and flag visible to Osal_TaskSleepMs
        // and osalTaskStopToken only inside this task.
        currentTaskToken = stop;
        onTask = true;
        taskFunc(arg);
    });
    if (!ok) {
        bool ours;
        {
            std::lock_guard<std::mutex> g(tasksLock);
            ours = liveTasks.erase(t) == 1;
        }
        // Unlocked before any delete, because destroying a locked mutex is undefined. It also
        // releases a destroy that may be waiting on it.
        starting.unlock();
        if (ours)
            delete t; // else a destroy took it from the table and deletes it once it has the lock
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    *task = t;
    starting.unlock();
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_TaskDestroy(T_DjiTaskHandle task)
{
    auto *t = static_cast<OsalTask *>(task);
    {
        std::lock_guard<std::mutex> g(tasksLock);
        // Erasing under the lock makes each handle destroyable once; a second destroy, or one
        // racing osalDestroyAllTasks, gets 227.
        if (!t || liveTasks.erase(t) == 0)
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    }
    {
        // Empty scope: it only waits for Osal_TaskCreate to finish starting the thread before the
        // thread is stopped.
        std::lock_guard<std::mutex> started(t->starting);
    }
    t->thread.stop(); // a task that destroys itself is left to return and detached
    delete t;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_TaskSleepMs(uint32_t timeMs)
{
    constexpr T_DjiReturnCode STOPPED = DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    if (onTask) {
        // A zero sleep just polls for a stop request without waiting.
        if (timeMs == 0)
            return currentTaskToken.stopRequested() ? STOPPED : DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
        // sleepFor returning true means the stop request cut the sleep short.
        return currentTaskToken.sleepFor(std::chrono::milliseconds(timeMs)) ? STOPPED
                                                                            : DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
    }
    ::usleep(static_cast<useconds_t>(timeMs) * 1000);
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

StopToken osalTaskStopToken() { return onTask ? currentTaskToken : StopToken {}; }

int osalDestroyAllTasks()
{
    int n = 0;
    for (;;) {
        OsalTask *t;
        {
            std::lock_guard<std::mutex> g(tasksLock);
            if (liveTasks.empty())
                return n;
            // tasksLock is released before Osal_TaskDestroy, which takes it again itself. A task
            // already removed by another thread makes the destroy return non-zero, so it is not
            // counted, and the loop continues until the set is empty.
            t = *liveTasks.begin();
        }
        if (Osal_TaskDestroy(t) == 0)
            ++n;
    }
}

int osalTaskCount()
{
    std::lock_guard<std::mutex> g(tasksLock);
    return static_cast<int>(liveTasks.size());
}

T_DjiReturnCode Osal_MutexCreate(T_DjiMutexHandle *mutex)
{
    if (!mutex)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return DJI_ERROR_SYSTEM_MODULE_CODE_MEMORY_ALLOC_FAILED;
    if (pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    *mutex = m;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_MutexDestroy(T_DjiMutexHandle mutex)
{
    auto *m = static_cast<pthread_mutex_t *>(mutex);
    if (!m)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // The memory is freed even when pthread_mutex_destroy fails, so the handle is gone either way.
    int r = pthread_mutex_destroy(m);
    std::free(m);
    return r == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_MutexLock(T_DjiMutexHandle mutex)
{
    if (!mutex)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                                                          : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_MutexUnlock(T_DjiMutexHandle mutex)
{
    if (!mutex)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                                                            : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_SemaphoreCreate(uint32_t initValue, T_DjiSemaHandle *semaphore)
{
    if (!semaphore)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    auto *s = static_cast<sem_t *>(std::malloc(sizeof(sem_t)));
    if (!s)
        return DJI_ERROR_SYSTEM_MODULE_CODE_MEMORY_ALLOC_FAILED;
    if (sem_init(s, 0, initValue) != 0) {
        std::free(s);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    *semaphore = s;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_SemaphoreDestroy(T_DjiSemaHandle semaphore)
{
    auto *s = static_cast<sem_t *>(semaphore);
    if (!s)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    int r = sem_destroy(s);
    std::free(s);
    return r == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_SemaphoreWait(T_DjiSemaHandle semaphore)
{
    auto *s = static_cast<sem_t *>(semaphore);
    if (!s)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    int r;
    // A signal interrupting the wait restarts it instead of being reported as a failure.
    while ((r = sem_wait(s)) != 0 && errno == EINTR) {
    }
    return r == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_SemaphoreTimedWait(T_DjiSemaHandle semaphore, uint32_t waitTimeMs)
{
    auto *s = static_cast<sem_t *>(semaphore);
    if (!s)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    timespec deadline {};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    // sem_timedwait takes an absolute CLOCK_REALTIME time. The nanoseconds are carried into
    // seconds, for example tv_nsec 900000000 with 1500 ms gives ns 1400000000, so 2 seconds are
    // added and tv_nsec becomes 400000000.
    long long ns = deadline.tv_nsec + static_cast<long long>(waitTimeMs % 1000) * 1000000;
    deadline.tv_sec += waitTimeMs / 1000 + ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;
    int r;
    while ((r = sem_timedwait(s, &deadline)) != 0 && errno == EINTR) {
    }
    // A timeout and any other error both give 236.
    return r == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS : DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
}

T_DjiReturnCode Osal_SemaphorePost(T_DjiSemaHandle semaphore)
{
    auto *s = static_cast<sem_t *>(semaphore);
    if (!s)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    return sem_post(s) == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
}

T_DjiReturnCode Osal_GetTimeMs(uint32_t *ms)
{
    if (!ms)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    uint64_t now = wallClock.load()() / 1000;
    if (takeOrigin(msOrigin, now))
        *ms = static_cast<uint32_t>(now);
    else
        *ms = static_cast<uint32_t>(now - msOrigin.load());
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_GetTimeUs(uint64_t *us)
{
    if (!us)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    uint64_t now = wallClock.load()();
    // The winner's result is now minus its own origin, which is 0.
    takeOrigin(usOrigin, now);
    *us = now - usOrigin.load();
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode Osal_GetRandomNum(uint16_t *randomNum)
{
    if (!randomNum)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    *randomNum = static_cast<uint16_t>(std::rand() % 65535);
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

namespace {
std::atomic<int64_t> heapBlocks {0};
}

void *Osal_Malloc(uint32_t size)
{
    void *p = std::malloc(size);
    // Only blocks that were actually allocated are counted, and only non-null frees are
    // subtracted, so a failed allocation followed by Osal_Free(nullptr) leaves the count
    // unchanged.
    if (p)
        ++heapBlocks;
    return p;
}

void Osal_Free(void *ptr)
{
    if (ptr)
        --heapBlocks;
    std::free(ptr);
}

int64_t osalHeapBlocks() { return heapBlocks; }

void osalSetWallClockForTest(uint64_t (*nowUs)()) { wallClock.store(nowUs ? nowUs : realWallUs); }

void osalResetTimeOriginsForTest()
{
    msOrigin.store(0);
    usOrigin.store(0);
}
