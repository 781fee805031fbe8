// Framing of the SDK serial link between the payload SDK core stand-in (camera side) and the
// aircraft simulator: one frame layout, its encoder, and a streaming decoder that finds frames in a
// byte stream with garbage in it. What the command sets and ids mean belongs to the two ends.
//
// A frame, all multi-byte fields little-endian:
//
//   offset size field
//   0      1    start byte, 0xA5
//   1      1    version, 1
//   2      2    payload length N, 0..SDK_FRAME_MAX_PAYLOAD
//   4      1    message type: 0 request (wants an ack), 1 ack, 2 push (no ack)
//   5      1    command set
//   6      1    command id
//   7      1    reserved, 0
//   8      2    sequence number; an ack carries the sequence number of its request
//   10     2    header check: CRC-16/MODBUS (poly 0x8005 reflected, init 0xFFFF) of bytes 0-9
//   12     N    payload
//   12+N   4    frame check: CRC-32 (the zlib one) of bytes 0 to 11+N
//
// The header has its own check so that a stray start byte in line noise is rejected after 12
// bytes, without waiting for the payload length it seems to announce. The decoder keeps at most
// one largest frame of bytes; a rejected candidate costs only its start byte, so a valid frame
// that begins inside a rejected one is still found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

constexpr uint8_t SDK_FRAME_START = 0xA5;
constexpr uint8_t SDK_FRAME_VERSION = 1;
constexpr std::size_t SDK_FRAME_HEADER_SIZE = 12;   // bytes before the payload
constexpr std::size_t SDK_FRAME_TRAILER_SIZE = 4;   // the frame check
constexpr std::size_t SDK_FRAME_MAX_PAYLOAD = 4080; // so that a frame fits in 4096 bytes
constexpr std::size_t SDK_FRAME_MAX_SIZE = SDK_FRAME_HEADER_SIZE + SDK_FRAME_MAX_PAYLOAD + SDK_FRAME_TRAILER_SIZE;

enum SdkMsgType : uint8_t {
    SDK_MSG_REQUEST = 0, // the peer answers with an ack of the same sequence number
    SDK_MSG_ACK = 1,
    SDK_MSG_PUSH = 2, // unsolicited data (flight data, extension-port bytes); never acked
};

// What identifies a frame apart from its payload.
struct SdkFrameHeader {
    uint8_t type = SDK_MSG_PUSH; // SdkMsgType
    uint8_t cmdSet = 0;          // command set
    uint8_t cmdId = 0;           // command within the set
    uint16_t seq = 0;            // sequence number
};

// A decoded frame; the payload points into the decoder and is valid only during the callback.
struct SdkFrameView {
    SdkFrameHeader header;
    std::span<const uint8_t> payload;
};

// Bytes a frame with `payloadLen` payload bytes takes on the wire.
constexpr std::size_t sdkFrameSize(std::size_t payloadLen)
{
    return SDK_FRAME_HEADER_SIZE + payloadLen + SDK_FRAME_TRAILER_SIZE;
}

// The two checks, exposed for tests and for tools that read link traces.
uint16_t sdkHeaderCrc(const uint8_t *data, std::size_t len);
uint32_t sdkFrameCrc(const uint8_t *data, std::size_t len);

// Writes one frame into `out` (room for `capacity` bytes). Returns the frame's size, or -1 when the
// payload is longer than SDK_FRAME_MAX_PAYLOAD or the frame does not fit.
int encodeSdkFrame(const SdkFrameHeader &header, std::span<const uint8_t> payload, uint8_t *out, std::size_t capacity);
// Appends one frame to `out`; false (and `out` unchanged) when the payload is too long.
bool appendSdkFrame(std::vector<uint8_t> &out, const SdkFrameHeader &header, std::span<const uint8_t> payload);

// Counters of one decoder since it was made or reset.
struct SdkDecoderStats {
    uint64_t frames = 0;       // valid frames handed out
    uint64_t skippedBytes = 0; // bytes dropped while looking for a frame (noise and rejected starts)
    uint64_t badHeaders = 0;   // candidates rejected by version, reserved byte, length or header check
    uint64_t badFrames = 0;    // candidates with a sound header but a wrong frame check
};

// Reassembles frames from a byte stream that may split them anywhere and may carry garbage.
// Not thread-safe: one reader feeds it.
class SdkFrameDecoder {
public:
    using FrameFn = std::function<void(const SdkFrameView &)>;

    SdkFrameDecoder();

    // Takes `len` bytes and hands each complete valid frame to `onFrame`, in stream order. Bytes of
    // a frame not yet complete are kept for the next call. Returns the number of frames handed out.
    std::size_t feed(const uint8_t *data, std::size_t len, const FrameFn &onFrame);
    // Forgets buffered bytes (after the line was reopened, say); counters stay.
    void clear() { used_ = 0; }
    // Bytes held back waiting for the rest of a frame (at most SDK_FRAME_MAX_SIZE - 1).
    std::size_t pending() const { return used_; }
    const SdkDecoderStats &stats() const { return stats_; }

private:
    std::size_t parse(const FrameFn &onFrame);

    std::vector<uint8_t> buf_; // SDK_FRAME_MAX_SIZE bytes
    std::size_t used_ = 0;
    SdkDecoderStats stats_;
};
