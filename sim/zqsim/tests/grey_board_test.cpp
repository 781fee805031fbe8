// The grey reference board in the virtual scene: libpanelscan finds it in the band the camera
// hands it, reads the serial and the reflectances the truth states, and every band's radiance
// window lies on the uniform grey; the board is laid and taken away through the control channel.
#include "board_fixture.h"
#include "factory.h"
#include "grey_board.h"
#include "panelscan.h"
#include "sensors.h"
#include "virtual_fpga.h"
#include "wait.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The camera's measurement windows: the board centre shifted per band slot, then 50 back, 100 x 100.
constexpr int WINDOW_OFFSET[SENSOR_COUNT][2] = {{45, 10}, {60, -30}, {0, 0}, {15, -30}, {-10, 30}, {0, -30}};
constexpr int WINDOW = 100;
constexpr int CODE_BAND_SLOT = 2; // the band the camera gives the identification library

class GreyBoardScene : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(installFactoryFiles(root / "config"), 0);
        ASSERT_TRUE(loadSensorCalibration(root / "config/calibrationData.ini", cal));
        std::array<uint32_t, SENSOR_COUNT> codes {};
        ASSERT_TRUE(VirtualFpga::parseBandList("450,555,660,720,750,840", codes));
        std::string error;
        ASSERT_TRUE(makeGreyBoard(GreyBoardSpec {}, patch, truth, error)) << error;
        scene.addPatch(patch);
        head = std::make_unique<SensorHead>(scene, cal, codes);
        head->setSeed(3);
    }

    // Frames after the automatic exposure has settled, as the camera takes a board shot.
    RenderedCapture settledCapture()
    {
        CaptureRegs regs;
        regs.funcState = 3;
        regs.timeVal.fill(40);
        regs.timeTop.fill(208);
        regs.minMean.fill(32);
        regs.maxMean.fill(80);
        RenderedCapture cap;
        for (int round = 0; round < 8; ++round) {
            head->render(regs, static_cast<uint64_t>(round + 1), cap);
            for (int s = 0; s < SENSOR_COUNT; ++s) {
                ExposureSetting e = SensorHead::autoExposure(regs, s, cap.mean16[s], cal[s].blackLevel);
                regs.timeVal[s] = e.timeVal;
                regs.gainVal[s] = e.gainVal;
            }
        }
        return cap;
    }

    TestRoot root;
    Scene scene;
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    std::unique_ptr<SensorHead> head;
    ScenePatch patch;
    GreyBoardTruth truth;
};

TEST(GreyBoardCode, PositionsFollowTheCamerasSpectrumMap)
{
    const std::pair<int, int> cases[] = {{450, 1},  {459, 1},  {490, 2},  {555, 4},  {660, 8}, {668, 8}, {720, 10},
                                         {750, 11}, {840, 14}, {940, 16}, {990, 17}, {410, 0}, {700, 0}, {1000, 0}};
    for (auto [nm, position] : cases)
        EXPECT_EQ(boardSpectrumPosition(nm), position) << nm;
}

TEST_F(GreyBoardScene, TheCameraReadsTheBoardItsTruthDescribes)
{
    RenderedCapture cap = settledCapture();
    ASSERT_TRUE(cap.rendered[CODE_BAND_SLOT]);
    DataContainer records[PANELSCAN_CONTAINERS] {};
    ASSERT_EQ(indentify_process(cap.frames[CODE_BAND_SLOT].data(), records, FRAME_HEIGHT, FRAME_WIDTH, 0),
              PANELSCAN_FOUND);
    const DataContainer &r = records[0];
    EXPECT_STREQ(r.sn, truth.serial.c_str());
    EXPECT_EQ(r.gray_type, 1);
    ASSERT_EQ(r.values_count, BOARD_POSITIONS);

    // The camera takes value / 100 at the position of each band's wavelength: the truth's reflectance.
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const int nm = head->bandNm(s);
        EXPECT_DOUBLE_EQ(r.values[boardSpectrumPosition(nm)] / 100.0, truth.reflectanceAt(nm)) << nm;
        EXPECT_NEAR(scene.reflectance(static_cast<int>(truth.centerX), static_cast<int>(truth.centerY), nm),
                    truth.reflectanceAt(nm), 1e-9)
            << nm;
    }

    // Where it was drawn, and large enough for the camera (side of at least 250 px).
    EXPECT_NEAR(r.grayboard_center.x, truth.centerX, 3.0);
    EXPECT_NEAR(r.grayboard_center.y, truth.centerY, 3.0);
    const double side = std::hypot(r.vertices[1].x - r.vertices[0].x, r.vertices[1].y - r.vertices[0].y);
    EXPECT_GE(side, 250.0);

    // Every band's window around the centre the library reports lies on the uniform grey and is not
    // clipped: its pixels vary only by noise around the board's level.
    const int cx = static_cast<int>(r.grayboard_center.x), cy = static_cast<int>(r.grayboard_center.y);
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const int x0 = cx + WINDOW_OFFSET[s][0] - 50, y0 = cy + WINDOW_OFFSET[s][1] - 50;
        double sum = 0;
        int dark = 0, clipped = 0;
        for (int y = y0; y < y0 + WINDOW; ++y) {
            for (int x = x0; x < x0 + WINDOW; ++x) {
                ASSERT_TRUE(x >= patch.x && x < patch.x + patch.w && y >= patch.y && y < patch.y + patch.h)
                    << "slot " << s << " window leaves the board at " << x << "," << y;
                dark += patch.mask[static_cast<std::size_t>((y - patch.y) * patch.w + (x - patch.x))];
                const uint16_t v = cap.frames[s][y * FRAME_WIDTH + x];
                clipped += v >= 65535;
                sum += v;
            }
        }
        EXPECT_EQ(dark, 0) << "slot " << s << ": code modules in the window";
        EXPECT_EQ(clipped, 0) << "slot " << s << ": the board saturates";
        EXPECT_GT(sum / (WINDOW * WINDOW), cal[s].blackLevel + 2000.0) << "slot " << s << ": too dark to measure";
    }
}

TEST_F(BoardTest, TheGreyBoardIsLaidAndTakenAwayWithItsTruth)
{
    const std::string path = root / "run/board/greyboard.txt";
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(ctl("greyboard on"), "ok\n");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("serial CA260000017\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("center "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("band 660 0.3"), std::string::npos) << text.str();
    EXPECT_TRUE(board->scene().onPatch(330, 190));

    ASSERT_EQ(ctl("greyboard off"), "ok\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(board->scene().onPatch(330, 190));
    EXPECT_EQ(ctl("greyboard sideways").rfind("error", 0), 0u);
}

TEST(GreyBoardAtHome, StaysBehindWhenTheAircraftTakesOff)
{
    TestRoot root;
    ASSERT_EQ(initBoardRoot(root.path(), true), 0);
    VirtualBoardConfig cfg;
    cfg.root = root.path();
    ASSERT_TRUE(boardBands(root.path(), "", cfg.bandCodes));
    cfg.pps = false;
    cfg.withAircraft = true;
    cfg.greyBoard = true;
    VirtualBoard board(cfg);
    ASSERT_TRUE(board.start());
    const std::string path = board.greyBoardPath();
    EXPECT_TRUE(std::filesystem::exists(path)) << "laid before take-off";
    ASSERT_EQ(board.command("fly"), "ok flying\n");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }, std::chrono::seconds(60)))
        << board.command("flight");
    EXPECT_EQ(board.command("greyboard on").rfind("error", 0), 0u) << "not laid again while flying";
    EXPECT_FALSE(std::filesystem::exists(path));
    board.stop();
}

} // namespace
