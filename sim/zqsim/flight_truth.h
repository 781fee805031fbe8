// The truth of a flight on the virtual board: one record per exposure strobe with the aircraft's
// true state at that instant, written by the board (run/board/flight_truth.txt) and read back by
// `zqsim run --flight` to check every picture. One text line per record, so that a record is
// whole or missing even when the board stops mid-write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

struct TruthRecord {
    uint64_t capture = 0;    // the board's capture number (the camera head's count)
    double flightTimeS = 0;  // s since the mission started (0 while parked)
    double utcS = 0;         // the aircraft's UTC, s since 1970
    double latitudeDeg = 0;  // WGS-84
    double longitudeDeg = 0; // WGS-84
    double altitudeM = 0;    // above the ellipsoid
    double heightM = 0;      // above home
    double eastM = 0;        // from home on the local tangent plane
    double northM = 0;
    double speedMps = 0; // horizontal
    double climbMps = 0; // vertical, up positive
    int surveyLine = -1; // -1 off the survey lines
    std::string phase;   // flightPhaseName
    double skyWm2 = 0;   // the sky's irradiance the scene and the light sensor see
};

// Appends one record as a line; false when it could not be written.
bool writeTruthRecord(std::FILE *f, const TruthRecord &r);
// One line back; false for anything that is not a whole record.
bool parseTruthRecord(const std::string &line, TruthRecord &r);
// Every whole record of a truth file by capture number.
std::map<uint64_t, TruthRecord> readTruthFile(const std::string &path);
