// What image acquisition asks of the drone: the aircraft's type and flight status, the high-speed
// channel's bandwidth shares, the gimbal adapter's position event and the RTK position event. The
// payload layer installs its functions here when it starts; until then the camera sees an aircraft
// on the ground flown with the pilot's application, and every call is logged.
#pragma once

#include "photo_metadata.h" // the aircraft types whose RTK positions are used for photos

#include <cstdint>

enum FLIGHT_STATUS : uint8_t {
    FLIGHT_STATUS_STOPED = 0,
    FLIGHT_STATUS_ON_GROUND = 1,
    FLIGHT_STATUS_IN_AIR = 2,
};

struct DroneLinkPorts {
    uint32_t (*aircraftType)(); // 0 when unknown
    uint8_t (*flightStatus)();  // FLIGHT_STATUS
    void (*setBandwidthProportion)(uint8_t dataStream, uint8_t videoStream, uint8_t downloadStream);
    void (*controlXPort)(int position); // 0 or 1
    // Ask the positioning task for the fix of this capture's exposure, `ageUs` ago.
    void (*rtkPositionEvent)(uint64_t ageUs);
    // Waits up to `timeoutMs` until the events asked for are handled; true when the last one got
    // its aircraft time, which goes to `time`.
    bool (*rtkPositionWait)(CURRENT_TIME *time, int timeoutMs);
};

void setDroneLinkPorts(const DroneLinkPorts &ports);
DroneLinkPorts droneLink();
