// Command frame shared by every command link and both co-processor links: the two CRCs, the
// channel object that reassembles frames from a byte stream, validates them and hands them to a
// handler table by command-code zone, the frame builders, and the file stream blocks that travel
// beside the frames on a media connection. Transports, command handlers and the file-transfer
// procedure belong to their own modules; a channel only knows the send functions it was given.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "wire records are little-endian");

// ---- checksums -------------------------------------------------------------------------------

constexpr uint16_t API_CRC16_INIT = 0x3AA3;
constexpr uint32_t API_CRC32_INIT = 0x00003AA3;

// Reflected 0x8005 (0xA001), no final XOR.
uint16_t crc16_update(uint16_t crc, uint8_t byte);
// Reflected 0x04C11DB7 (0xEDB88320), no final XOR.
uint32_t crc32_update(uint32_t crc, uint8_t byte);
// Continue a CRC over a block (for checksums built piece by piece, such as a whole file).
uint16_t crc16_update_block(uint16_t crc, const uint8_t *data, std::size_t len);
uint32_t crc32_update_block(uint32_t crc, const uint8_t *data, std::size_t len);
// A whole block from the start values above.
uint16_t data_stream_crc16_calc(const uint8_t *data, std::size_t len);
uint32_t data_stream_crc32_calc(const uint8_t *data, std::size_t len);

// ---- the frame ------------------------------------------------------------------------------

enum deviceType : uint8_t {
    API_APP = 0,
    API_ZQ350 = 1,
    API_ZQ350V2 = 2, // the camera itself
    API_RX220 = 3,
    API_RX260 = 4,
    API_ZQ250 = 5,
    API_CO = 11,
    API_DLS = 12,
};

constexpr uint8_t API_FRAME_HEAD = 0xAA;
constexpr uint16_t API_FRAME_HEADER_LEN = 11;
constexpr uint16_t API_FRAME_CRC32_LEN = 4;
constexpr uint16_t API_FRAME_OVERHEAD = API_FRAME_HEADER_LEN + API_FRAME_CRC32_LEN; // 15
constexpr uint16_t API_RX_PAYLOAD_MAX = 200; // longer payloads are dropped on reception, except:
// Code 44 carries the 264-byte grey-board picture record, so its limit is that record's size.
constexpr uint16_t API_RX_GREYBOARD_INFO_LEN = 264;
constexpr uint32_t API_TX_BUF_LIMIT = 1024; // frames are built in one 1 KB pool block

#pragma pack(push, 1)
struct apiProtocolMsgHeader {
    uint8_t head;          // 0xAA
    uint16_t len;          // whole frame: header + payload + CRC32, bytes
    uint8_t seq;           // sender's frame counter
    uint8_t frameType : 1; // 1 answer or report from the camera, 0 request to a co-processor
    uint8_t frameVer : 7;  // always 1
    uint8_t deviceType;    // sender
    uint8_t cmdID;
    uint16_t rev;   // 0
    uint16_t crc16; // over bytes 0-8
};
#pragma pack(pop)
static_assert(sizeof(apiProtocolMsgHeader) == 11);
static_assert(offsetof(apiProtocolMsgHeader, len) == 1);
static_assert(offsetof(apiProtocolMsgHeader, seq) == 3);
static_assert(offsetof(apiProtocolMsgHeader, deviceType) == 5);
static_assert(offsetof(apiProtocolMsgHeader, cmdID) == 6);
static_assert(offsetof(apiProtocolMsgHeader, rev) == 7);
static_assert(offsetof(apiProtocolMsgHeader, crc16) == 9);

// ---- command-code zones ---------------------------------------------------------------------
// Each zone's end marker is one past its last code and dispatches nothing.

enum apiCmdZone : uint8_t {
    API_CMD_HEART = 0,
    API_CMD_GET_CAMERA_LOCATION = 8,
    API_ZONE_INFO_END = 9,
    API_CMD_SET_CAM_DEF = 16,
    API_CMD_SET_WORK_MODE = 21,
    API_ZONE_CFG_END = 22,
    API_CMD_CAM_TAKEPIC = 32,
    API_CMD_GET_GREYBOARD_INFO = 44,
    API_ZONE_CTRL_END = 45,
    API_CMD_SET_GPS_MODE = 64,
    API_CMD_TIME_SYNC = 67,
    API_ZONE_EXT_DATA_END = 68,
    API_CMD_IMAGE_TRANSMIT = 80,
    API_CMD_GET_TRANSMIT_INFO = 87,
    API_ZONE_TRANSMIT_CONTROL_END = 88,
    API_CMD_SET_CAM_SN = 96,
    API_CMD_SET_NET_TEST = 107,
    API_ZONE_PROD_END = 108,
    API_CMD_SET_API_NET_IP = 128,
    API_CMD_SET_API_NET_PORT = 131,
    API_ZONE_NET_END = 132,
    API_CMD_SHELL_REBOOT = 144,
    API_CMD_DEL_UPGRADE_FILE = 148,
    API_ZONE_EXT_FUNC_END = 149,
    // co-processor zones
    API_CMD_OPEN_UPGRADE = 192,
    API_CMD_UPGRADE_TRANSMIT = 193,
    API_ZONE_MCU_UPGRADE_END = 194,
    API_CMD_MCU_HEARTBEAT = 208,
    API_CMD_GET_MCU_SN = 209,
    API_CMD_GET_MCU_BARO_DATA = 210,
    API_CMD_GET_MCU_IMU_DATA = 211,
    API_CMD_GET_MCU_IRRADIANCE = 212,
    API_CMD_GET_MCU_GPS_DATA = 213,
    API_CMD_GET_MCU_LOG = 214,
    API_ZONE_GET_MCU_INFO_END = 215,
    API_CMD_SET_MCU_SN = 224,
    API_CMD_SET_MCU_LED = 225,
    API_CMD_MAG_CALIBRATION = 226,
    API_CMD_SET_MCU_SYNC = 227,
    API_CMD_SET_MCU_TRIGGER_TYPE = 228,
    API_CMD_SET_MCU_PREVIEW_TRIGGER = 229,
    API_CMD_SET_DLS_SUBSCRIPTION = 230,
    API_CMD_SET_CO_SUBSCRIPTION = 231,
    API_CMD_SET_MCU_LPM = 232,
    API_ZONE_SET_MCU_END = 233,
};

struct ApiProtocolHandle;

using apiCameraHeartFn = void (*)(ApiProtocolHandle *channel);
using apiCmdHandlerFn = void (*)(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len);
using apiMcuCmdHandlerFn = void (*)(ApiProtocolHandle *channel, uint8_t deviceType, const uint8_t *payload,
                                    uint16_t len);

// Handler table installed by a link's owner; the code minus the zone's first code picks the slot,
// and an empty slot is null.
struct apisFunctionInfo {
    apiCameraHeartFn protocolCameraHeart;       // called by the owner's timer, not by a code
    apiCmdHandlerFn protocolCameraInfo[9];      // 0-8
    apiCmdHandlerFn protocolCameraPara[6];      // 16-21
    apiCmdHandlerFn protocolCapturePara[13];    // 32-44
    apiCmdHandlerFn protocolExternalData[4];    // 64-67
    apiCmdHandlerFn protocolTransmitControl[8]; // 80-87
    apiCmdHandlerFn protocolProduction[12];     // 96-107
    apiCmdHandlerFn protocolNetPara[4];         // 128-131
    apiCmdHandlerFn protocolExtendFunction[5];  // 144-148
    apiMcuCmdHandlerFn protocolMcuUpgrade[2];   // 192-193
    apiMcuCmdHandlerFn protocolGetMcuInfo[7];   // 208-214
    apiMcuCmdHandlerFn protocolSetMcuConfig[9]; // 224-232
};

// ---- file stream blocks (media connection, not framed by 0xAA) ---------------------------------

constexpr uint8_t API_FILE_HEAD = 0xAB;
constexpr uint32_t API_FILE_CMD_RESET = 81; // start the file again from block zero
constexpr uint32_t API_FILE_CMD_DONE = 82;
constexpr uint32_t API_FILE_CMD_PULL = 83; // send block frameId

#pragma pack(push, 1)
struct Pkt_api_fileZero_info {
    uint8_t head;        // 0xAB
    char sn[12];         // camera serial number, not terminated when 12 long
    uint8_t seq;         // streamMasterSeq
    uint32_t frame;      // 0
    uint32_t frameLen;   // 186
    uint32_t fileCrc32;  // CRC32 of the whole file
    uint32_t fileSize;   // bytes
    uint32_t frameTotle; // blocks of the file, block zero included
    char fileName[150];  // NUL-terminated, rest zero
    uint16_t crc16;      // over bytes 0-183
};
struct Pkt_api_file_info {
    uint8_t head;      // 0xAB
    uint8_t seq;       // streamMasterSeq
    uint32_t frame;    // block number
    uint32_t frameLen; // data length + 10
};
struct Pkt_api_file_recv {
    uint8_t head; // 0xAB
    uint8_t seq;
    uint16_t frameLen; // 8
    uint32_t cmd;
};
struct Pkt_api_file_recvPull {
    uint8_t head; // 0xAB
    uint8_t seq;
    uint16_t frameLen; // 12
    uint32_t cmd;      // 83
    uint32_t frameId;  // block asked for
};
#pragma pack(pop)
static_assert(sizeof(Pkt_api_fileZero_info) == 186);
static_assert(offsetof(Pkt_api_fileZero_info, seq) == 13);
static_assert(offsetof(Pkt_api_fileZero_info, frame) == 14);
static_assert(offsetof(Pkt_api_fileZero_info, frameLen) == 18);
static_assert(offsetof(Pkt_api_fileZero_info, fileCrc32) == 22);
static_assert(offsetof(Pkt_api_fileZero_info, fileSize) == 26);
static_assert(offsetof(Pkt_api_fileZero_info, frameTotle) == 30);
static_assert(offsetof(Pkt_api_fileZero_info, fileName) == 34);
static_assert(offsetof(Pkt_api_fileZero_info, crc16) == 184);
static_assert(sizeof(Pkt_api_file_info) == 10);
static_assert(offsetof(Pkt_api_file_info, frame) == 2);
static_assert(offsetof(Pkt_api_file_info, frameLen) == 6);
static_assert(sizeof(Pkt_api_file_recv) == 8);
static_assert(offsetof(Pkt_api_file_recv, cmd) == 4);
static_assert(sizeof(Pkt_api_file_recvPull) == 12);
static_assert(offsetof(Pkt_api_file_recvPull, frameId) == 8);

// ---- the channel ----------------------------------------------------------------------------

constexpr uint8_t API_OPEN_FILE_STREAM = 0x01; // openFlag bit 0
constexpr uint8_t API_OPEN_DUP_FILTER = 0x04;  // openFlag bit 2

struct ApiFileTransferControl; // the file-transfer module's per-channel state

using ApiFrameParseFn = int (*)(ApiProtocolHandle *channel, const uint8_t *bytes, uint16_t len);
using apiCmdParseCallBackFn = void (*)(ApiProtocolHandle *channel, uint8_t deviceType, uint8_t cmdID,
                                       const uint8_t *payload, uint16_t len);
using ApiProtocolSendPortFn = int (*)(const uint8_t *bytes, uint16_t len);
using ApiStreamSendPortFn = int (*)(const uint8_t *bytes, uint32_t len);
using parseApiFileRecvFn = int (*)(ApiProtocolHandle *channel, const uint8_t *bytes, uint16_t n, uint32_t *cmd,
                                   uint32_t *frameId);
using sendCameraFrameFn = void (*)(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len);
using LoadApiFileFrameZeroFn = uint32_t (*)(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t fileCrc32,
                                            uint32_t fileSize, uint32_t frameTotle, const char *fileName,
                                            const char *sn);
using LoadApiFileFrameFn = uint32_t (*)(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t block,
                                        const uint8_t *data, uint32_t len);

struct ApiProtocolRegistHandleinfo {
    apiCmdParseCallBackFn apiCmdParseCallBack; // ignored: the dispatcher is fixed
    ApiProtocolSendPortFn ApiProtocolSendPort;
    ApiStreamSendPortFn ApiStreamSendPort;
    uint32_t cmdProtocolMax;
    uint32_t streamRecvMax;
    uint8_t deviceType;
    uint32_t timeOutTick;   // ms
    uint32_t fileBlockTick; // µs
    uint8_t openFlag;
    uint8_t fileTransferFlag;
    uint32_t fileTransferBlock; // data bytes per file block
};

struct ApiProtocolHandle {
    ApiFrameParseFn ApiFrameParse;             // processProtocolStream
    apiCmdParseCallBackFn apiCmdParseCallBack; // apiCmdMsgHandle
    ApiProtocolSendPortFn ApiProtocolSendPort;
    ApiStreamSendPortFn ApiStreamSendPort;
    parseApiFileRecvFn parseApiFileRecv;
    uint32_t cmdRxBufMax; // 2 x cmdProtocolMax
    uint32_t cmdTxBufMax; // cmdProtocolMax, at most 1024
    uint8_t *cmdRxBuf;
    uint16_t cmdRxBufOffset; // bytes held in cmdRxBuf
    uint8_t cmdClientSeq;    // seq of the last accepted frame; 255 at start
    // Answers are built from several threads (handlers, timers, requesters), so the counter is
    // atomic; nothing else of the channel is shared between threads.
    std::atomic<uint8_t> cmdMasterSeq; // next seq to send
    uint8_t streamClientSeq;
    uint8_t streamMasterSeq; // file counter of the stream side, never 0
    uint32_t streamRecvMax;
    uint8_t *streamRecv;
    uint8_t openFlag;
    uint8_t deviceType; // written into every frame sent
    ApiFileTransferControl *fileObj;
    void *config;
    void *product;
    sendCameraFrameFn sendApiProtocolCameraFrame;
    sendCameraFrameFn sendMcuProtocolCameraFrame;
    LoadApiFileFrameZeroFn LoadApiFileFrameZero;
    LoadApiFileFrameFn LoadApiFileFrame;
    const apisFunctionInfo *apisPort;
    void *owner; // free for the link's owner (emulators keep their unit here)
};

// The file-transfer module plugs its per-channel object in here; channels opened with a file
// stream before it is set (or without it, in tests) have no fileObj.
struct apiFileStreamOps {
    ApiFileTransferControl *(*create)(ApiProtocolHandle *channel, const ApiProtocolRegistHandleinfo *reg);
    void (*destroy)(ApiFileTransferControl *obj);
};
void setApiFileStreamOps(const apiFileStreamOps *ops);

ApiProtocolHandle *openApiChannel(const ApiProtocolRegistHandleinfo *reg);
// Channels live for the whole process on the camera; owners that do end (tests, emulators) free
// theirs here.
void closeApiChannel(ApiProtocolHandle *channel);

// Receiving.
// The longest payload a received frame of `cmdID` may carry to its handler.
uint16_t apiRxPayloadMax(uint8_t cmdID);
int processProtocolStream(ApiProtocolHandle *channel, const uint8_t *bytes, uint16_t n);
constexpr int API_PKT_CRC16_ERR = -1;
constexpr int API_PKT_INCOMPLETE = -2;
constexpr int API_PKT_CRC32_ERR = -3;
int processProtocolKernelPkt(ApiProtocolHandle *channel, const uint8_t *frame, uint16_t avail);
constexpr int API_DISPATCH_DUPLICATE = -13;
constexpr int API_DISPATCH_TOO_LONG = -14;
int dispatchProtocolPacket(ApiProtocolHandle *channel, const uint8_t *frame);
void apiCmdMsgHandle(ApiProtocolHandle *channel, uint8_t deviceType, uint8_t cmdID, const uint8_t *payload,
                     uint16_t len);

// Building and sending.
// Encodes a whole frame into `out` (at least 15 + n bytes); returns its length. Needs no pool, so
// that the emulators can use it.
uint16_t apiBuildFrame(uint8_t *out, uint8_t seq, uint8_t ack, uint8_t devType, uint8_t cmdID, const uint8_t *payload,
                       uint16_t n);
// Builds a frame in a MEMP_1K block; returns its length, 0 on failure. The caller frees the block.
uint16_t getQportTransfetPacket(ApiProtocolHandle *channel, uint8_t **frame, uint8_t ack, uint8_t cmdID,
                                const uint8_t *payload, uint16_t len);
uint16_t fillQportPacketDataField(uint8_t *frame, const uint8_t *payload, uint16_t len, uint8_t seal);
void sendApiProtocolCameraFrame(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len);
void sendMcuProtocolCameraFrame(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len);

// File stream blocks.
uint32_t LoadApiFileFrameZero(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t fileCrc32, uint32_t fileSize,
                              uint32_t frameTotle, const char *fileName, const char *sn);
uint32_t LoadApiFileFrame(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t block, const uint8_t *data,
                          uint32_t len);
int parseApiFileRecv(ApiProtocolHandle *channel, const uint8_t *bytes, uint16_t n, uint32_t *cmd, uint32_t *frameId);
