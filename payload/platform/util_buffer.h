// A byte ring buffer over memory the caller owns. Its size is a power of two so that the 16-bit
// read and write indices can run freely and be masked on access; their difference is the filled
// amount even after they wrap.
#pragma once

#include <cstdint>

typedef struct {
    uint8_t *bufferPtr;
    uint16_t bufferSize; // a power of two, at most 32768
    uint16_t readIndex;
    uint16_t writeIndex;
} T_UtilBuffer;

// Uses `size` cut down to the largest power of two not above it (0 stays 0).
void UtilBuffer_Init(T_UtilBuffer *buffer, uint8_t *memory, uint16_t size);
// Copies at most the free room, wrapping round the end; returns the count copied.
uint16_t UtilBuffer_Put(T_UtilBuffer *buffer, const uint8_t *data, uint16_t len);
// Copies out at most the filled amount; returns the count copied.
uint16_t UtilBuffer_Get(T_UtilBuffer *buffer, uint8_t *data, uint16_t len);
uint16_t UtilBuffer_GetUnusedSize(const T_UtilBuffer *buffer);
