// Grey board and reflectance end to end: zqsim's board with the grey reference board on the
// ground, vtxsysd and zqcamd as separate processes, and zqctl as the surveyor's controller. The
// camera finds the board, takes its reflectances from the code and measures it in every band,
// saves the grey-board set, and then writes reflectance JPEGs whose values match the scene's truth.
#include "board_processes.h"
#include "grey_board.h"
#include "run_checks.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

class GreyBoardOnBoard : public BoardProcesses {
protected:
    std::string sim(const std::string &command) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + command + " 2>&1");
    }
    std::string greyState() const
    {
        CtlReply r = zqctl("--json greyboard status");
        std::smatch m;
        return std::regex_search(r.out, m, std::regex(R"re("state":"([a-z0-9_]+)")re")) ? m[1].str() : r.out;
    }
    // The board's truth as the virtual board wrote it: band nm -> reflectance.
    std::map<int, double> boardTruth() const
    {
        std::map<int, double> bands;
        std::istringstream in(slurp("run/board/greyboard.txt"));
        std::string key;
        while (in >> key) {
            if (key == "band") {
                int nm = 0;
                double r = 0;
                in >> nm >> r;
                bands[nm] = r;
            } else {
                std::string rest;
                std::getline(in, rest);
            }
        }
        return bands;
    }
    // One capture, waited for by its band pictures arriving on the card.
    void shootAndWait() const
    {
        const std::size_t before = filesMatching("ZQ350_\\d{4}_\\d+nm\\.tif$").size();
        if (zqctl("shoot").status != 0)
            return;
        eventually([&] { return filesMatching("ZQ350_\\d{4}_\\d+nm\\.tif$").size() > before; }, 20s);
    }
    std::vector<fs::path> filesMatching(const std::string &pattern) const
    {
        std::vector<fs::path> found;
        std::error_code ec;
        const std::regex re(pattern);
        for (const auto &e : fs::recursive_directory_iterator(root / "run/media/mmcblk0p1", ec))
            if (std::regex_search(e.path().string(), re))
                found.push_back(e.path());
        return found;
    }
};

TEST_F(GreyBoardOnBoard, TheBoardIsMeasuredAndLaterCapturesBecomeTrueReflectance)
{
    ASSERT_NE(sim("greyboard on").find("ok"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/greyboard.txt"); }, 10s));
    const std::map<int, double> truth = boardTruth();
    ASSERT_EQ(truth.size(), 6u) << slurp("run/board/greyboard.txt");

    CtlReply start = zqctl("greyboard start");
    ASSERT_EQ(start.status, 0) << start.out;
    // One shot after another until the thread has judged one (the live view's captures count too).
    bool judged = eventually(
        [&] {
            if (greyState() != "waiting")
                return true;
            shootAndWait();
            return false;
        },
        90s);
    ASSERT_TRUE(judged) << slurp("zqcamd.out");
    ASSERT_EQ(greyState(), "success") << slurp("zqcamd.out");

    // The reflectances from the code, band by band, as the board printed them.
    const std::string log = slurp("zqcamd.out");
    const int bands[6] = {450, 555, 660, 720, 750, 840};
    for (int s = 0; s < 6; ++s) {
        char line[64];
        std::snprintf(line, sizeof line, "greyBoradRefValue[%d] = %.02f", s, truth.at(bands[s]));
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The board's radiance per band, kept for the next start.
    std::ifstream radiances(root / "opt/vtx/config/averageLValue.dat", std::ios::binary);
    double L[6] = {};
    radiances.read(reinterpret_cast<char *>(L), sizeof L);
    ASSERT_TRUE(radiances) << "averageLValue.dat";
    for (int s = 0; s < 6; ++s)
        EXPECT_GT(L[s], 0.0) << "band slot " << s;
    // The grey-board set, numbered on its own.
    for (int nm : bands)
        EXPECT_TRUE(eventually(
            [&] { return !filesMatching("ZQ350_0001_\\(greyboard\\)" + std::to_string(nm) + "nm\\.tif$").empty(); },
            30s))
            << nm << " nm";

    // Reflectance pictures from now on.
    CtlReply jpeg = zqctl("picture-format jpeg");
    ASSERT_EQ(jpeg.status, 0) << jpeg.out;
    ASSERT_EQ(zqctl("shoot").status, 0);
    std::map<int, fs::path> pictures;
    ASSERT_TRUE(eventually(
        [&] {
            for (int nm : bands) {
                auto f = filesMatching("IMG_REF_\\d+/ZQ350_REF_0001_" + std::to_string(nm) + "nm\\.jpg$");
                if (f.empty())
                    return false;
                pictures[nm] = f.front();
            }
            return true;
        },
        60s))
        << slurp("zqcamd.out");
    EXPECT_EQ(pictures.at(660).parent_path().filename(), "IMG_REF_000");

    // The scene as the board renders it: the default ground and the board lying on it.
    Scene scene;
    ScenePatch patch;
    GreyBoardTruth drawn;
    std::string error;
    ASSERT_TRUE(makeGreyBoard(GreyBoardSpec {}, patch, drawn, error)) << error;
    scene.addPatch(patch);
    for (int nm : bands) {
        SCOPED_TRACE(std::to_string(nm) + " nm");
        // A picture is whole once its writer has renamed it into place; wait for its size to settle.
        ReflectanceCheck check;
        const bool ok = checkReflectanceJpeg(pictures.at(nm), scene, nm, check);
        std::string report;
        for (const auto &a : check.areas)
            report += a.material + ": " + std::to_string(a.measured) + " vs " + std::to_string(a.truth) + "\n";
        for (const auto &f : check.failures)
            report += f + "\n";
        EXPECT_TRUE(ok) << report;
        EXPECT_GE(check.areas.size(), 3u) << report;
    }
}

TEST_F(GreyBoardOnBoard, AGroundWithoutABoardEndsTheModeAfterItsTimeLimit)
{
    ASSERT_EQ(zqctl("greyboard start").status, 0);
    // Captures without a code: the mode waits its 25 s, then says no code was found.
    bool ended = eventually(
        [&] {
            if (greyState() != "waiting")
                return true;
            shootAndWait();
            return false;
        },
        120s);
    ASSERT_TRUE(ended) << slurp("zqcamd.out");
    EXPECT_EQ(greyState(), "qr1_failed");
    EXPECT_TRUE(filesMatching("greyboard").empty()) << "nothing is saved as a grey-board set";
    EXPECT_FALSE(fs::exists(root / "opt/vtx/config/averageLValue.dat"));
}

} // namespace
