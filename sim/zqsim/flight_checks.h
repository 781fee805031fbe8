// What `zqsim run --flight` checks once the aircraft has landed: every band file against the frame
// the board rendered (by CRC-32, which also names the exposure it came from), and every picture
// against the aircraft's true state at that exposure (flight_truth.h): position and altitude in
// the EXIF GPS fields, height above home in the XMP, the time in DateTimeOriginal, the light
// sensor in the XMP's DLS description; and the spacing of consecutive pictures along each survey
// line against the camera's overlap rule.
#pragma once

#include "flight.h"
#include "run.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct FlightCheckInput {
    std::filesystem::path card;    // the SD card's mount folder
    std::filesystem::path dumpDir; // the board's capture records
    std::string truthPath;         // the board's flight truth
    const Flight &flight;
    double overlap = 0.75; // the forward overlap the camera was set to, 0..1
    bool rtk = true;       // the aircraft gives event positions: 0.1 m; otherwise its fused position: 1 m
    std::set<std::string> earlierFolders; // picture folders on the card before the run, not checked
    std::set<std::string> groundFiles;    // band files taken on the ground before the survey (the grey-board shot)
};

// The camera's status word as the co-processor's LED received it while the aircraft was in the air.
struct FlightStatusSeen {
    int statusSamples = 0;   // looks at the word above 10 m
    int dlsNotConnected = 0; // of which with the light sensor reported missing (bit 6)
    int noFix = 0;           // of which without a 3-D fix (bit 9)
    bool clean() const { return statusSamples > 0 && dlsNotConnected == 0 && noFix == 0; }
};

struct FlightReport {
    int pictures = 0;        // pictures on the card
    int matched = 0;         // whose six files all came from one exposure of the board
    int spacings = 0;        // consecutive pairs on a survey line
    int groundExposures = 0; // exposures on the ground (the camera's previews there)
    double worstPositionM = 0, worstAltitudeM = 0, worstHeightM = 0, worstTimeS = 0;
    double spacingMinM = 0, spacingMaxM = 0;         // the spacing minus the overlap distance
    double clearIrradiance = 0, cloudIrradiance = 0; // mean light-sensor irradiance under each sky
    std::string dlsSerial;
    std::vector<std::string> failures; // each with its picture and reason
};

FlightReport checkFlight(const FlightCheckInput &in, RunResult &result);
void printFlightSummary(const FlightReport &report, const FlightStatusSeen &seen, const RunResult &result);

// The camera's overlap distance for height `h` m and overlap 0..1: the footprint of the 960 image
// rows (3.75 um pixels behind a 5.2 mm lens) reduced by the overlap.
double overlapDistance(double h, double overlap);
