// Basic types of the payload SDK core stand-in: the return code and its values, time stamps and
// vectors shared by the SDK's modules.
#pragma once

#include <cstdint>

// 0 = success; the other values are the SDK's system-module codes the payload layer relies on.
typedef uint64_t T_DjiReturnCode;

enum E_DjiErrorCode : uint64_t {
    DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS = 0,
    DJI_ERROR_SYSTEM_MODULE_CODE_TIMEOUT = 224, // the aircraft did not answer
    DJI_ERROR_SYSTEM_MODULE_CODE_MEMORY_ALLOC_FAILED = 226,
    DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER = 227,
    DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE = 228,
    DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR = 236,
    DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN = 255,
    DJI_ERROR_SYSTEM_MODULE_CODE_OUT_OF_RANGE = 257,
    DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND = 258,
};

// When the flight controller produced a value: its time since power-on.
typedef struct {
    uint32_t millisecond;
    uint32_t microsecond; // within that millisecond
} T_DjiDataTimestamp;

typedef struct {
    double x, y, z;
} T_DjiVector3d;
