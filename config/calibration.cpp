// Reading the camera calibration file into the six per-band records.
#include "calibration.h"

#include "ini_file.h"
#include "rootpath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards calibrationPara and problem, which a read writes and the getters copy.
std::mutex calibrationLock;
// One record per band; section CalibrationCoefficientN fills slot N - 1.
CAMERA_CALIBRATION_PARA calibrationPara[CALIBRATION_BAND_NUM];

// The lens model of the camera's optics; the file's own entries for it are not trusted.
constexpr double PRINCIPAL_POINT[2] = {2.463918, 1.82943};
constexpr double PERSPECTIVE_DISTORTION[5] = {0.005049122, -0.0002030553, 5.275e-7, -9.65723e-5, -0.0002556673};

std::string problem; // what was wrong with the file at the last read, empty when nothing

// Reports a read failure on stderr and stores the same text as the current problem, under the
// lock.
void reportError(const char *what, int err)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(err));
    std::lock_guard<std::mutex> guard(calibrationLock);
    problem = std::string(what) + ": " + std::strerror(err);
}

// The values every band must carry for its pictures to be calibrated; the first one missing or
// not a number is the problem reported.
std::string checkBands(const char *text)
{
    // A value is missing when it reads empty. It is a number only when strtod consumes all of it,
    // so "12abc" fails while "1e-3" passes. Values are read into 64 bytes.
    static constexpr const char *required[] = {
        "RadiometricCalibration1",     "RadiometricCalibration2",     "RadiometricCalibration3",
        "RadiometricCalibration1_new", "RadiometricCalibration2_new", "RadiometricCalibration3_new",
        "VignettingCenter1",           "VignettingCenter2",           "BlackLevel"};
    char section[40];
    for (int n = 1; n <= CALIBRATION_BAND_NUM; ++n) {
        std::snprintf(section, sizeof section, "CalibrationCoefficient%d", n);
        for (const char *key : required) {
            char value[64] = {};
            read_profile_string(section, key, value, sizeof value, "", text);
            if (!value[0])
                return std::string("[") + section + "] has no " + key;
            char *end = nullptr;
            std::strtod(value, &end);
            if (end == value || *end != '\0')
                return std::string("[") + section + "] " + key + " is not a number";
        }
    }
    return {};
}

void readText(const char *section, const char *key, char *field, const char *text, const char *defaultValue = nullptr)
{
    read_profile_string(section, key, field, CALIBRATION_TEXT, defaultValue, text);
}

// Each first radiometric coefficient is kept as read and also rescaled by 255 / 65535, so 131070
// becomes 510. Missing numbers read as 0, except DarkRowValue, BootTimeStamp, TimeStamp and
// BlackLevel, which take 1.
void readBand(const char *section, const char *text, CAMERA_CALIBRATION_PARA &rec)
{
    double first = read_profile_double(section, "RadiometricCalibration1", 0, text);
    rec.chRadiometricCalibrationfirst[0] = first;
    rec.chRadiometricCalibrationfirst[1] = first / 65535 * 255;
    readText(section, "RadiometricCalibration2", rec.chRadiometricCalibration[1], text);
    readText(section, "RadiometricCalibration3", rec.chRadiometricCalibration[2], text);

    first = read_profile_double(section, "RadiometricCalibration1_new", 0, text);
    rec.chRadiometricCalibrationfirst_NM[0] = first;
    rec.chRadiometricCalibrationfirst_NM[1] = first / 65535 * 255;
    readText(section, "RadiometricCalibration2_new", rec.chRadiometricCalibration_NM[1], text);
    readText(section, "RadiometricCalibration3_new", rec.chRadiometricCalibration_NM[2], text);

    char key[40];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(key, sizeof key, "DarkRowValue%d", i + 1);
        rec.DarkRowValue[i] = read_profile_int(section, key, 1, text);
    }
    for (int i = 0; i < 2; ++i) {
        std::snprintf(key, sizeof key, "VignettingCenter%d", i + 1);
        readText(section, key, rec.chVignettingCenter[i], text);
        std::snprintf(key, sizeof key, "VignettingCenter%d_new", i + 1);
        readText(section, key, rec.chVignettingCenter_NM[i], text);
    }
    // Old-model polynomial keys are numbered 1 to 6; new-model ones are numbered 0 to 6.
    for (int i = 0; i < 6; ++i) {
        std::snprintf(key, sizeof key, "VignettingPolynomial%d", i + 1);
        readText(section, key, rec.chVignettingPolynomial[i], text);
    }
    for (int i = 0; i < 7; ++i) {
        std::snprintf(key, sizeof key, "VignettingPolynomial%d_new", i);
        readText(section, key, rec.chVignettingPolynomial_NM[i], text);
    }
    readText(section, "PerspectiveFocalLength", rec.chPerspectiveFocalLength, text);
    rec.BootTimeStamp = read_profile_int(section, "BootTimeStamp", 1, text);
    rec.TimeStamp = static_cast<uint32_t>(read_profile_int(section, "TimeStamp", 1, text));
    readText(section, "BandSensitivity", rec.chBandSe, text);
    readText(section, "RawMeasurement", rec.chRawMeasurement, text);
    readText(section, "OffMeasurement", rec.chOffMeasurement, text);
    rec.BlackLevel = static_cast<uint16_t>(read_profile_int(section, "BlackLevel", 1, text));
    readText(section, "RelativeOpticalCenterX", rec.RelativeOpticalCenterX, text, "0.000");
    readText(section, "RelativeOpticalCenterY", rec.RelativeOpticalCenterY, text, "0.000");

    // Principal point and distortion always come from the constants above, whatever the file says.
    // The distortion is stored as text with 13 decimals.
    rec.PrincipalPoint[0] = PRINCIPAL_POINT[0];
    rec.PrincipalPoint[1] = PRINCIPAL_POINT[1];
    for (int i = 0; i < 5; ++i)
        std::snprintf(rec.chPerspectiveDistortion[i], CALIBRATION_TEXT, "%.13f", PERSPECTIVE_DISTORTION[i]);
}

} // namespace

int readCameraCalibrationThread()
{
    // The whole file is held in memory for the section lookups.
    std::vector<char> text(INI_MAX_FILE_SIZE);
    int len = 0;
    int r = load_ini_file(boardPath(CALIBRATION_FILE_PATH).c_str(), text.data(), &len);
    // load_ini_file returns 0 when it cannot open the file and a negative value when the file is
    // too large; -1 and -2 tell these apart for callers.
    if (r == 0) {
        reportError("Open calibration config file error", errno);
        return -1;
    }
    if (r < 0) {
        reportError("Config file len > 9216", EFBIG);
        return -2;
    }

    // A problem found is stored, but all bands are read anyway, with missing values taking their
    // defaults.
    std::string found = checkBands(text.data());
    // The lock is held across all six bands, so getCalibrationData never copies a half-read set.
    std::lock_guard<std::mutex> guard(calibrationLock);
    problem = found;
    char section[40];
    for (int n = 1; n <= CALIBRATION_BAND_NUM; ++n) {
        std::snprintf(section, sizeof section, "CalibrationCoefficient%d", n);
        readBand(section, text.data(), calibrationPara[n - 1]);
    }
    return 0;
}

std::string calibrationFileProblem()
{
    std::lock_guard<std::mutex> guard(calibrationLock);
    return problem;
}

int getCalibrationData(CAMERA_CALIBRATION_PARA *para)
{
    // Null gives -1; otherwise all bands are copied at once under the lock.
    if (!para)
        return -1;
    std::lock_guard<std::mutex> guard(calibrationLock);
    std::memcpy(para, calibrationPara, sizeof calibrationPara);
    return 0;
}
