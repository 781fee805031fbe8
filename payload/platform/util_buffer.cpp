// The byte ring buffer.
#include "util_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

// The indices are 16-bit and run freely, so their difference modulo 65536 is the filled count even
// after either wraps: write 3 with read 65534 gives 5. This holds because bufferSize is a power of
// two of at most 32768, so it divides 65536.
uint16_t filled(const T_UtilBuffer *b) { return static_cast<uint16_t>(b->writeIndex - b->readIndex); }

} // namespace

void UtilBuffer_Init(T_UtilBuffer *buffer, uint8_t *memory, uint16_t size)
{
    uint16_t pow2 = 0;
    // Keeps the largest power of two not above size, for example 1000 gives 512. The counter is
    // 32-bit, so shifting past 0x8000 cannot overflow. A size of 0 never enters the loop and
    // leaves a zero-sized buffer, so every Put and Get then moves nothing.
    for (uint32_t p = 1; p <= size && p <= 0x8000; p <<= 1)
        pow2 = static_cast<uint16_t>(p);
    buffer->bufferPtr = memory;
    buffer->bufferSize = pow2;
    buffer->readIndex = 0;
    buffer->writeIndex = 0;
}

uint16_t UtilBuffer_GetUnusedSize(const T_UtilBuffer *buffer)
{
    return static_cast<uint16_t>(buffer->bufferSize - filled(buffer));
}

uint16_t UtilBuffer_Put(T_UtilBuffer *buffer, const uint8_t *data, uint16_t len)
{
    len = std::min(len, UtilBuffer_GetUnusedSize(buffer));
    if (len == 0)
        return 0;
    // The mask picks the slot. The copy is split at the end of the memory: with size 8, slot 6 and
    // len 5, two bytes go to slots 6 and 7 and three to slots 0 to 2. Without a wrap, the second
    // memcpy copies zero bytes.
    uint16_t at = buffer->writeIndex & (buffer->bufferSize - 1);
    uint16_t first = std::min<uint16_t>(len, static_cast<uint16_t>(buffer->bufferSize - at));
    std::memcpy(buffer->bufferPtr + at, data, first);
    std::memcpy(buffer->bufferPtr, data + first, len - first);
    buffer->writeIndex = static_cast<uint16_t>(buffer->writeIndex + len);
    return len;
}

uint16_t UtilBuffer_Get(T_UtilBuffer *buffer, uint8_t *data, uint16_t len)
{
    len = std::min(len, filled(buffer));
    if (len == 0)
        return 0;
    // Mirrors Put, with the read index and the filled count in place of the write index and the
    // free room.
    uint16_t at = buffer->readIndex & (buffer->bufferSize - 1);
    uint16_t first = std::min<uint16_t>(len, static_cast<uint16_t>(buffer->bufferSize - at));
    std::memcpy(data, buffer->bufferPtr + at, first);
    std::memcpy(data + first, buffer->bufferPtr, len - first);
    buffer->readIndex = static_cast<uint16_t>(buffer->readIndex + len);
    return len;
}
