// Task pool: a process-wide set of worker threads running queued jobs in the order queued.
#pragma once

#include "service_thread.h"
#include <atomic>
#include <condition_variable>
#include <mutex>

struct CThread_worker {
    void *(*process)(void *arg);
    void *arg;
    CThread_worker *next;
};

struct CThread_pool {
    std::mutex queue_lock;
    std::condition_variable queue_ready;
    CThread_worker *queue_head = nullptr;
    int shutdown = 0;                  // 1 once destruction began
    ServiceThread *threadid = nullptr; // the workers, unnamed
    int max_thread_num = 0;
    int cur_queue_size = 0;
};

void pool_init(int max_thread_num);
int pool_add_worker(void *(*process)(void *arg), void *arg);
int pool_destroy();
// 1 while some worker runs a job, 0 once a worker found the queue empty.
char get_thread_pool_state();
// Whether pool_destroy has begun (it waits for the running jobs).
bool pool_shutdown_requested();
