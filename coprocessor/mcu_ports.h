// What the co-processor links need from modules that are not theirs: the drone's low-speed data
// channel that carries the DLS bytes, and the firmware-transfer receiver. Their owners install
// the functions at start-up; an empty entry means "not available" (the DLS link is then not
// ready and upgrade data is dropped).
#pragma once

#include <cstdint>

struct mcuExternalPorts {
    // getDjiDataTransmitReady: positive once the drone's data channel is up.
    int (*dataTransmitReady)();
    // DjiLowSpeedDataChannel_SendData to the extension port; at most 255 bytes per call.
    int (*lowSpeedDataSend)(const uint8_t *data, uint8_t len);
    // Payload of a firmware-transfer answer (code 193); `deviceType` is the sender's frame field
    // (11 CO, 12 DLS, anything else as received).
    void (*upgradeTransmitReceive)(uint8_t deviceType, const uint8_t *data, uint16_t len);
};

// Installs the ports (copied); call before the links start or while they are idle.
void setMcuExternalPorts(const mcuExternalPorts &ports);
mcuExternalPorts getMcuExternalPorts();
