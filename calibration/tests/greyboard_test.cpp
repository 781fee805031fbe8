// The grey-board thread's decisions: the camera's checks on an identification, the mode's time
// limits, the reflectances a code sets, and one capture through the thread's steps with a scripted
// identification: what is measured, saved, and handed back on success and on failure.
#include "greyboard.h"

#include "calibration.h"
#include "capture.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "greyboard_state.h"
#include "mempool.h"
#include "reflectance.h"
#include "settings_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace {

// Builds an identification result with the given serial, a board centre at (640, 480) and a board
// side of length `side` between the first two corners. With side 300 the second corner is (280,
// 340): 180 across and 240 down, so 300 away.
DataContainer board(const char *sn, float side)
{
    DataContainer c {};
    std::snprintf(c.sn, sizeof c.sn, "%s", sn);
    c.sn_length = static_cast<int>(std::strlen(c.sn));
    c.vertices[0] = {100, 100};
    c.vertices[1] = {100 + side * 0.6f, 100 + side * 0.8f}; // a turned board: the side is a diagonal
    c.grayboard_center = {640, 480};
    return c;
}

// The cases fix the rules. A serial like "CA..." is accepted, while "XA..." or an empty one is
// not. A side of 250 passes and 249 is refused as centre-outside. Corner-outside and no-code
// results come back unchanged, whatever the serial.
TEST(GreyBoardChecks, SerialAndSizeOfTheIdentifiedBoard)
{
    const struct {
        const char *sn;
        float side;
        int result, want;
    } cases[] = {
        {"CA123456789", 300, PANELSCAN_FOUND, PANELSCAN_FOUND},
        {"CA123456789", 250, PANELSCAN_FOUND, PANELSCAN_FOUND},
        {"CA123456789", 249, PANELSCAN_FOUND, PANELSCAN_CENTER_OUTSIDE},
        {"XA123456789", 300, PANELSCAN_FOUND, GREY_RESULT_WRONG_SERIAL},
        {"", 300, PANELSCAN_FOUND, GREY_RESULT_WRONG_SERIAL},
        {"CA123456789", 300, PANELSCAN_CORNER_OUTSIDE, PANELSCAN_CORNER_OUTSIDE},
        {"XA123456789", 300, PANELSCAN_NO_CODE, PANELSCAN_NO_CODE}, // no code: nothing else is looked at
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkGreyResult(c.result, board(c.sn, c.side)), c.want) << c.sn << " side " << c.side;
}

// -1 means keep waiting. Each result has its own limit in whole seconds: no code and
// centre-outside give up at 25, a wrong serial at 3, and corner-outside has failed by 30. Found
// succeeds at any time.
TEST(GreyBoardChecks, TimeLimitsPerResult)
{
    const struct {
        int result;
        long elapsed;
        int want;
    } cases[] = {
        {PANELSCAN_NO_CODE, 24, -1},
        {PANELSCAN_NO_CODE, 25, GREY_QR1_FAILED},
        {GREY_RESULT_WRONG_SERIAL, 2, -1},
        {GREY_RESULT_WRONG_SERIAL, 3, GREY_QR2_FAILED},
        {PANELSCAN_CENTER_OUTSIDE, 24, -1},
        {PANELSCAN_CENTER_OUTSIDE, 25, GREY_POSITIONING_FAILED},
        {PANELSCAN_CORNER_OUTSIDE, 30, GREY_POSITIONING_FAILED},
        {PANELSCAN_FOUND, 0, GREY_SUCCESS},
        {PANELSCAN_FOUND, 100, GREY_SUCCESS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(greyBoardNextState(c.result, c.elapsed), c.want) << c.result << " after " << c.elapsed << " s";
}

TEST(GreyBoardChecks, ReflectancesFromTheCode)
{
    // Positions run from 1 for 450 nm to 17 for 999 nm; any wavelength outside that span gives 0.
    EXPECT_EQ(spectrumPosition(450), 1);
    EXPECT_EQ(spectrumPosition(668), 8);
    EXPECT_EQ(spectrumPosition(680), 9);
    EXPECT_EQ(spectrumPosition(999), 17);
    EXPECT_EQ(spectrumPosition(440), 0);
    EXPECT_EQ(spectrumPosition(1000), 0);
    EXPECT_EQ(spectrumPosition(-5), 0);

    // The sixth band, 430 nm, maps to position 0, and that value is still read and set.
    const int bands[6] = {450, 555, 660, 720, 840, 430};
    DataContainer c {};
    c.gray_type = 1;
    c.values_count = 18;
    for (int i = 0; i < 18; ++i)
        c.values[i] = 10 + i; // position p reads (10 + p) / 100
    const float kept[6] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
    float ref[6];
    std::copy(kept, kept + 6, ref);
    // The return is the count of slots set, here all six, each (10 + position) / 100. For example,
    // 660 nm is position 8 and reads 0.18.
    EXPECT_EQ(boardReflectances(c, bands, ref), 6);
    const float want[6] = {0.11f, 0.14f, 0.18f, 0.20f, 0.24f, 0.10f}; // 430 nm is not mapped: position 0
    for (int s = 0; s < 6; ++s)
        EXPECT_FLOAT_EQ(ref[s], want[s]) << "slot " << s;

    // An old board (no values) keeps every reflectance; a code too short for a band keeps that band's.
    std::copy(kept, kept + 6, ref);
    c.gray_type = 0;
    EXPECT_EQ(boardReflectances(c, bands, ref), 0);
    EXPECT_EQ(0, std::memcmp(ref, kept, sizeof ref));
    c.gray_type = 1;
    c.values_count = 9; // positions 0-8: 720 nm (10) and 840 nm (14) are not carried
    // With 9 values only positions 0 to 8 exist, so only 450, 555, 660 and 430 nm are set and the
    // count is 4.
    EXPECT_EQ(boardReflectances(c, bands, ref), 4);
    EXPECT_FLOAT_EQ(ref[3], 0.6f);
    EXPECT_FLOAT_EQ(ref[4], 0.6f);
    EXPECT_FLOAT_EQ(ref[2], 0.18f);
}

// One scripted identification for the handle tests.
DataContainer scripted;
// The result identification reports. While it stays no-code, the container is left untouched.
int scriptedResult = PANELSCAN_NO_CODE;
// The frame identification was given, so a test can check which band's frame was used.
const unsigned short *identifiedFrame = nullptr;

int scriptedIdentify(const unsigned short *raw, DataContainer *containers, int rows, int cols, int)
{
    identifiedFrame = raw;
    // Only a full 1280 x 960 frame is identified; any other size counts as no code.
    if (rows != 960 || cols != 1280)
        return PANELSCAN_NO_CODE;
    if (scriptedResult != PANELSCAN_NO_CODE)
        containers[0] = scripted;
    return scriptedResult;
}

class GreyBoardHandle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // memp_init runs once for the whole suite, and what it prints is swallowed.
        testing::internal::CaptureStdout();
        memp_init();
        testing::internal::GetCapturedStdout();
    }

    SettingsRoot root;
    // Free counts of the raw and 1K pools taken at the end of SetUp; poolIsWhole compares against
    // them.
    unsigned rawFree = 0, smallFree = 0;

    void SetUp() override
    {
        // Calibration is read before the reflectance start-up, which builds its correction planes
        // from it.
        ASSERT_TRUE(root.installed());
        ASSERT_EQ(readCameraCalibrationThread(), 0);
        ASSERT_EQ(createFramePathBoxes(), 0);
        resetComputeReflectivity();
        testing::internal::CaptureStdout();
        initComputeReflectivity();
        testing::internal::GetCapturedStdout();
        // A successful capture is posted to the picture-making box, so the box must be open for
        // fetchMsgByWait to find the message.
        openFrameBox(&pictureMakeThreadMsgBoxHandle);
        setIndentifyProcess(scriptedIdentify);
        const float ref[6] = {0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f};
        // Every band starts at 0.6, so a board whose code sets 0.5 shows up as a change.
        setGreyboardRef(ref);
        setGrayBoardDimmingMode(true);
        setGreyBoardDimmingState(GREY_WAIT);
        // Starts the mode's clock now; the failure tests move it back with setGreyBoardStartTime.
        initGreyBoardStartTime();
        // Taken last, so everything SetUp itself allocates is part of the baseline.
        rawFree = memp_free_count(MEMP_RAW);
        smallFree = memp_free_count(MEMP_1K);
    }
    void TearDown() override
    {
        // Undoes SetUp, so the next test starts in standby with no identification installed.
        closeFrameBox(&pictureMakeThreadMsgBoxHandle);
        setIndentifyProcess(nullptr);
        setGrayBoardDimmingMode(false);
        setGreyBoardDimmingState(GREY_STANDBY);
        resetComputeReflectivity();
    }

    // A six-band grey-board capture also saved as pictures, as the dispatcher hands it over.
    MsgBoxMsgInfo capture()
    {
        MsgBoxMsgInfo m;
        std::memset(&m, 0, sizeof m);
        m.msg_type = VI_RAW_TO_GREY;
        // Both the grey-board thread and raw picture saving hold the frames.
        m.streamProfile = DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_RAWTIF;
        m.saveImageNum = 6;
        for (int i = 0; i < 6; ++i) {
            m.vipipe[i].Raw = memp_calloc(MEMP_RAW);
            m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
            m.vipipe[i].time = 2.0;
            m.vipipe[i].gain = 1.0;
            m.chnNum[i] = static_cast<uint8_t>(i);
            auto *px = static_cast<uint16_t *>(m.vipipe[i].Raw);
            // Band i holds 4200 + 100 i, which is 1000 + 100 i above the dark level of 3200 that
            // the installed calibration carries.
            std::fill(px, px + REFL_PIXELS, static_cast<uint16_t>(4200 + 100 * i));
        }
        m.tiff = memp_calloc(MEMP_1K);
        // Counts one share for each stream in the profile, so the set returns to the pool only
        // when every holder has released it.
        FrameSet(m).share(m.streamProfile);
        // Picture making's share, as if it had written its files already.
        FrameSet(m).release(DISPATCH_STREAM_VI_TO_RAWTIF);
        return m;
    }

    void handle(MsgBoxMsgInfo &m)
    {
        testing::internal::CaptureStdout();
        greyBoardHandle(&m);
        testing::internal::GetCapturedStdout();
    }

    // True when both pools are back at SetUp's counts, meaning every frame and buffer of a capture
    // was returned.
    bool poolIsWhole() const { return memp_free_count(MEMP_RAW) == rawFree && memp_free_count(MEMP_1K) == smallFree; }
};

TEST_F(GreyBoardHandle, AFoundBoardIsMeasuredInEveryBandAndSavedAsAGreyBoardSet)
{
    // A "CA" serial and a side of 300 pass the checks. Eighteen values of 50 give reflectance 0.5
    // in every band.
    scripted = board("CA000000001", 300);
    scripted.gray_type = 1;
    scripted.values_count = 18;
    for (int i = 0; i < 18; ++i)
        scripted.values[i] = 50;
    scriptedResult = PANELSCAN_FOUND;
    MsgBoxMsgInfo m = capture();
    const void *band2 = m.vipipe[2].Raw;
    handle(m);

    // Identification ran on band slot 2's frame itself, not on a copy of it.
    EXPECT_EQ(identifiedFrame, band2);
    EXPECT_EQ(getGreyBoardDimmingState(), GREY_SUCCESS);
    // Success turns the mode and the processing flag off.
    EXPECT_FALSE(getGrayBoardDimmingMode());
    EXPECT_FALSE(getGrayBoardProcessing());
    float ref[6];
    getGreyboardRef(ref);
    for (float r : ref)
        EXPECT_FLOAT_EQ(r, 0.5f);
    double L[6];
    getAverageLValue(L);
    RADIANCE_PARA p {};
    getGreyRadiancePara(&m, &p);
    // Row-major index of the board centre (640, 480).
    const std::size_t centre = 480 * REFL_WIDTH + 640;
    for (int s = 0; s < 6; ++s) { // each band measured in its own frame, near the board's centre
        const double want = (1000.0 + 100 * s) * getAMatrixPara().a_Matrix[s][centre] *
            radianceFactor(p.c1[s], p.c2[s], p.t[s], p.g[s]);
        EXPECT_NEAR(L[s], want, want * 0.01) << "slot " << s; // windows up to 60 px off centre
    }
    // The board radiances are saved to averageLValue.dat.
    EXPECT_TRUE(std::filesystem::exists(root.file("averageLValue.dat")));

    MsgBoxMsgInfo saved;
    // With a wait of zero, the message must already be in the box.
    ASSERT_EQ(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &saved, sizeof saved, 0), static_cast<int>(sizeof saved));
    EXPECT_EQ(saved.msg_type, PIC_TIF_SAVE_FROM_GREY);
    EXPECT_EQ(saved.vipipe[2].Raw, band2);
    EXPECT_FALSE(poolIsWhole()); // picture making holds the set now
    // Releasing the posted message gives back every frame and the 1K buffer.
    FrameSet(saved).releaseMessage();
    EXPECT_TRUE(poolIsWhole());
}

TEST_F(GreyBoardHandle, AFailedCaptureIsHandedBackAndEndsTheModeOnlyAtItsLimit)
{
    const struct {
        const char *what;
        int result;
        const char *sn;
        int secondsAgo;
        bool modeOn;
        int state;
    } cases[] = {
        {"no code, within 25 s", PANELSCAN_NO_CODE, "", 24, true, GREY_WAIT},
        {"no code at 25 s", PANELSCAN_NO_CODE, "", 25, false, GREY_QR1_FAILED},
        {"wrong serial within 3 s", PANELSCAN_FOUND, "XA000000001", 2, true, GREY_WAIT},
        {"wrong serial at 3 s", PANELSCAN_FOUND, "XA000000001", 3, false, GREY_QR2_FAILED},
        {"board too small at 25 s", PANELSCAN_FOUND, "CA000000001", 25, false, GREY_POSITIONING_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setGrayBoardDimmingMode(true);
        setGreyBoardDimmingState(GREY_WAIT);
        // The extra 100 ms makes the elapsed time at least secondsAgo, so it reads exactly that
        // many whole seconds. For example, 24.1 s counts as 24.
        setGreyBoardStartTime(std::chrono::steady_clock::now() - std::chrono::seconds(c.secondsAgo) -
                              std::chrono::milliseconds(100));
        // A side of 200 is under the 250 the checks need, so the "CA" case fails on position
        // rather than serial.
        scripted = board(c.sn, 200);
        scriptedResult = c.result;
        MsgBoxMsgInfo m = capture();
        handle(m);
        EXPECT_EQ(getGrayBoardDimmingMode(), c.modeOn);
        EXPECT_EQ(getGreyBoardDimmingState(), c.state);
        EXPECT_FALSE(getGrayBoardProcessing());
        // Every failure hands all frames back to the pool and posts nothing to picture making.
        EXPECT_TRUE(poolIsWhole());
        MsgBoxMsgInfo saved;
        EXPECT_NE(fetchMsgByWait(&pictureMakeThreadMsgBoxHandle, &saved, sizeof saved, 0),
                  static_cast<int>(sizeof saved));
    }
    // No failure writes board radiances.
    EXPECT_FALSE(std::filesystem::exists(root.file("averageLValue.dat")));
}

TEST_F(GreyBoardHandle, WithoutTheLibraryCapturesCountAsWithoutCode)
{
    // With no identification function, every capture counts as no code, and 26 s is past the 25 s
    // limit.
    setIndentifyProcess(nullptr);
    setGreyBoardStartTime(std::chrono::steady_clock::now() - std::chrono::seconds(26));
    MsgBoxMsgInfo m = capture();
    handle(m);
    EXPECT_EQ(getGreyBoardDimmingState(), GREY_QR1_FAILED);
    EXPECT_TRUE(poolIsWhole());
}

} // namespace
