// Board geometry from exact code corners: locateGrayboard all round the circle, for new and old
// boards, without zbar's reading error.
#include "fixture.h"
#include "panelscan_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

namespace {

cv::Point2d at(const Coordinate &c)
{
    return {c.x, c.y};
}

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

    DataContainer record{};
    for (int i = 0; i < 4; ++i) {  // zbar's whole-pixel corners, read without error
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

TEST(LocateGrayboard, RefusesNullRecordAndEmptyFrame)
{
    DataContainer record{};
    EXPECT_EQ(locateGrayboard(nullptr, fixture::kRows, fixture::kCols), -1);
    EXPECT_EQ(locateGrayboard(&record, 0, fixture::kCols), -1);
    EXPECT_EQ(locateGrayboard(&record, fixture::kRows, -5), -1);
}

}  // namespace
