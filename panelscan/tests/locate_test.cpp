// Board geometry: locateGrayboard from exact code corners all round the circle, for new and old
// boards, without zbar's reading error; refineCodeCorners on drawn frames from corners a few
// pixels off.
#include "fixture.h"
#include "panelscan_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <tuple>

namespace {

cv::Point2d at(const Coordinate &c) { return {c.x, c.y}; }

// (new board?, angle clockwise in degrees, pixels per module)
class LocateTest : public ::testing::TestWithParam<std::tuple<bool, double, int>> {};

TEST_P(LocateTest, PlacesTheGreyAreaWhereTheLayoutPutsIt)
{
    const auto [newLayout, angle, module] = GetParam();
    fixture::Board board;
    board.text = newLayout ? fixture::kNewBoardText : fixture::kOldBoardText;
    board.newLayout = newLayout;
    board.angle = angle;
    board.module = module;
    // Put the middle between code and grey area at the frame's centre.
    board.center = {0.0, 0.0};
    const fixture::Truth atOrigin = fixture::boardTruth(board);
    board.center = cv::Point2d(fixture::kCols / 2.0, fixture::kRows / 2.0) - atOrigin.greyCenter * 0.5;
    const fixture::Truth truth = fixture::boardTruth(board);

    DataContainer record {};
    for (int i = 0; i < 4; ++i) { // zbar's whole-pixel corners, read without error
        record.qrcode_corners[i] = {static_cast<float>(std::round(truth.codeCorners[i].x)),
                                    static_cast<float>(std::round(truth.codeCorners[i].y))};
    }
    record.rotate = calcrotate(record.qrcode_corners);
    record.gray_type = newLayout ? 1 : 0;

    ASSERT_EQ(locateGrayboard(&record, fixture::kRows, fixture::kCols), PANELSCAN_FOUND);
    EXPECT_NEAR(record.rotate, truth.levelAngle, 0.5);
    EXPECT_LE(cv::norm(at(record.qrcode_center) - truth.codeCenter), fixture::kCodeCenterTolerance);
    EXPECT_LE(cv::norm(at(record.grayboard_center) - truth.greyCenter), fixture::kGreyCenterTolerance);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(at(record.vertices[i]) - truth.vertices[i]), fixture::kVertexTolerance) << "vertex " << i;
    }
}

// Every 15 degrees round the circle, at least 7.5 degrees clear of the diagonals where the upper
// edge changes from one side of the code to the next.
INSTANTIATE_TEST_SUITE_P(Circle, LocateTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(-172.5, 180.0, 15.0),
                                            ::testing::Values(5, 11)),
                         [](const ::testing::TestParamInfo<LocateTest::ParamType> &info) {
                             const double angle = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) ? "new" : "old") + "_" +
                                 (angle < 0 ? "minus" : "") + std::to_string(static_cast<int>(std::fabs(angle))) +
                                 "_5_m" + std::to_string(std::get<2>(info.param));
                         });

// ---- refineCodeCorners --------------------------------------------------------------------------

// Corners in whole pixels, each off the drawing by up to 3 px its own way, as zbar's can be; sign
// -1 mirrors the errors, so that every edge is tried with zbar's corner inside the code and outside.
constexpr double kReportedError[4][2] = {{2.6, -1.9}, {-2.2, 2.4}, {1.7, 2.8}, {-2.9, -1.3}};

void reportedCorners(const fixture::Truth &truth, Coordinate reported[4], int sign = 1)
{
    for (int i = 0; i < 4; ++i) {
        reported[i] = {static_cast<float>(std::round(truth.codeCorners[i].x + sign * kReportedError[i][0])),
                       static_cast<float>(std::round(truth.codeCorners[i].y + sign * kReportedError[i][1]))};
    }
}

// The frame as indentify_process leaves it for the refinement: 8 bits, smoothed by the scan.
cv::Mat smoothedFrame(const cv::Mat &raw)
{
    cv::Mat gray;
    DataContainer record {};
    if (raw2Mat(raw.ptr<unsigned short>(), raw.rows, raw.cols, gray) != 0 || scannerImage(gray, &record, 0) != 1) {
        return {};
    }
    return gray;
}

struct RefineCase {
    const char *name;
    double angle; // clockwise, degrees
    int module;   // pixels per module
    fixture::Levels levels;
    double lensBlur; // Gaussian sigma, pixels
};

void PrintTo(const RefineCase &c, std::ostream *os) { *os << c.name; }

class RefineTest : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineTest, FindsTheDrawnCornersFromCornersAFewPixelsOff)
{
    const RefineCase &c = GetParam();
    fixture::Board board;
    board.text = fixture::kNewBoardText;
    board.angle = c.angle;
    board.module = c.module;
    board.levels = c.levels;
    board.lensBlur = c.lensBlur;
    board.center = {640.0, 420.0};
    fixture::Truth truth;
    const cv::Mat smoothed = smoothedFrame(fixture::renderFrame(board, &truth));
    ASSERT_FALSE(smoothed.empty()) << "zbar reads the drawn code";
    for (const int sign : {1, -1}) {
        SCOPED_TRACE(sign > 0 ? "errors as listed" : "errors mirrored");
        Coordinate reported[4];
        reportedCorners(truth, reported, sign);

        cv::Point2d refined[4];
        ASSERT_EQ(refineCodeCorners(smoothed, reported, refined), 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_LE(cv::norm(refined[i] - truth.codeCorners[i]), fixture::kRefinedCornerTolerance) << "corner " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drawn, RefineTest,
                         ::testing::Values(RefineCase {"rot0", 0.0, 7, fixture::kNormal, 0.8},
                                           RefineCase {"rot15", 15.0, 6, fixture::kNormal, 0.8},
                                           // Sharp optics: after the 4 x 4 box an edge is an even four-pixel ramp.
                                           RefineCase {"rot90_sharp", 90.0, 5, fixture::kNormal, 0.3},
                                           RefineCase {"rot91_sharp", 91.0, 5, fixture::kBright, 0.3},
                                           RefineCase {"rot127_3_dark", 127.3, 8, fixture::kDark, 0.8},
                                           RefineCase {"rot200_small", 200.0, 4, fixture::kNormal, 0.8},
                                           RefineCase {"rot44", 44.0, 6, fixture::kNormal, 0.8},
                                           RefineCase {"rot_minus20_soft_large", -20.0, 12, fixture::kNormal, 1.5}),
                         [](const ::testing::TestParamInfo<RefineCase> &info) { return std::string(info.param.name); });

TEST(RefineCodeCorners, KeepsTheReportedCornersWhenNoEdgeIsThere)
{
    fixture::Board board;
    board.text = fixture::kNewBoardText;
    fixture::Truth truth;
    const cv::Mat smoothed = smoothedFrame(fixture::renderFrame(board, &truth));
    ASSERT_FALSE(smoothed.empty());
    Coordinate onTheCode[4];
    reportedCorners(truth, onTheCode);
    Coordinate besideTheCode[4]; // the same square moved onto the bare ground
    Coordinate tiny[4];          // a square too small for any code
    for (int i = 0; i < 4; ++i) {
        besideTheCode[i] = {onTheCode[i].x + 400.0f, onTheCode[i].y + 300.0f};
        tiny[i] = {onTheCode[0].x + (i >= 2 ? 8.0f : 0.0f), onTheCode[0].y + (i == 1 || i == 2 ? 8.0f : 0.0f)};
    }
    const cv::Mat blank(smoothed.size(), CV_8UC1, cv::Scalar(120));
    const cv::Mat sixteenBit(smoothed.size(), CV_16UC1, cv::Scalar(30000));

    struct {
        const char *name;
        const cv::Mat &image;
        const Coordinate *corners;
    } const cases[] = {{"blank frame", blank, onTheCode},
                       {"16-bit frame", sixteenBit, onTheCode},
                       {"empty image", cv::Mat(), onTheCode},
                       {"nothing at the corners", smoothed, besideTheCode},
                       {"too small", smoothed, tiny}};
    for (const auto &c : cases) {
        cv::Point2d refined[4];
        EXPECT_EQ(refineCodeCorners(c.image, c.corners, refined), 0) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(refined[i], cv::Point2d(c.corners[i].x, c.corners[i].y)) << c.name << ", corner " << i;
        }
    }
}

TEST(LocateGrayboard, RefusesNullRecordAndEmptyFrame)
{
    DataContainer record {};
    EXPECT_EQ(locateGrayboard(nullptr, fixture::kRows, fixture::kCols), -1);
    EXPECT_EQ(locateGrayboard(&record, 0, fixture::kCols), -1);
    EXPECT_EQ(locateGrayboard(&record, fixture::kRows, -5), -1);
}

} // namespace
