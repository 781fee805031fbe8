// The simulated aircraft's flight: a mission turned into a timeline that gives, at any simulated
// time, the true pose, velocity, flight status and GPS fix of the aircraft, and the aircraft's own
// identity (type, mount position) that the SDK link reports. No I/O and no clock: the caller
// chooses the time. Missions are flown on the local tangent plane at home and converted to WGS-84.
#pragma once

#include "geodesy.h"
#include "mission.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The flight-status codes the camera reads from the flight controller.
enum FlightStatus : uint8_t {
    FLIGHT_STATUS_STOPPED = 0,   // on the ground, motors stopped
    FLIGHT_STATUS_ON_GROUND = 1, // on the ground, motors running
    FLIGHT_STATUS_IN_AIR = 2,
};

// What the aircraft is doing, for progress displays and checks.
enum class FlightPhase { Parked, SpinUp, TakeOff, Climb, Hover, Rotate, Cruise, SurveyLine, Landing, SpinDown };

const char *flightPhaseName(FlightPhase phase);

// The aircraft and its GPS, as the SDK link reports them.
struct AircraftConfig {
    int aircraftType = 60;          // the SDK's aircraft type code; 46, 60 and 89 carry RTK, 67 does not
    int mountPosition = 1;          // gimbal connector the camera sits on, 1 to 3
    int adapterType = 0;            // the SDK's adapter type code (2: X-Port)
    int64_t utcEpochS = 1709812800; // UTC at simulated time 0, s since 1970 (2024-03-07 12:00:00)
    double gpsFixDelayS = 0;        // s of simulated time before the GPS has a 3-D fix
    int satellites = 20;            // satellites used once fixed
    double hdop = 0.6;              // horizontal dilution of precision once fixed
    double pdop = 1.1;              // position dilution of precision once fixed
};

// Whether `aircraftType` is one of the RTK aircraft (46, 60, 89).
bool aircraftHasRtk(int aircraftType);

struct Quaternion {
    double w = 1, x = 0, y = 0, z = 0; // body (x forward, y right, z down) to north-east-down
};

// The true state at one instant.
struct FlightState {
    double timeS = 0;            // simulated time, s since the mission start
    double latitudeDeg = 0;      // WGS-84, degrees
    double longitudeDeg = 0;     // WGS-84, degrees
    double altitudeM = 0;        // above sea level (the ellipsoid), m
    double heightAboveHomeM = 0; // m
    double eastM = 0;            // local tangent plane at home, m
    double northM = 0;           // m
    double velocityNorthMps = 0; // m/s
    double velocityEastMps = 0;  // m/s
    double velocityDownMps = 0;  // m/s, positive descending
    double headingDeg = 0;       // yaw, degrees clockwise from north, [0, 360)
    double pitchDeg = 0;         // degrees, nose up positive
    double rollDeg = 0;          // degrees, right wing down positive
    Quaternion attitude;         // the same attitude as a quaternion
    double distanceFlownM = 0;   // horizontal path length flown since the start, m
    int surveyLine = -1;         // survey line being flown (0-based over the mission), -1 elsewhere
    FlightStatus status = FLIGHT_STATUS_STOPPED;
    FlightPhase phase = FlightPhase::Parked;
};

// What the GPS receiver reports at one instant.
struct GpsFix {
    uint32_t date = 0;    // UTC yyyymmdd
    uint32_t time = 0;    // UTC hhmmss
    int millisecond = 0;  // ms within the second
    double unixTimeS = 0; // the same instant, s since 1970
    int fixType = 0;      // 0 none, 2 2-D, 3 3-D
    int satellites = 0;   // satellites used
    double hdop = 0;      // horizontal dilution of precision
    double pdop = 0;      // position dilution of precision
};

// UTC date (yyyymmdd) and time (hhmmss) of `unixTimeS` s since 1970.
void utcDateTime(double unixTimeS, uint32_t &date, uint32_t &time);

// Euler angles (degrees; yaw about down, then pitch, then roll) to the attitude quaternion.
Quaternion quaternionFromEuler(double yawDeg, double pitchDeg, double rollDeg);

class Flight {
public:
    // A mission that validateMission refuses gives a flight parked at home (see error()).
    explicit Flight(const Mission &mission = defaultMission(), const AircraftConfig &aircraft = {});
    ~Flight();
    Flight(Flight &&) noexcept;
    Flight &operator=(Flight &&) noexcept;

    // The state at `t` s; before 0 the start, after duration() the end (parked at home).
    FlightState stateAt(double t) const;
    GpsFix gpsAt(double t) const;

    // From the start to the end of the last command, s.
    double duration() const;
    // Horizontal path length of the whole mission, m.
    double pathLength() const;
    const AircraftConfig &aircraft() const { return aircraft_; }
    const LocalFrame &frame() const { return frame_; }
    // Empty, or why the mission was refused.
    const std::string &error() const { return error_; }

    struct Timeline; // the flown segments, built once from the mission

private:
    AircraftConfig aircraft_;
    LocalFrame frame_;
    std::string error_;
    std::unique_ptr<Timeline> timeline_;
};
