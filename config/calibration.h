// The camera calibration file "/opt/vtx/config/calibrationData.ini" and the six per-band records
// CAMERA_CALIBRATION_PARA made from it (band 1 first, zero at start). The file is read once, at the
// beginning of loadConfig, and never written by the camera. The lens model is fixed here, whatever
// the file says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char *CALIBRATION_FILE_PATH = "/opt/vtx/config/calibrationData.ini";
constexpr int CALIBRATION_BAND_NUM = 6;
constexpr int CALIBRATION_TEXT = 30; // width of every text field, NUL included

// Factory calibration of one band; texts hold decimal numbers, NUL-terminated within their width.
struct CAMERA_CALIBRATION_PARA {
    char chRadiometricCalibration[3][30];    // elements 2 and 3 from the file
    char chRadiometricCalibration_NM[3][30]; // newer model, elements 2 and 3 from the file
    uint32_t uiCaptureID;
    int DarkRowValue[4];
    char chVignettingCenter[2][30]; // x, y, pixels
    char chVignettingCenter_NM[2][30];
    char chVignettingPolynomial[6][30];    // coefficients 1-6
    char chVignettingPolynomial_NM[7][30]; // coefficients 0-6
    char chPerspectiveFocalLength[30];
    char chPerspectiveDistortion[5][30];
    int BootTimeStamp;
    uint32_t TimeStamp;
    char chBandSe[30]; // band sensitivity
    char chRawMeasurement[30];
    char chOffMeasurement[30];
    uint16_t BlackLevel;
    char RelativeOpticalCenterX[30];
    char RelativeOpticalCenterY[30];
    double PrincipalPoint[2];
    double chRadiometricCalibrationfirst[2]; // [0] for 16-bit images, [1] scaled by 255/65535
    double chRadiometricCalibrationfirst_NM[2];
};
static_assert(sizeof(CAMERA_CALIBRATION_PARA) == 1104);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, uiCaptureID) == 180);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, BootTimeStamp) == 892);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, BlackLevel) == 990);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, PrincipalPoint) == 1056);

// Loads the calibration file into the six records: 0, -1 when it cannot be opened, -2 when it is too
// large (the records then keep their previous contents). Despite its name a plain call.
int readCameraCalibrationThread();
// What was wrong with the file at the last read (it could not be read, was too large, or a band
// lacks a value or has one that is not a number); empty when it was whole.
std::string calibrationFileProblem();
// Copies the six records into `para` (CALIBRATION_BAND_NUM entries); returns 0.
int getCalibrationData(CAMERA_CALIBRATION_PARA *para);
