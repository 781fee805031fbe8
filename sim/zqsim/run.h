// `zqsim run`: the camera's main job on the virtual board in one command. Lays out a fresh root,
// runs the board in this process and the system command server and the camera daemon as their
// own processes, and drives a scenario: on the ground, the camera in external-signal mode and the
// co-processor's trigger input pulsed at the scenario's interval; in flight, the camera in overlap
// mode on the simulated aircraft flying a survey. Every picture written is checked against the
// frames the board rendered (and in flight against the flown truth). The root is kept: it holds
// the pictures.
#pragma once

#include <cstdint>
#include <string>

struct RunOptions {
    std::string root; // empty: a new folder under /tmp
    int captures = 10;
    double intervalS = 1.0; // between trigger pulses; a capture still waits for the previous one
    std::string bands;      // as `zqsim board --bands`
    uint64_t seed = 1;
    bool force = false; // lay out over a non-empty root
    // The flight: the camera in overlap mode on the simulated aircraft, flying `missionFile` (the
    // built-in survey when empty).
    bool flight = false;
    std::string missionFile;
    int aircraftType = 60;      // 46, 60, 89 (RTK) or 67
    double overlapPercent = 75; // forward overlap the camera is set to
};

// What a run wrote and how the checks went.
struct RunResult {
    std::string root, picturesDir;
    int captures = 0;   // captures whose files all arrived
    int files = 0;      // band files written
    int badFiles = 0;   // files that failed a check
    uint64_t bytes = 0; // bytes of those files
    double seconds = 0; // from the first pulse to the last file
    int watchdogResets = 0;
    std::string error; // why the run stopped early, when it did
};

// Runs the scenario, printing progress on standard output. Returns the process exit status: 0 when
// every capture arrived and every file passed its checks.
int runScenario(const RunOptions &opts, RunResult &result);
// The flight (run_flight.cpp): the same exit-status rule, the checks against the flown truth.
int runFlight(const RunOptions &opts, RunResult &result);
