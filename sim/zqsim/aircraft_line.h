// The drone's SDK serial line on the virtual board: a pseudo-terminal whose slave is linked as
// ROOT/dev/ttyS0, with the simulated aircraft (flight model and its end of the SDK link) on the
// master, and the DLS unit (the co-processor emulator in its DLS role) behind the aircraft's
// extension port. The aircraft stays parked at the mission's start until fly(); from then on the
// mission runs in real time. With a trace folder, the bytes crossing the line go to ttyS0.rx (what
// the daemon receives) and ttyS0.tx (what it sends). Controller applications reach the camera's
// reliable data channels (49152 files, 49153 commands) on loopback TCP ports, and the pilot's
// application drives the camera and keeps its live view. Owns the pty, the
// flight, the link, the DLS emulator, the data channels' bridge and their service threads.
#pragma once

#include "aircraft_link.h"
#include "coemu.h"
#include "flight.h"
#include "mop_bridge.h"
#include "pilot_app.h"
#include "service_thread.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AircraftLine {
public:
    // `linkPath` is the board path's place in the root (ROOT/dev/ttyS0); `traceDir` may be empty.
    AircraftLine(std::string linkPath, std::string traceDir, const Mission &mission, const AircraftConfig &aircraft);
    ~AircraftLine();
    AircraftLine(const AircraftLine &) = delete;
    AircraftLine &operator=(const AircraftLine &) = delete;

    bool start();
    void stop();

    // Starts the mission; false when it already started.
    bool fly();
    bool flying() const;
    // Seconds of the mission flown (0 while parked).
    double flightTime() const;
    // One line: phase, height above home, distance flown, mission time and the link's progress.
    std::string statusLine() const;

    // The aircraft's true state now: flight time, UTC (s since 1970; the aircraft's clock runs
    // from the board's start, parked or flying) and the pose.
    struct Truth {
        double flightTimeS = 0;
        double utcS = 0;
        FlightState state;
    };
    Truth truth() const;
    // The board's PPS line: called on every whole UTC second of the aircraft's clock. Set before
    // start().
    void setPpsOutput(std::function<void()> pps) { ppsOutput_ = std::move(pps); }

    // The world the DLS unit's barometer and thermometer see (as the co-processor's do).
    void setAltitude(float metres);
    void setWeather(float groundPressurePa);
    void setBoardTemperature(float celsius);
    // The light sensor behind the extension port, plugged or not.
    void setDlsConnected(bool plugged);
    // Random bytes toward the camera, between the aircraft's frames; returns how many went out.
    std::size_t sendGarbage(std::size_t bytes);
    // The light sensor's 18 channels follow the sky's irradiance, W/m^2 (800 gives its clear-sky
    // spectrum).
    void setSkyIrradiance(float wattsPerM2);

    // Where the pilot's application writes the live view it receives; set before start().
    void setLiveViewPath(std::string path) { liveViewPath_ = std::move(path); }
    // A command of the pilot's application (the words after "pilot"); its reply.
    std::string pilotCommand(const std::vector<std::string> &words);

    // The loopback TCP port of a data channel (49152, 49153), 0 before start().
    uint16_t controllerPort(uint16_t channelPort) const { return bridge_ ? bridge_->tcpPort(channelPort) : 0; }

    const Flight &flight() const { return flight_; }
    AircraftLink &link() { return *link_; }
    const std::string &slavePath() const { return slaveName_; }

private:
    double clock() const;
    double utcNow() const;
    void trace(std::FILE *f, const uint8_t *bytes, std::size_t len);

    std::string linkPath_, traceDir_, slaveName_;
    Flight flight_;
    int master_ = -1, slave_ = -1;
    std::unique_ptr<AircraftLink> link_;
    std::unique_ptr<MopBridge> bridge_;
    std::string liveViewPath_;
    std::unique_ptr<PilotApp> pilot_;
    mcuEmu *dls_ = nullptr;
    ServiceThread lineThread_, dlsThread_;
    mutable std::mutex clockLock_;
    std::chrono::steady_clock::time_point boardStart_, flyAt_;
    bool flying_ = false;
    std::function<void()> ppsOutput_;
    std::mutex traceLock_;
    std::FILE *rx_ = nullptr, *tx_ = nullptr;
};
