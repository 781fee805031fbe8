// What `zqsim run` checks once the run has stopped: each band file of each capture against the
// frame the board rendered for it (the board's dump), and the bands the camera stored at start.
#pragma once

#include "run.h"
#include "scene.h"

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

// One reflectance picture of the camera against the scene's truth.
struct ReflectanceCheck {
    struct Area {
        std::string material; // "crop", "sparse crop", "soil", "water", "road"
        int pixels = 0;       // pixels compared (edges and patches left out)
        double measured = 0;  // mean reflectance read from the picture
        double truth = 0;     // mean true reflectance over the same pixels
        double allowed = 0;   // the largest difference passed
    };
    double scale = 0;                  // the picture's largest value, from its ImageDescription
    std::vector<Area> areas;           // every material area with enough pixels
    std::vector<std::string> failures; // one line each, naming the band and the area
};

// Checks a reflectance JPEG the camera wrote for the band of `bandNm`: decodes it with libjpeg (a
// 1280 x 960 picture of the scene's view, read as 8-bit grey), takes its scale from the EXIF
// ImageDescription (the image's largest value, as the camera writes it with "%9f"), undoes the
// scaling ((pixel + 0.5) / 255 x scale, the middle of the step the camera truncated to) and compares the mean over each material area of `scene` with the
// mean of the scene's true reflectance at `bandNm` over the same pixels. Pixels within `margin` of
// another material, of a patch (the grey board) or of the picture's edge are left out, and so is
// an area left with fewer than 400 pixels. An area passes within `relTolerance` of its truth
// (3 % by default) plus half an 8-bit step of the picture's scale (scale / 510), the most that
// eight bits can tell apart on a dark area. Returns true when the picture was read and every area
// passed; `out` says what was compared and why it failed.
bool checkReflectanceJpeg(const std::filesystem::path &jpeg, const Scene &scene, int bandNm, ReflectanceCheck &out,
                          double relTolerance = 0.03, int margin = 8);

// The camera forgot its bands before the run and must have read them from the sensors at start.
// Sets `fitted` to the sensors' bands ("450,555,..."); false, with the reason printed, when the
// bands the camera stored differ.
bool checkBands(const std::string &root, VirtualBoard &board, std::string &fitted);
