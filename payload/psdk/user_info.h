// The payload's identity for the SDK: the application name, the values the drone maker issues
// (build-time settings, see payload/psdk/CMakeLists.txt) and the serial line's baud rate; the
// alias the pilot's application shows; the SDK's log console on the terminal.
#pragma once

#include "sdk_core.h"
#include "sdk_types.h"

constexpr const char *PSDK_APP_NAME = "ZQ350";
constexpr const char *PSDK_ALIAS = "ZQ350 PRO";
constexpr const char *PSDK_BAUD_RATE = "460800";

// Zeroes the record and fills it; 227 (the record stays zeroed) when a build-time value is too
// long for its field.
T_DjiReturnCode DjiUser_FillInUserInfo(T_DjiUserInfo *userInfo);
// Prints the message with "%s".
T_DjiReturnCode DjiUser_PrintConsole(const uint8_t *data, uint16_t dataLen);
