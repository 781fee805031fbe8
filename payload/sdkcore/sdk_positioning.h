// Precise positioning of events: the aircraft's RTK solution at given aircraft times (one capture
// each), asked for synchronously.
#pragma once

#include "sdk_commands.h"
#include "sdk_time_sync.h"
#include "sdk_types.h"

#include <cstdint>

typedef struct {
    uint16_t eventSetIndex;
    uint8_t targetPointIndex;
    T_DjiTimeSyncAircraftTime eventTime; // aircraft (UTC) time of the event
} T_DjiPositioningEventInfo;

typedef enum {
    DJI_POSITIONING_SOLUTION_PROPERTY_NOT_AVAILABLE = SDK_POSITION_SOLUTION_NONE,
    DJI_POSITIONING_SOLUTION_PROPERTY_SINGLE_PNT = SDK_POSITION_SOLUTION_SINGLE_PNT,
    DJI_POSITIONING_SOLUTION_PROPERTY_FLOAT = SDK_POSITION_SOLUTION_FLOAT,
    DJI_POSITIONING_SOLUTION_PROPERTY_FIXED_POINT = SDK_POSITION_SOLUTION_FIXED,
} E_DjiPositioningSolutionProperty;

typedef struct {
    double longitude; // degrees
    double latitude;  // degrees
    double height;    // m above sea level
} T_DjiPositioningPosition;

typedef struct {
    float longitude; // standard deviation, m
    float latitude;
    float height;
} T_DjiPositioningPositionStandardDeviation;

typedef struct {
    E_DjiPositioningSolutionProperty positionSolutionProperty;
    T_DjiPositioningPosition targetPointPosition;
    T_DjiPositioningPositionStandardDeviation targetPointPositionStandardDeviation;
} T_DjiPositioningPositionInfo;

// 228 before DjiCore_Init.
T_DjiReturnCode DjiPositioning_Init();
T_DjiReturnCode DjiPositioning_DeInit();
// The task index sent with every request (which payload task asks).
T_DjiReturnCode DjiPositioning_SetTaskIndex(uint8_t index);
// One position per event (1 to 16 events). 227 for bad arguments, 228 before Init, 258 when the
// aircraft has no solution for an event's time, 224 without an answer.
T_DjiReturnCode DjiPositioning_GetPositionInformationSync(uint8_t eventCount, T_DjiPositioningEventInfo *eventInfo,
                                                          T_DjiPositioningPositionInfo *positionInfo);
