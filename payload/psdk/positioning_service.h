// Precise (RTK) event positioning of captures: capture posts an event for each exposure, and
// "user_positioning_task" turns it into an aircraft time (the capture's time, which capture takes
// with waitDjiRtkpositionEvt), asks the aircraft for its RTK solution at that time and writes it
// into the sensor cache.
#pragma once

#include "config.h"
#include "sdk_types.h"
#include "sensor_records.h"

// 0, or 255 (with the log line of the failing step).
T_DjiReturnCode DjiTest_PositioningInit();
// One capture's event: posts the OSAL time to the positioning task (waiting for room). Lost
// while the task does not run.
void setDjiRtkpositionEvt();
// The same for an exposure `ageUs` microseconds ago (capture reaches it a little after the strobe).
void setDjiRtkpositionEvtAt(uint64_t ageUs);
// 0 with the newest RTK record copied when one is new since the last call, -3 when its position
// is zero, -1 when none is new.
int getDjiRtkPositioning(m_rtk_info *out);

// Waits up to `timeoutMs` until every event posted so far has been handled. True when the last
// one got its aircraft time, which is then copied to `time` (when not null).
bool waitDjiRtkpositionEvt(CURRENT_TIME *time, int timeoutMs);
// Events whose position arrived since start.
int rtkPositionedEventCount();
