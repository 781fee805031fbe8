// The payload SDK's start-up and stop in the camera: the platform ports, the identity, the core
// over the SDK serial line, aircraft and mount discovery, the alias, the payload modules (data
// channel, flight data, time sync and positioning; the others are marked as not built yet) and
// the application start. What the rest of the camera reads of it afterwards is here too.
#pragma once

#include <cstdint>

// Once, from the start-up sequence: 0, or 236 when the SDK cannot be used (the camera then runs
// without the drone link).
int psdkInit();
// Stops every task the SDK and the payload modules started and closes the SDK serial line.
// Safe when psdkInit failed or never ran; psdkInit may run again afterwards.
void stopPsdk();

// The aircraft type read at start-up (0 before, or when start-up failed): the camera's
// DroneLinkPorts::aircraftType. This header stays free of the SDK's headers, so that the camera's
// own names for the aircraft types do not meet the SDK's.
uint32_t psdkAircraftType();
// The gimbal connector the camera sits on (0 when unknown).
uint32_t psdkMountPosition();
// The high-speed channel's shares in per cent (the camera's DroneLinkPorts::setBandwidthProportion);
// a refusal is logged.
void psdkSetBandwidthProportion(uint8_t dataStream, uint8_t videoStream, uint8_t downloadStream);
// Whether `aircraftType` is one whose captures take RTK event positions (46, 60, 89).
bool psdkRtkAircraft(uint32_t aircraftType);
