// Draws synthetic grey-board frames (libqrencode code, white plate, grey square) for the tests.
#include "fixture.h"

#include "panelscan.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace fixture {
namespace {

// Modules of plate kept clear around the code on every side; renderFrame sizes the plate so that
// at least this much plate lies around the code.
constexpr int kQuietModules = 4;
constexpr double kPi = 3.141592653589793;

// Lets unique_ptr free a libqrencode code through QRcode_free, so encode and its callers release
// it even when a later step throws.
struct QrDeleter {
    void operator()(QRcode *code) const { QRcode_free(code); }
};

// Clockwise as displayed (y grows downwards).
cv::Point2d turn(cv::Point2d v, double degrees)
{
    // Plain rotation; with y pointing down, a positive angle turns clockwise on screen: turn((1,
    // 0), 90) gives (0, 1), from rightwards to downwards.
    const double a = degrees * kPi / 180.0;
    return {std::cos(a) * v.x - std::sin(a) * v.y, std::sin(a) * v.x + std::cos(a) * v.y};
}

} // namespace

// Scales by the same factor as renderFrame's final conversion, rounds to the nearest raw value and
// clamps into 0..65535: level 255 gives 65520, level 120 gives 30833.
unsigned short rawFor(double level) { return cv::saturate_cast<unsigned short>(level * 65520.0 / 255.0); }

cv::Mat uniformFrame(unsigned short raw) { return cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar(raw)); }

namespace {

// The board before it is turned and placed, in pixels with the code's top-left corner at the
// origin; layoutOf fills it and both truthOf and renderFrame read it.
struct Layout {
    int modules;            // code width in modules
    double side;            // code side, pixels
    cv::Point2d codeCenter; // in board units: code's top-left corner at the origin
    cv::Point2d greyCenter;
    double greyHalf; // half the grey square's side
};

// Version 0 lets libqrencode pick the smallest version that holds the text, at error correction M
// in 8-bit mode and case-sensitive; the throw means callers never receive a null code.
std::unique_ptr<QRcode, QrDeleter> encode(const std::string &text)
{
    std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        throw std::runtime_error("libqrencode could not encode the text");
    }
    return code;
}

// The board as printed: new boards carry the grey square 1.4 code sides below the code's centre
// (side 1.5 / sqrt(2) code sides), old ones 1.55 sides to its left (side 2.5 / sqrt(2)).
Layout layoutOf(const Board &board, int modules)
{
    // Example with a 25-module code at 6 pixels per module: side 150, code centre (75, 75); a new
    // board puts the grey centre at (75, 285) with greyHalf 225 / sqrt(2) / 2 = 79.55, an old one
    // at (-157.5, 75) with greyHalf 132.58.
    Layout l;
    l.modules = modules;
    l.side = static_cast<double>(modules) * board.module;
    l.codeCenter = {l.side / 2.0, l.side / 2.0};
    l.greyCenter = l.codeCenter + (board.newLayout ? cv::Point2d(0.0, 1.4 * l.side) : cv::Point2d(-1.55 * l.side, 0.0));
    l.greyHalf = (board.newLayout ? 1.5 : 2.5) * l.side / std::sqrt(2.0) / 2.0;
    return l;
}

Truth truthOf(const Board &board, const Layout &l)
{
    Truth t;
    // Maps a board point into the frame: its offset from the code's centre, turned by the board's
    // angle, then moved to board.center. This is the same mapping that renderFrame's warp applies.
    auto place = [&](cv::Point2d p) { return board.center + turn(p - l.codeCenter, board.angle); };
    t.side = l.side;
    // Corners are listed TL, BL, BR, TR, the order zbar reports them in, so the tests compare them
    // index by index.
    t.codeCorners[0] = place({0.0, 0.0});
    t.codeCorners[1] = place({0.0, l.side});
    t.codeCorners[2] = place({l.side, l.side});
    t.codeCorners[3] = place({l.side, 0.0});
    t.codeCenter = board.center;
    t.greyCenter = place(l.greyCenter);
    // Takes off the nearest multiple of 90 degrees: 127.3 gives 37.3, 233.7 gives -36.3, and -20
    // stays -20.
    t.levelAngle = board.angle - 90.0 * std::round(board.angle / 90.0);
    const double h = l.greyHalf;
    // A square looks the same after any turn by a multiple of 90 degrees. Turning it by levelAngle
    // instead of the full angle therefore draws the same square, with its corners labelled as they
    // sit once the upper edge is level.
    const cv::Point2d corner[4] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
    for (int i = 0; i < 4; ++i) {
        t.vertices[i] = t.greyCenter + turn(corner[i], t.levelAngle);
    }
    return t;
}

} // namespace

// Encodes the text only to learn the code's width in modules; the temporary code is freed at the
// end of the statement.
Truth boardTruth(const Board &board) { return truthOf(board, layoutOf(board, encode(board.text)->width)); }

cv::Mat renderFrame(const Board &board, Truth *truth)
{
    const auto code = encode(board.text);
    const Layout l = layoutOf(board, code->width);
    const int m = board.module;

    // The plate reaches past the code's quiet zone and the grey square.
    const double quiet = kQuietModules * m;
    // Two modules of plate beyond the grey square's edges.
    const double margin = 2.0 * m;
    // The plate's bounds in board units cover both the code with its quiet zone and the grey
    // square with its margin. For the 25-module new board at 6 pixels: left and top -24, right
    // 174, bottom 285 + 79.55 + 12 = 376.55.
    const double left = std::min(-quiet, l.greyCenter.x - l.greyHalf - margin);
    const double top = std::min(-quiet, l.greyCenter.y - l.greyHalf - margin);
    const double right = std::max(l.side + quiet, l.greyCenter.x + l.greyHalf + margin);
    const double bottom = std::max(l.side + quiet, l.greyCenter.y + l.greyHalf + margin);
    // Flooring makes the origin whole, so codeAt puts every module on whole plate pixels; the
    // example plate gets 401 rows and 198 columns.
    const cv::Point2d origin(std::floor(left), std::floor(top)); // plate pixel (0, 0) in code units
    cv::Mat plate(static_cast<int>(std::ceil(bottom - origin.y)), static_cast<int>(std::ceil(right - origin.x)), CV_32F,
                  cv::Scalar(board.levels.plate));

    const cv::Point2d codeAt = -origin;
    for (int r = 0; r < l.modules; ++r) {
        for (int c = 0; c < l.modules; ++c) {
            // libqrencode stores one byte per module, row by row, with width bytes per row.
            if (code->data[r * l.modules + c] & 1) { // bit 0: dark module
                const cv::Rect cell(static_cast<int>(codeAt.x) + c * m, static_cast<int>(codeAt.y) + r * m, m, m);
                plate(cell).setTo(board.levels.ink);
            }
        }
    }
    const cv::Point2d greyAt = l.greyCenter - origin;
    // Corners are rounded to whole pixels, and the bottom-right point is exclusive, so the filled
    // square spans about 2 * greyHalf pixels each way.
    const cv::Rect greyRect(cv::Point(static_cast<int>(std::lround(greyAt.x - l.greyHalf)),
                                      static_cast<int>(std::lround(greyAt.y - l.greyHalf))),
                            cv::Point(static_cast<int>(std::lround(greyAt.x + l.greyHalf)),
                                      static_cast<int>(std::lround(greyAt.y + l.greyHalf))));
    plate(greyRect).setTo(board.levels.grey);

    // Plate point p (edges convention) lands at board.center + turn(p - codeCenter); warpAffine
    // works on pixel centres, hence the half-pixel terms.
    const double a = board.angle * kPi / 180.0;
    const double cs = std::cos(a);
    const double sn = std::sin(a);
    // Plate pixel q has its centre at q + 0.5 in plate edges, which is q + 0.5 + origin in board
    // units. Putting that through the mapping and taking 0.5 off for frame indices gives R q +
    // shift, where R is the rotation below.
    const cv::Point2d shift =
        board.center + turn(cv::Point2d(0.5, 0.5) + origin - l.codeCenter, board.angle) - cv::Point2d(0.5, 0.5);
    const cv::Matx23d toFrame(cs, -sn, shift.x, sn, cs, shift.y);
    cv::Mat frame;
    // Frame pixels outside the turned plate take the background level; the float plate lets linear
    // interpolation blend the levels along the edges.
    cv::warpAffine(plate, frame, toFrame, cv::Size(kCols, kRows), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(board.levels.background));

    if (board.lensBlur > 0.0) {
        // A size of 0 lets OpenCV derive the kernel size from sigma.
        cv::GaussianBlur(frame, frame, cv::Size(0, 0), board.lensBlur);
    }
    if (board.noise > 0.0) {
        cv::Mat noise(frame.size(), CV_32F);
        // A fixed seed gives the same noise on every call, so a board renders to the same frame on
        // every run and test results repeat.
        cv::RNG rng(0x5eed);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, board.noise);
        frame += noise;
    }
    cv::Mat raw;
    // Undoes the library's conversion in the same way as rawFor; convertTo rounds and saturates,
    // so noise that falls below 0 becomes raw 0.
    frame.convertTo(raw, CV_16U, 65520.0 / 255.0);

    // The truth comes from the same layout as the drawing and is computed only when asked for.
    if (truth != nullptr) {
        *truth = truthOf(board, l);
    }
    return raw;
}

// The format follows the path's extension; a .png path keeps the 16-bit values.
bool writePng(const cv::Mat &frame, const std::string &path) { return cv::imwrite(path, frame); }

} // namespace fixture

namespace fixture {

std::vector<Case> boardCases()
{
    // Blur and noise keep the Board defaults; levels stay kNormal unless a case passes kDark or
    // kBright.
    auto board = [](bool newLayout, double angle, cv::Point2d center, int module, Levels levels = kNormal) {
        Board b;
        b.text = newLayout ? kNewBoardText : kOldBoardText;
        b.newLayout = newLayout;
        b.angle = angle;
        b.center = center;
        b.module = module;
        b.levels = levels;
        return b;
    };
    // Centres are chosen so that the grey area lies well inside (or, for the last rows, clearly
    // across the edge): new boards reach 1.93 code sides below the code's centre, old ones 2.43
    // sides to its left, both turned with the board.
    return {
        {"new_rot0", board(true, 0.0, {640, 250}, 7), PANELSCAN_FOUND},
        {"new_rot15", board(true, 15.0, {600, 260}, 6), PANELSCAN_FOUND},
        {"new_rot90", board(true, 90.0, {900, 480}, 7), PANELSCAN_FOUND},
        {"new_rot180", board(true, 180.0, {640, 700}, 7), PANELSCAN_FOUND},
        {"new_rot270", board(true, 270.0, {350, 480}, 7), PANELSCAN_FOUND},
        {"new_rot127_3", board(true, 127.3, {800, 600}, 6), PANELSCAN_FOUND},
        {"old_rot0", board(false, 0.0, {900, 480}, 8), PANELSCAN_FOUND},
        {"old_rot15", board(false, 15.0, {900, 520}, 8), PANELSCAN_FOUND},
        {"old_rot90", board(false, 90.0, {640, 740}, 8), PANELSCAN_FOUND},
        {"old_rot180", board(false, 180.0, {380, 480}, 8), PANELSCAN_FOUND},
        {"old_rot270", board(false, 270.0, {640, 220}, 8), PANELSCAN_FOUND},
        {"old_rot233_7", board(false, 233.7, {500, 300}, 8), PANELSCAN_FOUND},
        {"new_small", board(true, -20.0, {300, 250}, 4), PANELSCAN_FOUND},
        {"new_large", board(true, 0.0, {640, 200}, 11), PANELSCAN_FOUND},
        {"old_large", board(false, 0.0, {1000, 480}, 12), PANELSCAN_FOUND},
        {"new_near_right", board(true, 270.0, {924, 480}, 6), PANELSCAN_FOUND},
        {"old_near_left", board(false, 0.0, {428, 480}, 8), PANELSCAN_FOUND},
        {"new_near_bottom", board(true, 0.0, {640, 604}, 6), PANELSCAN_FOUND},
        {"old_near_top", board(false, 90.0, {640, 428}, 8), PANELSCAN_FOUND},
        {"new_dark", board(true, 15.0, {600, 260}, 7, kDark), PANELSCAN_FOUND},
        {"old_dark", board(false, 180.0, {380, 480}, 8, kDark), PANELSCAN_FOUND},
        {"new_bright", board(true, 90.0, {900, 480}, 7, kBright), PANELSCAN_FOUND},
        {"old_bright", board(false, 0.0, {900, 480}, 8, kBright), PANELSCAN_FOUND},
        {"new_centre_below", board(true, 0.0, {640, 800}, 7), PANELSCAN_CENTER_OUTSIDE},
        {"old_centre_left", board(false, 0.0, {200, 480}, 8), PANELSCAN_CENTER_OUTSIDE},
        {"new_corner_below", board(true, 0.0, {640, 666}, 6), PANELSCAN_CORNER_OUTSIDE},
        {"old_corner_right", board(false, 180.0, {940, 480}, 8), PANELSCAN_CORNER_OUTSIDE},
        {"new_corner_above_turned", board(true, 200.0, {600, 280}, 6), PANELSCAN_CORNER_OUTSIDE},
    };
}

std::vector<Case> straightBoardCases()
{
    // Angle stays 0 and levels stay kNormal from Board's defaults; lensBlur 0 keeps hard module
    // edges, while the default noise still applies.
    auto board = [](bool newLayout, cv::Point2d center, int module) {
        Board b;
        b.text = newLayout ? kNewBoardText : kOldBoardText;
        b.newLayout = newLayout;
        b.center = center;
        b.module = module;
        b.lensBlur = 0.0;
        return b;
    };
    return {
        {"old_m4_centre", board(false, {640, 480}, 4), PANELSCAN_FOUND},
        {"old_m4_top_right", board(false, {1100, 150}, 4), PANELSCAN_FOUND},
        {"old_m6_top", board(false, {500, 200}, 6), PANELSCAN_FOUND},
        {"old_m6_bottom_right", board(false, {901, 700}, 6), PANELSCAN_FOUND},
        {"old_m8_centre", board(false, {700, 450}, 8), PANELSCAN_FOUND},
        {"old_m8_bottom", board(false, {560, 751}, 8), PANELSCAN_FOUND},
        {"old_m10_right", board(false, {1000, 400}, 10), PANELSCAN_FOUND},
        {"new_m4_left", board(true, {400, 250}, 4), PANELSCAN_FOUND},
        {"new_m4_right", board(true, {802, 251}, 4), PANELSCAN_FOUND},
        {"new_m6_centre", board(true, {641, 300}, 6), PANELSCAN_FOUND},
        {"new_m8_left", board(true, {300, 250}, 8), PANELSCAN_FOUND},
    };
}

} // namespace fixture
