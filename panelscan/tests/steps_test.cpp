// Unit tests of the identification steps: code text parsing, 8-bit conversion, brightness,
// rotation and direction, point mapping and the in-frame checks.
#include "panelscan_steps.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// Both are defined in record_layout.c, which is compiled as C. They give sizeof(DataContainer) and
// the offset of one field: 0 is sn_length, 1 is qrcode_corners, 2 is rotate, 3 is err_code, and
// any other number gives -1.
extern "C" int panelscanCRecordSize(void);
extern "C" int panelscanCOffset(int field);

namespace {

// ---- The record as a C compiler lays it out -------------------------------------------------

TEST(RecordLayout, CAndCppAgree)
{
    // If the C and C++ compilers padded or ordered the record differently, a record filled on one
    // side would be read at the wrong offsets on the other. Checking the size and these four
    // offsets catches such a difference.
    EXPECT_EQ(panelscanCRecordSize(), static_cast<int>(sizeof(DataContainer)));
    EXPECT_EQ(panelscanCOffset(0), static_cast<int>(offsetof(DataContainer, sn_length)));
    EXPECT_EQ(panelscanCOffset(1), static_cast<int>(offsetof(DataContainer, qrcode_corners)));
    EXPECT_EQ(panelscanCOffset(2), static_cast<int>(offsetof(DataContainer, rotate)));
    EXPECT_EQ(panelscanCOffset(3), static_cast<int>(offsetof(DataContainer, err_code)));
}

// ---- parseData -------------------------------------------------------------------------------

struct ParseCase {
    const char *name;
    std::string text;
    bool accepted;
    // Compared only when accepted is true; rejected cases leave serial and values empty.
    std::string serial;      // when accepted
    std::vector<int> values; // when accepted
};

// gtest uses this overload to print the case name instead of a byte dump in failure messages.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseDataTest : public ::testing::TestWithParam<ParseCase> {};

// Fields parseData does not own must come out untouched, whatever the text.
DataContainer filledRecord()
{
    DataContainer r;
    // Every byte, padding included, gets the same non-zero fill. Any byte parseData writes outside
    // its own fields then shows up in the byte comparison, whereas a zero fill would hide writes
    // of zero.
    std::memset(&r, 0xA5, sizeof r);
    return r;
}

bool sameOutsideParsedFields(const DataContainer &a, const DataContainer &b)
{
    // Compares gray_type and every raw byte from qrcode_corners to the end of the record. Whatever
    // lies before qrcode_corners is not covered here and is checked by the tests themselves.
    return a.gray_type == b.gray_type &&
        std::memcmp(&a.qrcode_corners, &b.qrcode_corners,
                    sizeof(DataContainer) - offsetof(DataContainer, qrcode_corners)) == 0;
}

TEST_P(ParseDataTest, FillsSerialAndValuesOrRejects)
{
    const ParseCase &c = GetParam();
    const DataContainer before = filledRecord();
    // r starts as an exact copy of before, so any byte difference can only come from parseData.
    DataContainer r = before;

    const int rc = parseData(&r, c.text.c_str());

    EXPECT_TRUE(sameOutsideParsedFields(r, before));
    // A rejected text must still leave sn empty and sn_length and values_count at 0, not at the
    // fill value. So parseData has to clear these fields on failure as well.
    if (!c.accepted) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(r.sn[0], '\0');
        EXPECT_EQ(r.sn_length, 0);
        EXPECT_EQ(r.values_count, 0);
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(r.sn, c.serial.c_str());
    EXPECT_EQ(r.sn_length, static_cast<int>(c.serial.size()));
    // ASSERT rather than EXPECT, so that a wrong count stops the test before the loop indexes
    // values past what was stored.
    ASSERT_EQ(r.values_count, static_cast<int>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        EXPECT_EQ(r.values[i], c.values[i]) << "value " << i;
    }
}

// Serials of up to 49 characters are accepted and 50 are refused. A value must be a plain decimal
// int, with an optional leading minus. A plus sign, space, fraction, empty field, trailing comma
// or overflow past 2147483647 rejects the whole text, even after good values. The minimum is
// written as -2147483647 - 1 because the literal 2147483648 does not fit in int, so negating it
// would not give an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDataTest,
    ::testing::Values(ParseCase {"new_board", "CA123456789,5000,5100", true, "CA123456789", {5000, 5100}},
                      ParseCase {"old_board", "CA123456789", true, "CA123456789", {}},
                      ParseCase {"other_serial", "HELLO", true, "HELLO", {}},
                      ParseCase {
                          "int_limits", "S,2147483647,-2147483648,0", true, "S", {2147483647, -2147483647 - 1, 0}},
                      ParseCase {"serial_49", std::string(49, 'S') + ",7", true, std::string(49, 'S'), {7}},
                      ParseCase {"serial_50", std::string(50, 'S') + ",7", false, "", {}},
                      ParseCase {"serial_300", std::string(300, 'S'), false, "", {}},
                      ParseCase {"empty_text", "", false, "", {}}, ParseCase {"empty_serial", ",5000", false, "", {}},
                      ParseCase {"letters_in_value", "CA123456789,50a0", false, "", {}},
                      ParseCase {"empty_value", "CA123456789,,5100", false, "", {}},
                      ParseCase {"trailing_comma", "CA123456789,5000,", false, "", {}},
                      ParseCase {"space_before_value", "CA123456789, 5000", false, "", {}},
                      ParseCase {"plus_sign", "CA123456789,+5000", false, "", {}},
                      ParseCase {"fraction", "CA123456789,50.5", false, "", {}},
                      ParseCase {"overflow", "CA123456789,2147483648", false, "", {}},
                      ParseCase {"bad_after_good", "CA123456789,5000,5100,x", false, "", {}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// Sixty values follow the serial, then junk. parseData must still return 0: it stops once
// PANELSCAN_MAX_VALUES values are stored, so the junk never causes a rejection.
TEST(ParseData, KeepsTheFirstFiftyValuesAndIgnoresTheRest)
{
    std::string text = "CA123456789";
    for (int i = 1; i <= 60; ++i) {
        text += "," + std::to_string(i * 10);
    }
    text += ",not-a-number"; // past the 50th value: never looked at
    const DataContainer before = filledRecord();
    DataContainer r = before;

    ASSERT_EQ(parseData(&r, text.c_str()), 0);

    ASSERT_EQ(r.values_count, PANELSCAN_MAX_VALUES);
    for (int i = 0; i < PANELSCAN_MAX_VALUES; ++i) {
        EXPECT_EQ(r.values[i], (i + 1) * 10);
    }
    EXPECT_TRUE(sameOutsideParsedFields(r, before));
}

TEST(ParseData, NullArgumentsAreRejected)
{
    DataContainer r = filledRecord();
    // A null text is refused and sn_length is cleared from the fill value to 0; a null record is
    // refused without any write.
    EXPECT_EQ(parseData(&r, nullptr), -1);
    EXPECT_EQ(r.sn_length, 0);
    EXPECT_EQ(parseData(nullptr, "CA123456789"), -1);
}

// ---- identifierExists -------------------------------------------------------------------------

struct LookupCase {
    const char *name;
    std::string serial;
    int expected;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

class IdentifierExistsTest : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override
    {
        // Zeroing gives every unused record an empty serial. The empty-query case expects 0, so an
        // empty string must not match these records.
        std::memset(records_, 0, sizeof records_);
        std::strcpy(records_[0].sn, "CA123456789");
        std::strcpy(records_[PANELSCAN_CONTAINERS - 1].sn, "CA000000049");
        // Record 7's serial fills its whole field with no terminator. The cases expect neither 49
        // nor 50 'Z's to match it.
        std::memset(records_[7].sn, 'Z', sizeof records_[7].sn); // no terminator
    }
    // gtest builds a fresh fixture for each test, so SetUp runs again and no case sees another
    // case's records.
    DataContainer records_[PANELSCAN_CONTAINERS];
};

TEST_P(IdentifierExistsTest, FindsExactSerialsOnly)
{
    // The expected value is 1 for an exact match in any record and 0 otherwise. A prefix or a
    // longer string does not count, so the comparison covers the whole serial.
    EXPECT_EQ(identifierExists(records_, GetParam().serial.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, IdentifierExistsTest,
    ::testing::Values(LookupCase {"first", "CA123456789", 1}, LookupCase {"last", "CA000000049", 1},
                      LookupCase {"absent", "CA999999999", 0}, LookupCase {"prefix_only", "CA1234", 0},
                      LookupCase {"longer", "CA1234567890", 0}, LookupCase {"empty_matches_no_unused_record", "", 0},
                      LookupCase {"unterminated_record_49", std::string(49, 'Z'), 0},
                      LookupCase {"too_long_for_any_record", std::string(50, 'Z'), 0}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

TEST(IdentifierExists, NullArgumentsFindNothing)
{
    DataContainer records[PANELSCAN_CONTAINERS] = {};
    // A null array or a null serial gives 0, the same as "not found".
    EXPECT_EQ(identifierExists(nullptr, "CA123456789"), 0);
    EXPECT_EQ(identifierExists(records, nullptr), 0);
}

// ---- raw2Mat, adjustBrightness ----------------------------------------------------------------

TEST(Raw2Mat, ScalesTwelveBitFullScaleTo255AndSaturates)
{
    struct {
        unsigned short raw;
        int expected;
    } const cases[] = {{0, 0}, {128, 0}, {129, 1}, {10021, 39}, {32768, 128}, {65519, 255}, {65520, 255}, {65535, 255}};
    std::vector<unsigned short> raw;
    for (const auto &c : cases) {
        raw.push_back(c.raw);
    }
    cv::Mat out;
    // A 2 x 4 frame in row order, so case i lands at row i / 4, column i % 4.
    ASSERT_EQ(raw2Mat(raw.data(), 2, 4, out), 0);
    ASSERT_EQ(out.type(), CV_8UC1);
    ASSERT_EQ(out.size(), cv::Size(4, 2));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(out.at<uchar>(static_cast<int>(i / 4), static_cast<int>(i % 4)), cases[i].expected)
            << "raw " << cases[i].raw;
    }
}

TEST(Raw2Mat, RefusesNullPixelsAndEmptySizes)
{
    // px only supplies valid memory. The refusals come from the null pointer, 0 rows and -1
    // columns.
    const unsigned short px[4] = {};
    cv::Mat out;
    EXPECT_EQ(raw2Mat(nullptr, 2, 2, out), -1);
    EXPECT_EQ(raw2Mat(px, 0, 2, out), -1);
    EXPECT_EQ(raw2Mat(px, 2, -1, out), -1);
}

TEST(AdjustBrightness, PullsOnlyTheExtremesTowardsTheMiddle)
{
    // The ramp holds each 8-bit value once, so out at column p is the mapping of p.
    cv::Mat ramp(1, 256, CV_8U);
    for (int p = 0; p < 256; ++p) {
        ramp.at<uchar>(p) = static_cast<uchar>(p);
    }
    cv::Mat out;
    adjustBrightness(out, ramp);
    ASSERT_EQ(out.size(), ramp.size());

    struct {
        int in;
        int out;
    } const cases[] = {{0, 24}, {10, 28}, {39, 40}, {201, 200}, {230, 212}, {255, 222}};
    for (const auto &c : cases) {
        EXPECT_EQ(out.at<uchar>(c.in), c.out) << "pixel " << c.in;
    }
    for (int p = 40; p <= 200; ++p) {
        EXPECT_EQ(out.at<uchar>(p), p) << "pixel " << p;
    }
    EXPECT_EQ(ramp.at<uchar>(0), 0) << "the input is left as it was";
}

// ---- calcrotate, findTopTwoPoints -------------------------------------------------------------

// Corners of a code of side 200 centred at (640, 480), turned clockwise by angle, in zbar's order
// TL, BL, BR, TR of the code.
void turnedSquare(double angle, Coordinate corners[4])
{
    // With y pointing down, the ordinary rotation formula below turns points clockwise on screen.
    const double a = angle * 3.141592653589793 / 180.0;
    // Local corners in the order TL, BL, BR, TR, each 100 from the centre.
    const double local[4][2] = {{-100, -100}, {-100, 100}, {100, 100}, {100, -100}};
    for (int i = 0; i < 4; ++i) {
        corners[i].x = static_cast<float>(640.0 + std::cos(a) * local[i][0] - std::sin(a) * local[i][1]);
        corners[i].y = static_cast<float>(480.0 + std::sin(a) * local[i][0] + std::cos(a) * local[i][1]);
    }
}

class CalcRotateTest : public ::testing::TestWithParam<double> {};

TEST_P(CalcRotateTest, GivesTheUpperEdgeSlopeFoldedIntoAQuarterTurn)
{
    Coordinate corners[4];
    turnedSquare(GetParam(), corners);
    // The angle is folded into the nearest quarter turn. For 127.3, round(1.41) = 1 gives 37.3;
    // 270 gives 0; and 44 stays 44 because round(0.49) = 0.
    const double folded = GetParam() - 90.0 * std::round(GetParam() / 90.0);
    // Corners are truncated to whole pixels first: about 0.3 degree over 200 pixels.
    EXPECT_NEAR(calcrotate(corners), folded, 0.6);
}

INSTANTIATE_TEST_SUITE_P(Angles, CalcRotateTest, ::testing::Values(0.0, 15.0, -20.0, 44.0, 90.0, 127.3, 180.0, 270.0));

TEST(FindTopTwoPoints, TakesTheTwoHighestLeftOneFirst)
{
    // The two smallest y values belong to (300, 90.9) and (80.7, 100). The left one comes first,
    // and fractions are cut toward zero, so 80.7 becomes 80 and 90.9 becomes 90.
    const Coordinate corners[4] = {{300.0f, 90.9f}, {100.0f, 400.0f}, {250.0f, 420.0f}, {80.7f, 100.0f}};
    cv::Point top[2];
    findTopTwoPoints(corners, top);
    EXPECT_EQ(top[0], cv::Point(80, 100));
    EXPECT_EQ(top[1], cv::Point(300, 90));
}

// ---- calcmaxLength, calcmeanLength, calcCenter, calcCodeAngle ------------------------------------

TEST(CalcMaxLength, IncludesTheClosingSide)
{
    // Only the closing side from (0, 10) back to (0, 0) reaches 10, so a loop that skipped it
    // would return 6. A count of 0 gives 0.
    const cv::Point2d pts[4] = {{0, 0}, {3, 4}, {3, 10}, {0, 10}}; // sides 5, 6, 3 and 10 back to the start
    EXPECT_DOUBLE_EQ(calcmaxLength(pts, 4), 10.0);
    EXPECT_DOUBLE_EQ(calcmaxLength(pts, 0), 0.0);
}

TEST(CalcMeanLength, AveragesEverySideIncludingTheClosingOne)
{
    const cv::Point2d pts[4] = {{0, 0}, {3, 4}, {3, 10}, {0, 10.5}}; // sides 5, 6, 3.04 and 10.5
    EXPECT_DOUBLE_EQ(calcmeanLength(pts, 4), (5.0 + 6.0 + std::hypot(3.0, 0.5) + 10.5) / 4.0);
    EXPECT_DOUBLE_EQ(calcmeanLength(pts, 0), 0.0);
    // A null point array gives 0 instead of reading memory.
    EXPECT_DOUBLE_EQ(calcmeanLength(nullptr, 4), 0.0);
}

TEST(CalcCenter, KeepsTheMeanUnrounded)
{
    // (3 * 100 + 101) / 4 = 100.25 and 3 / 4 = 0.75. The mirrored case checks that negatives are
    // not rounded toward zero or down either.
    const cv::Point2d positive[4] = {{100, 0}, {100, 0}, {100, 0}, {101, 3}};
    const cv::Point2d negative[4] = {{-100, 0}, {-100, 0}, {-100, 0}, {-101, -3}};
    cv::Point2d c;
    calcCenter(c, positive);
    EXPECT_EQ(c, cv::Point2d(100.25, 0.75));
    calcCenter(c, negative);
    EXPECT_EQ(c, cv::Point2d(-100.25, -0.75));
}

class CalcCodeAngleTest : public ::testing::TestWithParam<double> {};

TEST_P(CalcCodeAngleTest, GivesTheUpperEdgeDirectionUnfolded)
{
    Coordinate turned[4];
    turnedSquare(GetParam(), turned);
    cv::Point2d corners[4];
    for (int i = 0; i < 4; ++i) {
        corners[i] = {turned[i].x, turned[i].y};
    }
    // The angle is unfolded into the half turn on either side of 0. For 270, round(0.75) = 1 gives
    // -90, while 179, -179 and 127.3 stay as they are.
    const double expected = GetParam() - 360.0 * std::round(GetParam() / 360.0);
    EXPECT_NEAR(calcCodeAngle(corners), expected, 1e-4);

    // A corner 2 px off turns the angle less than half as far as it turns the edge it ends.
    corners[2] += cv::Point2d(0.0, 2.0);
    // A 2 px shift across a 200 px edge turns that edge by about 2 / 200 rad, or 0.573 degrees.
    // The limit here is half of that, about 0.286 degrees.
    const double oneEdge = 2.0 / 200.0 * 180.0 / 3.141592653589793;
    EXPECT_LT(std::fabs(calcCodeAngle(corners) - expected), 0.5 * oneEdge);
}

// 44 and 46 lie on either side of a diagonal, and 179 and -179 on either side of the wrap, so a
// jump at either place would fail.
INSTANTIATE_TEST_SUITE_P(Angles, CalcCodeAngleTest,
                         ::testing::Values(0.0, 15.0, -20.0, 44.0, 46.0, 90.0, 127.3, 179.0, -179.0, 270.0));

// ---- directDirection ----------------------------------------------------------------------------

struct DirectionCase {
    const char *name;
    std::vector<cv::Point2d> points;
    int expected;
};

void PrintTo(const DirectionCase &c, std::ostream *os) { *os << c.name; }

class DirectDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectDirectionTest, ReadsTheFirstAndThirdCorner)
{
    const auto &c = GetParam();
    EXPECT_EQ(directDirection(c.points.data(), static_cast<int>(c.points.size())), c.expected);
}

// The expected values follow from the first and third points. First up-left of third gives 0,
// up-right gives 90, down-right gives 180, and down-left gives 270. When x or y are equal the
// result is 0, and any count other than four gives -1.
INSTANTIATE_TEST_SUITE_P(
    Corners, DirectDirectionTest,
    ::testing::Values(DirectionCase {"upright", {{10, 10}, {10, 50}, {50, 50}, {50, 10}}, 0},
                      DirectionCase {"quarter_clockwise", {{50, 10}, {10, 10}, {10, 50}, {50, 50}}, 90},
                      DirectionCase {"upside_down", {{50, 50}, {50, 10}, {10, 10}, {10, 50}}, 180},
                      DirectionCase {"quarter_anticlockwise", {{10, 50}, {50, 50}, {50, 10}, {10, 10}}, 270},
                      DirectionCase {"same_x", {{30, 10}, {10, 30}, {30, 50}, {50, 30}}, 0},
                      DirectionCase {"same_y", {{10, 30}, {30, 10}, {50, 30}, {30, 50}}, 0},
                      DirectionCase {"three_points", {{10, 10}, {10, 50}, {50, 50}}, -1},
                      DirectionCase {"five_points", {{10, 10}, {10, 50}, {50, 50}, {50, 10}, {30, 0}}, -1}),
    [](const ::testing::TestParamInfo<DirectionCase> &info) { return std::string(info.param.name); });

// ---- point mapping ------------------------------------------------------------------------------

class PointMappingTest : public ::testing::TestWithParam<double> {};

TEST_P(PointMappingTest, UprightAndBackReturnsThePoint)
{
    const cv::Size frame(1280, 960);
    const double angle = GetParam();
    const cv::Mat toUpright = cv::getRotationMatrix2D(cv::Point2f(640, 480), angle, 1.0);
    // The upright size is the bounding box of the frame turned by angle, so the upright picture
    // can hold every frame point.
    const cv::Size upright =
        cv::RotatedRect(cv::Point2f(), cv::Size2f(frame), static_cast<float>(angle)).boundingRect().size();
    cv::Mat toFrame;
    cv::invertAffineTransform(toUpright, toFrame);

    // Nothing is rounded on the way: the round trip is exact to the arithmetic.
    constexpr double kSlack = 1e-9;
    // Frame corners plus fractional points, so that both ends of each axis and non-integer input
    // are covered.
    const cv::Point2d samples[4] = {{0, 0}, {1279.5, 0.25}, {1279, 959}, {213.7, 700.1}};
    cv::Point2d there[4];
    applyRotationToPoints(there, samples, 4, toUpright, frame, upright);
    for (int i = 0; i < 4; ++i) {
        cv::Point2d back;
        // The way back uses the inverse matrix with the two sizes swapped: from the upright size
        // to the frame size.
        applyRotationToPoint(back, there[i], toFrame, upright, frame);
        EXPECT_LE(cv::norm(back - samples[i]), kSlack) << "point " << i;
        EXPECT_TRUE(cv::Rect2d(-1.0, -1.0, upright.width + 2.0, upright.height + 2.0).contains(there[i]))
            << "the upright picture holds the whole frame, point " << i;
    }
    // applyRotationToPointv overwrites its array in place, so a copy of there is passed.
    cv::Point2d inPlace[4] = {there[0], there[1], there[2], there[3]};
    applyRotationToPointv(inPlace, toFrame, upright, frame);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(inPlace[i] - samples[i]), kSlack) << "point " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, PointMappingTest, ::testing::Values(0.0, 15.0, -37.3, 44.0));

TEST(PointMapping, TurnsTheWayOpenCvRotatesImages)
{
    // A quarter turn anticlockwise as displayed takes the frame's top-right corner to the top-left.
    const cv::Size frame(1280, 960);
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(640, 480), 90.0, 1.0);
    cv::Point2d p;
    // The expected (0, 0) equals two steps. Turning (1280, 0) by 90 degrees about (640, 480) gives
    // (160, -160). Moving by half the size difference, ((960 - 1280) / 2, (1280 - 960) / 2) =
    // (-160, 160), then gives (0, 0).
    applyRotationToPoint(p, cv::Point2d(1280, 0), m, frame, cv::Size(960, 1280));
    EXPECT_NEAR(p.x, 0.0, 1e-9);
    EXPECT_NEAR(p.y, 0.0, 1e-9);
    // Odd sizes are halved exactly: a point at the centre of one lands at the centre of the other.
    applyRotationToPoint(p, cv::Point2d(640.5, 480.5), m, cv::Size(1281, 961), cv::Size(961, 1281));
    EXPECT_NEAR(p.x, 480.5, 1e-9);
    EXPECT_NEAR(p.y, 640.5, 1e-9);
}

TEST(PointMapping, MalformedMatrixGivesTheOrigin)
{
    cv::Point2d p(5, 5);
    // A float 2 x 3 identity counts as malformed here. The point becomes (0, 0) rather than
    // keeping (5, 5) or becoming (100, 100).
    applyRotationToPoint(p, cv::Point2d(100, 100), cv::Mat::eye(2, 3, CV_32F), cv::Size(10, 10), cv::Size(10, 10));
    EXPECT_EQ(p, cv::Point2d(0, 0));
}

// ---- the in-frame checks ------------------------------------------------------------------------

struct PositionCase {
    const char *name;
    cv::Point2d center;
    cv::Point2d vertices[4];
    int expected;
};

void PrintTo(const PositionCase &c, std::ostream *os) { *os << c.name; }

class CheckPositionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(CheckPositionTest, ClassifiesTheBoard)
{
    const auto &c = GetParam();
    // The centre may lie anywhere in [0, 1280] by [0, 960], ends included. Each corner must
    // satisfy 0 <= x < 1280 and 0 <= y < 960. Fractional values are compared as they are, so
    // 1279.75 passes while 1280.25 and -0.25 fail.
    EXPECT_EQ(checkGrayboardPosition(c.center, c.vertices, 1280, 960), c.expected);
}

// A square well inside the frame, reused wherever only the centre is under test.
const cv::Point2d kInside[4] = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};

INSTANTIATE_TEST_SUITE_P(
    Boards, CheckPositionTest,
    ::testing::Values(
        PositionCase {"inside", {150, 150}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_FOUND},
        PositionCase {
            "centre_at_x_cols", {1280, 150}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_FOUND},
        PositionCase {
            "centre_at_y_rows", {150, 960}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_FOUND},
        PositionCase {
            "centre_past_x", {1281, 150}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_CENTER_OUTSIDE},
        PositionCase {
            "centre_past_y", {150, 961}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_CENTER_OUTSIDE},
        PositionCase {
            "centre_left", {-1, 150}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_CENTER_OUTSIDE},
        PositionCase {
            "centre_above", {150, -1}, {kInside[0], kInside[1], kInside[2], kInside[3]}, PANELSCAN_CENTER_OUTSIDE},
        PositionCase {"corner_at_last_column",
                      {1200, 150},
                      {{1120, 100}, {1279, 100}, {1279, 200}, {1120, 200}},
                      PANELSCAN_FOUND},
        PositionCase {"corner_at_x_cols",
                      {1200, 150},
                      {{1120, 100}, {1280, 100}, {1280, 200}, {1120, 200}},
                      PANELSCAN_CORNER_OUTSIDE},
        PositionCase {
            "corner_at_y_rows", {150, 900}, {{100, 850}, {200, 850}, {200, 960}, {100, 960}}, PANELSCAN_CORNER_OUTSIDE},
        PositionCase {
            "corner_left", {50, 150}, {{-1, 100}, {100, 100}, {100, 200}, {-1, 200}}, PANELSCAN_CORNER_OUTSIDE},
        PositionCase {"only_last_corner_out",
                      {150, 150},
                      {kInside[0], kInside[1], kInside[2], {100, -3}},
                      PANELSCAN_CORNER_OUTSIDE},
        // Fractions count as they are, not as the whole pixels they would truncate to.
        PositionCase {"centre_a_fraction_past_x",
                      {1280.25, 150},
                      {kInside[0], kInside[1], kInside[2], kInside[3]},
                      PANELSCAN_CENTER_OUTSIDE},
        PositionCase {"centre_a_fraction_left",
                      {-0.25, 150},
                      {kInside[0], kInside[1], kInside[2], kInside[3]},
                      PANELSCAN_CENTER_OUTSIDE},
        PositionCase {"corner_within_last_column",
                      {1200, 150},
                      {{1120, 100}, {1279.75, 100}, {1279.75, 200}, {1120, 200}},
                      PANELSCAN_FOUND},
        PositionCase {"corner_a_fraction_left",
                      {50, 150},
                      {{-0.25, 100}, {100, 100}, {100, 200}, {-0.25, 200}},
                      PANELSCAN_CORNER_OUTSIDE}),
    [](const ::testing::TestParamInfo<PositionCase> &info) { return std::string(info.param.name); });

// ---- image helpers --------------------------------------------------------------------------------

TEST(RotateImage, KeepsTheWholePictureAndTurnsAnticlockwise)
{
    cv::Mat image(960, 1280, CV_8U, cv::Scalar(0));
    // The square covers pixels 10 to 19, so its centroid is near (15, 15).
    image(cv::Rect(10, 10, 10, 10)).setTo(200); // near the top-left corner

    cv::Mat quarter;
    rotateImage(quarter, image, 90.0);
    ASSERT_FALSE(quarter.empty());
    EXPECT_NEAR(quarter.cols, 960, 2);
    EXPECT_NEAR(quarter.rows, 1280, 2);
    const cv::Moments m = cv::moments(quarter, false);
    EXPECT_NEAR(m.m10 / m.m00, 15.0, 2.0);
    // A quarter turn anticlockwise carries the top-left to the bottom-left, so the centroid moves
    // to x near 15 and y near rows - 15.
    EXPECT_NEAR(m.m01 / m.m00, quarter.rows - 15.0, 2.0);

    cv::Mat turned;
    image.setTo(100);
    rotateImage(turned, image, 30.0);
    // A flat image keeps its total brightness only if the output canvas grows to hold the whole
    // turned picture; a canvas of the input size would clip the corners.
    EXPECT_NEAR(cv::sum(turned)[0], cv::sum(image)[0], 0.01 * cv::sum(image)[0]) << "nothing is cut off";
}

TEST(SharpenImage, KeepsFlatAreasAndSteepensEdges)
{
    cv::Mat image(64, 64, CV_8U, cv::Scalar(100));
    image.colRange(32, 64).setTo(150);
    cv::Mat out;
    sharpenImage(out, image);
    ASSERT_EQ(out.size(), image.size());
    // Columns 2 and 61 are far from the step at column 32, so there the sharpened image must keep
    // the flat levels 100 and 150.
    EXPECT_EQ(out.at<uchar>(32, 2), 100);
    EXPECT_EQ(out.at<uchar>(32, 61), 150);
    // Next to the step, the dark side must drop below 100 and the bright side rise above 150.
    EXPECT_LT(out.at<uchar>(32, 31), 100);
    EXPECT_GT(out.at<uchar>(32, 32), 150);
}

} // namespace
