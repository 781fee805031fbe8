// A serial line of the virtual board: a pseudo-terminal in raw mode at 460800 whose slave the
// board path (ROOT/dev/ttySn) links to, and, with a trace folder, the files that receive the raw
// bytes of each direction (<line>.rx as the daemon reads, <line>.tx as it writes).
#pragma once

#include <cstdio>
#include <string>

struct BoardLineEnds {
    int master = -1;       // the unit's end, non-blocking
    int slave = -1;        // kept open so the master never reads EIO between the daemon's opens
    std::string slaveName; // e.g. /dev/pts/3
    std::FILE *rx = nullptr;
    std::FILE *tx = nullptr;
};

// Opens the line and links `linkPath` to it; false with a line on standard error when any step
// fails (what was opened is left in `ends` for the owner to close).
bool openBoardLine(const std::string &linkPath, const std::string &traceDir, BoardLineEnds &ends);
