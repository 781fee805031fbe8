// Command frame channel: opening, stream reassembly, validation, duplicate filter, zone dispatch,
// frame building and the file stream blocks.
#include "api_protocol.h"

#include "log.h"
#include "mempool.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace {

// Shared by every channel: openApiChannel calls create and closeApiChannel calls destroy through
// whatever ops are set at that moment.
const apiFileStreamOps *fileStreamOps = nullptr;

// All multi-byte fields of the frames are little-endian.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

void wr16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte 4: frameType in bit 0, frameVer 1 in bits 1-7.
uint8_t typeByte(uint8_t ack) { return static_cast<uint8_t>((ack & 1) | (1 << 1)); }

// Order matters: the length goes into bytes 1-2 before the CRC16 over bytes 0-8 covers it, and the
// CRC32 over everything but its own last 4 bytes is computed last so it covers the header check
// too.
void sealFrame(uint8_t *frame, uint16_t total)
{
    wr16(frame + 1, total);
    wr16(frame + 9, data_stream_crc16_calc(frame, 9));
    wr32(frame + total - 4, data_stream_crc32_calc(frame, total - 4u));
}

// Builds the frame in a MEMP_1K pool block and frees it right after the send port returns, so the
// port must not keep the pointer; a zero length means building failed and nothing is sent.
void sendFrame(ApiProtocolHandle *channel, uint8_t ack, uint8_t cmdID, const uint8_t *payload, uint16_t len)
{
    if (!channel)
        return;
    uint8_t *frame = nullptr;
    uint16_t n = getQportTransfetPacket(channel, &frame, ack, cmdID, payload, len);
    if (n == 0)
        return;
    if (channel->ApiProtocolSendPort)
        channel->ApiProtocolSendPort(frame, n);
    memp_free(MEMP_1K, frame);
}

// One input piece that fits the receive buffer.
int processPiece(ApiProtocolHandle *ch, const uint8_t *bytes, uint16_t n)
{
    // When the new bytes do not fit after the held ones, the held bytes are discarded. Example:
    // max 512, 500 held, 20 new: the offset resets and the 20 bytes land at the start.
    if (ch->cmdRxBufOffset + static_cast<uint32_t>(n) > ch->cmdRxBufMax)
        ch->cmdRxBufOffset = 0; // a frame that can never complete is given up here
    std::memcpy(ch->cmdRxBuf + ch->cmdRxBufOffset, bytes, n);
    uint32_t total = ch->cmdRxBufOffset + n;

    int frames = 0;
    uint32_t i = 0;
    bool stopped = false;
    // Bytes that are not a head byte are skipped one at a time; a head byte with too few bytes
    // behind it, or a frame still incomplete, stops the scan so its bytes are kept for the next
    // read.
    while (i < total) {
        if (ch->cmdRxBuf[i] != API_FRAME_HEAD) {
            ++i;
            continue;
        }
        uint32_t remain = total - i;
        if (remain < API_FRAME_HEADER_LEN) {
            consoleDebug("cmd data lenght < protocol head lenght\n"); // routine when a read cuts a header
            stopped = true;
            break;
        }
        // A positive result is the frame's length and is consumed whole; a negative error other
        // than incomplete moves on by one byte.
        int r = processProtocolKernelPkt(ch, ch->cmdRxBuf + i, static_cast<uint16_t>(remain));
        if (r == API_PKT_INCOMPLETE) {
            stopped = true;
            break;
        }
        if (r > 0) {
            i += static_cast<uint32_t>(r);
            ++frames;
        } else {
            ++i; // resynchronise one byte later
        }
    }

    // Not stopped: everything was consumed or skipped, so the buffer empties. Stopped at i > 0:
    // the tail moves to the front, e.g. total 30 stopped at 12 leaves 18 bytes at offset 0.
    // Stopped at 0: all bytes stay. The 16-bit casts hold because openApiChannel caps the buffer
    // at 0xFFFF.
    if (!stopped) {
        ch->cmdRxBufOffset = 0;
    } else if (i > 0) {
        std::memmove(ch->cmdRxBuf, ch->cmdRxBuf + i, total - i);
        ch->cmdRxBufOffset = static_cast<uint16_t>(total - i);
    } else {
        ch->cmdRxBufOffset = static_cast<uint16_t>(total);
    }
    return frames;
}

// Zone table: first code, end marker, and which array of the handler table serves it.
enum class zoneKind { cmd, mcu };
// Codes first through end - 1 map to slot cmdID - first of one handler array; only the accessor
// matching kind is set, the other is null.
struct zoneDesc {
    uint8_t first;
    uint8_t end;
    zoneKind kind;
    apiCmdHandlerFn const *(*cmdSlots)(const apisFunctionInfo *);
    apiMcuCmdHandlerFn const *(*mcuSlots)(const apisFunctionInfo *);
};

// Each lambda returns a pointer to element 0 of the named array of apisFunctionInfo.
#define ZQ_CMD_ZONE(first, end, field)                                                                                 \
    zoneDesc                                                                                                           \
    {                                                                                                                  \
        first, end, zoneKind::cmd, [](const apisFunctionInfo *a) { return &a->field[0]; }, nullptr                     \
    }
#define ZQ_MCU_ZONE(first, end, field)                                                                                 \
    zoneDesc                                                                                                           \
    {                                                                                                                  \
        first, end, zoneKind::mcu, nullptr, [](const apisFunctionInfo *a) { return &a->field[0]; }                     \
    }

// apiCmdMsgHandle walks these in order and the first range holding the code wins; a code outside
// every range is dropped.
const zoneDesc zones[] = {
    ZQ_CMD_ZONE(API_CMD_HEART, API_ZONE_INFO_END, protocolCameraInfo),
    ZQ_CMD_ZONE(API_CMD_SET_CAM_DEF, API_ZONE_CFG_END, protocolCameraPara),
    ZQ_CMD_ZONE(API_CMD_CAM_TAKEPIC, API_ZONE_CTRL_END, protocolCapturePara),
    ZQ_CMD_ZONE(API_CMD_SET_GPS_MODE, API_ZONE_EXT_DATA_END, protocolExternalData),
    ZQ_CMD_ZONE(API_CMD_IMAGE_TRANSMIT, API_ZONE_TRANSMIT_CONTROL_END, protocolTransmitControl),
    ZQ_CMD_ZONE(API_CMD_SET_CAM_SN, API_ZONE_PROD_END, protocolProduction),
    ZQ_CMD_ZONE(API_CMD_SET_API_NET_IP, API_ZONE_NET_END, protocolNetPara),
    ZQ_CMD_ZONE(API_CMD_SHELL_REBOOT, API_ZONE_EXT_FUNC_END, protocolExtendFunction),
    ZQ_MCU_ZONE(API_CMD_OPEN_UPGRADE, API_ZONE_MCU_UPGRADE_END, protocolMcuUpgrade),
    ZQ_MCU_ZONE(API_CMD_MCU_HEARTBEAT, API_ZONE_GET_MCU_INFO_END, protocolGetMcuInfo),
    ZQ_MCU_ZONE(API_CMD_SET_MCU_SN, API_ZONE_SET_MCU_END, protocolSetMcuConfig),
};
#undef ZQ_CMD_ZONE
#undef ZQ_MCU_ZONE

// The zones must match the array sizes of the handler table.
static_assert(API_ZONE_INFO_END - API_CMD_HEART == std::extent_v<decltype(apisFunctionInfo::protocolCameraInfo)>);
static_assert(API_ZONE_CFG_END - API_CMD_SET_CAM_DEF == std::extent_v<decltype(apisFunctionInfo::protocolCameraPara)>);
static_assert(API_ZONE_CTRL_END - API_CMD_CAM_TAKEPIC ==
              std::extent_v<decltype(apisFunctionInfo::protocolCapturePara)>);
static_assert(API_ZONE_EXT_DATA_END - API_CMD_SET_GPS_MODE ==
              std::extent_v<decltype(apisFunctionInfo::protocolExternalData)>);
static_assert(API_ZONE_TRANSMIT_CONTROL_END - API_CMD_IMAGE_TRANSMIT ==
              std::extent_v<decltype(apisFunctionInfo::protocolTransmitControl)>);
static_assert(API_ZONE_PROD_END - API_CMD_SET_CAM_SN == std::extent_v<decltype(apisFunctionInfo::protocolProduction)>);
static_assert(API_ZONE_NET_END - API_CMD_SET_API_NET_IP == std::extent_v<decltype(apisFunctionInfo::protocolNetPara)>);
static_assert(API_ZONE_EXT_FUNC_END - API_CMD_SHELL_REBOOT ==
              std::extent_v<decltype(apisFunctionInfo::protocolExtendFunction)>);
static_assert(API_ZONE_MCU_UPGRADE_END - API_CMD_OPEN_UPGRADE ==
              std::extent_v<decltype(apisFunctionInfo::protocolMcuUpgrade)>);
static_assert(API_ZONE_GET_MCU_INFO_END - API_CMD_MCU_HEARTBEAT ==
              std::extent_v<decltype(apisFunctionInfo::protocolGetMcuInfo)>);
static_assert(API_ZONE_SET_MCU_END - API_CMD_SET_MCU_SN ==
              std::extent_v<decltype(apisFunctionInfo::protocolSetMcuConfig)>);

} // namespace

// Meant to be called before channels are opened.
void setApiFileStreamOps(const apiFileStreamOps *ops) { fileStreamOps = ops; }

// The receive buffer is twice cmdProtocolMax, so a held partial frame plus a new read can fit
// together; e.g. 1024 gives a 2048-byte receive buffer and a 1024-byte send limit.
ApiProtocolHandle *openApiChannel(const ApiProtocolRegistHandleinfo *reg)
{
    if (!reg || reg->cmdProtocolMax == 0 || 2u * reg->cmdProtocolMax > 0xFFFF)
        return nullptr; // the held-byte count is 16-bit
    auto *ch = new (std::nothrow) ApiProtocolHandle {};
    if (!ch)
        return nullptr;
    ch->cmdRxBufMax = 2 * reg->cmdProtocolMax;
    ch->cmdTxBufMax = reg->cmdProtocolMax;
    ch->streamRecvMax = reg->streamRecvMax;
    ch->deviceType = reg->deviceType;
    ch->cmdRxBuf = new (std::nothrow) uint8_t[ch->cmdRxBufMax];
    if (!ch->cmdRxBuf) {
        closeApiChannel(ch);
        return nullptr;
    }
    // The duplicate filter compares each incoming seq with cmdClientSeq; starting at 255, only a
    // first frame carrying 255 is filtered.
    ch->cmdClientSeq = 255;
    ch->cmdMasterSeq = 0;
    ch->ApiFrameParse = processProtocolStream;
    ch->apiCmdParseCallBack = apiCmdMsgHandle;
    ch->parseApiFileRecv = parseApiFileRecv;
    ch->sendApiProtocolCameraFrame = sendApiProtocolCameraFrame;
    ch->sendMcuProtocolCameraFrame = sendMcuProtocolCameraFrame;
    ch->LoadApiFileFrameZero = LoadApiFileFrameZero;
    ch->LoadApiFileFrame = LoadApiFileFrame;
    ch->ApiProtocolSendPort = reg->ApiProtocolSendPort;
    ch->ApiStreamSendPort = reg->ApiStreamSendPort;
    ch->openFlag = reg->openFlag;
    if (reg->openFlag & API_OPEN_FILE_STREAM) {
        // At least one byte is allocated even when streamRecvMax is 0.
        ch->streamRecv = new (std::nothrow) uint8_t[reg->streamRecvMax ? reg->streamRecvMax : 1];
        if (!ch->streamRecv) {
            // closeApiChannel copes with this half-built channel: null arrays are deleted as
            // no-ops and a null fileObj skips destroy.
            closeApiChannel(ch);
            return nullptr;
        }
        ch->streamClientSeq = 255;
        ch->streamMasterSeq = 1;
        if (fileStreamOps && fileStreamOps->create) {
            ch->fileObj = fileStreamOps->create(ch, reg);
            if (!ch->fileObj) {
                closeApiChannel(ch);
                return nullptr;
            }
        }
    }
    return ch;
}

void closeApiChannel(ApiProtocolHandle *channel)
{
    if (!channel)
        return;
    // The file object is destroyed first, while the buffers it was created alongside still exist.
    if (channel->fileObj && fileStreamOps && fileStreamOps->destroy)
        fileStreamOps->destroy(channel->fileObj);
    delete[] channel->streamRecv;
    delete[] channel->cmdRxBuf;
    delete channel;
}

// Only the greyboard info command may carry the larger payload; dispatchProtocolPacket sizes its
// copy buffer for that larger limit.
uint16_t apiRxPayloadMax(uint8_t cmdID)
{
    return cmdID == API_CMD_GET_GREYBOARD_INFO ? API_RX_GREYBOARD_INFO_LEN : API_RX_PAYLOAD_MAX;
}

int processProtocolStream(ApiProtocolHandle *channel, const uint8_t *bytes, uint16_t n)
{
    if (!channel || !bytes || n == 0)
        return 0;
    // A read larger than the whole buffer is taken in buffer-sized pieces rather than overrunning it.
    int frames = 0;
    while (n > 0) {
        // Example: with a 2048-byte buffer, a 5000-byte read goes in as 2048, 2048 and 904.
        uint16_t piece = static_cast<uint16_t>(n < channel->cmdRxBufMax ? n : channel->cmdRxBufMax);
        frames += processPiece(channel, bytes, piece);
        bytes += piece;
        n = static_cast<uint16_t>(n - piece);
    }
    return frames;
}

// The header CRC16 is checked before the length is trusted, so a stray head byte cannot claim the
// bytes after it; on success the frame's total length is returned so the caller can skip past it.
int processProtocolKernelPkt(ApiProtocolHandle *channel, const uint8_t *frame, uint16_t avail)
{
    if (avail < API_FRAME_HEADER_LEN)
        return API_PKT_INCOMPLETE;
    uint16_t crc16 = data_stream_crc16_calc(frame, 9);
    uint16_t rx16 = rd16(frame + 9);
    if (crc16 != rx16) {
        lg_printf(LG_LOG_WARNIG, "@@@[API]: check crc16 error: %x %x\n", crc16, rx16);
        return API_PKT_CRC16_ERR;
    }
    uint16_t len = rd16(frame + 1);
    if (len < API_FRAME_OVERHEAD) {
        // A header whose CRC happens to match but cannot hold a CRC32: skip it like a CRC error.
        lg_printf(LG_LOG_WARNIG, "@@@[API]: frame length error: %u\n", len);
        return API_PKT_CRC16_ERR;
    }
    // The caller keeps the bytes from this head onwards and retries when more arrive; a frame
    // longer than the receive buffer never completes and is given up by processPiece's reset.
    if (avail < len)
        return API_PKT_INCOMPLETE;
    uint32_t crc32 = data_stream_crc32_calc(frame, len - 4u);
    uint32_t rx32 = rd32(frame + len - 4);
    if (crc32 != rx32) {
        lg_printf(LG_LOG_WARNIG, "@@@[API]: check crc32 error: %x %x\n", crc32, rx32);
        return API_PKT_CRC32_ERR;
    }
    // The dispatch result is not passed on: a duplicate or oversize frame is still consumed as a
    // whole frame.
    dispatchProtocolPacket(channel, frame);
    return len;
}

int dispatchProtocolPacket(ApiProtocolHandle *channel, const uint8_t *frame)
{
    // Payload length is the total length minus header and CRC32.
    uint16_t n = static_cast<uint16_t>(rd16(frame + 1) - API_FRAME_OVERHEAD);
    uint8_t seq = frame[3];
    if ((channel->openFlag & API_OPEN_DUP_FILTER) && seq == channel->cmdClientSeq)
        return API_DISPATCH_DUPLICATE;
    if (n > apiRxPayloadMax(frame[6]))
        return API_DISPATCH_TOO_LONG;
    static_assert(API_RX_GREYBOARD_INFO_LEN >= API_RX_PAYLOAD_MAX);
    uint8_t copy[API_RX_GREYBOARD_INFO_LEN];
    // The handler gets a copy because processPiece moves the receive buffer's bytes after the
    // scan.
    std::memcpy(copy, frame + API_FRAME_HEADER_LEN, n);
    // The sequence number is recorded only for frames that pass both checks above.
    channel->cmdClientSeq = seq;
    if (channel->apiCmdParseCallBack)
        channel->apiCmdParseCallBack(channel, frame[5], frame[6], copy, n);
    return 1;
}

void apiCmdMsgHandle(ApiProtocolHandle *channel, uint8_t deviceType, uint8_t cmdID, const uint8_t *payload,
                     uint16_t len)
{
    if (!channel || !channel->apisPort)
        return;
    for (const zoneDesc &z : zones) {
        if (cmdID < z.first || cmdID >= z.end)
            continue;
        // Every range passed the static_asserts against its array's extent, so this slot is always
        // in bounds; a null slot means the command has no handler and the frame is dropped.
        unsigned slot = cmdID - z.first;
        if (z.kind == zoneKind::cmd) {
            if (apiCmdHandlerFn fn = z.cmdSlots(channel->apisPort)[slot])
                fn(channel, payload, len);
        } else {
            if (apiMcuCmdHandlerFn fn = z.mcuSlots(channel->apisPort)[slot])
                fn(channel, deviceType, payload, len);
        }
        return;
    }
}

// The length field first holds the header length, which fillQportPacketDataField reads as its
// write position for the payload before sealing; bytes 7-8 are written as zero.
uint16_t apiBuildFrame(uint8_t *out, uint8_t seq, uint8_t ack, uint8_t devType, uint8_t cmdID, const uint8_t *payload,
                       uint16_t n)
{
    out[0] = API_FRAME_HEAD;
    out[3] = seq;
    out[4] = typeByte(ack);
    out[5] = devType;
    out[6] = cmdID;
    out[7] = 0;
    out[8] = 0;
    wr16(out + 1, API_FRAME_HEADER_LEN);
    return fillQportPacketDataField(out, payload, n, 1);
}

// On success *frame is a MEMP_1K pool block that the caller must free, as sendFrame does. The
// sequence number is taken only after the block is allocated, so a refused frame uses up no
// number.
uint16_t getQportTransfetPacket(ApiProtocolHandle *channel, uint8_t **frame, uint8_t ack, uint8_t cmdID,
                                const uint8_t *payload, uint16_t len)
{
    if (!channel || !frame)
        return 0;
    *frame = nullptr;
    if (channel->cmdTxBufMax > API_TX_BUF_LIMIT) {
        lg_printf(LG_LOG_ERROR, "getQportTransfetPacket malloc err\n");
        return 0;
    }
    // Header, payload and CRC32 together must fit in API_TX_BUF_LIMIT.
    if (len > API_TX_BUF_LIMIT - API_FRAME_OVERHEAD || (len && !payload)) {
        lg_printf(LG_LOG_ERROR, "getQportTransfetPacket: payload of %u bytes refused\n", len);
        return 0;
    }
    auto *buf = static_cast<uint8_t *>(memp_malloc(MEMP_1K));
    if (!buf) {
        lg_printf(LG_LOG_ERROR, "getQportTransfetPacket malloc err\n");
        return 0;
    }
    uint8_t seq = channel->cmdMasterSeq.fetch_add(1, std::memory_order_relaxed);
    *frame = buf;
    return apiBuildFrame(buf, seq, ack, channel->deviceType, cmdID, payload, len);
}

// The length field doubles as the write position: with seal 0 the payload is appended and the
// field advanced, returning 0, so pieces can be added by repeated calls; with seal non-zero the
// final piece is appended and the frame sealed. Example: header length H and 3 bytes give a total
// of H + 3 + 4.
uint16_t fillQportPacketDataField(uint8_t *frame, const uint8_t *payload, uint16_t len, uint8_t seal)
{
    uint16_t at = rd16(frame + 1);
    if (len)
        std::memcpy(frame + at, payload, len);
    at = static_cast<uint16_t>(at + len);
    if (!seal) {
        wr16(frame + 1, at);
        return 0;
    }
    uint16_t total = static_cast<uint16_t>(at + API_FRAME_CRC32_LEN);
    sealFrame(frame, total);
    return total;
}

void sendApiProtocolCameraFrame(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len)
{
    sendFrame(channel, 1, cmdID, payload, len);
}

void sendMcuProtocolCameraFrame(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len)
{
    sendFrame(channel, 0, cmdID, payload, len);
}

uint32_t LoadApiFileFrameZero(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t fileCrc32, uint32_t fileSize,
                              uint32_t frameTotle, const char *fileName, const char *sn)
{
    Pkt_api_fileZero_info z {};
    z.head = API_FILE_HEAD;
    for (std::size_t i = 0; sn && i < sizeof z.sn && sn[i]; ++i)
        z.sn[i] = sn[i]; // 12 characters, no terminator when the number is that long
    z.seq = channel ? channel->streamMasterSeq : 0;
    z.frame = 0;
    z.frameLen = sizeof z;
    z.fileCrc32 = fileCrc32;
    z.fileSize = fileSize;
    z.frameTotle = frameTotle;
    // The zero-initialised struct supplies the terminator, since at most size - 1 characters are
    // copied.
    if (fileName)
        std::strncpy(z.fileName, fileName, sizeof z.fileName - 1);
    std::memcpy(buffer, &z, sizeof z);
    // The CRC16 covers every byte of the block before its crc16 field, computed on the copy in
    // buffer.
    wr16(buffer + offsetof(Pkt_api_fileZero_info, crc16),
         data_stream_crc16_calc(buffer, offsetof(Pkt_api_fileZero_info, crc16)));
    return sizeof z;
}

// Data blocks carry no check of their own; buffer must hold the header plus len bytes, and
// frameLen counts both.
uint32_t LoadApiFileFrame(ApiProtocolHandle *channel, uint8_t *buffer, uint32_t block, const uint8_t *data,
                          uint32_t len)
{
    Pkt_api_file_info h {};
    h.head = API_FILE_HEAD;
    h.seq = channel ? channel->streamMasterSeq : 0;
    h.frame = block;
    h.frameLen = len + sizeof h;
    std::memcpy(buffer, &h, sizeof h);
    if (len)
        std::memcpy(buffer + sizeof h, data, len);
    return len + sizeof h;
}

// Scans for head bytes; a reset or done command anywhere, or a pull that fills the whole chunk,
// marks all n bytes as handled. A head with too few bytes behind it or an unknown frameLen ends
// the scan with what was found so far.
int parseApiFileRecv(ApiProtocolHandle *, const uint8_t *bytes, uint16_t n, uint32_t *cmd, uint32_t *frameId)
{
    if (!bytes)
        return 0;
    int found = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (bytes[i] != API_FILE_HEAD)
            continue;
        if (n - i < sizeof(Pkt_api_file_recv)) {
            lg_printf(LG_LOG_DEBUG, "@@@[API Media]: received data lenth < Pkt_api_file_recv\n");
            return found;
        }
        uint16_t frameLen = rd16(bytes + i + offsetof(Pkt_api_file_recv, frameLen));
        if (frameLen != sizeof(Pkt_api_file_recv) && frameLen != sizeof(Pkt_api_file_recvPull))
            return found;
        uint32_t c = rd32(bytes + i + offsetof(Pkt_api_file_recv, cmd));
        if (c == API_FILE_CMD_RESET || c == API_FILE_CMD_DONE) {
            if (cmd)
                *cmd = c;
            // Scanning continues, so a later command in the same chunk overwrites *cmd.
            found = n;
        } else if (c == API_FILE_CMD_PULL && n == sizeof(Pkt_api_file_recvPull) &&
                   n - i >= sizeof(Pkt_api_file_recvPull)) {
            // A pull is only taken when it is the whole chunk; a second head byte inside that chunk
            // must not read its frameId beyond the end.
            if (cmd)
                *cmd = c;
            if (frameId)
                *frameId = rd32(bytes + i + offsetof(Pkt_api_file_recvPull, frameId));
            found = n;
        }
    }
    return found;
}
