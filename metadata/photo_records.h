// Records that a photo's metadata is made from: the per-capture snapshot `CameraTiffInfo` and the
// per-band picture record `m_picData` (the product, time and calibration records inside them are
// the settings module's). They are plain, fixed-layout records shared with capture, picture making and
// configuration; their layouts are checked below. The co-processor, light-sensor and RTK records
// inside the snapshot are the sensor cache's (sensor_records.h). This header owns no behaviour.
#pragma once

#include "calibration.h"
#include "config.h"
#include "sensor_records.h"

#include <cstddef>
#include <cstdint>

constexpr int CAMERA_BAND_NUM = 6;

// Per-capture metadata snapshot, copied into a MEMP_1K block for each capture.
struct CameraTiffInfo {
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
    CURRENT_TIME localTime;
    CAMERA_PRODUCT_INFO camera_product_info;
    CAMERA_CALIBRATION_PARA *pstCameraCalibrationParaDeliver; // CAMERA_BAND_NUM records
};

struct PictureShootInfo {
    double integralTime; // s
    double integralGain;
};

// One band image handed to the metadata writer (zeroed for every band).
struct m_picData {
    char fileName[100]; // full path of the file to write
    uint8_t *data;      // 16-bit little-endian pixels row by row, or a JPEG stream
    uint32_t length;    // bytes at `data`
    uint32_t num;
    uint32_t iCaptureCount;   // capture index
    uint32_t picW;            // pixels
    uint32_t picH;            // pixels
    uint32_t iPhotoCaptureId; // band slot 0..5
    uint32_t iTriggerMode;
    double integralTime; // s
    double integralGain;
    PictureShootInfo PictureShootArg;
    char *chBandName;
    uint16_t iWaveLength;     // band centre, nm
    uint16_t iWaveLengthFWHM; // band width, nm
    uint16_t iChannelNum;
    uint8_t picUseRtk;  // RTK positions may be used
    uint8_t vendorInfo; // brand: 0 Corvane, 1 Talvik
    float focalLength;  // 1/100 mm
    float fNumber;      // 1/100
    float refMax;       // largest reflectance of a reflectance image
    void *savePool;     // destination of the in-memory result (JPEG only)
    void *tiff;         // CameraTiffInfo
    uint8_t *flightId;  // 17 letters and a NUL
};

// Save flags (imgSaveType bits).
enum IMG_SAVE_FLAG : uint32_t {
    IMG_SAVE_JPEG = 1,    // the image is a JPEG stream
    IMG_SAVE_TIFF = 2,    // the image is raw 16-bit band pixels
    IMG_SAVE_FILE = 4,    // write the file
    IMG_SAVE_POOL = 8,    // also compose the result in savePool (JPEG only)
    IMG_SAVE_REFMAX = 16, // add the largest reflectance as ImageDescription
};

static_assert(sizeof(m_baro_info) == 16);
static_assert(sizeof(m_imu_info) == 12);
static_assert(sizeof(m_co_mcu_info) == 32);
static_assert(sizeof(m_gps_info) == 120);
static_assert(offsetof(m_gps_info, gps_longitude_minute) == 32);
static_assert(offsetof(m_gps_info, gps_year) == 92);
static_assert(sizeof(m_dls_info) == 272);
static_assert(offsetof(m_dls_info, dlsSN) == 148);
static_assert(offsetof(m_dls_info, dls_irradiance) == 172);
static_assert(offsetof(m_dls_info, dlsAdaptIrradiance) == 244);
static_assert(sizeof(m_rtk_info) == 72);
static_assert(sizeof(CURRENT_TIME) == 16);
static_assert(sizeof(CAMERA_PRODUCT_INFO) == 32);
static_assert(sizeof(CAMERA_CALIBRATION_PARA) == 1104);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, BootTimeStamp) == 892);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, BlackLevel) == 990);
static_assert(offsetof(CAMERA_CALIBRATION_PARA, PrincipalPoint) == 1056);
static_assert(offsetof(CameraTiffInfo, tiff_dls) == 32);
static_assert(offsetof(CameraTiffInfo, rtk_info) == 304);
static_assert(offsetof(CameraTiffInfo, localTime) == 376);
static_assert(offsetof(CameraTiffInfo, camera_product_info) == 392);
static_assert(sizeof(CameraTiffInfo) == 432);
static_assert(sizeof(m_picData) == (sizeof(void *) == 4 ? 208 : 232));
