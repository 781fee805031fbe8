// The exposure (flash) flag: set from signal context when the trigger device reports a strobe,
// polled and cleared by the capture path.
#pragma once

#include <cstdint>

void setFlashFlag(bool v);
bool getFlashFlag();
// The strobe as the signal handler sees it: notes its time, then sets the flag (signal-safe).
void noteStrobe();
// Microseconds since the last noted strobe (0 before any): how late the capture path is to it.
uint64_t strobeAgeUs();
// When the last strobe was noted, CLOCK_MONOTONIC microseconds (0 before any).
int64_t lastStrobeUs();
