// The hardware watchdog feeder: the thread feed_dog opens "/dev/watchdog" through the device layer,
// sets a 30 s time-out and sends a keep-alive every second, so the board resets about 30 s after
// the process stops feeding. Without the device the process ends at once.
#pragma once

#include "service_thread.h"

#include <pthread.h>

constexpr const char *WATCHDOG_DEV = "/dev/watchdog";
constexpr int WATCHDOG_TIMEOUT_S = 30;

// Starts feed_dog; returns its identifier, 0 on failure.
pthread_t start_watchdog_thread();
void feed_dog(const StopToken &stop);
// Ends the feeder at shutdown. Returns once the feeder has ended. The device is closed without
// the magic character, so the watchdog stays armed: a board that is not restarted resets.
void stop_watchdog_thread();
