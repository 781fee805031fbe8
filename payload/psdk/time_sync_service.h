// Time synchronisation on the aircraft's PPS pulse: the pulse hook records the payload's time of
// each pulse, the SDK asks for the newest one, and "user_time_sync_task" keeps the online flag
// (about 8 s without a pulse means offline) and logs the aircraft time once a second while on line.
#pragma once

#include "sdk_types.h"

#include <cstdint>

// 0, or 255 (with the log line of the failing step).
T_DjiReturnCode DjiTest_TimeSyncInit();
// The PPS pulse: whoever sees the pulse (the trigger device's PPS word) calls it.
void DjiTest_PpsirqHandler();
// The same for an edge seen `ageUs` microseconds ago (the interrupt's relay runs a little later).
void ppsPulseSeen(uint64_t ageUs);
// Non-zero while pulses arrive (the health thread's useRtkFlag source).
int getTimeSyncIsOnlie();
// The newest pulse's OSAL time in us: 227 for a null output, 258 before the first pulse.
T_DjiReturnCode DjiTest_GetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs);

// Back to the start state (no pulse, offline); for tests and the payload's stop.
void resetTimeSyncService();
