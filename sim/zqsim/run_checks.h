// What `zqsim run` checks once the run has stopped: each band file of each capture against the
// frame the board rendered for it (the board's dump), and the bands the camera stored at start.
#pragma once

#include "run.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class VirtualBoard;

// The band files of picture number `n` on the card, in any set folder, sorted.
std::vector<std::filesystem::path> captureFiles(const std::filesystem::path &card, int n);

// Every file of every capture `taken` (picture number, board capture number) against what the
// board dumped in `dumpDir`: a clean 1280 x 960 16-bit TIFF that libtiff reads without a warning,
// pixels equal to the rendered frame (by its CRC-32), band and picture number in its XMP. Adds the bytes and the
// failures to `result` and prints each failure.
void checkPictures(const std::vector<std::pair<int, uint64_t>> &taken, const std::filesystem::path &card,
                   const std::filesystem::path &dumpDir, RunResult &result);

// The camera forgot its bands before the run and must have read them from the sensors at start.
// Sets `fitted` to the sensors' bands ("450,555,..."); false, with the reason printed, when the
// bands the camera stored differ.
bool checkBands(const std::string &root, VirtualBoard &board, std::string &fitted);
