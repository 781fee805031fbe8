// The reflectance pipeline: turns raw band frames into reflectance planes for the reflectance
// JPEGs. Owns the per-pixel correction planes of the calibration file's vignetting model (cached
// in "Amatrix.dat" and recomputed when the file's MD5 digest changes), the grey board's measured
// radiance per band ("averageLValue.dat"), the binding to libgpucalc and the thread that computes
// every routed capture.
#pragma once

#include "fpga.h"
#include "greyboard_ref.h"
#include "msgbox.h"

#include <cstddef>
#include <cstdint>

constexpr int REFL_BANDS = 6;
constexpr int REFL_WIDTH = 1280;
constexpr int REFL_HEIGHT = 960;
constexpr std::size_t REFL_PIXELS = std::size_t(REFL_WIDTH) * REFL_HEIGHT; // 1,228,800
constexpr std::size_t REFL_PLANE_BYTES = REFL_PIXELS * sizeof(float);      // 4,915,200
constexpr std::size_t AMATRIX_FILE_BYTES = REFL_PLANE_BYTES * REFL_BANDS;  // 29,491,200
constexpr std::size_t AVERAGE_L_FILE_BYTES = REFL_BANDS * sizeof(double);  // 48
constexpr int GREY_WINDOW = 100;                                           // board window side, pixels
constexpr float RADIANCE_MAX_TIME = 5.0f;                                  // longest exposure the factor takes, ms

constexpr const char *AMATRIX_FILE = "/opt/vtx/config/Amatrix.dat";
constexpr const char *AVERAGE_L_FILE = "/opt/vtx/config/averageLValue.dat";
constexpr const char *CALIBRATION_INI_FILE = "/opt/vtx/config/calibrationData.ini";
constexpr const char *GPUCALC_LIBRARY = "/opt/vtx/app/libgpucalc.so";

// The vignetting model per band slot, and its correction planes (P(r) / a0 per pixel).
struct A_MATRIX_PARA {
    double a0[REFL_BANDS];
    double k[REFL_BANDS][7];
    double x0[REFL_BANDS];
    double y0[REFL_BANDS];
    float *a_Matrix[REFL_BANDS]; // REFL_PIXELS each, owned by the pipeline
};

// The radiance parameters of six images.
struct RADIANCE_PARA {
    double c1[REFL_BANDS];
    double c2[REFL_BANDS];
    uint16_t DN_dark[REFL_BANDS];
    float t[REFL_BANDS]; // exposure, ms, at most RADIANCE_MAX_TIME
    float g[REFL_BANDS]; // gain factor
};

// The thread (started once by the start-up sequence) and its stop. 0, or -1 (logged).
int startOpenclThread();
void stopOpenclThread();
// Posts a copy of `msg` to the pipeline as VI_RAW_TO_GPU: the record's size, or -1 when the
// pipeline does not run.
int postViRawToGpu(const MsgBoxMsgInfo *msg);

// Start-up of the pipeline (the thread's first step; tests call it directly): calibration records,
// libgpucalc, board radiances, correction planes. 0, or -1 when the planes could not be made.
int initComputeReflectivity();
// Frees the planes and forgets the board radiances read at start (tests).
void resetComputeReflectivity();
int initOpenClMethod();
// 0 when "Amatrix.dat" exists with its full size, -1 otherwise.
int checkAMatrixExists();
// 0 when the calibration file's digest equals the stored one, -1 when it differs or cannot be had.
int checkAMatrixChanges();
int computeCalibrationDataMD5();
int computeAMatrixInverse(A_MATRIX_PARA *para);
int readAMatrixDataFromFile(A_MATRIX_PARA *para);
int readAverageLValueFromFile(double *out);
// A = a0 / P(r) at pixel (x, y) counted from 0, under the model in force.
double GetAValue(int x, int y, double x0, double y0, const double *k, double a0);
bool getUseNewCalibModel();
const A_MATRIX_PARA &getAMatrixPara();

// Radiance parameters: of the images of a capture (index i over its images, band slot chnNum[i]),
// of all six slots of a grey-board capture, or of the most recent capture's frames.
void getRadiancePara(const MsgBoxMsgInfo *msg, RADIANCE_PARA *para);
void getGreyRadiancePara(const MsgBoxMsgInfo *msg, RADIANCE_PARA *para);
void getGreyInfoPara(RADIANCE_PARA *para);
// 1 / (c1 t g + c2); 0 for a factor that cannot be formed (non-positive denominator).
double radianceFactor(double c1, double c2, float t, float g);

// Mean radiance of the 100 x 100 window from (row, column) of `data`; a window reaching past the
// frame is moved inside it. Returns the mean, also stored in *out.
double getGreyImageMeanLValue(const uint16_t *data, uint16_t DN_dark, double c1, double c2, float t, float g,
                              const float *plane, int row, int column, double *out);
// Start of band slot `slot`'s window around the board centre (x, y).
void getGreyLocation(int slot, int x, int y, int *outX, int *outY);
// Board radiance of band slot `num` around (x, y) in `rawData`, written to "averageLValue.dat".
int getGreyAverageLValue(const uint16_t *rawData, const FPGAStatusData *fpgaStatusInfo, uint16_t x, uint16_t y, int num,
                         const MsgBoxMsgInfo *msg);
// Board radiances from six operator-named pictures: 1, or 0 when a picture cannot be read.
int setGrayBoardInfo(const GRAYPICTURESINFO &info);
// The 1280 x 960 16-bit pixels of a band picture into `out`: bytes read, or -1.
long getGrayRawData(const char *path, uint16_t *out);

// The measured board radiances and whether any are known (read at start or measured since).
void getAverageLValue(double *out);
bool averageLValueKnown();

// Creates or truncates `path` (board path) and writes `length` bytes: 1, or -1.
int WriteToFile(const void *data, const char *path, std::size_t length);
// MD5 digests as 32 lowercase hexadecimal characters and a NUL (`out` holds 33). 0, or -1.
int Compute_file_md5(const char *path, char *out);
int Compute_string_md5(const uint8_t *data, std::size_t length, char *out);

// One capture through the pipeline (the thread's loop body; tests call it directly). Takes
// ownership of the message's shares.
void computeCaptureReflectance(MsgBoxMsgInfo *msg);
