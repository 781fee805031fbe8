// The camera's command table: the handlers of the camera command codes (identity, storage, bands,
// light-sensor identity, defaults, card format, picture format, single shot, trigger mode,
// grey-board control, reference and pictures, route flag, image transmission), the heartbeat the
// camera sends, and loadApisProtocolFunction, which installs them on a command channel. Each
// handler answers once with its request's code. The settings, trigger, grey-board and transmission
// state they change belong to their own modules; the handlers keep none of their own. The shell
// handlers of codes 144 and 145 are not in this table: the production link installs them in its own.
#pragma once

#include "api_protocol.h"
#include "greyboard_ref.h"

#include <cstddef>
#include <cstdint>

// Codes of the table that the zone list of api_protocol.h does not name already.
enum apiCameraCmd : uint8_t {
    API_CMD_GET_CAMERA_SN = 1,
    API_CMD_GET_CAMERA_VER = 2,
    API_CMD_GET_STORAGE_INFO = 3,
    API_CMD_GET_BAND_INFO = 4,
    API_CMD_GET_DLS_SN = 5,
    API_CMD_GET_DLS_VER = 6,
    API_CMD_FORMAT_STORAGE = 17,
    API_CMD_SET_PIC_FORMAT = 19,
    API_CMD_SET_CAPTURE_MODE = 33,
    API_CMD_SET_SHOOTING_GRAY = 34,
    API_CMD_SET_GREYBOARD_REF = 43,
    API_CMD_SET_POSITION = 66,
    API_CMD_SET_TRANSMIT_TAG = 83,
    API_CMD_GET_TRANSMIT_TAG = 84,
    API_CMD_SHELL_SYNC = 145,
};

constexpr uint8_t API_QUERY = 0xFF; // a one-byte request of this value asks for the current value

// The heartbeat the camera sends (code 0).
#pragma pack(push, 1)
struct apiHeartBeatPayload {
    char sn[12];     // camera serial number, not terminated when 12 long
    uint16_t status; // camera status word
    int16_t pcbTemp; // board temperature, 0.01 degC, truncated toward zero
    uint32_t flags;  // API_HEART_FLAG_*
};
#pragma pack(pop)
static_assert(sizeof(apiHeartBeatPayload) == 20);
static_assert(offsetof(apiHeartBeatPayload, status) == 12);
static_assert(offsetof(apiHeartBeatPayload, pcbTemp) == 14);
static_assert(offsetof(apiHeartBeatPayload, flags) == 16);
constexpr uint32_t API_HEART_FLAG_JPEG = 1u << 0;      // pictures are JPEG, else TIFF
constexpr uint32_t API_HEART_FLAG_PIC_TRANS = 1u << 3; // image transmission on

// The trigger-mode request and answer (code 33): a mode and four 32-bit fields.
constexpr uint16_t API_TRI_MODE_LEN = 20;

// Installs the camera command table in the channel's apisPort. The table is one constant shared
// by every channel. 0, or -1 for a null channel.
int loadApisProtocolFunction(ApiProtocolHandle *channel);

// The heartbeat slot: sends the heartbeat payload with code 0.
void protocolSendHeartBeat(ApiProtocolHandle *channel);

// Handlers: (channel, payload, length); each answers through the channel's sender.
void protocolHandleHeartBeat(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetCameraSn(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetCameraVer(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetCameraSD(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetCameraWaveBand(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetDlsSn(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetDlsVersion(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetCameraDef(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
// Blocks the command thread until the format has finished, at most about 15 s.
void protocolCameraStorageFormat(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetCameraImageFormat(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolCameraShoot(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
// A change blocks the command thread until the trigger thread has taken it, at most 1 s.
void protocolSetCameraTriMode(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetShootingGray(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetGreyBoardRef(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetGreyBoardInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetPositionInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetImageTransmit(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetImageTransmitTag(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolGetImageTransmitTag(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
// Production link only (codes 144 and 145).
void protocolSetCameraReboot(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
void protocolSetCameraSync(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);

// Where code 44 hands a checked copy of the grey-board picture record: the reflectance pipeline
// registers its setGrayBoardInfo here. The record lives only for the call; the receiver copies what
// it keeps. Its result is the answer byte. Without a receiver the command is answered 0.
using grayBoardInfoHandlerFn = int (*)(const GRAYPICTURESINFO &info);
void setGrayBoardInfoHandler(grayBoardInfoHandlerFn handler);
