// FPGA control: the register interface of "/dev/fpga" (one register per ioctl), unit conversions
// between register values and exposure, gain, temperature and mean, the band table and the
// decoding of each sensor's band code. The FPGA holds the registers; nothing here keeps a shadow
// copy except use720Hp and the manual-exposure flag (the status read at each capture,
// fpgaStatusInfo, belongs to the capture state).
#pragma once

#include <cstdint>

constexpr const char *FPGA_DEV = "/dev/fpga";
constexpr int CMOS_NUM = 6;
constexpr int BAND_TABLE_ROWS = 18;
constexpr uint8_t FPGA_ALL_CHANNELS = (1u << CMOS_NUM) - 1; // channel mask with every sensor on

// Rows grouped as the register map lays them out.
// clang-format off
enum FPGA_REG {
    FPGA_DATE = 0,
    FPGA_ID = 1,
    CMOS1_BAND = 2, CMOS2_BAND, CMOS3_BAND, CMOS4_BAND, CMOS5_BAND, CMOS6_BAND,
    COMS1_TEMP = 8, COMS2_TEMP, COMS3_TEMP, COMS4_TEMP, COMS5_TEMP, COMS6_TEMP,
    FPGA_CHANNEL = 14,
    MODE_CTRL = 15,
    FUNC_STATE = 16,
    CMOS1_TIME_TOP = 17, CMOS2_TIME_TOP, CMOS3_TIME_TOP, CMOS4_TIME_TOP, CMOS5_TIME_TOP, CMOS6_TIME_TOP,
    CMOS1_TIME_VAL = 23, CMOS2_TIME_VAL, CMOS3_TIME_VAL, CMOS4_TIME_VAL, CMOS5_TIME_VAL, CMOS6_TIME_VAL,
    CMOS1_GAIN_VAL = 29, CMOS2_GAIN_VAL, CMOS3_GAIN_VAL, CMOS4_GAIN_VAL, CMOS5_GAIN_VAL, CMOS6_GAIN_VAL,
    RESERVED_1_1 = 35, RESERVED_1_2, RESERVED_1_3, RESERVED_1_4, RESERVED_1_5, RESERVED_1_6,
    ROI_X_START = 41, ROI_Y_START, ROI_X_LEN, ROI_Y_LEN,
    CMOS1_MEAN_IMG = 45, CMOS2_MEAN_IMG, CMOS3_MEAN_IMG, CMOS4_MEAN_IMG, CMOS5_MEAN_IMG, CMOS6_MEAN_IMG,
    CHIP_CHARATER = 51,
    DARk_CURRENT_X2 = 52, DARk_CURRENT_X4, DARk_CURRENT_X8,
    RESERVED_2_1 = 55, RESERVED_2_2, RESERVED_2_3, RESERVED_2_4, RESERVED_2_5, RESERVED_2_6,
    CMOS1_HILIGHT_POINTS = 61, CMOS2_HILIGHT_POINTS, CMOS3_HILIGHT_POINTS, CMOS4_HILIGHT_POINTS,
    CMOS5_HILIGHT_POINTS, CMOS6_HILIGHT_POINTS,
    CMOS1_MIN_GLOBAL_MEAN = 67, CMOS2_MIN_GLOBAL_MEAN, CMOS3_MIN_GLOBAL_MEAN, CMOS4_MIN_GLOBAL_MEAN,
    CMOS5_MIN_GLOBAL_MEAN, CMOS6_MIN_GLOBAL_MEAN,
    CMOS1_MAX_GLOBAL_MEAN = 73, CMOS2_MAX_GLOBAL_MEAN, CMOS3_MAX_GLOBAL_MEAN, CMOS4_MAX_GLOBAL_MEAN,
    CMOS5_MAX_GLOBAL_MEAN, CMOS6_MAX_GLOBAL_MEAN,
    CMOS1_AE_TIME_VAL = 79, CMOS2_AE_TIME_VAL, CMOS3_AE_TIME_VAL, CMOS4_AE_TIME_VAL, CMOS5_AE_TIME_VAL,
    CMOS6_AE_TIME_VAL,
    CMOS1_AE_GAIN_VAL = 85, CMOS2_AE_GAIN_VAL, CMOS3_AE_GAIN_VAL, CMOS4_AE_GAIN_VAL, CMOS5_AE_GAIN_VAL,
    CMOS6_AE_GAIN_VAL,
    FPGA_REG_END = 91,
};
// clang-format on
static_assert(CMOS6_AE_GAIN_VAL == 90);

// The driver's request-code convention: reads pass a word's address, writes pass the value.
constexpr uint32_t fpgaReadCode(int reg) { return 0x100003u + 2u * static_cast<uint32_t>(reg); }
constexpr uint32_t fpgaWriteCode(int reg) { return 0x100004u + 2u * static_cast<uint32_t>(reg); }
static_assert(fpgaReadCode(CMOS1_MEAN_IMG) == 0x10005D && fpgaWriteCode(CMOS6_AE_GAIN_VAL) == 0x1000B8);

struct bandMsg {
    int32_t band;     // centre wavelength, nm
    int32_t fwhm;     // full width at half maximum, nm
    char colName[20]; // band name, NUL-padded
};
static_assert(sizeof(bandMsg) == 28);

extern const bandMsg bandVal[BAND_TABLE_ROWS];

struct FPGAStatusData {
    bool fpgaOverTempFlag;          // some sensor above 75.0 degC
    uint8_t integralGain[CMOS_NUM]; // gain per sensor (1, 2, 4, 8 ...)
    float integralTime[CMOS_NUM];   // integration time per sensor, ms
    float fpgaTemp[CMOS_NUM];       // sensor temperature, degC
    uint16_t fpgaMean[CMOS_NUM];    // image mean per sensor, 16-bit scale
};

extern uint8_t use720Hp;              // a sensor reported the wide 720 nm filter; never cleared
extern bool fPGAManuExposureGainFlag; // manual exposure and gain in force

constexpr float FPGA_OVER_TEMP = 75.0f;

// Register groups of the six sensors, in CMOS order (request codes).
struct FpgaChannelCodes {
    uint32_t code[CMOS_NUM];
};
FpgaChannelCodes fpgaWriteCodes(int firstReg);

// Unit conversions.
uint32_t fpgaTimeRegFromMs(float ms);     // truncate(ms * 1000 / 24)
float fpgaMsFromTimeReg(uint32_t raw);    // raw * 0.024
uint32_t fpgaGainRegFromGain(float gain); // truncate(log2(gain))
float fpgaTempFromReg(uint32_t raw);      // raw * 0.714 - 262.73, raw clamped to 1024 by the caller

int setFPGACmd(uint32_t reg, uint32_t cmd);
int setAllChannelCmd(const uint32_t *reg, uint32_t cmd);
int getFPGAValue(uint32_t reg, uint32_t *value);

int getIntegralTime(FPGAStatusData *st);
int setFPGAUpperIntegralTime(float *ms);
int setFPGAOneChannelExpTime(int channel, float ms);
int setFPGAAllChannelExpTime(float ms);
int getIntegralGain(FPGAStatusData *st);
int setFPGAOneChannelGain(int channel, float gain);
int setFPGAAllChannelGain(uint8_t gain);
int setFPGAManuExposureGain(bool manual);

int getFPGAMean(FPGAStatusData *st);
int getCmosTemperature(FPGAStatusData *st);

int setImageROI(uint32_t xStart, uint32_t yStart, uint32_t xLen, uint32_t yLen);
int setFPGAChannel(uint8_t mask);
int setFPGAStandby(bool standby);
int setFPGABinning(bool binning);
int setFPGADarkComp(uint8_t gain, uint8_t value);

int setAllChannelHilightPoint(uint32_t v);
int setOneChannelHilightPoint(int channel, uint32_t v);
int setAllChannelMinGlobalMean(uint32_t v);
int setOneChannelMinGlobalMean(int channel, uint32_t v);
int setAllChannelMaxGlobalMean(uint32_t v);
int setOneChannelMaxGlobalMean(int channel, uint32_t v);
int setAllChannelAETime(uint32_t v);
int setOneChannelAETime(int channel, uint32_t v);
int setAllChannelAEGain(uint32_t v);
int setOneChannelAEGain(int channel, uint32_t v);
int setFpgeMeanTarget();

int getFPGAInfo();
int changeBand2Val(uint32_t code, bandMsg *out);
int getFPGABand(bandMsg *out);
// Start-up band discovery: wakes the FPGA, reads the six bands and stores them as "Cmos%dBand".
int initFPGABandMsg();
// The bands named by the configuration ("Cmos%dBand"), resolved against the band table.
int getFPGABandFormConfig(bandMsg *out);
// The same resolution for given bands in nm (0 = none configured for that sensor).
int resolveConfiguredBands(const int32_t *bandsNm, bandMsg *out);
