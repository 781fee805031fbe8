// `zqsim run`: the camera's main job on the virtual board in one command. Lays out a fresh root,
// runs the board in this process and the system command server and the camera daemon as their
// own processes, puts the camera in external-signal mode, pulses the co-processor's trigger input
// at the scenario's interval, and checks every picture written against the frames the board
// rendered. The root is kept: it holds the pictures.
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
