// The calibration file mapped into the six band records, including the factory file.
#include "calibration.h"
#include "ini_file.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Copies out all CALIBRATION_BAND_NUM records. The test fails if the copy does not report 0.
std::vector<CAMERA_CALIBRATION_PARA> records()
{
    std::vector<CAMERA_CALIBRATION_PARA> r(CALIBRATION_BAND_NUM);
    EXPECT_EQ(getCalibrationData(r.data()), 0);
    return r;
}

class Calibration : public ::testing::Test {
protected:
    TestRoot root;
    // Creates the folder that `write` puts the calibration file into.
    void SetUp() override { root.mkdirs("opt/vtx/config"); }
    void write(const std::string &text)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the loader reads it. Binary mode keeps the bytes exact.
        std::ofstream(root / "opt/vtx/config/calibrationData.ini", std::ios::binary) << text;
    }
    int load(const std::string &text)
    {
        write(text);
        // Returns the loader's status: the tests expect 0 when loaded, -1 for a missing file and
        // -2 for an over-long one.
        return readCameraCalibrationThread();
    }
};

// One band section padded with a comment line to `size` bytes.
std::string padded(int blackLevel, std::size_t size)
{
    // The header and BlackLevel line take 42 bytes when the value has four digits.
    std::string text = "[CalibrationCoefficient1]\nBlackLevel=" + std::to_string(blackLevel) + "\n";
    // The semicolons fill the file to `size` bytes including the last newline. For 9215 that is 42
    // + 9172 + 1.
    text += std::string(size - text.size() - 1, ';') + "\n";
    return text;
}

TEST_F(Calibration, FileOfTheLimitSizeIsRefusedOneByteLessLoads)
{
    // 9215 bytes stays below INI_MAX_FILE_SIZE, so the text still fits with its NUL.
    ASSERT_EQ(load(padded(4096, 9215)), 0);
    EXPECT_EQ(records()[0].BlackLevel, 4096);

    testing::internal::CaptureStderr();
    // At 9216 bytes the read fills the whole buffer without finding 0xFF, so the file is refused.
    EXPECT_EQ(load(padded(1234, 9216)), -2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Config file len > 9216"), std::string::npos);
    // A refused file leaves the records from the earlier load unchanged.
    EXPECT_EQ(records()[0].BlackLevel, 4096);
}

TEST_F(Calibration, MissingFileKeepsTheRecords)
{
    ASSERT_EQ(load("[CalibrationCoefficient2]\nBandSensitivity=0.5\n"), 0);
    std::remove((root / "opt/vtx/config/calibrationData.ini").c_str());
    testing::internal::CaptureStderr();
    // The missing file is reported, and band 2 keeps the "0.5" it got from the earlier load.
    EXPECT_EQ(readCameraCalibrationThread(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Open calibration config file error"), std::string::npos);
    EXPECT_STREQ(records()[1].chBandSe, "0.5");
}

TEST_F(Calibration, ValuesDefaultsAndTheFixedLensModel)
{
    // Band 5 first gets full text fields; a second file without them keeps them.
    ASSERT_EQ(load("[CalibrationCoefficient5]\nVignettingCenter1=612.5\nBandSensitivity=0.77\n"
                   "RelativeOpticalCenterX=0.125\n"),
              0);
    // This second file lacks band 5 and gives band 1 values for PrincipalPoint1 and
    // PerspectiveDistortion1, which the loop below shows are not used.
    ASSERT_EQ(load("[CalibrationCoefficient1]\n"
                   "RadiometricCalibration1=65535\n"
                   "RadiometricCalibration2=2.5e-08\n"
                   "RadiometricCalibration3_new=1.25e-05\n"
                   "PrincipalPoint1=9.9\n"
                   "PerspectiveDistortion1=0.7\n"
                   "BandSensitivity=0123456789012345678901234567890123\n"
                   "[CalibrationCoefficient3]\n"
                   "DarkRowValue1 = 7\n"
                   "DarkRowValue2=3199\n"
                   "BlackLevel=3200\n"
                   "[CalibrationCoefficient7]\n"
                   "BlackLevel=77\n"),
              0);
    auto r = records();
    EXPECT_DOUBLE_EQ(r[0].chRadiometricCalibrationfirst[0], 65535);
    // RadiometricCalibration1_new is absent here, yet index 1 reads 255, the value used when a key
    // is missing.
    EXPECT_DOUBLE_EQ(r[0].chRadiometricCalibrationfirst[1], 255);
    EXPECT_STREQ(r[0].chRadiometricCalibration[0], "");
    EXPECT_STREQ(r[0].chRadiometricCalibration[1], "2.5e-08");
    EXPECT_STREQ(r[0].chRadiometricCalibration_NM[2], "1.25e-05");
    // 34 characters were written but only the first 29 are kept.
    EXPECT_STREQ(r[0].chBandSe, "01234567890123456789012345678");

    // The line "DarkRowValue1 = 7" still matches because it begins with the key. Its value " 7"
    // parses to 7 because strtol skips the leading blank.
    EXPECT_EQ(r[2].DarkRowValue[0], 7);
    EXPECT_EQ(r[2].DarkRowValue[1], 3199);
    // DarkRowValue3 is not given, so it takes the default 1.
    EXPECT_EQ(r[2].DarkRowValue[2], 1);
    EXPECT_EQ(r[2].BlackLevel, 3200);

    // Band 5's section is gone now: numbers take their defaults, texts stay, the offsets "0.000".
    EXPECT_EQ(r[4].BlackLevel, 1);
    EXPECT_EQ(r[4].TimeStamp, 1u);
    EXPECT_EQ(r[4].BootTimeStamp, 1);
    EXPECT_DOUBLE_EQ(r[4].chRadiometricCalibrationfirst_NM[0], 0);
    EXPECT_STREQ(r[4].chVignettingCenter[0], "612.5");
    EXPECT_STREQ(r[4].chBandSe, "0.77");
    EXPECT_STREQ(r[4].RelativeOpticalCenterX, "0.000");
    EXPECT_STREQ(r[4].RelativeOpticalCenterY, "0.000");
    EXPECT_EQ(r[5].BlackLevel, 1); // band 7's section serves no record

    // These values are the same for every band whatever the file says.
    for (const CAMERA_CALIBRATION_PARA &band : r) {
        EXPECT_DOUBLE_EQ(band.PrincipalPoint[0], 2.463918);
        EXPECT_DOUBLE_EQ(band.PrincipalPoint[1], 1.82943);
        EXPECT_STREQ(band.chPerspectiveDistortion[0], "0.0050491220000");
        EXPECT_STREQ(band.chPerspectiveDistortion[1], "-0.0002030553000");
        EXPECT_STREQ(band.chPerspectiveDistortion[2], "0.0000005275000");
        EXPECT_STREQ(band.chPerspectiveDistortion[3], "-0.0000965723000");
        EXPECT_STREQ(band.chPerspectiveDistortion[4], "-0.0002556673000");
    }
}

// The factory file, read with exact keys, against what the camera's prefix matching makes of it:
// an entry whose key another key begins with must come after it, or the records get the wrong one.
TEST_F(Calibration, FactoryFileReadsAsWritten)
{
    std::ifstream in(FACTORY_DIR "/calibrationData.ini", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    ASSERT_FALSE(text.empty());
    EXPECT_LT(text.size(), static_cast<std::size_t>(INI_MAX_FILE_SIZE));
    ASSERT_EQ(load(text), 0);

    // An exact-key reading of the file: each key is the text before the first '=', and each
    // section is the text between '[' and ']'.
    std::map<std::string, std::map<std::string, std::string>> exact;
    std::string section, line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == ';')
            continue;
        // For "[CalibrationCoefficient1]", find(']') is 24, so 23 characters are taken from
        // position 1.
        if (line[0] == '[')
            section = line.substr(1, line.find(']') - 1);
        else if (line.find('=') != std::string::npos)
            exact[section][line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }

    auto r = records();
    for (int n = 1; n <= CALIBRATION_BAND_NUM; ++n) {
        SCOPED_TRACE("band " + std::to_string(n));
        auto &e = exact["CalibrationCoefficient" + std::to_string(n)];
        const CAMERA_CALIBRATION_PARA &b = r[n - 1];
        ASSERT_FALSE(e.empty());
        // The exact comparison works because both sides parse the same text.
        EXPECT_EQ(b.chRadiometricCalibrationfirst[0], std::stod(e["RadiometricCalibration1"]));
        EXPECT_EQ(b.chRadiometricCalibrationfirst_NM[0], std::stod(e["RadiometricCalibration1_new"]));
        EXPECT_EQ(b.chRadiometricCalibration[1], e["RadiometricCalibration2"]);
        EXPECT_EQ(b.chRadiometricCalibration_NM[2], e["RadiometricCalibration3_new"]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(b.DarkRowValue[i], std::stoi(e["DarkRowValue" + std::to_string(i + 1)]));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(b.chVignettingCenter[i], e["VignettingCenter" + std::to_string(i + 1)]);
            EXPECT_EQ(b.chVignettingCenter_NM[i], e["VignettingCenter" + std::to_string(i + 1) + "_new"]);
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(b.chVignettingPolynomial[i], e["VignettingPolynomial" + std::to_string(i + 1)]);
        // The new polynomial keys are numbered from 0 to 6, while the plain ones run from 1 to 6.
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(b.chVignettingPolynomial_NM[i], e["VignettingPolynomial" + std::to_string(i) + "_new"]);
        EXPECT_EQ(b.chPerspectiveFocalLength, e["PerspectiveFocalLength"]);
        EXPECT_EQ(b.BootTimeStamp, std::stoi(e["BootTimeStamp"]));
        EXPECT_EQ(b.TimeStamp, std::stoul(e["TimeStamp"]));
        EXPECT_EQ(b.chBandSe, e["BandSensitivity"]);
        EXPECT_EQ(b.chRawMeasurement, e["RawMeasurement"]);
        EXPECT_EQ(b.chOffMeasurement, e["OffMeasurement"]);
        EXPECT_EQ(b.BlackLevel, std::stoi(e["BlackLevel"]));
        EXPECT_EQ(b.RelativeOpticalCenterX, e["RelativeOpticalCenterX"]);
        EXPECT_EQ(b.RelativeOpticalCenterY, e["RelativeOpticalCenterY"]);
    }
}

} // namespace

namespace {

std::string factoryText()
{
    std::ifstream in(FACTORY_DIR "/calibrationData.ini", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Calibration, WhatIsWrongWithTheFileIsKnown)
{
    const std::string factory = factoryText();
    std::string noBlack = factory;
    // Removes 15 characters from the first BlackLevel entry, so band 1's section loses its black
    // level.
    noBlack.erase(noBlack.find("BlackLevel="), std::strlen("BlackLevel=3200"));
    std::string notNumber = factory;
    // The 29 replaced characters cover the key, the '=' and one character of the value. Only that
    // first character becomes 'x', and the rest of the value follows it.
    notNumber.replace(notNumber.find("RadiometricCalibration2_new="), std::strlen("RadiometricCalibration2_new=6"),
                      "RadiometricCalibration2_new=x");
    // The load status is not checked here. Each case is judged only by the reason
    // calibrationFileProblem reports.
    const struct {
        const char *what;
        std::string text;
        const char *problem; // a piece of the reason; null: whole
    } cases[] = {
        {"factory file", factory, nullptr},
        {"empty", "", "has no RadiometricCalibration1"},
        {"garbage", std::string(3000, '\x07') + "\n==[[\n", "has no"},
        {"a band without its black level", noBlack, "[CalibrationCoefficient1] has no BlackLevel"},
        {"a value that is not a number", notNumber, "RadiometricCalibration2_new is not a number"},
        {"over-long", padded(3200, 9300), "Config file len > 9216"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The loader's stderr is captured only to keep it out of the test output.
        testing::internal::CaptureStderr();
        load(c.text);
        testing::internal::GetCapturedStderr();
        const std::string problem = calibrationFileProblem();
        if (c.problem)
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        else
            EXPECT_EQ(problem, "");
    }
    // A missing file is also recorded as the file's problem, after the loop's last load.
    std::remove((root / "opt/vtx/config/calibrationData.ini").c_str());
    testing::internal::CaptureStderr();
    readCameraCalibrationThread();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(calibrationFileProblem().find("Open calibration config file error"), std::string::npos);
}

} // namespace
