// indentify_process on drawn frames: boards of both kinds at several rotations, sizes, places and
// brightness levels, sharp boards held straight, frames without a code, codes that are not grey boards, the dark/bright retry
// and calls from two threads at once.
#include "fixture.h"
#include "panelscan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fixture {
// Declared in fixture's namespace so googletest finds it by argument-dependent lookup and prints a
// case by its name rather than as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
} // namespace fixture

namespace {

// Written into record 0 before each call; recordSymbol copies err_code over from the caller's
// record, so a found code must still carry this value.
constexpr int kCallerErrCode = 77;

cv::Point2d at(const Coordinate &c) { return {c.x, c.y}; }

// The caller's 50 records, filled with a pattern the library has no reason to write.
struct Records {
    // The fill is fixed, so any two Records start out the same byte for byte, which both untouched
    // checks depend on.
    Records()
    {
        std::memset(all, 0x5A, sizeof all);
        all[0].err_code = kCallerErrCode;
    }
    // Builds a fresh Records and compares records 1 onward byte by byte, so any write the library
    // makes past record 0 shows up here.
    bool restUntouched() const
    {
        const Records fresh;
        return std::memcmp(&all[1], &fresh.all[1], sizeof(DataContainer) * (PANELSCAN_CONTAINERS - 1)) == 0;
    }
    // The same comparison over every record, record 0 included, for calls that must write nothing.
    bool allUntouched() const
    {
        const Records fresh;
        return std::memcmp(all, fresh.all, sizeof all) == 0;
    }
    DataContainer all[PANELSCAN_CONTAINERS];
};

// Built once on first use; an unknown name throws, so a mistyped case name fails the test instead
// of drawing a wrong board.
const fixture::Case &caseNamed(const std::string &name)
{
    static const std::vector<fixture::Case> cases = fixture::boardCases();
    for (const auto &c : cases) {
        if (c.name == name) {
            return c;
        }
    }
    throw std::invalid_argument("no board case " + name);
}

// Passes the first row's pointer together with rows and cols, which assumes a continuous CV_16UC1
// frame such as renderFrame and uniformFrame return. With a trace, the traced entry point also
// reports brightness and the scan count.
int identify(const cv::Mat &frame, Records &records, PanelScanTrace *trace = nullptr)
{
    return trace == nullptr
        ? indentify_process(frame.ptr<unsigned short>(), records.all, frame.rows, frame.cols, 0)
        : indentify_process_traced(frame.ptr<unsigned short>(), records.all, frame.rows, frame.cols, trace);
}

// ---- grey boards ---------------------------------------------------------------------------------

class BoardTest : public ::testing::TestWithParam<fixture::Case> {};

TEST_P(BoardTest, ReadsAndLocatesTheBoard)
{
    const fixture::Case &c = GetParam();
    fixture::Truth truth;
    const cv::Mat frame = fixture::renderFrame(c.board, &truth);
    Records records;

    // ASSERT stops the test on a wrong status, so the field checks below run only when the
    // expected status came back, including for the outside cases.
    ASSERT_EQ(identify(frame, records), c.expected);

    const DataContainer &r = records.all[0];
    // recordSymbol sets gray_type to 1 exactly when values were parsed, so a new board's text
    // yields the serial before the first comma plus six values.
    if (c.board.newLayout) {
        EXPECT_STREQ(r.sn, fixture::kNewBoardSerial.c_str());
        EXPECT_EQ(r.gray_type, 1);
        ASSERT_EQ(r.values_count, static_cast<int>(fixture::kNewBoardValues.size()));
        for (std::size_t i = 0; i < fixture::kNewBoardValues.size(); ++i) {
            EXPECT_EQ(r.values[i], fixture::kNewBoardValues[i]) << "value " << i;
        }
    } else {
        // An old board's text has no comma and becomes the serial whole, with no values, so
        // gray_type stays 0.
        EXPECT_STREQ(r.sn, fixture::kOldBoardText.c_str());
        EXPECT_EQ(r.gray_type, 0);
        EXPECT_EQ(r.values_count, 0);
    }
    // Both serials are 11 characters long: CA plus nine digits.
    EXPECT_EQ(r.sn_length, 11);
    EXPECT_EQ(r.err_code, kCallerErrCode);
    // Only record 0 may change, although the caller passes all PANELSCAN_CONTAINERS records.
    EXPECT_TRUE(records.restUntouched());

    // zbar's corners come in the code's own order whatever the rotation: TL, BL, BR, TR.
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(at(r.qrcode_corners[i]) - truth.codeCorners[i]), fixture::kCodeCornerTolerance)
            << "code corner " << i;
    }
    // Compared with the folded angle, so rotations 90 degrees apart must report the same rotate.
    EXPECT_NEAR(r.rotate, truth.levelAngle, fixture::kRotateTolerance);
    EXPECT_LE(cv::norm(at(r.qrcode_center) - truth.codeCenter), fixture::kCodeCenterTolerance);
    EXPECT_LE(cv::norm(at(r.grayboard_center) - truth.greyCenter), fixture::kGreyCenterTolerance);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LE(cv::norm(at(r.vertices[i]) - truth.vertices[i]), fixture::kVertexTolerance) << "vertex " << i;
    }
}

// Case names become test names, so they hold only letters, digits and underscores and must be
// unique within a suite.
INSTANTIATE_TEST_SUITE_P(Drawn, BoardTest, ::testing::ValuesIn(fixture::boardCases()),
                         [](const ::testing::TestParamInfo<fixture::Case> &info) { return info.param.name; });
// Sharp codes square to the frame, which zbar cannot read once they are box-smoothed.
INSTANTIATE_TEST_SUITE_P(Straight, BoardTest, ::testing::ValuesIn(fixture::straightBoardCases()),
                         [](const ::testing::TestParamInfo<fixture::Case> &info) { return info.param.name; });

// Uses Board's default place and size and changes only the text and the levels.
TEST(FixtureLevels, DarkAndBrightLieBeyondTheRetryLimits)
{
    // The dark and bright cases must lie beyond the retry limits, or they test nothing.
    for (const auto &[levels, dark] : {std::pair {fixture::kDark, true}, std::pair {fixture::kBright, false}}) {
        fixture::Board board;
        board.text = fixture::kNewBoardText;
        board.levels = levels;
        Records records;
        PanelScanTrace trace;
        ASSERT_EQ(identify(fixture::renderFrame(board), records, &trace), PANELSCAN_FOUND);
        if (dark) {
            EXPECT_LT(trace.mean_brightness, 40.0);
        } else {
            EXPECT_GT(trace.mean_brightness, 200.0);
        }
    }
}

// ---- codes that are not grey-board codes -----------------------------------------------------------

struct OtherCode {
    // Each entry is a code text and the serial and gray_type that record 0 should hold after
    // reading it.
    const char *name;
    std::string text;
    std::string serial; // what sn should hold
    int grayType;
};

void PrintTo(const OtherCode &c, std::ostream *os) { *os << c.name; }

class OtherCodeTest : public ::testing::TestWithParam<OtherCode> {};

// A code whose text fits no grey-board layout still counts as found. Record 0 gets the parsed
// serial and the code's corners, and everything else is zero, because recordSymbol clears its work
// record before copying it over the caller's fill pattern.
TEST_P(OtherCodeTest, ReturnsFoundWithoutGeometry)
{
    const OtherCode &c = GetParam();
    fixture::Board board;
    board.text = c.text;
    Records records;

    ASSERT_EQ(identify(fixture::renderFrame(board), records), PANELSCAN_FOUND);

    const DataContainer &r = records.all[0];
    EXPECT_STREQ(r.sn, c.serial.c_str());
    EXPECT_EQ(r.sn_length, static_cast<int>(c.serial.size()));
    EXPECT_EQ(r.gray_type, c.grayType);
    EXPECT_EQ(r.err_code, kCallerErrCode);
    // Corner 2 is the bottom-right corner, whose x is positive only if zbar's location was copied.
    EXPECT_GT(r.qrcode_corners[2].x, 0.0f) << "the code itself was read";
    // Nothing left over from before the call, and nothing computed.
    EXPECT_EQ(at(r.qrcode_center), cv::Point2d(0, 0));
    EXPECT_EQ(at(r.grayboard_center), cv::Point2d(0, 0));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(r.vertices[i]), cv::Point2d(0, 0)) << "vertex " << i;
    }
}

// A text with a comma parses as a serial plus values, whatever the serial's length or prefix. A
// value that is not a number empties the serial, and a text without commas becomes the serial
// whole.
INSTANTIATE_TEST_SUITE_P(Texts, OtherCodeTest,
                         ::testing::Values(OtherCode {"serial_of_10", "CA12345678,5000,5100", "CA12345678", 1},
                                           OtherCode {"serial_without_CA", "XB123456789,5000", "XB123456789", 1},
                                           OtherCode {"old_style_serial_of_12", "CA1234567890", "CA1234567890", 0},
                                           OtherCode {"bad_value_rejected", "CA123456789,5000,abc", "", 0},
                                           OtherCode {"address", "https://example.com/board",
                                                      "https://example.com/board", 0}),
                         [](const ::testing::TestParamInfo<OtherCode> &info) { return std::string(info.param.name); });

// ---- frames without a readable code ----------------------------------------------------------------

TEST(NoCode, Returns100AndLeavesTheRecordsAlone)
{
    cv::Mat noise(fixture::kRows, fixture::kCols, CV_16UC1);
    // Uniform random raw values over the range the conversion uses.
    cv::randu(noise, 0, 65520);
    fixture::Board tiny; // one pixel per module: the smoothing wipes it out
    tiny.text = fixture::kNewBoardText;
    tiny.module = 1;

    // A flat grey frame, pure noise and a board too small to survive the smoothing must each give
    // no code and leave every record untouched.
    const cv::Mat frames[] = {fixture::uniformFrame(fixture::rawFor(120)), noise, fixture::renderFrame(tiny)};
    for (const cv::Mat &frame : frames) {
        Records records;
        EXPECT_EQ(identify(frame, records), PANELSCAN_NO_CODE);
        EXPECT_TRUE(records.allUntouched());
    }
}

// Null pixels, null records, zero rows and negative cols each return no code before any record is
// written.
TEST(NoCode, UnusableArgumentsCountAsNoCode)
{
    const cv::Mat frame = fixture::uniformFrame(fixture::rawFor(120));
    const auto *px = frame.ptr<unsigned short>();
    Records records;
    EXPECT_EQ(indentify_process(nullptr, records.all, fixture::kRows, fixture::kCols, 0), PANELSCAN_NO_CODE);
    EXPECT_EQ(indentify_process(px, nullptr, fixture::kRows, fixture::kCols, 0), PANELSCAN_NO_CODE);
    EXPECT_EQ(indentify_process(px, records.all, 0, fixture::kCols, 0), PANELSCAN_NO_CODE);
    EXPECT_EQ(indentify_process(px, records.all, fixture::kRows, -1, 0), PANELSCAN_NO_CODE);
    EXPECT_TRUE(records.allUntouched());
}

// ---- the retry on very dark or very bright frames -----------------------------------------------

struct RetryCase {
    double level; // every pixel, 8-bit units
    // How many scans the trace should report for a flat frame at this level.
    int scans;
};

void PrintTo(const RetryCase &c, std::ostream *os) { *os << "mean " << c.level; }

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

// A flat frame holds no code, so each call runs every scan it will try. The counts show a second
// scan only for a mean below 40 or above 200; levels of exactly 40 and 200 are scanned once.
TEST_P(RetryTest, ScansAgainOnlyBeyondTheLimits)
{
    Records records;
    PanelScanTrace trace;
    EXPECT_EQ(identify(fixture::uniformFrame(fixture::rawFor(GetParam().level)), records, &trace), PANELSCAN_NO_CODE);
    // rawFor rounds to whole raw units, each worth 255 / 65520, about 0.004 of a level, so the
    // reported mean should land within 0.01.
    EXPECT_NEAR(trace.mean_brightness, GetParam().level, 0.01);
    EXPECT_EQ(trace.scans, GetParam().scans);
}

// Each name is mean_ plus the level as an integer; the names are distinct because the levels are.
INSTANTIATE_TEST_SUITE_P(Means, RetryTest,
                         ::testing::Values(RetryCase {10, 2}, RetryCase {39, 2}, RetryCase {40, 1}, RetryCase {120, 1},
                                           RetryCase {200, 1}, RetryCase {201, 2}, RetryCase {250, 2}),
                         [](const ::testing::TestParamInfo<RetryCase> &info) {
                             return "mean_" + std::to_string(static_cast<int>(info.param.level));
                         });

// A dark board read on the first scan shows that the retry depends on the scan failing, not on
// brightness alone.
TEST(Retry, NotNeededWhenTheFirstScanReadsTheCode)
{
    fixture::Board board;
    board.text = fixture::kNewBoardText;
    board.levels = fixture::kDark;
    Records records;
    PanelScanTrace trace;
    ASSERT_EQ(identify(fixture::renderFrame(board), records, &trace), PANELSCAN_FOUND);
    EXPECT_LT(trace.mean_brightness, 40.0);
    EXPECT_EQ(trace.scans, 1);
}

// ---- loading as the daemon does -------------------------------------------------------------------

TEST(Loading, DlopenResolvesEverythingAndTheEntryPointWorks)
{
    // RTLD_NOW resolves every undefined symbol at load time, so an unresolved dependency fails
    // here rather than at the first call; RTLD_LOCAL keeps the library's symbols out of the global
    // scope.
    void *library = dlopen(PANELSCAN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // Looked up by its plain name, which requires the entry point to have C linkage.
    const auto entry = reinterpret_cast<indentify_process_fn>(dlsym(library, "indentify_process"));
    ASSERT_NE(entry, nullptr) << dlerror();

    const cv::Mat frame = fixture::renderFrame(caseNamed("old_rot0").board);
    Records records;
    EXPECT_EQ(entry(frame.ptr<unsigned short>(), records.all, frame.rows, frame.cols, 0), PANELSCAN_FOUND);
    EXPECT_STREQ(records.all[0].sn, fixture::kOldBoardText.c_str());
    // Reached only when both ASSERTs passed; an earlier failure leaves the library loaded.
    dlclose(library);
}

// ---- reentrancy --------------------------------------------------------------------------------------

TEST(Reentrancy, TwoThreadsGetWhatOneThreadGets)
{
    // One board of each kind, both turned, so the two threads work on different texts and
    // geometries.
    const cv::Mat frames[2] = {fixture::renderFrame(caseNamed("new_rot15").board),
                               fixture::renderFrame(caseNamed("old_rot233_7").board)};
    // The single-thread results that every threaded run must match, both the status and the whole
    // of record 0.
    DataContainer alone[2];
    int aloneRc[2];
    for (int i = 0; i < 2; ++i) {
        Records records;
        aloneRc[i] = identify(frames[i], records);
        std::memcpy(&alone[i], &records.all[0], sizeof(DataContainer));
    }

    // Each thread writes only its own flag, and the main thread reads the flags after join, so
    // they need no lock.
    bool same[2] = {true, true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Three rounds per thread make it more likely that the calls overlap.
            for (int round = 0; round < 3; ++round) {
                Records records;
                const int rc = identify(frames[i], records);
                same[i] =
                    same[i] && rc == aloneRc[i] && std::memcmp(&records.all[0], &alone[i], sizeof(DataContainer)) == 0;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // Agreement alone would also pass if both runs failed in the same way, hence these status
    // checks.
    EXPECT_EQ(aloneRc[0], PANELSCAN_FOUND);
    EXPECT_EQ(aloneRc[1], PANELSCAN_FOUND);
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

} // namespace
