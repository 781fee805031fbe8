// Synthetic raw band frames with a grey board drawn on them, for the tests and benchmarks of
// libpanelscan: a QR code made with libqrencode on a white plate beside a grey square, turned and
// placed anywhere in a 1280 x 960 16-bit frame, with the board's true geometry alongside.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace fixture {

constexpr int kRows = 960;
constexpr int kCols = 1280;

// Grey levels in the 8-bit units the library converts to (0-255).
struct Levels {
    double background; // the ground around the board
    double plate;      // the board's white plate and the code's light modules
    double ink;        // the code's dark modules
    double grey;       // the uniform grey area
};
inline constexpr Levels kNormal {110, 220, 25, 128};
inline constexpr Levels kDark {18, 60, 6, 35};        // frame mean well below 40
inline constexpr Levels kBright {236, 254, 150, 215}; // frame mean well above 200

struct Board {
    std::string text;                  // the code's text
    bool newLayout = true;             // grey area below the code (new board) or left of it (old)
    double angle = 0.0;                // clockwise as displayed, degrees
    cv::Point2d center {640.0, 300.0}; // the code's centre in the frame, pixels
    int module = 6;                    // pixels per code module
    Levels levels = kNormal;
    double lensBlur = 0.8; // optical blur, Gaussian sigma in pixels
    double noise = 1.0;    // sensor noise, Gaussian sigma in 8-bit units
};

// Where things were drawn, frame pixels, pixel (c, r) covering [c, c+1) x [r, r+1).
struct Truth {
    double side = 0.0;          // the code's side
    cv::Point2d codeCorners[4]; // the code's TL, BL, BR, TR as it reads
    cv::Point2d codeCenter;
    cv::Point2d greyCenter;
    double levelAngle = 0.0; // slope of the code's upper edge as drawn, folded into (-45, 45]
    cv::Point2d vertices[4]; // grey-area corners: TL, TR, BR, BL once the upper edge is level
};

// The geometry of a board without drawing it.
Truth boardTruth(const Board &board);

// A kRows x kCols CV_16UC1 frame with the board drawn; truth (optional) gets its geometry.
cv::Mat renderFrame(const Board &board, Truth *truth = nullptr);

// The raw value that the library's conversion turns into level (8-bit units).
unsigned short rawFor(double level);

// A kRows x kCols CV_16UC1 frame of one raw value.
cv::Mat uniformFrame(unsigned short raw);

// Writes a frame as a 16-bit grey PNG; returns false on failure.
bool writePng(const cv::Mat &frame, const std::string &path);

// A board drawn for the tests and what indentify_process should return for it.
struct Case {
    std::string name; // a test-name suffix: letters, digits and '_'
    Board board;
    int expected; // PANELSCAN_FOUND, PANELSCAN_CENTER_OUTSIDE or PANELSCAN_CORNER_OUTSIDE
};

// Boards of both kinds at the rotations, sizes, places and brightness levels the tests run over.
std::vector<Case> boardCases();

// Boards held straight (code edges along the frame's axes) and drawn sharp, as a print seen square
// by the camera is: whole-pixel modules with hard edges, at several sizes and places.
std::vector<Case> straightBoardCases();

// The grey-board codes used across the tests: a new board's serial with values, an old board's
// serial alone.
inline const std::string kNewBoardSerial = "CA123456789";
inline const std::vector<int> kNewBoardValues = {5000, 5100, 4980, 5230, 5012, 4870};
inline const std::string kNewBoardText = "CA123456789,5000,5100,4980,5230,5012,4870";
inline const std::string kOldBoardText = "CA987654321";

// How far the library's answers may lie from the drawing. zbar gives the code's corners in whole
// pixels after the 4 x 4 smoothing, up to about 3 px off; the library finds them again on the image
// to a fraction of a pixel before the board's layout carries the code's side and direction 1.4 to
// 2.6 code sides further, where the grey area's far corners lie.
constexpr double kCodeCornerTolerance = 3.0;     // pixels, zbar's corners as reported
constexpr double kRefinedCornerTolerance = 0.25; // pixels, the code's corners found again on the image
constexpr double kCodeCenterTolerance = 3.0;     // pixels
constexpr double kGreyCenterTolerance = 3.0;     // pixels
constexpr double kVertexTolerance = 3.0;         // pixels
constexpr double kRotateTolerance = 1.5;         // degrees

} // namespace fixture
