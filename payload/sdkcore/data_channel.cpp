// The low-speed channel's messages both ways and the high-speed channel's bandwidth shares.
#include "sdk_data_channel.h"

#include "core_link.h"
#include "core_modules.h"
#include "sdk_core.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Guards `inited` and both callback slots; taken by the reader task in onPush and by the payload's
// calls.
std::mutex lock;
bool inited;
DjiLowSpeedDataChannelRecvDataCallback fromExtensionPort, fromMobileApp;

// Only the extension port and the remote controller's app have a slot; any other address gives
// null, which every caller treats as an invalid address.
DjiLowSpeedDataChannelRecvDataCallback *slotOf(uint8_t address)
{
    switch (address) {
    case DJI_CHANNEL_ADDRESS_EXTENSION_PORT: return &fromExtensionPort;
    case DJI_CHANNEL_ADDRESS_MASTER_RC_APP: return &fromMobileApp;
    default: return nullptr;
    }
}

void onPush(const SdkFrameView &f)
{
    SdkChannelHeader h {};
    // Drops other command ids, frames too short for the header, and messages with no bytes after
    // the header, so a callback never sees a length of 0.
    if (f.header.cmdId != SDK_LOW_SPEED_FROM_AIRCRAFT || !sdkGet(f.payload, 0, h) || f.payload.size() <= sizeof h)
        return;
    // The callback is copied under the lock and called after it is released, so a callback that
    // registers again does not block on `lock`.
    DjiLowSpeedDataChannelRecvDataCallback cb = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        auto *slot = slotOf(h.address);
        if (!inited || !slot)
            return;
        cb = *slot;
    }
    if (cb)
        cb(f.payload.data() + sizeof h, static_cast<uint16_t>(f.payload.size() - sizeof h));
}

} // namespace

T_DjiReturnCode DjiLowSpeedDataChannel_Init()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    {
        std::lock_guard<std::mutex> g(lock);
        // Set before the push handler is installed, so a message arriving right after installation
        // is not dropped as uninitialised.
        inited = true;
    }
    coreLink().setPushHandler(SDK_SET_LOW_SPEED, onPush);
    return 0;
}

T_DjiReturnCode DjiLowSpeedDataChannel_DeInit()
{
    // The handler goes first, so no push reaches onPush while the slots are being cleared.
    coreLink().setPushHandler(SDK_SET_LOW_SPEED, nullptr);
    lowSpeedChannelReset();
    return 0;
}

T_DjiReturnCode DjiLowSpeedDataChannel_RegRecvDataCallback(E_DjiChannelAddress channelAddress,
                                                           DjiLowSpeedDataChannelRecvDataCallback callback)
{
    std::lock_guard<std::mutex> g(lock);
    auto *slot = slotOf(channelAddress);
    // A null callback is refused, so a slot is only emptied by lowSpeedChannelReset.
    if (!slot || !callback)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    if (!inited)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    *slot = callback;
    return 0;
}

T_DjiReturnCode DjiLowSpeedDataChannel_SendData(E_DjiChannelAddress channelAddress, const uint8_t *data, uint8_t len)
{
    // `len` is a uint8_t, so one message carries at most 255 bytes after the channel header; it
    // goes as a push, with no ack awaited.
    if (!slotOf(channelAddress) || !data || len == 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    }
    std::vector<uint8_t> payload;
    sdkPut(payload, SdkChannelHeader {static_cast<uint8_t>(channelAddress)});
    payload.insert(payload.end(), data, data + len);
    return coreLink().push(SDK_SET_LOW_SPEED, SDK_LOW_SPEED_TO_AIRCRAFT, payload);
}

void lowSpeedChannelReset()
{
    std::lock_guard<std::mutex> g(lock);
    inited = false;
    fromExtensionPort = fromMobileApp = nullptr;
}

T_DjiReturnCode DjiHighSpeedDataChannel_SetBandwidthProportion(T_DjiDataChannelBandwidthProportionOfHighspeedChannel p)
{
    // The three shares must add up to exactly 100, e.g. 10, 60 and 30; 10, 60 and 40 is refused
    // before anything is sent.
    if (p.dataStream + p.videoStream + p.downloadStream != 100)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    std::vector<uint8_t> payload;
    sdkPut(payload, SdkBandwidthProportion {p.dataStream, p.videoStream, p.downloadStream});
    return coreLink().request(SDK_SET_HIGH_SPEED, SDK_HIGH_SPEED_BANDWIDTH, payload);
}

T_DjiReturnCode DjiHighSpeedDataChannel_SendDataStreamData(const uint8_t *data, uint16_t len)
{
    if (!data || len == 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    // Splits the data into pushes of SDK_FRAME_MAX_PAYLOAD bytes, e.g. SDK_FRAME_MAX_PAYLOAD + 1
    // bytes go as two pushes, the second holding one byte. A failing push ends the loop, and the
    // pushes before it have already gone out.
    for (std::size_t at = 0; at < len; at += SDK_FRAME_MAX_PAYLOAD) {
        std::size_t n = std::min<std::size_t>(SDK_FRAME_MAX_PAYLOAD, len - at);
        T_DjiReturnCode rc =
            coreLink().push(SDK_SET_HIGH_SPEED, SDK_HIGH_SPEED_DATA_STREAM, std::span<const uint8_t>(data + at, n));
        if (rc != 0)
            return rc;
    }
    return 0;
}
