// The watchdog feeder thread.
#include "watchdog.h"

#include "devio.h"
#include "service_thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/watchdog.h>

namespace {

using namespace std::chrono_literals;

ServiceThread feeder;

} // namespace

void feed_dog(const StopToken &stop)
{
    int fd = dev_open(WATCHDOG_DEV, O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "Watchdog device not enabled.\n");
        std::fflush(stderr);
        // Exit status -1 reaches the parent as 255.
        std::exit(-1);
    }
    int timeout = WATCHDOG_TIMEOUT_S;
    dev_ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    // A keep-alive goes out at once, then after each one-second wait, until the stop token ends
    // the wait.
    do {
        int dummy = 0;
        dev_ioctl(fd, WDIOC_KEEPALIVE, &dummy);
    } while (!stop.sleepFor(1s));
    // No magic character is written before this close, so the watchdog stays armed after the
    // feeder stops.
    dev_close(fd);
}

pthread_t start_watchdog_thread() { return startServiceThread(feeder, "feed_dog", feed_dog, __func__, __LINE__); }

// Stops the same feeder thread that start_watchdog_thread launched.
void stop_watchdog_thread() { feeder.stop(); }
