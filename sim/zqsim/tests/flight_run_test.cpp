// The camera's main job in flight, from outside: `zqsim run --flight` over a short survey, with an
// RTK aircraft (event positions) and one without (fused positions), every picture checked against
// the flown truth by the run itself.
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct FlightCase {
    int aircraft;
    const char *name;
};

class ZqsimFlight : public ::testing::TestWithParam<FlightCase> {};

int numberBefore(const std::string &text, const std::string &tail)
{
    auto at = text.find(tail);
    if (at == std::string::npos)
        return -1;
    auto start = text.rfind(' ', at - 1);
    return std::atoi(text.c_str() + (start == std::string::npos ? 0 : start + 1));
}

TEST_P(ZqsimFlight, EveryPictureMatchesTheFlownTruth)
{
    TestRoot root;
    std::string cmd = std::string("ZQCAMD=") + ZQCAMD_BIN + " VTXSYSD=" + VTXSYSD_BIN + " " + ZQSIM_BIN +
        " run --flight " + SHORT_SURVEY + " --overlap 60 --aircraft " + std::to_string(GetParam().aircraft) +
        " --root " + root.path() + " --force 2>&1; echo status=$?";
    std::string out = commandOutput(cmd);
    ASSERT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_NE(out.find("result: ok"), std::string::npos) << out;
    // Two 80 m lines at 30 m with 60 % overlap: a picture every 8.3 m (2 s at 4 m/s, which leaves
    // the board time to render each capture on a loaded machine), some ten a line.
    const int pictures = numberBefore(out, " pictures, ");
    EXPECT_GE(pictures, 18) << out;
    EXPECT_EQ(numberBefore(out, " of " + std::to_string(pictures) + " pictures are six files"), pictures) << out;
    EXPECT_GE(numberBefore(out, " spacings along the survey lines"), 14) << out;
    EXPECT_NE(out.find("light sensor ZQDLS"), std::string::npos) << out;
    EXPECT_NE(out.find("light sensor missing 0, no 3-D fix 0"), std::string::npos) << out;
    // The grey-board shot on the ground before take-off: the board measured, its set saved apart.
    EXPECT_NE(out.find("grey board found and measured"), std::string::npos) << out;
    EXPECT_EQ(fs::exists(root / "opt/vtx/config/averageLValue.dat")
                  ? fs::file_size(root / "opt/vtx/config/averageLValue.dat")
                  : 0,
              48u);
    int greySet = 0;
    std::error_code ec;
    for (const auto &f : fs::recursive_directory_iterator(root / "run/media/mmcblk0p1", ec))
        greySet += f.path().filename().string().rfind("ZQ350_0001_(greyboard)", 0) == 0 ? 1 : 0;
    EXPECT_EQ(greySet, 6);
    EXPECT_TRUE(fs::exists(root / "run/board/flight_truth.txt"));
    EXPECT_FALSE(fs::exists(root / "run/board/dump")) << "the capture records are only kept for the checks";
}

INSTANTIATE_TEST_SUITE_P(Aircraft, ZqsimFlight,
                         ::testing::Values(FlightCase {60, "RtkAircraft"}, FlightCase {67, "AircraftWithoutRtk"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
