// Run-time stamps of the process: how long it has run and how much processor time it used.
#pragma once

#include <cstdint>

typedef struct {
    uint64_t realMs;   // monotonic real time, ms
    uint64_t userMs;   // user CPU time of the process, ms
    uint64_t systemMs; // system CPU time of the process, ms
} T_DjiRunTimeStamps;

T_DjiRunTimeStamps DjiUtilTime_GetRunTimeStamps();
