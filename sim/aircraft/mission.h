// Scripted missions of the aircraft simulator: the text format, its parser, and the built-in
// default survey. Flying a mission is flight.h's business.
//
// A mission file holds one command per line; '#' starts a comment, blank lines are ignored,
// numbers are plain decimals. Distances are metres, east/north offsets are from home on the local
// tangent plane, headings are degrees clockwise from north.
//
//   home LAT LON ALT            home position: degrees, degrees, metres above sea level (first line)
//   wait SECONDS                parked with motors stopped (before take-off or after landing),
//                               or hovering in the air
//   takeoff HEIGHT [RATE]       spin up, climb vertically to HEIGHT above home at RATE m/s (default 3)
//   speed MPS                   horizontal speed of the legs that follow (default 8)
//   height HEIGHT               climb or descend vertically at 2 m/s to HEIGHT above home
//   turn RADIUS                 corner radius of the legs that follow (default 15); 0 stops at every
//                               corner and rotates on the spot
//   survey EAST NORTH LENGTH WIDTH SPACING HEADING
//                               a rectangle scanned back and forth: the first line starts at EAST
//                               NORTH and runs LENGTH along HEADING; the next lines lie SPACING
//                               apart to the right, as many as fit in WIDTH; the aircraft turns
//                               beyond the line ends so that every line is flown straight
//   waypoint EAST NORTH         fly to that point at the current height
//   land [RATE]                 fly back above home, descend at RATE m/s (default 2), stop motors
//
// A mission has exactly one home (first), one takeoff and one land, in that order; only wait may
// follow land. The aircraft flies at constant speed between stops, accelerating and braking at its
// ends; a change of speed or height, a wait, a corner sharper than 150 degrees, or any corner with
// turn 0 is a stop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class MissionStepKind { Wait, TakeOff, Speed, Height, Turn, Survey, Waypoint, Land };

// One command of a mission; only the fields of its kind are used.
struct MissionStep {
    MissionStepKind kind = MissionStepKind::Wait;
    double seconds = 0;    // wait: s
    double heightM = 0;    // takeoff, height: m above home
    double rateMps = 0;    // takeoff: climb rate, land: descent rate, m/s
    double speedMps = 0;   // speed: m/s
    double radiusM = 0;    // turn: corner radius, m
    double eastM = 0;      // survey: first line's start; waypoint: target; m east of home
    double northM = 0;     // the same, m north of home
    double lengthM = 0;    // survey: length of each line, m
    double widthM = 0;     // survey: extent across the lines, m
    double spacingM = 0;   // survey: distance between lines, m
    double headingDeg = 0; // survey: direction of the first line, degrees clockwise from north
    int sourceLine = 0;    // line in the mission text, 1-based (0: not from a text)
};

struct Mission {
    double homeLatitudeDeg = 0;  // degrees
    double homeLongitudeDeg = 0; // degrees
    double homeAltitudeM = 0;    // metres above sea level
    std::vector<MissionStep> steps;
};

// Number of lines a survey step flies.
int surveyLineCount(const MissionStep &survey);

// Parses a mission text. Returns 0 with `mission` filled, or -1 with `error` saying what is wrong
// and where ("line 4: speed takes MPS"), `mission` then unspecified.
int parseMission(std::string_view text, Mission &mission, std::string &error);
// Reads and parses a mission file; an unreadable file is -1 with the reason in `error`.
int loadMissionFile(const std::string &path, Mission &mission, std::string &error);
// The order rules above, for missions built in code as well as parsed ones. 0 or -1 with `error`.
int validateMission(const Mission &mission, std::string &error);

// The built-in survey, as mission text: four 300 m lines 40 m apart at 80 m and 9 m/s, about four
// minutes from motors on to motors off.
const char *defaultMissionText();
Mission defaultMission();
