// The reflectance pipeline against numbers worked out by hand: the correction planes of both
// vignetting models and their cache, board radiances, the reflectance of a capture and what goes
// back to the pool on every path.
#include "reflectance.h"

#include "calibration.h"
#include "capture.h"
#include "config.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "greyboard_state.h"
#include "mempool.h"
#include "settings_root.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets its own settings root; the memory pool is shared by the suite, and free counts of
// the raw, 1K and result pools are taken after SetUp.
class ReflectanceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStdout();
        memp_init();
        testing::internal::GetCapturedStdout();
    }

    SettingsRoot root;
    unsigned rawFree = 0, smallFree = 0, resultFree = 0;

    void SetUp() override
    {
        ASSERT_TRUE(root.installed());
        // The directory the operator's board pictures are read from; picture names are given
        // relative to it.
        root.mkdirs("run/media/mmcblk0p1");
        ASSERT_EQ(readCameraCalibrationThread(), 0);
        ASSERT_EQ(createFramePathBoxes(), 0);
        // Reset before the reflectances are set, so no state from a previous test carries over.
        resetComputeReflectivity();
        const float ref[6] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
        setGreyboardRef(ref);
        rawFree = memp_free_count(MEMP_RAW);
        smallFree = memp_free_count(MEMP_1K);
        // Reflectance results come from MEMP_GPU_RT, so counting it catches a result buffer that
        // was not returned.
        resultFree = memp_free_count(MEMP_GPU_RT);
    }
    void TearDown() override
    {
        // Tests open the boxes they use; the picture-making box is closed here for all of them.
        closeFrameBox(&pictureMakeThreadMsgBoxHandle);
        resetComputeReflectivity();
    }

    // Runs start-up quietly; returns what it printed.
    std::string init(int expect = 0)
    {
        // `expect` is the value initComputeReflectivity must return. The printed output is
        // returned so tests can look for its messages.
        testing::internal::CaptureStdout();
        int r = initComputeReflectivity();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, expect) << out;
        return out;
    }

    std::string storedDigest() const
    {
        // Reads the digest that start-up stored, using the database's command-line tool, whose
        // output ends in a line end.
        return root.cli("config.db", "select value from config where item='calibrationDataMD5';");
    }

    // Replaces `key=...` in every band section of the calibration file.
    void setCalibration(const std::string &key, const std::string &value) const
    {
        std::ifstream in(root.file("calibrationData.ini"));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The pattern starts at a line end, so one replace changes the key in every band section.
        // The calibration is then read again so the next init sees the change.
        text = std::regex_replace(text, std::regex("\n" + key + "=[^\r\n]*"), "\n" + key + "=" + value);
        std::ofstream(root.file("calibrationData.ini"), std::ios::trunc) << text;
        ASSERT_EQ(readCameraCalibrationThread(), 0);
    }

    // A capture of the six bands as the reflectance pipeline receives it, each frame filled with
    // `dn`, exposure t ms and gain g.
    MsgBoxMsgInfo capture(uint16_t dn, double t, double g, uint32_t profile)
    {
        // Every pixel of each frame is `dn`; `profile` decides which streams share the set.
        MsgBoxMsgInfo m;
        std::memset(&m, 0, sizeof m);
        m.msg_type = VI_RAW_TO_GPU; // as the dispatcher hands it to the pipeline
        m.streamProfile = profile;
        m.saveImageNum = 6;
        for (int i = 0; i < 6; ++i) {
            m.vipipe[i].Raw = memp_calloc(MEMP_RAW);
            m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
            m.vipipe[i].time = t;
            m.vipipe[i].gain = g;
            m.chnNum[i] = static_cast<uint8_t>(i);
            auto *px = static_cast<uint16_t *>(m.vipipe[i].Raw);
            std::fill(px, px + REFL_PIXELS, dn);
        }
        m.tiff = memp_calloc(MEMP_1K);
        // One share for each stream in `profile`.
        FrameSet(m).share(profile);
        return m;
    }

    bool poolIsWhole() const
    {
        // All three pools are back at SetUp's counts.
        return memp_free_count(MEMP_RAW) == rawFree && memp_free_count(MEMP_1K) == smallFree &&
            memp_free_count(MEMP_GPU_RT) == resultFree;
    }
};

// Reference vignetting polynomial at radius r, built from the text coefficients. The new model
// sums seven terms k_i r^i from i = 0. The old model starts at 1 and adds six terms k_i r^(i+1);
// with only k_0 = 2, it gives 1 + 2 × 3 = 7 at r = 3.
double plainP(const CAMERA_CALIBRATION_PARA &c, bool newModel, double r)
{
    double p = newModel ? 0.0 : 1.0;
    for (int i = 0; i < (newModel ? 7 : 6); ++i) {
        double k = std::atof(newModel ? c.chVignettingPolynomial_NM[i] : c.chVignettingPolynomial[i]);
        p += k * std::pow(r, newModel ? i : i + 1);
    }
    return p;
}

// The new model is used unless all seven of its coefficients are 0. Each plane value is the
// polynomial at the pixel's distance from that model's vignetting centre, divided by that model's
// first radiometric coefficient.
TEST_F(ReflectanceTest, PlanesFollowTheModelTheCalibrationFileCarries)
{
    struct Case {
        const char *what;
        bool zeroNewModel;
    } cases[] = {{"new model", false}, {"all new-model coefficients 0: old model", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.zeroNewModel)
            for (int i = 0; i < 7; ++i)
                setCalibration("VignettingPolynomial" + std::to_string(i) + "_new", "0");
        init();
        const bool newModel = !c.zeroNewModel;
        EXPECT_EQ(getUseNewCalibModel(), newModel);
        CAMERA_CALIBRATION_PARA cal[6];
        getCalibrationData(cal);
        const A_MATRIX_PARA &a = getAMatrixPara();
        for (int s : {0, 3, 5}) {
            const double x0 = std::atof(newModel ? cal[s].chVignettingCenter_NM[0] : cal[s].chVignettingCenter[0]);
            const double y0 = std::atof(newModel ? cal[s].chVignettingCenter_NM[1] : cal[s].chVignettingCenter[1]);
            const double a0 =
                newModel ? cal[s].chRadiometricCalibrationfirst_NM[0] : cal[s].chRadiometricCalibrationfirst[0];
            for (auto [x, y] : {std::pair {0, 0}, {640, 480}, {1279, 959}, {100, 900}}) {
                // Pixels count from 1, so pixel (0, 0) sits at (1, 1); with a centre at (1, 1) its
                // radius would be 0.
                const double r = std::hypot(x + 1 - x0, y + 1 - y0);
                const double want = plainP(cal[s], newModel, r) / a0;
                EXPECT_NEAR(a.a_Matrix[s][y * REFL_WIDTH + x], want, std::abs(want) * 1e-6)
                    << s << " " << x << "," << y;
            }
        }
        // The planes are cached in Amatrix.dat at full size.
        EXPECT_EQ(fs::file_size(root.file("Amatrix.dat")), AMATRIX_FILE_BYTES);
        // Resetting makes the next case build the planes again from the changed file.
        resetComputeReflectivity();
    }
}

TEST_F(ReflectanceTest, PlanesAreCachedAndMadeAgainWhenTheCalibrationFileChangesOrTheCacheIsShort)
{
    std::string out = init();
    const std::string digest = storedDigest();
    ASSERT_EQ(digest.size(), 33u) << digest; // 32 hexadecimal characters and the tool's line end
    char fileDigest[33];
    // The stored digest must be the MD5 of the calibration file itself.
    ASSERT_EQ(Compute_file_md5("/opt/vtx/config/calibrationData.ini", fileDigest), 0);
    EXPECT_EQ(digest.substr(0, 32), fileDigest);
    // Keeps slot 2's plane to compare against later rebuilds.
    std::vector<float> first(getAMatrixPara().a_Matrix[2], getAMatrixPara().a_Matrix[2] + REFL_PIXELS);
    resetComputeReflectivity();

    // Unchanged: read from the cache. A planted value shows the planes came from the file.
    {
        std::fstream f(root.file("Amatrix.dat"), std::ios::in | std::ios::out | std::ios::binary);
        const float planted = 42.0f;
        f.seekp(0);
        // Overwrites the first float of the cache, which holds plane 0 at pixel (0, 0).
        f.write(reinterpret_cast<const char *>(&planted), sizeof planted);
    }
    out = init();
    EXPECT_NE(out.find("MD5 check ok!"), std::string::npos) << out;
    EXPECT_NE(out.find("A matrix file exists"), std::string::npos) << out;
    // The plane holds the planted value, so it was loaded from the cache, not built.
    EXPECT_EQ(getAMatrixPara().a_Matrix[0][0], 42.0f);
    resetComputeReflectivity();

    // One byte more in the calibration file: new digest, planes made again.
    std::ofstream(root.file("calibrationData.ini"), std::ios::app) << "\n";
    out = init();
    EXPECT_NE(out.find("MD5 check failed!"), std::string::npos) << out;
    EXPECT_NE(storedDigest(), digest);
    EXPECT_NE(getAMatrixPara().a_Matrix[0][0], 42.0f);
    // A trailing line end changes the digest but no value, so the rebuilt plane matches the first
    // one bit for bit.
    EXPECT_EQ(0, std::memcmp(first.data(), getAMatrixPara().a_Matrix[2], REFL_PLANE_BYTES));
    resetComputeReflectivity();

    // A cache cut short is made again, whole.
    fs::resize_file(root.file("Amatrix.dat"), AMATRIX_FILE_BYTES - 4);
    out = init();
    EXPECT_NE(out.find("A matrix file no exists"), std::string::npos) << out;
    // Start-up then rewrites the cache at full size.
    EXPECT_EQ(fs::file_size(root.file("Amatrix.dat")), AMATRIX_FILE_BYTES);
    EXPECT_EQ(0, std::memcmp(first.data(), getAMatrixPara().a_Matrix[2], REFL_PLANE_BYTES));
}

TEST(Md5, KnownDigests)
{
    // RFC 1321's test suite.
    const struct {
        const char *text, *digest;
    } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                 {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
    for (const auto &c : cases) {
        // Room for 32 hexadecimal characters and the terminating null.
        char out[33];
        ASSERT_EQ(Compute_string_md5(reinterpret_cast<const uint8_t *>(c.text), std::strlen(c.text), out), 0);
        EXPECT_STREQ(out, c.digest) << c.text;
    }
    char out[33];
    // A file that cannot be read gives -1.
    EXPECT_EQ(Compute_file_md5("/nonexistent/calibrationData.ini", out), -1);
}

TEST(Radiance, FactorAndWindowStart)
{
    // The factor is 1 / (t c1 g + c2), here 1 / (3 × 2 × 4 + 1) = 1/25.
    EXPECT_DOUBLE_EQ(radianceFactor(2.0, 1.0, 3.0f, 4.0f), 1.0 / 25.0);
    EXPECT_EQ(radianceFactor(0.0, 0.0, 3.0f, 4.0f), 0.0); // no calibration: no radiance, not infinity

    // Each slot moves the window start from the board position by its own offset: slot 0 by (-5,
    // -40), 1 by (+10, -80), 2 by (-50, -50), 3 by (-35, -80), 4 by (-60, -20) and 5 by (-50,
    // -80).
    const struct {
        int slot, x, y, wantX, wantY;
    } windows[] = {
        {0, 400, 300, 395, 260}, {1, 400, 300, 410, 220}, {2, 400, 300, 350, 250}, {3, 400, 300, 365, 220},
        {4, 400, 300, 340, 280}, {5, 400, 300, 350, 220}, {4, 55, 300, 55, 280}, // x - 10 - 50 < 0: the unshifted centre
        {1, 400, 70, 410, 70},                                                   // y - 30 - 50 < 0
        {2, 50, 50, 0, 0},                                                       // exactly 0 is fine
    };
    // Each axis falls back on its own. Slot 4 at x 55 keeps x at 55 but still moves y to 280.
    for (const auto &w : windows) {
        int x = -1, y = -1;
        getGreyLocation(w.slot, w.x, w.y, &x, &y);
        EXPECT_EQ(x, w.wantX) << "slot " << w.slot << " at " << w.x << "," << w.y;
        EXPECT_EQ(y, w.wantY) << "slot " << w.slot << " at " << w.x << "," << w.y;
    }
}

TEST(Radiance, MeanOfTheWindowCountsPixelsAtOrBelowTheDarkLevelAsZero)
{
    // Every pixel is 1000 and every plane value is 2.
    std::vector<uint16_t> frame(REFL_PIXELS, 1000);
    std::vector<float> plane(REFL_PIXELS, 2.0f);
    // Window from row 10, column 20: half its columns above the dark level 100, half below.
    for (int y = 10; y < 110; ++y)
        for (int x = 20; x < 70; ++x)
            frame[y * REFL_WIDTH + x] = 50;
    testing::internal::CaptureStdout();
    double out = 0;
    // F = 1 / (t c1 g + c2) = 1 / (5 * 1 * 2 + 0) with t capped at 5.
    double mean = getGreyImageMeanLValue(frame.data(), 100, 1.0, 0.0, 5.0f, 2.0f, plane.data(), 10, 20, &out);
    // Near the edge: a window that would reach past the frame is measured inside it.
    double edge = getGreyImageMeanLValue(frame.data(), 100, 1.0, 0.0, 5.0f, 2.0f, plane.data(), 900, 1250, nullptr);
    testing::internal::GetCapturedStdout();
    // Each pixel above the dark level reads (1000 - 100) × 2 / 10 = 180, and the other half of the
    // window reads 0, so the mean is 90.
    EXPECT_DOUBLE_EQ(mean, (900.0 * 2.0 / 10.0) / 2);
    EXPECT_DOUBLE_EQ(out, mean);
    // The moved window lies wholly inside the frame on uniform pixels, so all of it reads 180.
    EXPECT_DOUBLE_EQ(edge, 900.0 * 2.0 / 10.0);
}

TEST_F(ReflectanceTest, ACaptureBecomesReflectanceRelativeToTheBoard)
{
    init();
    openFrameBox(&pictureMakeThreadMsgBoxHandle);
    openFrameBox(&threadGpuMsgBoxHandle);
    const uint32_t profile = DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_GPU_TO_REFJPG;

    // No board measured and no file: the capture goes back whole, with nothing computed.
    MsgBoxMsgInfo none = capture(4000, 2.0, 1.0, profile);
    // Without a board radiance nothing is posted, and every frame goes back to the pool.
    computeCaptureReflectance(&none);
    MsgBoxMsgInfo out;
    EXPECT_NE(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &out, sizeof out, 0), static_cast<int>(sizeof out));
    EXPECT_TRUE(poolIsWhole());

    // The board: DN 3200 + 1000 at t 2 ms, gain 1, reflectance 0.5 in every band.
    MsgBoxMsgInfo board = capture(4200, 2.0, 1.0, profile);
    const float half[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    setGreyboardRef(half);
    testing::internal::CaptureStdout();
    for (int s = 0; s < 6; ++s)
        getGreyAverageLValue(static_cast<uint16_t *>(board.vipipe[s].Raw), nullptr, 640, 480, s, &board);
    testing::internal::GetCapturedStdout();
    // The board capture is released once measured.
    FrameSet(board).releaseMessage();
    EXPECT_EQ(fs::file_size(root.file("averageLValue.dat")), AVERAGE_L_FILE_BYTES);

    // Each band's reflectance is the board's, scaled by the capture's radiance over the board's;
    // a capture like the board's has the board's reflectance where the board was measured.
    const struct {
        uint16_t dn;
        double t, g;
    } cases[] = {{4200, 2.0, 1.0}, {5200, 4.0, 1.0}, {3700, 2.0, 1.0}, {4200, 1.0, 2.0}, {3100, 2.0, 1.0}};
    double L[6];
    getAverageLValue(L);
    const std::size_t centre = 480 * REFL_WIDTH + 640;
    for (const auto &c : cases) {
        MsgBoxMsgInfo m = capture(c.dn, c.t, c.g, profile);
        computeCaptureReflectance(&m);
        ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &out, sizeof out, 0), static_cast<int>(sizeof out));
        EXPECT_EQ(out.msg_type, PIC_REF_JPEG_SAVE);
        RADIANCE_PARA p {};
        getRadiancePara(&out, &p);
        for (int i = 0; i < 6; ++i) {
            const auto *r = static_cast<const float *>(out.gpuResult[i]);
            ASSERT_NE(r, nullptr);
            const double F = radianceFactor(p.c1[i], p.c2[i], p.t[i], p.g[i]);
            // The board's 0.5, times the capture's radiance at the centre, divided by the board
            // radiance L of that slot.
            const double want = 0.5 * std::max(c.dn - 3200, 0) * getAMatrixPara().a_Matrix[i][centre] * F / L[i];
            // The absolute 1e-9 lets the zero result of the 3100 case pass.
            EXPECT_NEAR(r[centre], want, want * 1e-5 + 1e-9) << "band slot " << i << " dn " << c.dn;
            // Only the capture identical to the board is also checked directly against 0.5.
            if (c.dn == 4200 && c.t == 2.0) {
                EXPECT_NEAR(r[centre], 0.5, 0.005) << "band slot " << i;
            }
        }
        FrameSet(out).releaseMessage();
        // Each case's result buffers and frames return to the pool.
        EXPECT_TRUE(poolIsWhole());
    }
    closeFrameBox(&threadGpuMsgBoxHandle);
}

// The capture's reflectance through libgpucalc, as the board loads it, and through the pipeline's
// own path for a board without the library: the same numbers.
TEST_F(ReflectanceTest, LibgpucalcAndTheBuiltInPathAgree)
{
#ifndef GPUCALC_LIB
    GTEST_SKIP() << "this build makes no libgpucalc";
#else
    const uint32_t profile = DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_GPU_TO_REFJPG;
    openFrameBox(&pictureMakeThreadMsgBoxHandle);
    std::vector<std::vector<float>> results;
    // The built-in path runs first, since the other order would test the library twice.
    for (bool library : {false, true}) { // once loaded, the library stays loaded
        SCOPED_TRACE(library ? "libgpucalc" : "built-in");
        resetComputeReflectivity();
        root.mkdirs("opt/vtx/app");
        if (library)
            fs::copy_file(GPUCALC_LIB, root / "opt/vtx/app/libgpucalc.so", fs::copy_options::overwrite_existing);
        else
            fs::remove(root / "opt/vtx/app/libgpucalc.so");
        testing::internal::CaptureStderr();
        std::string out = init();
        testing::internal::GetCapturedStderr();
        // Start-up prints "dlopen error" exactly when the library is absent.
        EXPECT_EQ(out.find("dlopen error") == std::string::npos, library) << out;
        MsgBoxMsgInfo board = capture(4200, 2.0, 1.0, profile);
        testing::internal::CaptureStdout();
        for (int s = 0; s < 6; ++s)
            getGreyAverageLValue(static_cast<uint16_t *>(board.vipipe[s].Raw), nullptr, 640, 480, s, &board);
        testing::internal::GetCapturedStdout();
        FrameSet(board).releaseMessage();
        // A capture with every kind of pixel: below, at and above the dark level, up to saturation.
        MsgBoxMsgInfo m = capture(0, 3.0, 2.0, profile);
        for (int i = 0; i < 6; ++i) {
            auto *px = static_cast<uint16_t *>(m.vipipe[i].Raw);
            for (std::size_t p = 0; p < REFL_PIXELS; ++p)
                px[p] = static_cast<uint16_t>((p * 2654435761u + i * 977u) >> 16);
        }
        computeCaptureReflectance(&m);
        MsgBoxMsgInfo done;
        ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &done, sizeof done, 0), static_cast<int>(sizeof done));
        std::vector<float> all;
        for (int i = 0; i < 6; ++i) {
            const auto *r = static_cast<const float *>(done.gpuResult[i]);
            all.insert(all.end(), r, r + REFL_PIXELS);
        }
        results.push_back(std::move(all));
        FrameSet(done).releaseMessage();
        EXPECT_TRUE(poolIsWhole());
    }
    std::size_t differ = 0;
    // A pixel differs when it is off by more than 1e-5 of the library's value; the tiny floor lets
    // zeros match.
    for (std::size_t p = 0; p < results[0].size(); ++p)
        if (std::abs(results[0][p] - results[1][p]) > 1e-5f * std::abs(results[1][p]) + 1e-12f)
            ++differ;
    EXPECT_EQ(differ, 0u);
#endif
}

TEST_F(ReflectanceTest, ABandWithoutBoardRadianceTakesTheLastFactorComputed)
{
    init();
    openFrameBox(&pictureMakeThreadMsgBoxHandle);
    const uint32_t profile = DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_GPU_TO_REFJPG;
    MsgBoxMsgInfo board = capture(4200, 2.0, 1.0, profile);
    testing::internal::CaptureStdout();
    for (int s : {0, 1, 2, 4, 5}) // slot 3 never measured
        getGreyAverageLValue(static_cast<uint16_t *>(board.vipipe[s].Raw), nullptr, 640, 480, s, &board);
    testing::internal::GetCapturedStdout();
    FrameSet(board).releaseMessage();

    MsgBoxMsgInfo m = capture(4200, 2.0, 1.0, profile);
    computeCaptureReflectance(&m);
    MsgBoxMsgInfo out;
    ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &out, sizeof out, 0), static_cast<int>(sizeof out));
    const std::size_t centre = 480 * REFL_WIDTH + 640;
    double L[6];
    getAverageLValue(L);
    // An unmeasured slot keeps a radiance of 0.
    EXPECT_EQ(L[3], 0.0);
    // Slot 3 used slot 2's factor on its own radiance.
    const auto *r2 = static_cast<const float *>(out.gpuResult[2]);
    const auto *r3 = static_cast<const float *>(out.gpuResult[3]);
    EXPECT_NEAR(r2[centre], 0.6, 0.005); // the board window's vignetting differs slightly from the centre's
    RADIANCE_PARA p {};
    getRadiancePara(&out, &p);
    const double L3 = 1000.0 * getAMatrixPara().a_Matrix[3][centre] * radianceFactor(p.c1[3], p.c2[3], p.t[3], p.g[3]);
    // Slot 3's own radiance at the centre, times slot 2's ratio 0.6 / L[2].
    EXPECT_NEAR(r3[centre], L3 * 0.6 / L[2], 1e-4 * r3[centre]);
    FrameSet(out).releaseMessage();
    EXPECT_TRUE(poolIsWhole());
}

TEST_F(ReflectanceTest, RadianceParametersTakeTheModelsCoefficientsAndCapTheTime)
{
    init();
    CAMERA_CALIBRATION_PARA cal[6];
    getCalibrationData(cal);
    MsgBoxMsgInfo m;
    std::memset(&m, 0, sizeof m);
    m.saveImageNum = 2;
    // Slot i takes the calibration of band chnNum[i], so slot 0 reads band 4's record.
    m.chnNum[0] = 4;
    m.chnNum[1] = 1;
    m.vipipe[0].time = 7.5;
    m.vipipe[0].gain = 2;
    m.vipipe[1].time = 1.25;
    m.vipipe[1].gain = 8;
    RADIANCE_PARA p {};
    getRadiancePara(&m, &p);
    // 7.5 ms is capped at 5; 1.25 ms is kept.
    EXPECT_EQ(p.t[0], 5.0f);
    EXPECT_EQ(p.g[0], 2.0f);
    EXPECT_EQ(p.t[1], 1.25f);
    EXPECT_EQ(p.g[1], 8.0f);
    // c1 and c2 come from the new model's second and third radiometric coefficients.
    EXPECT_DOUBLE_EQ(p.c1[0], std::atof(cal[4].chRadiometricCalibration_NM[1]));
    EXPECT_DOUBLE_EQ(p.c2[1], std::atof(cal[1].chRadiometricCalibration_NM[2]));
    EXPECT_EQ(p.DN_dark[0], cal[4].BlackLevel);
}

// A 1280 x 960 16-bit band picture made with libtiff, every pixel `dn`.
void writeBandTiff(const std::string &path, uint16_t dn)
{
    // A failed ASSERT returns only from this helper, and the test goes on.
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, REFL_WIDTH);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, REFL_HEIGHT);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::vector<uint16_t> row(REFL_WIDTH, dn);
    // One 16-bit scanline per row, every sample `dn`.
    for (int y = 0; y < REFL_HEIGHT; ++y)
        TIFFWriteScanline(t, row.data(), y, 0);
    TIFFClose(t);
}

TEST_F(ReflectanceTest, OperatorNamedPicturesSetAllSixBoardRadiancesOrNone)
{
    init();
    root.mkdirs("run/media/mmcblk0p1/IMG_SET_001");
    for (int s = 0; s < 6; ++s)
        recordLatestExposure(s, 1.0, 2.0);
    GRAYPICTURESINFO info {};
    char *names[] = {info.pic1_Name, info.pic2_Name, info.pic3_Name, info.pic4_Name, info.pic5_Name, info.pic6_Name};
    for (int i = 0; i < 6; ++i) {
        // Names are relative to the card directory made in SetUp.
        std::snprintf(names[i], GRAY_PIC_NAME_LEN, "IMG_SET_001/b%d.tif", i + 1);
        writeBandTiff(root / ("run/media/mmcblk0p1/IMG_SET_001/b" + std::to_string(i + 1) + ".tif"),
                      static_cast<uint16_t>(4200 + 100 * i));
    }
    // Only the first picture gets a position; the rest stay at (0, 0) from the zeroed info.
    info.pic1_X = 400;
    info.pic1_Y = 300;

    // One picture missing: nothing changes.
    fs::remove(root / "run/media/mmcblk0p1/IMG_SET_001/b6.tif");
    testing::internal::CaptureStdout();
    EXPECT_EQ(setGrayBoardInfo(info), 0);
    testing::internal::GetCapturedStdout();
    // With one picture missing, no radiance is set and no file is written.
    EXPECT_FALSE(averageLValueKnown());
    EXPECT_FALSE(fs::exists(root.file("averageLValue.dat")));

    writeBandTiff(root / "run/media/mmcblk0p1/IMG_SET_001/b6.tif", 4700);
    testing::internal::CaptureStdout();
    // With all six present, the call returns 1.
    EXPECT_EQ(setGrayBoardInfo(info), 1);
    testing::internal::GetCapturedStdout();
    double L[6];
    getAverageLValue(L);
    RADIANCE_PARA p {};
    getGreyInfoPara(&p);
    for (int s = 0; s < 6; ++s) {
        double sum = 0;
        const int row = s == 0 ? 400 : 0, col = s == 0 ? 300 : 0; // X is the row, Y the column
        // Mean of (DN - dark) × plane over a 100 × 100 window at that position, without a slot
        // offset, times the factor.
        for (int y = row; y < row + 100; ++y)
            for (int x = col; x < col + 100; ++x)
                sum += (4200 + 100 * s - p.DN_dark[s]) * double(getAMatrixPara().a_Matrix[s][y * REFL_WIDTH + x]);
        const double want = sum / 10000 * radianceFactor(p.c1[s], p.c2[s], p.t[s], p.g[s]);
        EXPECT_NEAR(L[s], want, want * 1e-9) << "slot " << s;
    }
    double stored[6];
    std::ifstream(root.file("averageLValue.dat"), std::ios::binary)
        .read(reinterpret_cast<char *>(stored), sizeof stored);
    // The file holds the six doubles exactly as they are in memory.
    EXPECT_EQ(0, std::memcmp(stored, L, sizeof L));

    // A restart reads them back.
    resetComputeReflectivity();
    init();
    EXPECT_TRUE(averageLValueKnown());
    double again[6];
    getAverageLValue(again);
    // The values read back after the restart are identical bit for bit.
    EXPECT_EQ(0, std::memcmp(again, L, sizeof L));
}

} // namespace
