// The virtual sensors on their own: the calibration file's vignetting model and black level, the
// scene's known reflectance in the pixels, noise that is seeded and of the right size, and the
// automatic exposure's steps.
#include "factory.h"
#include "sensors.h"
#include "virtual_fpga.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

std::array<uint32_t, SENSOR_COUNT> factoryBands()
{
    std::array<uint32_t, SENSOR_COUNT> codes {};
    VirtualFpga::parseBandList("450,555,660,720,750,840", codes);
    return codes;
}

CaptureRegs manual(uint32_t time, uint32_t gain = 0, uint32_t mask = 0x3F)
{
    CaptureRegs r;
    r.channelMask = mask;
    r.funcState = 0;
    r.timeVal.fill(time);
    r.gainVal.fill(gain);
    r.timeTop.fill(208);
    r.minMean.fill(32);
    r.maxMean.fill(80);
    return r;
}

class Sensors : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(installFactoryFiles(root / "config"), 0);
        ASSERT_TRUE(loadSensorCalibration(root / "config/calibrationData.ini", cal));
        head = std::make_unique<SensorHead>(scene, cal, factoryBands());
        head->setNoise(false);
    }
    TestRoot root;
    Scene scene;
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    std::unique_ptr<SensorHead> head;
};

TEST_F(Sensors, CalibrationFileGivesTheModelCentreAndBlackLevel)
{
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        EXPECT_TRUE(cal[s].newModel) << s;
        EXPECT_GT(cal[s].blackLevel, 3000) << s;
        EXPECT_NEAR(cal[s].x0, 640, 20) << s;
        EXPECT_GT(cal[s].correction(800), cal[s].correction(100)) << "the corners get less light";
    }
    // Sensor 1 of the factory file, new model.
    EXPECT_DOUBLE_EQ(cal[0].x0, 636.25);
    EXPECT_DOUBLE_EQ(cal[0].k[2], 1.030938e-06);
    EXPECT_EQ(cal[0].blackLevel, 3200);
    // Its radiometric response: c1 t g dominates at millisecond exposures, c2 is a small offset.
    EXPECT_DOUBLE_EQ(cal[0].c1, 1.4453e-05);
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        EXPECT_GT(cal[s].exposureOffsetMs(), 0.005) << s;
        EXPECT_LT(cal[s].exposureOffsetMs(), 0.03) << s;
    }

    // A file whose new-model coefficients are all zero selects the old model and its leading 1.
    std::ofstream(root / "old.ini") << "[CalibrationCoefficient1]\nVignettingCenter1=600\nVignettingCenter2=500\n"
                                       "VignettingPolynomial1=0.001\nVignettingPolynomial2=0.0002\nBlackLevel=4096\n"
                                       "VignettingPolynomial0_new=0\n";
    std::array<SensorCalibration, SENSOR_COUNT> old {};
    ASSERT_TRUE(loadSensorCalibration(root / "old.ini", old));
    EXPECT_FALSE(old[0].newModel);
    EXPECT_DOUBLE_EQ(old[0].x0, 600);
    EXPECT_DOUBLE_EQ(old[0].correction(10), 1 + 0.001 * 10 + 0.0002 * 100);
    EXPECT_EQ(old[0].blackLevel, 4096);
    EXPECT_FALSE(loadSensorCalibration(root / "missing.ini", old));
}

TEST_F(Sensors, PixelsCarryTheSceneReflectanceThroughVignettingAndExposure)
{
    RenderedCapture cap;
    CaptureRegs regs = manual(40);
    head->render(regs, 1, cap);
    ASSERT_EQ(cap.frameCount, 6);
    // Points on each material, at the centre and towards the corners.
    const std::pair<int, int> points[] = {{100, 100}, {640, 480}, {1000, 200}, {960, 740}, {300, 800}, {1270, 950}};
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const SensorCalibration &c = cal[s];
        double scale = head->signalScale(s, 40, 0);
        for (auto [x, y] : points) {
            double r = std::hypot(x + 1 - c.x0, y + 1 - c.y0);
            double expected = c.blackLevel + scale * scene.reflectance(x, y, head->bandNm(s)) / c.correction(r);
            EXPECT_NEAR(cap.frames[s][y * FRAME_WIDTH + x], expected, 1.0)
                << "sensor " << s + 1 << " at " << x << "," << y;
        }
    }
    // Water is dark in the infrared and vegetation bright: the bands really differ.
    EXPECT_EQ(scene.materialAt(960, 740), MAT_WATER);
    EXPECT_EQ(scene.materialAt(100, 100), MAT_CROP);
    EXPECT_LT(scene.reflectance(960, 740, 840), 0.02);
    EXPECT_GT(spectrumAt(materialSpectrum(MAT_CROP), 840), 8 * spectrumAt(materialSpectrum(MAT_CROP), 660));
}

TEST_F(Sensors, RadianceAsTheCameraComputesItDoesNotDependOnExposureOrGain)
{
    // The camera's radiance: (DN - dark) x P(r) / a0 / (c1 t g + c2), t in ms; a0 is one constant
    // per band and left out. Shots at other times and gains must give the same value.
    struct Shot {
        uint32_t time, gain;
    };
    const Shot shots[] = {{10, 0}, {40, 0}, {160, 0}, {20, 2}, {20, 3}};
    const std::pair<int, int> points[] = {{100, 100}, {640, 480}, {1000, 200}, {300, 800}};
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const SensorCalibration &c = cal[s];
        for (auto [x, y] : points) {
            const double pr = c.correction(std::hypot(x + 1 - c.x0, y + 1 - c.y0));
            double first = 0.0, firstDn = 0.0;
            for (const Shot &shot : shots) {
                RenderedCapture cap;
                head->render(manual(shot.time, shot.gain, 1u << s), 1, cap);
                const double t = shot.time * 0.024, g = std::ldexp(1.0, static_cast<int>(shot.gain));
                const double dn = cap.frames[0][y * FRAME_WIDTH + x] - double(c.blackLevel);
                ASSERT_GT(dn, 50.0) << "a signal well above rounding";
                ASSERT_LT(dn + c.blackLevel, 65000.0) << "and below full scale";
                const double radiance = dn * pr / (c.c1 * t * g + c.c2);
                if (first == 0.0) {
                    first = radiance;
                    firstDn = dn;
                }
                // Rounding both shots to whole DN is the only difference.
                EXPECT_NEAR(radiance, first, first * (0.5 / dn + 0.5 / firstDn + 1e-6))
                    << "sensor " << s + 1 << " at " << x << "," << y << ", time " << shot.time << " gain " << shot.gain;
            }
        }
    }
}

TEST_F(Sensors, APatchOnTheGroundIsSeenWithItsReflectance)
{
    ScenePatch board;
    board.x = 600;
    board.y = 400;
    board.w = 80;
    board.h = 80;
    board.surface = {{400, 0.6}, {1000, 0.6}};
    board.mask.assign(80 * 80, 0);
    board.mask[40 * 80 + 40] = 1; // one dark module
    board.marked = {{400, 0.05}, {1000, 0.05}};
    scene.addPatch(board);
    head->refresh();
    RenderedCapture cap;
    head->render(manual(20, 0, 0x01), 1, cap);
    const SensorCalibration &c = cal[0];
    double scale = head->signalScale(0, 20, 0);
    auto dn = [&](int x, int y, double refl) {
        return c.blackLevel + scale * refl / c.correction(std::hypot(x + 1 - c.x0, y + 1 - c.y0));
    };
    EXPECT_NEAR(cap.frames[0][410 * FRAME_WIDTH + 610], dn(610, 410, 0.6), 1.0);
    EXPECT_NEAR(cap.frames[0][440 * FRAME_WIDTH + 640], dn(640, 440, 0.05), 1.0);
    EXPECT_DOUBLE_EQ(scene.reflectance(640, 440, 450), 0.05);
}

TEST_F(Sensors, NoiseIsSeededAndSizedByTheSignal)
{
    head->setNoise(true);
    head->setSeed(11);
    RenderedCapture a, b, c;
    CaptureRegs regs = manual(60, 1, 0x02);
    head->render(regs, 5, a);
    head->render(regs, 5, b);
    head->render(regs, 6, c);
    EXPECT_EQ(a.frames[0], b.frames[0]) << "same seed, same capture: same frame";
    EXPECT_NE(a.frames[0], c.frames[0]) << "the next capture has other noise";
    head->setSeed(12);
    head->render(regs, 5, b);
    EXPECT_NE(a.frames[0], b.frames[0]) << "another seed, other noise";

    // Against the noiseless frame: zero mean, and a spread of shot plus read noise at gain 2.
    head->setNoise(false);
    head->render(regs, 5, b);
    double sum = 0, sum2 = 0, expected2 = 0;
    int n = 0;
    for (int y = 100; y < 400; ++y) {
        for (int x = 100; x < 600; x += 3) {
            int i = y * FRAME_WIDTH + x;
            double clean = b.frames[0][i], d = a.frames[0][i] - clean;
            double sig = clean - cal[1].blackLevel;
            sum += d;
            sum2 += d * d;
            expected2 += sig * 4.0 * 2 + (4.0 + 3.0 * 2) * (4.0 + 3.0 * 2);
            ++n;
        }
    }
    double sd = std::sqrt(expected2 / n);
    EXPECT_NEAR(sum / n, 0.0, 5 * sd / std::sqrt(n)); // five standard errors
    EXPECT_NEAR(std::sqrt(sum2 / n), sd, 0.05 * sd);
}

TEST_F(Sensors, BrightLightClipsAtFullScale)
{
    head->setSkyIrradiance(5000);
    RenderedCapture cap;
    head->render(manual(2000, 3, 0x20), 1, cap);
    EXPECT_EQ(cap.frames[0][100 * FRAME_WIDTH + 100], 65535);
}

struct AeCase {
    const char *what;
    uint32_t func, time, gain, top;
    double mean8; // the frame's mean on the 8-bit scale
    uint32_t wantTime, wantGain;
};

TEST(AutoExposure, StepsTowardsTheMiddleOfTheWindow)
{
    const uint16_t black = 3200; // 12.5 on the 8-bit scale
    const AeCase cases[] = {
        {"manual: untouched", 0, 100, 1, 208, 20, 100, 1},
        {"inside the middle quarter: untouched", 3, 100, 0, 208, 60, 100, 0},
        {"signal half the target: time doubles", 3, 50, 0, 208, 12.5 + 43.5 / 2, 100, 0},
        {"far too dark: at most x4 per frame", 3, 20, 0, 208, 13, 80, 0},
        {"too bright: time falls", 3, 100, 0, 208, 12.5 + 43.5 * 2, 50, 0},
        {"past the ceiling: gain takes over", 3, 200, 0, 208, 12.5 + 43.5 / 2, 200, 1},
        {"bright with gain: the gain comes down first", 3, 100, 2, 208, 12.5 + 43.5 * 2, 200, 0},
        {"exposure only: time clamps at the ceiling", 1, 150, 0, 208, 12.5 + 43.5 / 2, 208, 0},
        {"gain only: one grade up", 2, 100, 0, 208, 12.5 + 43.5 / 2, 100, 1},
    };
    for (const AeCase &c : cases) {
        CaptureRegs r = manual(c.time, c.gain);
        r.funcState = c.func;
        r.timeTop.fill(c.top);
        ExposureSetting e = SensorHead::autoExposure(r, 0, c.mean8 * 256.0, black);
        EXPECT_EQ(e.timeVal, c.wantTime) << c.what;
        EXPECT_EQ(e.gainVal, c.wantGain) << c.what;
    }
    // An unset window (both zero) falls back to 32..80.
    CaptureRegs r = manual(50);
    r.funcState = 3;
    r.minMean.fill(0);
    r.maxMean.fill(0);
    EXPECT_EQ(SensorHead::autoExposure(r, 0, (12.5 + 43.5 / 2) * 256.0, black).timeVal, 100u);
}

TEST(BandCodes, DecodeToTheBandTableRow)
{
    int nm = 0, fwhm = 0;
    ASSERT_TRUE(bandOfCode(0x10000, nm, fwhm));
    EXPECT_EQ(nm, 720);
    EXPECT_EQ(fwhm, 15);
    ASSERT_TRUE(bandOfCode(0x3, nm, fwhm)); // the highest set bit decides
    EXPECT_EQ(nm, 450);
    EXPECT_FALSE(bandOfCode(0, nm, fwhm));
    EXPECT_FALSE(bandOfCode(0x40000, nm, fwhm));
}

} // namespace
