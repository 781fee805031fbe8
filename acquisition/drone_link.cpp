// The drone-side calls of image acquisition, with the stand-ins used before the payload layer starts.
#include "drone_link.h"

#include "log.h"

#include <mutex>

namespace {

uint32_t groundAircraftType() { return 0; }

uint8_t groundFlightStatus() { return FLIGHT_STATUS_ON_GROUND; }

void logBandwidth(uint8_t data, uint8_t video, uint8_t download)
{
    lg_printf(LG_LOG_INFO, "drone link: bandwidth %u/%u/%u not sent, no payload link\n", data, video, download);
}

void logXPort(int position)
{
    lg_printf(LG_LOG_INFO, "drone link: ControlXPort(%d) not sent, no payload link\n", position);
}

void logRtk(uint64_t) { lg_printf(LG_LOG_INFO, "drone link: RTK position event not sent, no payload link\n"); }

bool noRtkTime(CURRENT_TIME *, int) { return false; }

std::mutex portsLock;
// Starts with the ground defaults, so any call made before setDroneLinkPorts reports aircraft type
// 0 and on-ground status, logs instead of sending, and finds no RTK time.
DroneLinkPorts ports = {groundAircraftType, groundFlightStatus, logBandwidth, logXPort, logRtk, noRtkTime};

} // namespace

void setDroneLinkPorts(const DroneLinkPorts &p)
{
    std::lock_guard<std::mutex> guard(portsLock);
    // A null entry falls back to its default instead of being stored, so every port stays
    // callable; installing an all-null set restores the start-up behaviour.
    ports.aircraftType = p.aircraftType ? p.aircraftType : groundAircraftType;
    ports.flightStatus = p.flightStatus ? p.flightStatus : groundFlightStatus;
    ports.setBandwidthProportion = p.setBandwidthProportion ? p.setBandwidthProportion : logBandwidth;
    ports.controlXPort = p.controlXPort ? p.controlXPort : logXPort;
    ports.rtkPositionEvent = p.rtkPositionEvent ? p.rtkPositionEvent : logRtk;
    ports.rtkPositionWait = p.rtkPositionWait ? p.rtkPositionWait : noRtkTime;
}

DroneLinkPorts droneLink()
{
    std::lock_guard<std::mutex> guard(portsLock);
    // Returns a copy, so callers invoke the functions after the lock is released, and a later
    // setDroneLinkPorts does not change a copy already taken.
    return ports;
}
