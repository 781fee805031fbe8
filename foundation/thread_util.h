// The thread start convention shared by every starter: kernel thread names, the start line, and
// the kernel thread identifier. Threads themselves start as service threads (service_thread.h).
#pragma once

#include <pthread.h>
#include <sys/types.h>

// The kernel thread identifier of the caller is glibc's gettid() (<unistd.h>).

// First statements of every thread body: names the kernel thread (at most 15 characters kept)
// and logs "@new thread startup %s pid:%d" at level 1.
void threadStartup(const char *name);
