// The watchdog feeder thread.
#include "watchdog.h"

#include "devio.h"
#include "health.h"
#include "thread_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/watchdog.h>

namespace {

using namespace std::chrono_literals;

LoopStop feedLoop;

} // namespace

void *feed_dog(void *)
{
    threadStartup("feed_dog");
    int fd = dev_open(WATCHDOG_DEV, O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "Watchdog device not enabled.\n");
        std::fflush(stderr);
        std::exit(-1);
    }
    int timeout = WATCHDOG_TIMEOUT_S;
    dev_ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    do {
        int dummy = 0;
        dev_ioctl(fd, WDIOC_KEEPALIVE, &dummy);
    } while (feedLoop.sleepFor(1s));
    dev_close(fd);
    feedLoop.end();
    return nullptr;
}

pthread_t start_watchdog_thread()
{
    feedLoop.begin();
    pthread_t tid = startDetachedThread(feed_dog, nullptr, __func__, __LINE__);
    if (tid == 0)
        feedLoop.end();
    return tid;
}

void stop_watchdog_thread()
{
    feedLoop.stop();
}
