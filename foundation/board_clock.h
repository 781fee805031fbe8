// The board's wall clock. On the board it is the system clock, which the camera sets from GPS
// time with `date`. On the virtual board `date` must never touch the PC's clock: the system
// command server keeps the board clock's offset from the PC's in ROOT/run/board/clock_offset
// (whole seconds), and this clock adds it.
#pragma once

#include <ctime>

// Now on the board's clock.
void boardClockNow(struct timespec *now);
std::time_t boardTime();
