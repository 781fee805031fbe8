// Serial ports with fixed line settings for the co-processor and command links: raw mode,
// non-blocking, one of the board's baud rates.
#pragma once

#include <cstdint>

struct UART_InitTypeDef {
    uint32_t baudRate;   // 300 .. 576000, one of the rates UART_Init knows
    uint32_t WordLength; // 5 to 8 data bits
    uint32_t StopBits;   // 1 or 2
    uint32_t Parity;     // 0 none, 1 even, 2 odd
    uint32_t HwFlowCtl;  // 0 none, 1 RTS/CTS
};
static_assert(sizeof(UART_InitTypeDef) == 20);

// Opens `port` (a full device path; callers put board paths through boardPath) and applies the
// settings; returns the descriptor or -1.
int UART_Init(const char *port, const UART_InitTypeDef *uart_param);
// Read / write at most `len` bytes; the count, 0 on error or when nothing is there.
uint16_t UART_Receive(int fd, uint8_t *buf, uint16_t len);
uint16_t UART_Transmit(int fd, const uint8_t *buf, uint16_t len);
void UART_Deinit(int fd);
