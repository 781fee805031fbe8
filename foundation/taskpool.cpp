// The task pool: FIFO job queue under one lock, workers waiting on a condition variable.
#include "taskpool.h"

#include <cstdio>
#include <new>

namespace {

// Published with a lock-free pointer so that pool_add_worker can tell "no pool" without a lock.
std::atomic<CThread_pool *> pool {nullptr};
std::atomic<char> poolState {0};

void thread_routine(CThread_pool *p)
{
    for (;;) {
        CThread_worker *job;
        {
            std::unique_lock<std::mutex> lock(p->queue_lock);
            while (!p->queue_head && !p->shutdown) {
                poolState = 0;
                p->queue_ready.wait(lock);
            }
            if (p->shutdown)
                return;
            poolState = 1;
            job = p->queue_head;
            p->queue_head = job->next;
            --p->cur_queue_size;
        }
        job->process(job->arg);
        delete job;
    }
}

} // namespace

void pool_init(int max_thread_num)
{
    if (pool.load() || max_thread_num < 1)
        return;
    auto *p = new CThread_pool;
    p->max_thread_num = max_thread_num;
    p->threadid = new ServiceThread[max_thread_num];
    pool = p;
    // The workers end on the pool's own shutdown flag, which also wakes their condition wait.
    for (int i = 0; i < max_thread_num; ++i)
        p->threadid[i].start("", [p](const StopToken &) { thread_routine(p); });
}

int pool_add_worker(void *(*process)(void *arg), void *arg)
{
    CThread_pool *p = pool.load();
    if (!p) {
        std::printf("*******pool is NULL");
        std::fflush(stdout);
        return 0;
    }
    auto *job = new (std::nothrow) CThread_worker {process, arg, nullptr};
    if (!job)
        return -1;
    {
        std::lock_guard<std::mutex> guard(p->queue_lock);
        CThread_worker **tail = &p->queue_head;
        while (*tail)
            tail = &(*tail)->next;
        *tail = job;
        ++p->cur_queue_size;
    }
    p->queue_ready.notify_one();
    return 0;
}

int pool_destroy()
{
    CThread_pool *p = pool.load();
    if (!p)
        return -1;
    {
        std::lock_guard<std::mutex> guard(p->queue_lock);
        if (p->shutdown)
            return -1;
        p->shutdown = 1;
    }
    p->queue_ready.notify_all();
    for (int i = 0; i < p->max_thread_num; ++i)
        p->threadid[i].stop();
    delete[] p->threadid;
    // Jobs that never started are freed without being called.
    while (CThread_worker *job = p->queue_head) {
        p->queue_head = job->next;
        delete job;
    }
    pool = nullptr;
    delete p;
    return 0;
}

char get_thread_pool_state() { return poolState.load(); }

bool pool_shutdown_requested()
{
    CThread_pool *p = pool.load();
    if (!p)
        return false;
    std::lock_guard<std::mutex> guard(p->queue_lock);
    return p->shutdown != 0;
}
