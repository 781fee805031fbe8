// The virtual board as a whole: laying out a fresh root that mirrors the board's file system, and
// running its devices for that root until told to stop.
#pragma once

#include "service_thread.h"

#include <array>
#include <cstdint>
#include <string>

struct BoardOptions {
    std::string root;
    std::string traceDir;   // raw serial bytes per line and direction, when set
    std::string bands;      // "450,555,660,720,750,840"; "720hp" fits the wide filter
    uint64_t seed = 1;      // sensor noise
    std::string mission;    // the aircraft's mission file; the built-in survey when empty
    int aircraftType = 60;  // the SDK's aircraft type code the drone link reports
    bool aircraft = true;   // off: nothing on dev/ttyS0 (a camera on the bench, without the drone)
    bool greyBoard = false; // the grey reference board lies in view (until the aircraft takes off)
};

// Whether the aircraft simulator knows `type` (46, 60, 67, 89).
bool knownAircraftType(int type);

// Makes the folders of the board under `root` and installs the factory files. Refuses a non-empty
// folder unless `force`. Returns 0, or -1 with the reason on standard error.
int initBoardRoot(const std::string &root, bool force);

// The sensor bands of a root: from `override` when given, else ROOT/run/board/sensors.conf
// ("bands=..."), else the factory fit. False on a malformed list.
bool boardBands(const std::string &root, const std::string &override, std::array<uint32_t, 6> &codes);

// Serves the board's devices (virtual_board.h) until SIGTERM or SIGINT (blocked beforehand with
// blockStopSignals) or until `stop` is requested, then stops them. Returns 0, or 1 when a device
// cannot start or the mission cannot be read.
int runBoard(const BoardOptions &opts, const StopToken &stop = {});
