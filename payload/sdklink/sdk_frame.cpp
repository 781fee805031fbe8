// SDK link frames: the encoder and the resynchronising stream decoder.
#include "sdk_frame.h"

#include "api_protocol.h"

#include <algorithm>
#include <cstring>

namespace {

// The header check itself is stored right after these bytes, at offsets 10 and 11.
constexpr std::size_t kHeaderCheckedBytes = 10; // bytes 0-9 are covered by the header check

// Low byte first, so 0x1234 goes out as 0x34 0x12.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
}

// Whether the first `avail` bytes of a candidate (starting with the start byte) could still begin a
// frame. Checked on partial headers too, so that noise is dropped as early as possible.
bool plausibleHeaderPrefix(const uint8_t *h, std::size_t avail)
{
    // Each test runs only once its field has arrived: the length at offsets 2-3 needs avail of at
    // least 4. Types above SDK_MSG_PUSH (2) and a nonzero reserved byte are never valid.
    if (avail > 1 && h[1] != SDK_FRAME_VERSION)
        return false;
    if (avail > 3 && get16(h + 2) > SDK_FRAME_MAX_PAYLOAD)
        return false;
    if (avail > 4 && h[4] > SDK_MSG_PUSH)
        return false;
    if (avail > 7 && h[7] != 0)
        return false;
    return true;
}

} // namespace

// The header check starts from 0xFFFF with no final inversion; the frame check starts from all
// ones and inverts its result.
uint16_t sdkHeaderCrc(const uint8_t *data, std::size_t len) { return crc16_update_block(0xFFFF, data, len); }

uint32_t sdkFrameCrc(const uint8_t *data, std::size_t len)
{
    return crc32_update_block(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}

int encodeSdkFrame(const SdkFrameHeader &header, std::span<const uint8_t> payload, uint8_t *out, std::size_t capacity)
{
    // Both limits are tested before any byte is written, so on -1 `out` is untouched.
    if (payload.size() > SDK_FRAME_MAX_PAYLOAD || capacity < sdkFrameSize(payload.size()))
        return -1;
    out[0] = SDK_FRAME_START;
    out[1] = SDK_FRAME_VERSION;
    put16(out + 2, static_cast<uint16_t>(payload.size()));
    out[4] = header.type;
    out[5] = header.cmdSet;
    out[6] = header.cmdId;
    out[7] = 0;
    put16(out + 8, header.seq);
    // Computed only after bytes 0-9 are in place; the frame check below then covers this header
    // check too.
    put16(out + 10, sdkHeaderCrc(out, kHeaderCheckedBytes));
    // Skipped for an empty payload, whose data pointer may be null.
    if (!payload.empty())
        std::memcpy(out + SDK_FRAME_HEADER_SIZE, payload.data(), payload.size());
    // With a 48-byte payload, body is 60, the frame check sits at 60-63 and 64 is returned.
    const std::size_t body = SDK_FRAME_HEADER_SIZE + payload.size();
    put32(out + body, sdkFrameCrc(out, body));
    return static_cast<int>(body + SDK_FRAME_TRAILER_SIZE);
}

bool appendSdkFrame(std::vector<uint8_t> &out, const SdkFrameHeader &header, std::span<const uint8_t> payload)
{
    if (payload.size() > SDK_FRAME_MAX_PAYLOAD)
        return false;
    const std::size_t at = out.size();
    out.resize(at + sdkFrameSize(payload.size()));
    // The resize gives exactly the room the frame needs and the length was checked above, so this
    // call cannot fail and its result is not needed.
    encodeSdkFrame(header, payload, out.data() + at, out.size() - at);
    return true;
}

// The buffer is sized to one largest frame (4096 bytes) and never grows.
SdkFrameDecoder::SdkFrameDecoder() : buf_(SDK_FRAME_MAX_SIZE) {}

std::size_t SdkFrameDecoder::feed(const uint8_t *data, std::size_t len, const FrameFn &onFrame)
{
    std::size_t frames = 0;
    // parse() always leaves less than one largest frame behind, so every round takes some bytes.
    while (len > 0) {
        // Copies only what fits. With used_ at 4000 and 300 bytes offered, 96 go in now, parse()
        // runs, and the rest waits for the next round.
        const std::size_t n = std::min(len, buf_.size() - used_);
        std::memcpy(buf_.data() + used_, data, n);
        used_ += n;
        data += n;
        len -= n;
        frames += parse(onFrame);
    }
    return frames;
}

std::size_t SdkFrameDecoder::parse(const FrameFn &onFrame)
{
    const uint8_t *b = buf_.data();
    std::size_t pos = 0;
    std::size_t frames = 0;
    // A rejected candidate gives up only its start byte: the next one may lie inside it.
    auto reject = [&](uint64_t &counter) {
        ++counter;
        ++stats_.skippedBytes;
        ++pos;
    };
    while (pos < used_) {
        if (b[pos] != SDK_FRAME_START) {
            const void *hit = std::memchr(b + pos, SDK_FRAME_START, used_ - pos);
            const std::size_t next = hit ? static_cast<std::size_t>(static_cast<const uint8_t *>(hit) - b) : used_;
            stats_.skippedBytes += next - pos;
            pos = next;
            continue;
        }
        const uint8_t *h = b + pos;
        const std::size_t avail = used_ - pos;
        if (!plausibleHeaderPrefix(h, avail)) {
            reject(stats_.badHeaders);
            continue;
        }
        // A header that is plausible but still incomplete stops the scan; the bytes from pos on
        // stay buffered for the next feed.
        if (avail < SDK_FRAME_HEADER_SIZE)
            break;
        // The header is checked before its length is trusted, so a stray start byte announcing
        // 4080 bytes cannot hold the scan waiting for data.
        if (sdkHeaderCrc(h, kHeaderCheckedBytes) != get16(h + 10)) {
            reject(stats_.badHeaders);
            continue;
        }
        const std::size_t payloadLen = get16(h + 2);
        const std::size_t total = sdkFrameSize(payloadLen);
        if (avail < total)
            break;
        const std::size_t body = SDK_FRAME_HEADER_SIZE + payloadLen;
        if (sdkFrameCrc(h, body) != get32(h + body)) {
            reject(stats_.badFrames);
            continue;
        }
        SdkFrameView frame;
        frame.header.type = h[4];
        frame.header.cmdSet = h[5];
        frame.header.cmdId = h[6];
        frame.header.seq = get16(h + 8);
        frame.payload = std::span<const uint8_t>(h + SDK_FRAME_HEADER_SIZE, payloadLen);
        ++stats_.frames;
        ++frames;
        // A missing callback still counts the frame as handed out.
        if (onFrame)
            onFrame(frame);
        pos += total;
    }
    if (pos > 0) {
        // Moves the leftover bytes to the front, which overwrites earlier payloads. A frame's span
        // is therefore valid only during its callback.
        std::memmove(buf_.data(), b + pos, used_ - pos);
        used_ -= pos;
    }
    return frames;
}
