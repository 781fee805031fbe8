// The SDK core's life: start with the payload's identity over the SDK serial line (opened through
// the registered UART table at the identity's baud rate), alias, application start, and stop.
// Also the aircraft's base information, learnt at start and asked again on every call.
#pragma once

#include "sdk_frame.h"
#include "sdk_types.h"

#include <cstdint>

// The payload's identity; every field is text.
typedef struct {
    char appName[32];
    char appId[16];
    char appKey[32];
    char appLicense[512];
    char developerAccount[64];
    char baudRate[7]; // rate of the SDK serial line, e.g. "460800"
} T_DjiUserInfo;

// Opens the link, checks the aircraft speaks our protocol, sends the identity and reads the
// aircraft's base information. 0; 227 for a missing or malformed record; 228 before the UART and
// OSAL tables are registered or when already started; the UART's code when it does not open;
// 224 when the aircraft does not answer.
T_DjiReturnCode DjiCore_Init(const T_DjiUserInfo *userInfo);
// The payload's name as the pilot's application shows it (at most 31 characters).
T_DjiReturnCode DjiCore_SetAlias(const char *alias);
// Tells the aircraft the payload is ready for its application's requests.
T_DjiReturnCode DjiCore_ApplicationStart();
// Stops the link's reader task, ends the requests in flight and closes the UART. The modules'
// registrations are forgotten. 0, also when the core was not started.
T_DjiReturnCode DjiCore_DeInit();
// True between a successful DjiCore_Init and DjiCore_DeInit.
bool DjiCore_IsStarted();
// What the SDK serial line has carried to the payload since the core was first started: frames
// decoded and garbage skipped.
SdkDecoderStats sdkCoreLinkStats();

// ---- aircraft ----

typedef enum {
    DJI_AIRCRAFT_TYPE_UNKNOWN = 0,
    DJI_AIRCRAFT_TYPE_M200_V2 = 44,
    DJI_AIRCRAFT_TYPE_M210_V2 = 45,
    DJI_AIRCRAFT_TYPE_M210RTK_V2 = 46,
    DJI_AIRCRAFT_TYPE_M300_RTK = 60,
    DJI_AIRCRAFT_TYPE_M30 = 67,
    DJI_AIRCRAFT_TYPE_M350_RTK = 89,
} E_DjiAircraftType;

typedef enum {
    DJI_AIRCRAFT_SERIES_UNKNOWN = 0,
    DJI_AIRCRAFT_SERIES_M200_V2 = 1,
    DJI_AIRCRAFT_SERIES_M300 = 2,
    DJI_AIRCRAFT_SERIES_M30 = 3,
    DJI_AIRCRAFT_SERIES_M350 = 4,
} E_DjiAircraftSeries;

typedef enum {
    DJI_MOUNT_POSITION_TYPE_UNKNOWN = 0,
    DJI_MOUNT_POSITION_TYPE_PAYLOAD_PORT = 1,
    DJI_MOUNT_POSITION_TYPE_EXTENSION_PORT = 2,
} E_DjiMountPositionType;

typedef enum {
    DJI_MOUNT_POSITION_UNKNOWN = 0,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_NO1 = 1,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_NO2 = 2,
    DJI_MOUNT_POSITION_PAYLOAD_PORT_NO3 = 3,
    DJI_MOUNT_POSITION_EXTENSION_PORT = 4,
} E_DjiMountPosition;

typedef enum {
    DJI_SDK_ADAPTER_TYPE_UNKNOWN = 0,
    DJI_SDK_ADAPTER_TYPE_SKYPORT_V2 = 1, // the standard payload adapter
    DJI_SDK_ADAPTER_TYPE_XPORT = 2,
} E_DjiSdkAdapterType;

typedef struct {
    E_DjiAircraftSeries aircraftSeries;
    E_DjiMountPositionType mountPositionType;
    E_DjiAircraftType aircraftType;
    E_DjiSdkAdapterType djiAdapterType;
    E_DjiMountPosition mountPosition;
} T_DjiAircraftInfoBaseInfo;

// Asks the aircraft; 228 before DjiCore_Init, 224 without an answer.
T_DjiReturnCode DjiAircraftInfo_GetBaseInfo(T_DjiAircraftInfoBaseInfo *baseInfo);
