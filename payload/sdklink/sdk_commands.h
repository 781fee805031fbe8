// The command table of the SDK serial link: command sets, ids and payload records that the payload
// SDK core stand-in (camera side) and the aircraft simulator both speak. Framing is sdk_frame.h's;
// what each end does with a command is its own business. Every record is packed and
// little-endian on the wire (both ends are little-endian machines); strings are NUL-padded.
//
// Requests (SDK_MSG_REQUEST) go from the payload to the aircraft and are answered by an ack of
// the same set, id and sequence number whose payload starts with an SdkResult byte; pushes
// (SDK_MSG_PUSH) go either way and are never answered.
//
//   set        id  kind          payload -> ack payload
//   CORE       1   request       SdkHandshake -> SdkResult, SdkHandshake
//   CORE       2   request       SdkIdentity -> SdkResult
//   CORE       3   request       SdkAlias -> SdkResult
//   CORE       4   request       (none) -> SdkResult            application start
//   AIRCRAFT   1   request       (none) -> SdkResult, SdkAircraftBaseInfo
//   SUBSCRIBE  1   request       SdkSubscribe -> SdkResult
//   SUBSCRIBE  2   request       SdkUnsubscribe -> SdkResult
//   SUBSCRIBE  3   push a->p     SdkTopicPushHeader, topic record
//   LOW_SPEED  1   push p->a     SdkChannelHeader, bytes         payload to a channel address
//   LOW_SPEED  2   push a->p     SdkChannelHeader, bytes         a channel address to the payload
//   HIGH_SPEED 1   request       SdkBandwidthProportion -> SdkResult
//   HIGH_SPEED 2   push p->a     bytes                           the data stream to the pilot's app
//   TIME       1   push a->p     SdkPpsTime                      after every PPS pulse
//   POSITIONING 1  request       SdkPositionRequest, n x u64 -> SdkResult, n x SdkPositionRecord
//   MOP        1   request       SdkMopBind -> SdkResult             listen on a channel port
//   MOP        2   push a->p     SdkMopConnect                      a peer connected to a bound port
//   MOP        3   push either   SdkMopConnection, bytes             data of one connection
//   MOP        4   push either   SdkMopConnection                    the connection is closed
//   CAMERA     1   request       (none) -> SdkResult                 the payload is a camera
//   CAMERA     2   request       SdkVideoStreamType -> SdkResult
//   CAMERA     3   request       (none) -> SdkResult, SdkVideoAddress
//   CAMERA     4   push a->p     SdkCameraCall, arguments            the pilot's application calls a handler
//   CAMERA     5   push p->a     SdkCameraReturn, results            its answer
//   CAMERA     6   push p->a     bytes                               the live view, in stream order
//
// The reliable data channels (MOP) are carried on the same line: the aircraft takes the peers'
// connections, numbers them, and the two ends exchange each connection's bytes in order. The
// line loses nothing, so no acknowledgement is needed for the data.
#pragma once

#include "sdk_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

constexpr uint8_t SDK_LINK_PROTOCOL_VERSION = 1;

enum SdkCmdSet : uint8_t {
    SDK_SET_CORE = 1,
    SDK_SET_AIRCRAFT = 2,
    SDK_SET_SUBSCRIBE = 3,
    SDK_SET_LOW_SPEED = 4,
    SDK_SET_HIGH_SPEED = 5,
    SDK_SET_TIME = 6,
    SDK_SET_POSITIONING = 7,
    SDK_SET_MOP = 8,
    SDK_SET_CAMERA = 9,
    SDK_SET_COUNT = 10, // one past the last set
};

enum SdkCoreCmd : uint8_t {
    SDK_CORE_HANDSHAKE = 1,
    SDK_CORE_IDENTITY = 2,
    SDK_CORE_ALIAS = 3,
    SDK_CORE_APP_START = 4,
};
enum SdkAircraftCmd : uint8_t { SDK_AIRCRAFT_BASE_INFO = 1 };
enum SdkSubscribeCmd : uint8_t {
    SDK_SUBSCRIBE_TOPIC = 1,
    SDK_UNSUBSCRIBE_TOPIC = 2,
    SDK_TOPIC_PUSH = 3,
};
enum SdkLowSpeedCmd : uint8_t {
    SDK_LOW_SPEED_TO_AIRCRAFT = 1,
    SDK_LOW_SPEED_FROM_AIRCRAFT = 2,
};
enum SdkHighSpeedCmd : uint8_t {
    SDK_HIGH_SPEED_BANDWIDTH = 1,
    SDK_HIGH_SPEED_DATA_STREAM = 2,
};
enum SdkTimeCmd : uint8_t { SDK_TIME_PPS = 1 };
enum SdkPositioningCmd : uint8_t { SDK_POSITIONING_GET = 1 };
enum SdkMopCmd : uint8_t {
    SDK_MOP_BIND = 1,
    SDK_MOP_CONNECT = 2,
    SDK_MOP_DATA = 3,
    SDK_MOP_CLOSE = 4,
};
enum SdkCameraCmd : uint8_t {
    SDK_CAMERA_INIT = 1,
    SDK_CAMERA_STREAM_TYPE = 2,
    SDK_CAMERA_STREAM_ADDRESS = 3,
    SDK_CAMERA_CALL = 4,
    SDK_CAMERA_RETURN = 5,
    SDK_CAMERA_VIDEO = 6,
};

// The camera handlers the pilot's application calls, with their arguments -> results (packed,
// little-endian; u8 for the enumerations and flags).
enum SdkCameraHandler : uint8_t {
    SDK_CAM_GET_SYSTEM_STATE = 1,         // -> SdkCameraSystemState
    SDK_CAM_SET_MODE = 2,                 // u8 mode
    SDK_CAM_GET_MODE = 3,                 // -> u8
    SDK_CAM_START_RECORD_VIDEO = 4,       //
    SDK_CAM_STOP_RECORD_VIDEO = 5,        //
    SDK_CAM_START_SHOOT_PHOTO = 6,        //
    SDK_CAM_STOP_SHOOT_PHOTO = 7,         //
    SDK_CAM_SET_SHOOT_PHOTO_MODE = 8,     // u8 mode
    SDK_CAM_GET_SHOOT_PHOTO_MODE = 9,     // -> u8
    SDK_CAM_SET_BURST_COUNT = 10,         // u8 count
    SDK_CAM_GET_BURST_COUNT = 11,         // -> u8
    SDK_CAM_SET_INTERVAL = 12,            // SdkCameraInterval
    SDK_CAM_GET_INTERVAL = 13,            // -> SdkCameraInterval
    SDK_CAM_GET_SD_CARD_STATE = 14,       // -> SdkCameraSdCardState
    SDK_CAM_FORMAT_SD_CARD = 15,          //
    SDK_CAM_SET_METERING_MODE = 16,       // u8 mode
    SDK_CAM_GET_METERING_MODE = 17,       // -> u8
    SDK_CAM_SET_SPOT_TARGET = 18,         // u8 col, u8 row
    SDK_CAM_GET_SPOT_TARGET = 19,         // -> u8 col, u8 row
    SDK_CAM_SET_FOCUS_MODE = 20,          // u8 mode
    SDK_CAM_GET_FOCUS_MODE = 21,          // -> u8
    SDK_CAM_SET_FOCUS_TARGET = 22,        // f32 x, f32 y
    SDK_CAM_GET_FOCUS_TARGET = 23,        // -> f32 x, f32 y
    SDK_CAM_SET_FOCUS_ASSISTANT = 24,     // u8 MF, u8 AF
    SDK_CAM_GET_FOCUS_ASSISTANT = 25,     // -> u8 MF, u8 AF
    SDK_CAM_SET_FOCUS_RING = 26,          // u32
    SDK_CAM_GET_FOCUS_RING = 27,          // -> u32
    SDK_CAM_GET_FOCUS_RING_BOUND = 28,    // -> u32
    SDK_CAM_SET_DIGITAL_ZOOM = 29,        // f32
    SDK_CAM_GET_DIGITAL_ZOOM = 30,        // -> f32
    SDK_CAM_SET_OPTICAL_FOCAL = 31,       // u32
    SDK_CAM_GET_OPTICAL_FOCAL = 32,       // -> u32
    SDK_CAM_GET_OPTICAL_FACTOR = 33,      // -> f32
    SDK_CAM_GET_OPTICAL_SPEC = 34,        // -> u16 max, u16 min, u16 step
    SDK_CAM_START_CONTINUOUS_ZOOM = 35,   // u8 direction, u8 speed
    SDK_CAM_STOP_CONTINUOUS_ZOOM = 36,    //
    SDK_CAM_GET_TAP_ZOOM_STATE = 37,      // -> u8 state, i8 gimbal moving
    SDK_CAM_SET_TAP_ZOOM_ENABLED = 38,    // u8
    SDK_CAM_GET_TAP_ZOOM_ENABLED = 39,    // -> u8
    SDK_CAM_SET_TAP_ZOOM_MULTIPLIER = 40, // u8
    SDK_CAM_GET_TAP_ZOOM_MULTIPLIER = 41, // -> u8
    SDK_CAM_TAP_ZOOM_AT_TARGET = 42,      // f32 x, f32 y
    SDK_CAM_HANDLER_END = 43,             // one past the last
};

// First byte of every ack.
enum SdkResult : uint8_t {
    SDK_RESULT_OK = 0,
    SDK_RESULT_BAD_REQUEST = 1, // wrong length or a field out of range
    SDK_RESULT_UNSUPPORTED = 2, // unknown command, topic or rate
    SDK_RESULT_NOT_READY = 3,   // handshake and identity first
    SDK_RESULT_NO_DATA = 4,     // positioning: no solution for that time
};

#pragma pack(push, 1)

struct SdkHandshake {
    uint8_t protocolVersion; // SDK_LINK_PROTOCOL_VERSION
    uint8_t side;            // 0 payload, 1 aircraft
};
static_assert(sizeof(SdkHandshake) == 2);

// The payload's identity record as it crosses the link (all text, NUL-padded).
struct SdkIdentity {
    char appName[32];
    char appId[16];
    char appKey[32];
    char developerAccount[64];
    char baudRate[7];
    char appLicense[512];
};
static_assert(sizeof(SdkIdentity) == 663);

struct SdkAlias {
    char alias[32];
};
static_assert(sizeof(SdkAlias) == 32);

// Aircraft series of SdkAircraftBaseInfo.
enum SdkAircraftSeries : uint8_t {
    SDK_AIRCRAFT_SERIES_UNKNOWN = 0,
    SDK_AIRCRAFT_SERIES_M200_V2 = 1,
    SDK_AIRCRAFT_SERIES_M300 = 2,
    SDK_AIRCRAFT_SERIES_M30 = 3,
    SDK_AIRCRAFT_SERIES_M350 = 4,
};
// Mount position type: which kind of port the payload is on.
enum SdkMountPositionType : uint8_t {
    SDK_MOUNT_TYPE_UNKNOWN = 0,
    SDK_MOUNT_TYPE_PAYLOAD_PORT = 1,
    SDK_MOUNT_TYPE_EXTENSION_PORT = 2,
};

struct SdkAircraftBaseInfo {
    uint16_t aircraftType;     // the SDK's aircraft type code (46, 60, 67, 89, ...)
    uint8_t aircraftSeries;    // SdkAircraftSeries
    uint8_t mountPositionType; // SdkMountPositionType
    uint8_t adapterType;       // 0 none, 1 standard payload adapter, 2 X-Port
    uint8_t mountPosition;     // gimbal connector 1-3, 4 extension port
};
static_assert(sizeof(SdkAircraftBaseInfo) == 6);

// Topics of the flight controller (the wire ids; the SDK's topic enumerators have these values).
enum SdkTopic : uint8_t {
    SDK_TOPIC_QUATERNION = 1,     // SdkQuaternion
    SDK_TOPIC_VELOCITY = 2,       // SdkVelocity
    SDK_TOPIC_ALTITUDE_FUSED = 3, // float, m above sea level
    SDK_TOPIC_POSITION_FUSED = 4, // SdkPositionFused
    SDK_TOPIC_GPS_DATE = 5,       // uint32 yyyymmdd (UTC)
    SDK_TOPIC_GPS_TIME = 6,       // uint32 hhmmss (UTC)
    SDK_TOPIC_GPS_POSITION = 7,   // SdkGpsPosition
    SDK_TOPIC_GPS_DETAILS = 8,    // SdkGpsDetails
    SDK_TOPIC_STATUS_FLIGHT = 9,  // uint8: 0 stopped, 1 on the ground, 2 in the air
    SDK_TOPIC_COUNT = 10,         // one past the last id
};

// Rates a topic can be subscribed at, Hz.
constexpr uint16_t SDK_TOPIC_RATES[] = {1, 5, 10, 50, 100, 200, 400};
constexpr bool sdkTopicRateValid(uint16_t hz)
{
    for (uint16_t r : SDK_TOPIC_RATES)
        if (r == hz)
            return true;
    return false;
}
constexpr bool sdkTopicValid(uint8_t topic) { return topic >= SDK_TOPIC_QUATERNION && topic < SDK_TOPIC_COUNT; }

struct SdkSubscribe {
    uint8_t topic;   // SdkTopic
    uint16_t rateHz; // one of SDK_TOPIC_RATES
};
static_assert(sizeof(SdkSubscribe) == 3);

struct SdkUnsubscribe {
    uint8_t topic;
};

struct SdkTopicPushHeader {
    uint8_t topic;
    uint32_t timestampMs; // flight controller time since power-on: ms
    uint32_t timestampUs; // and the microseconds within that ms
};
static_assert(sizeof(SdkTopicPushHeader) == 9);

struct SdkQuaternion {
    float q0, q1, q2, q3; // body (x forward, y right, z down) to north-east-down, q0 scalar
};
static_assert(sizeof(SdkQuaternion) == 16);

struct SdkVector3f {
    float x, y, z;
};

struct SdkVelocity {
    SdkVector3f data; // m/s: x north, y east, z up
    uint8_t health;   // 1 when the value can be trusted
};
static_assert(sizeof(SdkVelocity) == 13);

struct SdkPositionFused {
    double longitude; // radians
    double latitude;  // radians
    float altitude;   // m above sea level
    uint16_t visibleSatelliteNumber;
};
static_assert(sizeof(SdkPositionFused) == 22);

struct SdkGpsPosition {
    int32_t x; // longitude, degrees x 10^7
    int32_t y; // latitude, degrees x 10^7
    int32_t z; // height above sea level, mm
};
static_assert(sizeof(SdkGpsPosition) == 12);

struct SdkGpsDetails {
    float hdop;     // horizontal dilution of precision x 100
    float pdop;     // position dilution of precision x 100
    float fixState; // 0 none, 2 2-D, 3 3-D
    float vacc;     // vertical accuracy, mm
    float hacc;     // horizontal accuracy, mm
    float sacc;     // speed accuracy, mm/s
    uint32_t gpsSatelliteNumberUsed;
    uint32_t glonassSatelliteNumberUsed;
    uint16_t totalSatelliteNumberUsed;
    uint16_t gpsCounter; // fixes since power-on, wrapping
};
static_assert(sizeof(SdkGpsDetails) == 36);

// Data-channel addresses of the low-speed channel.
enum SdkChannelAddress : uint8_t {
    SDK_CHANNEL_ADDRESS_EXTENSION_PORT = 4, // the onboard device on the extension port (the DLS)
    SDK_CHANNEL_ADDRESS_MASTER_RC_APP = 5,  // the pilot's mobile application
};
constexpr std::size_t SDK_LOW_SPEED_MAX = 255; // bytes of one low-speed message

struct SdkChannelHeader {
    uint8_t address; // SdkChannelAddress
};

struct SdkBandwidthProportion {
    uint8_t dataStream;     // per cent
    uint8_t videoStream;    // per cent
    uint8_t downloadStream; // per cent; the three add up to 100
};
static_assert(sizeof(SdkBandwidthProportion) == 3);

// Sent by the aircraft right after each PPS pulse (one a second, on the whole UTC second).
struct SdkPpsTime {
    uint64_t utcUs; // UTC of the pulse, us since 1970
};
static_assert(sizeof(SdkPpsTime) == 8);

// Followed by `count` uint64 event times, UTC us since 1970.
struct SdkPositionRequest {
    uint16_t taskIndex;
    uint8_t count; // 1 to SDK_POSITION_MAX_EVENTS
};
static_assert(sizeof(SdkPositionRequest) == 3);
constexpr std::size_t SDK_POSITION_MAX_EVENTS = 16;

enum SdkPositionProperty : uint8_t {
    SDK_POSITION_SOLUTION_NONE = 0,
    SDK_POSITION_SOLUTION_SINGLE_PNT = 16,
    SDK_POSITION_SOLUTION_FLOAT = 34,
    SDK_POSITION_SOLUTION_FIXED = 50,
};

struct SdkPositionRecord {
    double longitude;         // degrees
    double latitude;          // degrees
    double height;            // m above sea level
    float longitudeDeviation; // standard deviation, m
    float latitudeDeviation;  // m
    float heightDeviation;    // m
    uint8_t solutionProperty; // SdkPositionProperty
};
static_assert(sizeof(SdkPositionRecord) == 37);

struct SdkMopBind {
    uint16_t channelPort; // e.g. 49152
    uint8_t reliable;     // 1: reliable transmission (the only kind carried)
};
static_assert(sizeof(SdkMopBind) == 3);

struct SdkMopConnect {
    uint16_t channelPort;
    uint16_t connection; // the aircraft's number for it, never 0
};
static_assert(sizeof(SdkMopConnect) == 4);

struct SdkMopConnection {
    uint16_t connection;
};
static_assert(sizeof(SdkMopConnection) == 2);
// Data bytes one frame carries.
constexpr std::size_t SDK_MOP_DATA_MAX = SDK_FRAME_MAX_PAYLOAD - sizeof(SdkMopConnection);

struct SdkVideoStreamType {
    uint8_t type; // 0 custom H.264 (one picture per push run), 1 the SDK's (access unit delimiters)
};

struct SdkVideoAddress {
    char ip[16]; // NUL-padded dotted quad
    uint16_t port;
};
static_assert(sizeof(SdkVideoAddress) == 18);

struct SdkCameraCall {
    uint16_t token;  // the aircraft's number for the call, echoed in the return
    uint8_t handler; // SdkCameraHandler
};
static_assert(sizeof(SdkCameraCall) == 3);

struct SdkCameraReturn {
    uint16_t token;
    uint32_t code; // the handler's return code (0 success; 228 not in this state, ...)
};
static_assert(sizeof(SdkCameraReturn) == 6);

struct SdkCameraSystemState {
    uint8_t cameraMode;
    uint8_t shootingState;
    uint8_t isStoring;
    uint8_t isShootingIntervalStart;
    uint16_t intervalTimeSeconds; // countdown to the next interval shot
    uint16_t intervalCount;       // interval shots left
    uint8_t isRecording;
    uint16_t recordingTimeSeconds;
    uint8_t isOverheating;
    uint8_t hasError;
};
static_assert(sizeof(SdkCameraSystemState) == 13);

struct SdkCameraSdCardState {
    uint8_t flags; // bit 0 inserted, 1 verified, 2 initialising, 3 read-only, 4 formatting, 5 full,
                   // 6 invalid format, 7 error
    uint32_t totalMB;
    uint32_t remainMB;
    uint32_t availableCaptures;
    uint32_t availableRecordingSeconds;
};
static_assert(sizeof(SdkCameraSdCardState) == 17);

struct SdkCameraInterval {
    uint8_t captureCount; // 255: without end
    uint16_t seconds;
};
static_assert(sizeof(SdkCameraInterval) == 3);

// Bytes of one call's arguments or results at most.
constexpr std::size_t SDK_CAMERA_ARGS_MAX = 32;

#pragma pack(pop)

// Appends a record's bytes to a payload being built.
template <typename T> void sdkPut(std::vector<uint8_t> &out, const T &record)
{
    static_assert(std::is_trivially_copyable_v<T>);
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    out.insert(out.end(), p, p + sizeof(T));
}

// Copies a record out of a payload at `offset`; false when the payload is too short.
template <typename T> bool sdkGet(std::span<const uint8_t> in, std::size_t offset, T &record)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > in.size() || in.size() - offset < sizeof(T))
        return false;
    std::memcpy(&record, in.data() + offset, sizeof(T));
    return true;
}
