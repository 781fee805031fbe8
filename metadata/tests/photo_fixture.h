// Fixed, realistic inputs of one band picture: calibration records of six bands, a capture
// snapshot and the picture record, with deterministic 16-bit pixels.
#pragma once

#include "photo_metadata.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Holds every record the picture refers to: pic.tiff points at info, info points at cal,
// pic.chBandName at bandName, pic.flightId at flightId and pic.data at pixels. Copying is deleted
// because a copy's pic would still point into the original object.
struct PhotoFixture {
    CAMERA_CALIBRATION_PARA cal[CAMERA_BAND_NUM] = {};
    CameraTiffInfo info = {};
    char bandName[16] = "NIR";
    // Seventeen characters plus the terminator fill all 18 bytes.
    uint8_t flightId[18] = "QwErTyUiOpAsDfGhJ";
    std::vector<uint8_t> pixels;
    m_picData pic = {};

    // w and h set the picture size and the pixel buffer at 2 bytes a pixel; the default 1280 x 960
    // gives 2457600 bytes. Every band record is filled the same way, offset by its index b, so the
    // band that iPhotoCaptureId selects can be told from its values.
    explicit PhotoFixture(uint32_t w = 1280, uint32_t h = 960)
    {
        for (int b = 0; b < CAMERA_BAND_NUM; ++b) {
            CAMERA_CALIBRATION_PARA &c = cal[b];
            std::snprintf(c.chRadiometricCalibration[1], 30, "%s", "0.000123");
            std::snprintf(c.chRadiometricCalibration[2], 30, "%s", "-0.0031");
            std::snprintf(c.chRadiometricCalibration_NM[1], 30, "%s", "0.000456");
            std::snprintf(c.chRadiometricCalibration_NM[2], 30, "%s", "-0.0021");
            c.chRadiometricCalibrationfirst[0] = 1.25 + b;
            // The same coefficient scaled from the 16-bit to the 8-bit range. For band 5, 6.25 *
            // 255 / 65535 is about 0.024319, which the reflectance test expects in the XMP.
            c.chRadiometricCalibrationfirst[1] = (1.25 + b) * 255.0 / 65535.0;
            c.chRadiometricCalibrationfirst_NM[0] = 0.5 + b;
            c.chRadiometricCalibrationfirst_NM[1] = (0.5 + b) * 255.0 / 65535.0;
            // 4090 + k + b keeps each value distinct across index and band.
            for (int k = 0; k < 4; ++k)
                c.DarkRowValue[k] = 4090 + k + b;
            std::snprintf(c.chVignettingCenter[0], 30, "%s", "641.52");
            std::snprintf(c.chVignettingCenter[1], 30, "%s", "478.03");
            std::snprintf(c.chVignettingCenter_NM[0], 30, "%s", "640.90");
            std::snprintf(c.chVignettingCenter_NM[1], 30, "%s", "480.11");
            for (int k = 0; k < 6; ++k)
                std::snprintf(c.chVignettingPolynomial[k], 30, "%.3e", 1e-6 * (k + 1));
            for (int k = 0; k < 7; ++k)
                std::snprintf(c.chVignettingPolynomial_NM[k], 30, "%.3e", -2e-7 * (k + 1));
            std::snprintf(c.chPerspectiveFocalLength, 30, "%s", "5.265241");
            for (int k = 0; k < 5; ++k)
                std::snprintf(c.chPerspectiveDistortion[k], 30, "%.6f", 0.01 * (k + 1));
            std::snprintf(c.chBandSe, 30, "%s", "0.9871");
            std::snprintf(c.chOffMeasurement, 30, "%s", "12.5");
            std::snprintf(c.RelativeOpticalCenterX, 30, "%s", "0.013");
            std::snprintf(c.RelativeOpticalCenterY, 30, "%s", "-0.021");
            // The band TIFF writes 4096 as tag 50714; the reflectance JPEG expects it scaled to
            // 15.
            c.BlackLevel = 4096;
            c.PrincipalPoint[0] = 2.401;
            c.PrincipalPoint[1] = 1.802;
        }
        info.pstCameraCalibrationParaDeliver = cal;
        std::memcpy(info.camera_product_info.productID, "ZB230100042", 11);
        std::memcpy(info.camera_product_info.productSoftwareVer, "V1.2.3", 6);
        // The tests read these as year, month, day, hour, minute, second and milliseconds:
        // "2024:03:07 10:20:30" with sub-seconds "456".
        info.localTime = {2024, 3, 7, 10, 20, 30, 456};
        info.tiff_comcu.mcu_baro = {101325.0f, 23.4f, 512.5f, 120.3f};
        info.tiff_comcu.mcu_imu = {1.5f, -88.5f, 123.25f};
        m_dls_info &dls = info.tiff_dls;
        std::memcpy(dls.dlsSN, "DLS2301007", 10);
        std::memcpy(dls.dlsVersion, "V2.0.1", 6);
        dls.mcu_imu = {0.5f, -1.5f, 124.0f};
        for (int k = 0; k < 18; ++k)
            dls.dls_irradiance[k] = 100.0f + k;
        for (int k = 0; k < 6; ++k)
            dls.dlsAdaptIrradiance[k] = 10.5f + k;
        m_gps_info &g = dls.dls_gps;
        // Runs after info has been default-initialised, so setGps writes into a zeroed record;
        // only the speed, dilutions and fix type are set after it.
        setGps(47, 22, 10.5, 472362500, 8, 32, 41.25, 85447917, 4321);
        g.gps_velocity = 8.5f;
        // The XMP tests expect HorAccuracy 0.800000 from 80 and HgtAccuracy 1.500000 from 150, and
        // GPS tag 11 expects 120.
        g.gps_pdop = 120;
        g.gps_hdop = 80;
        g.gps_vdop = 150;
        g.gps_fixType = 3;

        pixels.resize(size_t(w) * h * 2);
        for (size_t k = 0; k < pixels.size() / 2; ++k) {
            // Spreads k through a multiplicative hash so that neighbouring pixels differ, while
            // every run gives the same bytes. Each 16-bit value is stored low byte first.
            uint16_t v = uint16_t((k * 2654435761u) >> 16);
            pixels[2 * k] = uint8_t(v);
            pixels[2 * k + 1] = uint8_t(v >> 8);
        }
        // Tests that write a file replace this name through setFileName; tests that only compose
        // leave it as set here.
        std::snprintf(pic.fileName, sizeof pic.fileName, "%s", "/nonexistent/unused.tif");
        pic.data = pixels.data();
        pic.length = uint32_t(pixels.size());
        pic.iCaptureCount = 42;
        pic.picW = w;
        pic.picH = h;
        pic.iPhotoCaptureId = 5;
        pic.iTriggerMode = 1;
        pic.integralTime = 0.002;
        pic.integralGain = 1.5;
        pic.PictureShootArg = {0.002, 1.5};
        pic.chBandName = bandName;
        pic.iWaveLength = 840;
        pic.iWaveLengthFWHM = 40;
        // The tests expect 520 as the FocalLength numerator and 220/100 as the FNumber, so these
        // values are in hundredths.
        pic.focalLength = 520.0f;
        pic.fNumber = 220.0f;
        pic.tiff = &info;
        pic.flightId = flightId;
    }
    PhotoFixture(const PhotoFixture &) = delete;
    PhotoFixture &operator=(const PhotoFixture &) = delete;

    // Sets only the position. Each coordinate is given both as degrees, minutes and seconds and as
    // a signed integer; the Gps tests near zero show that the hemisphere letter follows the
    // integer's sign. The altitude is in decimetres, written over a denominator of 10.
    void setGps(int latDeg, int latMin, double latSec, int32_t lat, int lonDeg, int lonMin, double lonSec, int32_t lon,
                int32_t altitudeDm)
    {
        m_gps_info &g = info.tiff_dls.dls_gps;
        g.gps_latitude_degree = latDeg;
        g.igps_latitude_minute = latMin;
        g.gps_latitude_second = latSec;
        g.gps_latitude = lat;
        g.gps_longitude_degree = lonDeg;
        g.igps_longitude_minute = lonMin;
        g.gps_longitude_second = lonSec;
        g.gps_longitude = lon;
        g.gps_altitude = altitudeDm;
    }

    // snprintf truncates to the size of pic.fileName and always terminates it.
    void setFileName(const std::string &name) { std::snprintf(pic.fileName, sizeof pic.fileName, "%s", name.c_str()); }
};
