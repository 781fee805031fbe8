// The UART port of the SDK: both UART numbers open the board's SDK serial line /dev/ttyS0 (under
// the board root) in raw mode at one of the SDK's baud rates, holding a record lock on it so that
// a second process cannot share the line.
#pragma once

#include "sdk_platform.h"

// Baud rates the port accepts.
constexpr uint32_t HAL_UART_BAUD_RATES[] = {115200, 230400, 460800, 921600, 1000000};
constexpr const char *SDK_UART_DEV = "/dev/ttyS0";

// 236 for another UART number, a line that does not open, is locked by another process or
// cannot take the baud rate; 227 for a null handle.
T_DjiReturnCode HalUart_Init(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle);
T_DjiReturnCode HalUart_DeInit(T_DjiUartHandle uartHandle);
// Pass straight to the line: the count in `realLen` (0 when a non-blocking line has no room or no
// bytes); 227 for a zero length or a missing buffer, 236 for an error of the line.
T_DjiReturnCode HalUart_WriteData(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len, uint32_t *realLen);
T_DjiReturnCode HalUart_ReadData(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len, uint32_t *realLen);
// Always ready.
T_DjiReturnCode HalUart_GetStatus(E_DjiHalUartNum uartNum, T_DjiUartStatus *status);
