// libgpucalc on a capture of the virtual board's sensors: the field, a grey board of reflectance
// 0.6 measured the way the camera measures it, vignetting, black level and noise. What comes out
// must be the ground's true reflectance, on both paths.
#include "capture.h"
#include "gpucalc_paths.h"

#include "scene.h"
#include "sensors.h"
#include "virtual_fpga.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using gpucalc::PIXELS;
using gpucalc::WIDTH;

// Flat reflectance makes the board's truth 0.6 in every band, which SetUpTestSuite uses to derive
// each band's reflectance factor.
constexpr double BOARD_REFLECTANCE = 0.6;
constexpr int BOARD_X = 600, BOARD_Y = 400, BOARD_SIZE = 120;

struct RenderedBand {
    gpucalc_test::Band band;
    int nm = 0;
};

class GpucalcRenderedCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static so that scene_ still points at live data after SetUpTestSuite returns; the suite
        // setup runs once for all tests.
        static Scene scene;
        ScenePatch board;
        board.x = BOARD_X;
        board.y = BOARD_Y;
        board.w = board.h = BOARD_SIZE;
        // Reflectance is listed at 400 nm and 1000 nm, both 0.6.
        board.surface = {{400, BOARD_REFLECTANCE}, {1000, BOARD_REFLECTANCE}};
        scene.addPatch(board);

        std::array<SensorCalibration, SENSOR_COUNT> cal {};
        for (int s = 0; s < SENSOR_COUNT; ++s) {
            cal[s].x0 = 636.25 + 4 * s;
            cal[s].y0 = 482.5 - 3 * s;
            const double k[7] = {1.0, 1.5e-5, 1.030938e-06, -1.8e-10, 0, 0, 0};
            std::copy(std::begin(k), std::end(k), cal[s].k);
            cal[s].blackLevel = static_cast<uint16_t>(3200 + 12 * s);
        }
        std::array<uint32_t, SENSOR_COUNT> codes {};
        ASSERT_TRUE(VirtualFpga::parseBandList("450,555,660,720,750,840", codes));
        SensorHead head(scene, cal, codes);
        head.setNoise(true);
        head.setSeed(5);
        CaptureRegs regs;
        regs.timeVal.fill(20);
        regs.gainVal.fill(0);
        RenderedCapture frames;
        head.render(regs, 1, frames);
        ASSERT_EQ(frames.frameCount, SENSOR_COUNT);

        scene_ = &scene;
        for (int s = 0; s < SENSOR_COUNT; ++s) {
            RenderedBand &rb = bands_[s];
            rb.nm = head.bandNm(s);
            gpucalc_test::Band &b = rb.band;
            b.raw = frames.frames[s];
            b.dark = cal[s].blackLevel;
            // a0 and F cancel in the final reflectance. The factor below is 0.6 over the board
            // mean of (DN - dark) x P / a0 x F. Multiplying a pixel's (DN - dark) x P / a0 x F by
            // it leaves 0.6 x (DN - dark) x P over the board mean of (DN - dark) x P.
            const double a0 = 0.8 + 0.1 * s;
            b.plane = gpucalc_test::correctionPlane(cal[s].x0, cal[s].y0, cal[s].k, a0);
            const double c1 = 0.45 + 0.05 * s, c2 = 0.02, t = 1.2, g = 1.0;
            b.radianceFactor = static_cast<float>(1.0 / (c1 * t * g + c2));
            // The board measurement: mean radiance of a 100 x 100 window on the board, and the
            // board's reflectance over it.
            double sum = 0;
            // The window is inset 10 pixels on each side of the 120-pixel board: 610 to 709 in x
            // and 410 to 509 in y, 100 x 100 = 10000 pixels. Pixels at or below black add 0 but
            // still count in the divisor of 10000.
            for (int y = BOARD_Y + 10; y < BOARD_Y + 110; ++y) {
                for (int x = BOARD_X + 10; x < BOARD_X + 110; ++x) {
                    const size_t i = static_cast<size_t>(y) * WIDTH + x;
                    if (b.raw[i] > b.dark) {
                        sum += (double(b.raw[i]) - b.dark) * b.plane[i] * b.radianceFactor;
                    }
                }
            }
            b.reflectanceFactor = static_cast<float>(BOARD_REFLECTANCE / (sum / 10000));
        }
    }

    // Averages the scene's true reflectance at the band's wavelength over a 32 x 32 window whose
    // top-left corner is (x0, y0); meanOf averages the computed output over the same window.
    static double meanTruth(int band, int x0, int y0)
    {
        double sum = 0;
        for (int y = y0; y < y0 + 32; ++y) {
            for (int x = x0; x < x0 + 32; ++x) {
                sum += scene_->reflectance(x, y, bands_[band].nm);
            }
        }
        return sum / (32 * 32);
    }

    static double meanOf(const std::vector<float> &out, int x0, int y0)
    {
        double sum = 0;
        for (int y = y0; y < y0 + 32; ++y) {
            for (int x = x0; x < x0 + 32; ++x) {
                sum += out[static_cast<size_t>(y) * WIDTH + x];
            }
        }
        return sum / (32 * 32);
    }

    // scene_ and bands_ are filled once by SetUpTestSuite and only read by the tests.
    static const Scene *scene_;
    static std::array<RenderedBand, SENSOR_COUNT> bands_;
};

const Scene *GpucalcRenderedCapture::scene_ = nullptr;
std::array<RenderedBand, SENSOR_COUNT> GpucalcRenderedCapture::bands_;

TEST_F(GpucalcRenderedCapture, CppPathGivesTheGroundsReflectance)
{
    // Crop, water, soil and road, the board, and the corners where vignetting is strongest.
    const std::pair<int, int> windows[] = {{100, 100}, {940, 720}, {1000, 200}, {300, 800},
                                           {640, 440}, {0, 0},     {1248, 928}, {1248, 0}};
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const gpucalc_test::Band &b = bands_[s].band;
        std::vector<float> out(PIXELS, -1.0f);
        gpucalc::reflectanceCpp(b.raw.data(), b.dark, b.radianceFactor * b.reflectanceFactor, b.plane.data(),
                                out.data());
        // Window (1248, 928) ends at pixel (1279, 959), the last of the frame. The tolerance is
        // 0.003 plus 2 % of the truth, for example 0.015 for the board's 0.6.
        for (auto [x, y] : windows) {
            const double truth = meanTruth(s, x, y);
            EXPECT_NEAR(meanOf(out, x, y), truth, 0.003 + 0.02 * truth)
                << bands_[s].nm << " nm, window at " << x << "," << y;
        }
    }
}

TEST_F(GpucalcRenderedCapture, OpenClAgreesWithTheCppPath)
{
    std::string why;
    auto backend = gpucalc::openOpenCl(why);
    // A machine without an OpenCL device skips this test rather than failing it.
    if (!backend) {
        GTEST_SKIP() << "no OpenCL path to test: " << why;
    }
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const gpucalc_test::Band &b = bands_[s].band;
        const float factor = b.radianceFactor * b.reflectanceFactor;
        std::vector<float> cpp(PIXELS), cl(PIXELS, -1.0f);
        gpucalc::reflectanceCpp(b.raw.data(), b.dark, factor, b.plane.data(), cpp.data());
        ASSERT_TRUE(backend->compute(b.raw.data(), b.dark, factor, b.plane.data(), cl.data(), why)) << why;
        size_t bad = 0;
        for (size_t i = 0; i < PIXELS; ++i) {
            // The same 1e-5 relative bound as elsewhere, but a zero in the C++ result makes the
            // bound 0, so only an exact zero passes there.
            bad += !(std::abs(double(cl[i]) - cpp[i]) <= 1e-5 * std::abs(double(cpp[i])));
        }
        EXPECT_EQ(bad, 0u) << bands_[s].nm << " nm";
    }
}

} // namespace
