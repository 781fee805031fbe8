// FPGA control against the virtual FPGA served on a board root: conversions, band decoding,
// read-modify-write setters, the temperature clamp and the missing-device path.
#include "fpga.h"
#include "test_root.h"
#include "virtual_fpga.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Each test gets a fresh TestRoot with a dev directory and a VirtualDevice that serves the
// VirtualFpga at dev/fpga. The fpga functions open that path, so every register a test checks is
// one the code under test wrote through it. The device is stopped in TearDown.
class FpgaTest : public ::testing::Test {
protected:
    TestRoot root;
    VirtualFpga fpga;
    std::unique_ptr<VirtualDevice> dev;

    void SetUp() override
    {
        root.mkdirs("dev");
        dev = std::make_unique<VirtualDevice>(root / "dev/fpga", fpga);
        ASSERT_TRUE(dev->start());
        // use720Hp is a global that band decoding sets. Clearing it here keeps a value left by an
        // earlier test from changing how 720 nm is decoded.
        use720Hp = 0;
    }
    void TearDown() override { dev->stop(); }
};

TEST(FpgaConversions, WorkedValues)
{
    // One time step is 0.024 ms, since 208 reads back as 4.992 ms. So 5 ms gives 208 (5 / 0.024 =
    // 208.3), and 0.01 ms is below one step and gives 0.
    EXPECT_EQ(fpgaTimeRegFromMs(5.0f), 208u);
    EXPECT_EQ(fpgaTimeRegFromMs(0.01f), 0u);
    EXPECT_NEAR(fpgaMsFromTimeReg(208), 4.992, 1e-5);
    // Gains 1, 6 and 8 land on registers 0, 2 and 3.
    EXPECT_EQ(fpgaGainRegFromGain(8.0f), 3u);
    EXPECT_EQ(fpgaGainRegFromGain(6.0f), 2u);
    EXPECT_EQ(fpgaGainRegFromGain(1.0f), 0u);
    // Raw 403 is about 25 °C. Raw 1024 gives 468.41 °C, the value the temperature test expects for
    // a clamped reading.
    EXPECT_NEAR(fpgaTempFromReg(403), 25.01, 0.005);
    EXPECT_NEAR(fpgaTempFromReg(1024), 468.41, 0.005);
}

// Codes are bit masks. 0x10000 is bit 16 and 0x400 is bit 10. 0x3 has bits 0 and 1 and decodes as
// BLUE. Bit 18 (0x40000) and 0 both fail with -1, leave the output alone and print the "band all =
// 0" line.
TEST(FpgaBands, DecodingTakesTheHighestBitBelowEighteen)
{
    struct Case {
        uint32_t code;
        int result;
        int band, fwhm;
        const char *name;
        uint8_t hp;
    } cases[] = {
        {0x10000, 0, 720, 15, "REDEDGE-720 HP", 1},
        {0x400, 0, 720, 10, "REDEDGE", 0},
        {0x3, 0, 450, 30, "BLUE", 0},
        {0x4000, 0, 840, 30, "NIR", 0},
        {0x40000, -1, -1, -1, "untouched", 0},
        {0, -1, -1, -1, "untouched", 0},
    };
    for (const auto &c : cases) {
        use720Hp = 0;
        // The output is preset to -1, -1, "untouched" so a failed decode that writes nothing can
        // be told apart from one that writes.
        bandMsg out {-1, -1, "untouched"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(changeBand2Val(c.code, &out), c.result) << std::hex << c.code;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.band, c.band) << std::hex << c.code;
        EXPECT_EQ(out.fwhm, c.fwhm);
        EXPECT_STREQ(out.colName, c.name);
        EXPECT_EQ(use720Hp, c.hp);
        // The line must be printed for each failing code and for no successful one.
        EXPECT_EQ(printed.find("Read FPGA band all = 0") != std::string::npos, c.result == -1);
    }
}

TEST(FpgaBands, ConfiguredSevenTwentyFollowsTheReportedFilter)
{
    // 999 nm has no row. out[5] is preset to "kept" to show that an unmatched entry is left
    // unwritten.
    const int32_t bands[6] = {450, 555, 660, 720, 750, 999};
    bandMsg out[6] = {};
    std::strcpy(out[5].colName, "kept");
    use720Hp = 0;
    ASSERT_EQ(resolveConfiguredBands(bands, out), 0);
    EXPECT_STREQ(out[3].colName, "REDEDGE");
    EXPECT_STREQ(out[0].colName, "BLUE");
    EXPECT_STREQ(out[5].colName, "kept"); // no row for 999 nm
    // With use720Hp set, 720 nm resolves to the HP row (fwhm 15) instead of REDEDGE.
    use720Hp = 1;
    ASSERT_EQ(resolveConfiguredBands(bands, out), 0);
    EXPECT_STREQ(out[3].colName, "REDEDGE-720 HP");
    EXPECT_EQ(out[3].fwhm, 15);
    EXPECT_EQ(resolveConfiguredBands(bands, nullptr), -1);
    // Cleared again so the global does not carry into later tests.
    use720Hp = 0;
}

TEST_F(FpgaTest, ExposureAndGainRoundTripThroughTheRegisters)
{
    ASSERT_EQ(setFPGAAllChannelExpTime(5.0f), 0);
    // Channel numbers start at 0. Channel 2 is CMOS3, and 1.2 ms / 0.024 ms gives 50.
    ASSERT_EQ(setFPGAOneChannelExpTime(2, 1.2f), 0);
    ASSERT_EQ(setFPGAAllChannelGain(6), 0);
    ASSERT_EQ(setFPGAOneChannelGain(5, 8.0f), 0);
    EXPECT_EQ(fpga.reg(CMOS1_TIME_VAL), 208u);
    EXPECT_EQ(fpga.reg(CMOS3_TIME_VAL), 50u);
    EXPECT_EQ(fpga.reg(CMOS1_GAIN_VAL), 2u);
    FPGAStatusData st {};
    ASSERT_EQ(getIntegralTime(&st), 0);
    ASSERT_EQ(getIntegralGain(&st), 0);
    EXPECT_NEAR(st.integralTime[0], 4.992, 1e-4);
    EXPECT_NEAR(st.integralTime[2], 1.2, 1e-4);
    // Gain 6 was stored as register 2, and that register reads back as 4. Gain 8 (register 3)
    // reads back as 8, so the round trip is exact only for some gains.
    EXPECT_EQ(st.integralGain[0], 4);
    EXPECT_EQ(st.integralGain[5], 8);

    float ceiling = 5.0f;
    // The loop assumes the six ceiling registers are numbered one after another.
    ASSERT_EQ(setFPGAUpperIntegralTime(&ceiling), 0);
    for (int r = CMOS1_TIME_TOP; r <= CMOS6_TIME_TOP; ++r)
        EXPECT_EQ(fpga.reg(r), 208u);
}

TEST_F(FpgaTest, ControlBitsAreReadModifyWrite)
{
    // Binning sets bit 0 and standby sets bit 1, giving 0x3. Clearing standby leaves 0x1, so each
    // setter keeps the other bits.
    ASSERT_EQ(setFPGABinning(true), 0);
    ASSERT_EQ(setFPGAStandby(true), 0);
    EXPECT_EQ(fpga.reg(MODE_CTRL), 0x3u);
    ASSERT_EQ(setFPGAStandby(false), 0);
    EXPECT_EQ(fpga.reg(MODE_CTRL), 0x1u);

    // Manual exposure and gain clears the low two bits of FUNC_STATE and sets the global flag.
    // Turning it off sets both bits again.
    ASSERT_EQ(setFPGAManuExposureGain(true), 0);
    EXPECT_EQ(fpga.reg(FUNC_STATE) & 0x3, 0u);
    EXPECT_TRUE(fPGAManuExposureGainFlag);
    ASSERT_EQ(setFPGAManuExposureGain(false), 0);
    EXPECT_EQ(fpga.reg(FUNC_STATE) & 0x3, 0x3u);

    // The start 0x10010 leaves 0x10 in ROI_X_START. The Y length 960 is written as given.
    ASSERT_EQ(setImageROI(0x10010, 2, 1280, 960), 0);
    EXPECT_EQ(fpga.reg(ROI_X_START), 0x10u);
    EXPECT_EQ(fpga.reg(ROI_Y_LEN), 960u);
    ASSERT_EQ(setFPGAChannel(0x3F), 0);
    EXPECT_EQ(fpga.reg(FPGA_CHANNEL), 0x3Fu);
}

TEST_F(FpgaTest, AutomaticExposureDefaultsAndDarkCompensation)
{
    // Defaults of 16, 32 and 80 go to all six sensors. Each sensor's register is its CMOS1
    // register plus the sensor index.
    ASSERT_EQ(setFpgeMeanTarget(), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fpga.reg(CMOS1_AE_TIME_VAL + i), 16u);
        EXPECT_EQ(fpga.reg(CMOS1_MIN_GLOBAL_MEAN + i), 32u);
        EXPECT_EQ(fpga.reg(CMOS1_MAX_GLOBAL_MEAN + i), 80u);
    }
    ASSERT_EQ(setOneChannelHilightPoint(4, 77), 0);
    EXPECT_EQ(fpga.reg(CMOS5_HILIGHT_POINTS), 77u);

    ASSERT_EQ(setFPGADarkComp(4, 9), 0);
    EXPECT_EQ(fpga.reg(DARk_CURRENT_X4), 9u);
    // requestCount counts the requests that reach the virtual device. An unchanged count proves
    // the refusal of factor 1 happened before any I/O.
    uint64_t before = fpga.requestCount();
    EXPECT_EQ(setFPGADarkComp(1, 9), -1);
    EXPECT_EQ(fpga.requestCount(), before); // refused without touching the device
}

TEST_F(FpgaTest, TemperatureIsClampedAndAnyHotSensorRaisesTheFlag)
{
    // Raw 2000 is above 1024 and is clamped, so sensor 5 reads 468.41 °C and the over-temperature
    // flag is raised.
    fpga.setTemperatureRaw(5, 2000); // both reads over 1024
    FPGAStatusData st {};
    ASSERT_EQ(getCmosTemperature(&st), 0);
    EXPECT_NEAR(st.fpgaTemp[5], 468.41, 0.01);
    EXPECT_NEAR(st.fpgaTemp[0], 25.0, 0.5);
    EXPECT_TRUE(st.fpgaOverTempFlag);

    // Sensor 5 goes back to 25 °C, so any flag in the next read comes from sensor 1 alone.
    fpga.setTemperatureRaw(5, 403);
    fpga.setTemperatureC(1, 80.0); // not the last sensor
    ASSERT_EQ(getCmosTemperature(&st), 0);
    EXPECT_TRUE(st.fpgaOverTempFlag);
    fpga.setTemperatureC(1, 30.0);
    ASSERT_EQ(getCmosTemperature(&st), 0);
    EXPECT_FALSE(st.fpgaOverTempFlag);
}

TEST_F(FpgaTest, MeansScaleFromTwelveToSixteenBits)
{
    // Means are 12-bit and are scaled by 16: 2048 becomes 32768 and 4095 becomes 65520.
    fpga.setMeanRaw(0, 2048);
    fpga.setMeanRaw(1, 4095);
    FPGAStatusData st {};
    ASSERT_EQ(getFPGAMean(&st), 0);
    EXPECT_EQ(st.fpgaMean[0], 32768);
    EXPECT_EQ(st.fpgaMean[1], 65520);
}

TEST_F(FpgaTest, BandsAreReadFromEachSensor)
{
    std::array<uint32_t, 6> codes {};
    // The "720hp" entry selects the HP code for sensor 3.
    ASSERT_TRUE(VirtualFpga::parseBandList("450,555,660,720hp,750,840", codes));
    fpga.setBandCodes(codes);
    bandMsg out[6] = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(getFPGABand(out), 0);
    testing::internal::GetCapturedStdout();
    const int expected[6] = {450, 555, 660, 720, 750, 840};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i].band, expected[i]);
    EXPECT_STREQ(out[3].colName, "REDEDGE-720 HP");
    // Decoding the HP code also sets the global use720Hp.
    EXPECT_EQ(use720Hp, 1);
}

TEST_F(FpgaTest, UnknownRequestsAreRefusedByTheDevice)
{
    uint32_t v = 0;
    // 0x42 is no known request. Reading a write-only register and writing a read-only one are both
    // refused with -1.
    EXPECT_EQ(getFPGAValue(0x42, &v), -1);
    EXPECT_EQ(getFPGAValue(fpgaReadCode(FPGA_CHANNEL), &v), -1); // write-only register
    EXPECT_EQ(setFPGACmd(fpgaWriteCode(FPGA_ID), 1), -1);        // read-only register
    EXPECT_EQ(getFPGAValue(fpgaReadCode(FPGA_ID), &v), 0);
    // FPGA_ID reads back as the 350 the virtual FPGA holds.
    EXPECT_EQ(v, 350u);
}

TEST(FpgaMissing, EveryOperationFailsWithItsLine)
{
    // With no dev/fpga every open fails. Each call must return -1, and the output must carry the
    // lines that name the failing function and the open error.
    TestRoot root; // no dev/fpga
    testing::internal::CaptureStdout();
    EXPECT_EQ(setFPGAChannel(1), -1);
    FPGAStatusData st {};
    EXPECT_EQ(getCmosTemperature(&st), -1);
    bandMsg out[6];
    EXPECT_EQ(getFPGABand(out), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[setFPGACmd]"), std::string::npos);
    EXPECT_NE(printed.find(".open fpga file error!"), std::string::npos);
    EXPECT_NE(printed.find("[getCmosTemperature]"), std::string::npos);
}

} // namespace
