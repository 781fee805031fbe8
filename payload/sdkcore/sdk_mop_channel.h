// The SDK's reliable data channels (MOP) as far as a payload serves them: a channel bound to a
// channel port listens, each peer that connects through the aircraft is accepted as a channel of
// its own, and its bytes come and go in order until either end closes. The channels travel on
// the SDK serial line (sdk_commands.h, set MOP).
#pragma once

#include "sdk_types.h"

#include <cstdint>

typedef void *T_DjiMopChannelHandle;

typedef enum {
    DJI_MOP_CHANNEL_TRANS_RELIABLE = 0,
    DJI_MOP_CHANNEL_TRANS_UNRELIABLE = 1,
} E_DjiMopChannelTransType;

// RecvData's answer once the peer has closed and every byte it sent has been read.
constexpr T_DjiReturnCode DJI_ERROR_MOP_CHANNEL_MODULE_CODE_CONNECTION_CLOSE = 0xF0000000BULL;

// 0; 228 before DjiCore_Init.
T_DjiReturnCode DjiMopChannel_Init();
// A new channel; only reliable channels are carried (227 otherwise). 228 before Init.
T_DjiReturnCode DjiMopChannel_Create(T_DjiMopChannelHandle *channelHandle, E_DjiMopChannelTransType transType);
// Listens on `channelPort` through the aircraft: 0, 227 for a handle that cannot listen, the
// aircraft's refusal (for example a port already bound) or 224 without an answer.
T_DjiReturnCode DjiMopChannel_Bind(T_DjiMopChannelHandle channelHandle, uint16_t channelPort);
// Blocks until a peer connects to the bound channel, then gives its own channel. 236 when the core
// stops or the calling task is asked to stop.
T_DjiReturnCode DjiMopChannel_Accept(T_DjiMopChannelHandle channelHandle, T_DjiMopChannelHandle *outChannelHandle);
// Blocks until bytes arrive (at most `len`, `realLen` set) or the peer closed
// (DJI_ERROR_MOP_CHANNEL_MODULE_CODE_CONNECTION_CLOSE); 236 when the core or the task stops.
T_DjiReturnCode DjiMopChannel_RecvData(T_DjiMopChannelHandle channelHandle, uint8_t *data, uint32_t len,
                                       uint32_t *realLen);
// Sends all `len` bytes in order: 0 with `realLen` = len; the close code when the peer is gone;
// 236 when the line refuses them.
T_DjiReturnCode DjiMopChannel_SendData(T_DjiMopChannelHandle channelHandle, const uint8_t *data, uint32_t len,
                                       uint32_t *realLen);
// Ends the connection (the peer sees it closed); the handle stays valid until Destroy.
T_DjiReturnCode DjiMopChannel_Close(T_DjiMopChannelHandle channelHandle);
// Releases the handle (closing it first when needed).
T_DjiReturnCode DjiMopChannel_Destroy(T_DjiMopChannelHandle channelHandle);
