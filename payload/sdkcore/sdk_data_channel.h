// The SDK's data channels as far as the link carries them: the low-speed channel to and from the
// pilot's mobile application and the extension port's onboard device (where the DLS unit sits),
// the high-speed channel's bandwidth shares and its data stream to the pilot's application. The
// video and download streams travel on the payload's network link, which the core does not carry.
#pragma once

#include "sdk_commands.h"
#include "sdk_types.h"

#include <cstdint>

typedef enum {
    DJI_CHANNEL_ADDRESS_EXTENSION_PORT = SDK_CHANNEL_ADDRESS_EXTENSION_PORT,
    DJI_CHANNEL_ADDRESS_MASTER_RC_APP = SDK_CHANNEL_ADDRESS_MASTER_RC_APP,
} E_DjiChannelAddress;

// Runs on the core's reader task; must return quickly and make no SDK requests.
typedef T_DjiReturnCode (*DjiLowSpeedDataChannelRecvDataCallback)(const uint8_t *data, uint16_t len);

// 228 before DjiCore_Init.
T_DjiReturnCode DjiLowSpeedDataChannel_Init();
T_DjiReturnCode DjiLowSpeedDataChannel_DeInit();
// 227 for an unknown address or a null callback; 228 before Init.
T_DjiReturnCode DjiLowSpeedDataChannel_RegRecvDataCallback(E_DjiChannelAddress channelAddress,
                                                           DjiLowSpeedDataChannelRecvDataCallback callback);
// Sends `len` bytes (1-255) to that address: 0 once they are on the line; 227 for a bad
// argument, 228 before Init, 236 when the line refused them.
T_DjiReturnCode DjiLowSpeedDataChannel_SendData(E_DjiChannelAddress channelAddress, const uint8_t *data, uint8_t len);

typedef struct {
    uint8_t dataStream;     // per cent
    uint8_t videoStream;    // per cent
    uint8_t downloadStream; // per cent
} T_DjiDataChannelBandwidthProportionOfHighspeedChannel;

// 227 unless the three add up to 100; 228 before DjiCore_Init; the aircraft's answer or 224.
T_DjiReturnCode DjiHighSpeedDataChannel_SetBandwidthProportion(
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel bandwidthProportion);

// Sends `len` bytes (1 to 65535) on the high-speed data stream to the pilot's application, cut
// into the line's frames: 0 once they are on the line; 227 for a bad argument, 228 before
// DjiCore_Init, 236 when the line refused them.
T_DjiReturnCode DjiHighSpeedDataChannel_SendDataStreamData(const uint8_t *data, uint16_t len);
