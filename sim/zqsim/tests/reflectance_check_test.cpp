// The reflectance check of the run: JPEGs made through libjpeg from the scene's truth, as the
// camera makes its reflectance pictures (clipped to 1.0, scaled by the largest value, the scale
// in the EXIF ImageDescription), pass; one with an area 10 % off fails and names band and area.
// And the whole chain on the virtual sensors: a board shot and a later shot at another exposure,
// turned into reflectance with the camera's own formulas, pass the check in every band.
#include "factory.h"
#include "grey_board.h"
#include "panelscan.h"
#include "run_checks.h"
#include "sensors.h"
#include "virtual_fpga.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// An APP1 Exif block whose IFD0 holds only ImageDescription (little-endian TIFF).
std::vector<uint8_t> exifWithDescription(const std::string &text)
{
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const uint32_t count = static_cast<uint32_t>(text.size() + 1);
    u16(1);   // one entry
    u16(270); // ImageDescription
    u16(2);   // ASCII
    u32(count);
    u32(8 + 2 + 12 + 4); // the text follows the IFD
    u32(0);              // no next IFD
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

// Writes `plane` as the camera does: clipped to 1.0, scaled by its largest value to 8 bits,
// truncated.
void writeReflectanceJpeg(const std::string &path, std::vector<float> plane, bool withScale = true)
{
    for (float &v : plane)
        v = std::clamp(v, 0.0f, 1.0f);
    const float scale = *std::max_element(plane.begin(), plane.end());
    std::vector<uint8_t> pixels(plane.size());
    for (std::size_t i = 0; i < plane.size(); ++i)
        pixels[i] = static_cast<uint8_t>(plane[i] / scale * 255.0f); // truncated, as the camera does
    char description[32];
    std::snprintf(description, sizeof description, "%9f", scale);

    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = Scene::WIDTH;
    cinfo.image_height = Scene::HEIGHT;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (withScale) {
        std::vector<uint8_t> exif = exifWithDescription(description);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    }
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * Scene::WIDTH;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

struct Case {
    const char *name;
    int nm;
    // Changes the true plane before it is written; null writes the truth.
    std::function<void(const Scene &, std::vector<float> &)> spoil;
    bool withScale;
    bool passes;
    std::vector<std::string> reasonHas; // what the first failure names
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void scaleMaterial(const Scene &scene, std::vector<float> &plane, SceneMaterial m, float factor)
{
    for (int y = 0; y < Scene::HEIGHT; ++y)
        for (int x = 0; x < Scene::WIDTH; ++x)
            if (scene.materialAt(x, y) == m && !scene.onPatch(x, y))
                plane[static_cast<std::size_t>(y) * Scene::WIDTH + x] *= factor;
}

class ReflectanceCheckTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ScenePatch board;
        GreyBoardTruth truth;
        std::string error;
        ASSERT_TRUE(makeGreyBoard(GreyBoardSpec {}, board, truth, error)) << error;
        scene.addPatch(board);
    }
    TestRoot root;
    Scene scene;
};

TEST_P(ReflectanceCheckTest, ComparesEveryAreaWithTheTruth)
{
    const Case &c = GetParam();
    std::vector<float> plane(static_cast<std::size_t>(Scene::WIDTH) * Scene::HEIGHT);
    scene.fillBand(c.nm, plane.data());
    if (c.spoil)
        c.spoil(scene, plane);
    const std::string path = root / "reflectance.jpg";
    writeReflectanceJpeg(path, plane, c.withScale);

    ReflectanceCheck check;
    EXPECT_EQ(checkReflectanceJpeg(path, scene, c.nm, check), c.passes);
    if (c.passes) {
        EXPECT_TRUE(check.failures.empty()) << check.failures.front();
        EXPECT_EQ(check.areas.size(), static_cast<std::size_t>(MAT_COUNT)) << "every material compared";
        for (const auto &a : check.areas)
            EXPECT_GT(a.pixels, 2000) << a.material;
    } else {
        ASSERT_FALSE(check.failures.empty());
        for (const std::string &word : c.reasonHas)
            EXPECT_NE(check.failures.front().find(word), std::string::npos) << check.failures.front();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, ReflectanceCheckTest,
    ::testing::Values(Case {"truth_450", 450, nullptr, true, true, {}},
                      Case {"truth_660", 660, nullptr, true, true, {}},
                      Case {"truth_840", 840, nullptr, true, true, {}},
                      // The board is no field: whatever the picture shows there is not compared.
                      Case {"board_left_out",
                            660,
                            [](const Scene &s, std::vector<float> &p) {
                                for (int y = 0; y < Scene::HEIGHT; ++y)
                                    for (int x = 0; x < Scene::WIDTH; ++x)
                                        if (s.onPatch(x, y))
                                            p[static_cast<std::size_t>(y) * Scene::WIDTH + x] = 0.9f;
                            },
                            true,
                            true,
                            {}},
                      Case {"soil_10_percent_high",
                            660,
                            [](const Scene &s, std::vector<float> &p) { scaleMaterial(s, p, MAT_SOIL, 1.10f); },
                            true,
                            false,
                            {"band 660 nm", "soil"}},
                      Case {"crop_10_percent_low",
                            840,
                            [](const Scene &s, std::vector<float> &p) { scaleMaterial(s, p, MAT_CROP, 0.90f); },
                            true,
                            false,
                            {"band 840 nm", "crop"}},
                      Case {"no_scale", 555, nullptr, false, false, {"band 555 nm", "ImageDescription"}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(ReflectanceCheck, AFileThatIsNoJpegFailsWithItsReason)
{
    TestRoot root;
    const std::string path = root / "broken.jpg";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a picture", f);
    std::fclose(f);
    Scene scene;
    ReflectanceCheck check;
    EXPECT_FALSE(checkReflectanceJpeg(path, scene, 660, check));
    ASSERT_EQ(check.failures.size(), 1u);
    EXPECT_NE(check.failures[0].find("band 660 nm"), std::string::npos) << check.failures[0];
    EXPECT_FALSE(checkReflectanceJpeg(root / "missing.jpg", scene, 660, check));
}

// The camera's radiance of one pixel: (DN - dark) x P(r) / a0 x F, F = 1 / (c1 t g + c2), t the
// frame's time in ms (5.0 at most), g the gain factor. a0 is one constant per band that the board's
// reference cancels; it is left at 1 here.
struct CameraRadiance {
    const SensorCalibration &cal;
    double factor; // F
    CameraRadiance(const SensorCalibration &c, uint32_t timeVal, uint32_t gainVal)
        : cal(c),
          factor(1.0 / (c.c1 * std::min(timeVal * 0.024, 5.0) * std::ldexp(1.0, static_cast<int>(gainVal)) + c.c2))
    {
    }
    double at(const std::vector<uint16_t> &frame, int x, int y) const
    {
        const double dn = frame[static_cast<std::size_t>(y) * Scene::WIDTH + x];
        const double plane = cal.correction(std::hypot(x + 1 - cal.x0, y + 1 - cal.y0));
        return dn > cal.blackLevel ? (dn - cal.blackLevel) * plane * factor : 0.0;
    }
};

TEST(ReflectanceChain, BoardShotThenALaterShotAtOtherExposuresGiveTheTruth)
{
    TestRoot root;
    ASSERT_EQ(installFactoryFiles(root / "config"), 0);
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    ASSERT_TRUE(loadSensorCalibration(root / "config/calibrationData.ini", cal));
    std::array<uint32_t, SENSOR_COUNT> codes {};
    ASSERT_TRUE(VirtualFpga::parseBandList("450,555,660,720,750,840", codes));
    Scene scene;
    ScenePatch board;
    GreyBoardTruth truth;
    std::string error;
    ASSERT_TRUE(makeGreyBoard(GreyBoardSpec {}, board, truth, error)) << error;
    scene.addPatch(board);
    SensorHead head(scene, cal, codes);
    head.setSeed(5);

    // The board shot, with the exposure the automatic exposure settles on.
    CaptureRegs regs;
    regs.funcState = 3;
    regs.timeVal.fill(40);
    regs.timeTop.fill(208);
    regs.minMean.fill(32);
    regs.maxMean.fill(80);
    RenderedCapture shot;
    for (int round = 1; round <= 8; ++round) {
        head.render(regs, static_cast<uint64_t>(round), shot);
        for (int s = 0; s < SENSOR_COUNT; ++s) {
            ExposureSetting e = SensorHead::autoExposure(regs, s, shot.mean16[s], cal[s].blackLevel);
            regs.timeVal[s] = e.timeVal;
            regs.gainVal[s] = e.gainVal;
        }
    }
    head.render(regs, 9, shot);
    DataContainer records[PANELSCAN_CONTAINERS] {};
    ASSERT_EQ(indentify_process(shot.frames[2].data(), records, FRAME_HEIGHT, FRAME_WIDTH, 0), PANELSCAN_FOUND);
    const int cx = static_cast<int>(records[0].grayboard_center.x),
              cy = static_cast<int>(records[0].grayboard_center.y);
    constexpr int offset[SENSOR_COUNT][2] = {{45, 10}, {60, -30}, {0, 0}, {15, -30}, {-10, 30}, {0, -30}};
    std::array<double, SENSOR_COUNT> boardRadiance {}, boardReflectance {};
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const CameraRadiance radiance(cal[s], regs.timeVal[s], regs.gainVal[s]);
        double sum = 0;
        for (int y = cy + offset[s][1] - 50; y < cy + offset[s][1] + 50; ++y)
            for (int x = cx + offset[s][0] - 50; x < cx + offset[s][0] + 50; ++x)
                sum += radiance.at(shot.frames[static_cast<std::size_t>(s)], x, y);
        boardRadiance[s] = sum / 10000.0;
        boardReflectance[s] = records[0].values[boardSpectrumPosition(head.bandNm(s))] / 100.0;
    }

    // The board is taken away; the survey shot is exposed differently in every band.
    scene.removePatch("greyboard");
    head.refresh();
    CaptureRegs later = regs;
    later.funcState = 0;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        // A fifth or a quarter of the time, half of it made up by gain in every other band: the
        // response's offset c2 weighs several times more than in the board shot.
        later.timeVal[s] = std::max<uint32_t>(1, regs.timeVal[s] / (s % 2 ? 5 : 4));
        later.gainVal[s] = std::min<uint32_t>(regs.gainVal[s] + (s % 2 ? 1 : 0), 3);
    }
    RenderedCapture survey;
    head.render(later, 10, survey);
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        SCOPED_TRACE("sensor " + std::to_string(s + 1));
        const CameraRadiance radiance(cal[s], later.timeVal[s], later.gainVal[s]);
        const double factor = boardReflectance[s] / boardRadiance[s];
        std::vector<float> plane(static_cast<std::size_t>(Scene::WIDTH) * Scene::HEIGHT);
        for (int y = 0; y < Scene::HEIGHT; ++y)
            for (int x = 0; x < Scene::WIDTH; ++x)
                plane[static_cast<std::size_t>(y) * Scene::WIDTH + x] =
                    static_cast<float>(radiance.at(survey.frames[static_cast<std::size_t>(s)], x, y) * factor);
        const std::string path = root / ("band" + std::to_string(s) + ".jpg");
        writeReflectanceJpeg(path, plane);
        ReflectanceCheck check;
        EXPECT_TRUE(checkReflectanceJpeg(path, scene, head.bandNm(s), check))
            << (check.failures.empty() ? "" : check.failures.front());
        EXPECT_EQ(check.areas.size(), static_cast<std::size_t>(MAT_COUNT));
    }
}

} // namespace
