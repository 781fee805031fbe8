// Time synchronisation on the aircraft's PPS pulse: the payload tells the core when it last saw
// the pulse on its own clock (the OSAL millisecond time x 1000), the aircraft tells the core which
// UTC second that pulse marked, and the core turns payload times into aircraft (UTC) times.
#pragma once

#include "sdk_types.h"

#include <cstdint>

// The payload's time of the newest PPS pulse, us on the OSAL clock.
typedef T_DjiReturnCode (*DjiGetNewestPpsTriggerLocalTimeUsCallback)(uint64_t *localTimeUs);

typedef struct {
    uint16_t year;
    uint8_t month; // 1-12
    uint8_t day;   // 1-31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t microsecond;
} T_DjiTimeSyncAircraftTime;

// 228 before DjiCore_Init.
T_DjiReturnCode DjiTimeSync_Init();
T_DjiReturnCode DjiTimeSync_DeInit();
T_DjiReturnCode DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(DjiGetNewestPpsTriggerLocalTimeUsCallback callback);
// `localTimeUs` (OSAL clock) as aircraft time. 227 for a null output; 228 before Init or without
// the callback; the callback's own code when it has no pulse; 258 before the aircraft's first
// pulse time arrived.
T_DjiReturnCode DjiTimeSync_TransferToAircraftTime(uint64_t localTimeUs, T_DjiTimeSyncAircraftTime *aircraftTime);
