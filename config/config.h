// The camera's settings in memory: the packed configuration record CONFIGURATION and the product
// record CAMERA_PRODUCT_INFO, filled once at start-up by loadConfig from config.db and
// product_info.db (after the calibration file, calibration.h); the trigger settings, which are read
// from the database each time they are needed (getTriggerMode, getModeSwitchData); the flight
// identifier made at each start. Both records are process-wide; copies are taken under a lock and
// single fields are changed through the setters below. Writing keys is config_db.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

enum PARA_PIC_TYPE : int32_t {
    PARA_PIC_TIFF = 0,
    PARA_PIC_JPEG = 1,
};

enum AdvanceApiPortType : int32_t {
    AdvanceApiPort_USART = 0,
    AdvanceApiPort_TCP = 1,
};

constexpr int CONFIG_CMOS_NUM = 6;
constexpr int FLIGHT_ID_LEN = 17; // letters; the record holds a terminating NUL after them

struct __attribute__((packed)) CONFIGURATION {
    uint8_t channel; // enabled bands, bit n-1 = band n
    uint8_t workMode;
    uint8_t funcState;
    uint8_t manuExposure;      // 1 = manual exposure
    uint16_t cmos1MaxExposure; // longest exposure, sensor register units of 24 us
    uint16_t cmos2MaxExposure;
    uint16_t cmos3MaxExposure;
    uint16_t cmos4MaxExposure;
    uint16_t cmos5MaxExposure;
    uint16_t cmos6MaxExposure;
    uint16_t cmos1ExposureTime; // manual exposure, register units
    uint16_t cmos2ExposureTime;
    uint16_t cmos3ExposureTime;
    uint16_t cmos4ExposureTime;
    uint16_t cmos5ExposureTime;
    uint16_t cmos6ExposureTime;
    uint16_t cmos1Gain; // manual gain
    uint16_t cmos2Gain;
    uint16_t cmos3Gain;
    uint16_t cmos4Gain;
    uint16_t cmos5Gain;
    uint16_t cmos6Gain;
    uint16_t cmos1TargetMean; // automatic-exposure target mean
    uint16_t cmos2TargetMean;
    uint16_t cmos3TargetMean;
    uint16_t cmos4TargetMean;
    uint16_t cmos5TargetMean;
    uint16_t cmos6TargetMean;
    uint16_t roi_X_Start_Offset; // pixels
    uint16_t roi_Y_Start_Offset;
    uint16_t roi_X_Dimension;
    uint16_t roi_Y_Dimension;
    uint8_t bandFormConfig;             // 1 = bands from "Cmos%dBand", otherwise from the FPGA
    uint16_t cmosBand[CONFIG_CMOS_NUM]; // centre wavelength per sensor, nm
    PARA_PIC_TYPE photoFormat;
    uint8_t jpgQuality;
    uint8_t appType;   // start mode of the application
    uint8_t gpsSource; // which unit supplies GPS data
    uint8_t webLanguage;
    uint8_t factoryIP[4]; // production network address, a.b.c.d
    uint8_t productIP[4]; // camera network address
    uint8_t userServerIP[4];
    uint8_t macAddress[20]; // Ethernet hardware address as NUL-terminated text
    uint8_t syncSignalType;
    uint8_t vendorInfo;
    uint32_t apiCmdPort;   // TCP port of the command interface
    uint32_t apiMediaPort; // TCP port of the media interface
    uint32_t h264SendPort;
    uint8_t linkPicTrans; // picture transmission over the drone link on/off
    AdvanceApiPortType apiPortType;
    uint8_t useRtkFlag; // 1 while the drone's time synchronisation is on line
    uint8_t flightId[FLIGHT_ID_LEN + 1];
};
static_assert(sizeof(CONFIGURATION) == 151);
static_assert(offsetof(CONFIGURATION, cmos1MaxExposure) == 4);
static_assert(offsetof(CONFIGURATION, roi_X_Start_Offset) == 52);
static_assert(offsetof(CONFIGURATION, bandFormConfig) == 60);
static_assert(offsetof(CONFIGURATION, cmosBand) == 61);
static_assert(offsetof(CONFIGURATION, photoFormat) == 73);
static_assert(offsetof(CONFIGURATION, webLanguage) == 80);
static_assert(offsetof(CONFIGURATION, factoryIP) == 81);
static_assert(offsetof(CONFIGURATION, macAddress) == 93);
static_assert(offsetof(CONFIGURATION, apiCmdPort) == 115);
static_assert(offsetof(CONFIGURATION, linkPicTrans) == 127);
static_assert(offsetof(CONFIGURATION, apiPortType) == 128);
static_assert(offsetof(CONFIGURATION, useRtkFlag) == 132);
static_assert(offsetof(CONFIGURATION, flightId) == 133);

struct CAMERA_PRODUCT_INFO {
    char productSoftwareVer[8]; // "V%d.%d.%d", not always NUL-terminated
    char dlsProductID[12];
    char productID[12]; // camera serial number
};
static_assert(sizeof(CAMERA_PRODUCT_INFO) == 32);

// The trigger settings of the current mode: three views of the same two words.
union MODE_DATA {
    struct {
        float fTime;         // s between shots
        float fLowLtdHeight; // m, no shot below
    } time_mode;             // mode 1
    struct {
        uint8_t cSignalTrigType;
        float fPwmThreshold;
    } out_mode; // mode 2
    struct {
        float fAltitude;    // m
        float fOverlapRate; // 0..1
    } ovlp_mode;            // mode 3
};
static_assert(sizeof(MODE_DATA) == 8);
static_assert(offsetof(MODE_DATA, out_mode.fPwmThreshold) == 4);

struct CURRENT_TIME {
    int iYear;
    uint8_t chMon;
    uint8_t chDay;
    uint8_t chHour;
    uint8_t chMin;
    uint8_t chSec;
    int chMil; // milliseconds
};
static_assert(sizeof(CURRENT_TIME) == 16);

// Start-up: calibration file, defaults, then config.db and product_info.db. 0, or -1 when a
// database cannot be opened (the fields read so far stay, the rest keep their defaults).
int loadConfig();
// Every field of CONFIGURATION to its default, with a new flight identifier.
void initConfiguration();
int getConfig(CONFIGURATION *rec);
int getCameraInfo(CAMERA_PRODUCT_INFO *info);
// Sets photoFormat in memory; the caller writes "PhotoFormat".
void setPhotoFormatPara(PARA_PIC_TYPE value);
// Changes fields of the live record under its lock (owners of single fields: channel, useRtkFlag,
// linkPicTrans, ...). `change` must not call back into this module.
void updateConfiguration(const std::function<void(CONFIGURATION &)> &change);
// The light-sensor unit's serial number as reported by its link (at most 12 bytes kept).
void setDlsProductID(const char *id, std::size_t len);

// trigger.PhotoMode, or -1 when config.db cannot be opened or read.
int getTriggerMode();
// The settings of the current trigger mode into `data`; returns the mode, or -1.
int getModeSwitchData(MODE_DATA *data);

void getCurrentTime(CURRENT_TIME *t);
// Exposure in ms to sensor register units (24 us), truncated: 5 ms gives 208. Negative or NaN gives
// 0, and the result saturates at UINT32_MAX.
uint32_t calcIntegralTimeRegVal(double ms);
// 17 random letters and a NUL; the generator is seeded with the current time.
void makeFlightId(uint8_t id[FLIGHT_ID_LEN + 1]);
