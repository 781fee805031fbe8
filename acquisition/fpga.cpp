// FPGA register access through "/dev/fpga", conversions and band decoding.
#include "fpga.h"

#include "devio.h"
#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Indexed by band-code bit: changeBand2Val picks the row of the highest set bit, so the row order
// must match the FPGA's bit order. Rows 10 and 16 are both 720 nm, and only row 16 sets use720Hp.
const bandMsg bandVal[BAND_TABLE_ROWS] = {
    {410, 35, "BLUE-410"},   {450, 30, "BLUE"},           {490, 25, "GREEN-490"},
    {530, 27, "GREEN-530"},  {555, 27, "GREEN"},          {570, 32, "YELLOW-570"},
    {610, 30, "ORANGE-610"}, {650, 27, "RED-650"},        {660, 22, "RED"},
    {680, 25, "RED-680"},    {720, 10, "REDEDGE"},        {750, 10, "REDEDGE-750"},
    {780, 13, "NIR-780"},    {800, 35, "NIR-800"},        {840, 30, "NIR"},
    {900, 35, "NIR-900"},    {720, 15, "REDEDGE-720 HP"}, {940, 30, "NIR-940"},
};

// Set once any sensor reports row 16. After that, resolveConfiguredBands maps every configured 720
// nm to row 16.
uint8_t use720Hp = 0;
// Holds the mode last accepted by setFPGAManuExposureGain.
bool fPGAManuExposureGainFlag = false;

namespace {

// One open descriptor per operation, closed on every path.
class FpgaFile {
public:
    // Each instance opens the device anew. A failed open is logged with the caller's function and
    // line and leaves ok() false, so callers check ok() before any read or write.
    FpgaFile(const char *op, int line) : fd_(dev_open(FPGA_DEV, O_RDWR))
    {
        if (fd_ < 0)
            lg_printf(LG_LOG_ERROR, "[%s]%d .open fpga file error!\n", op, line);
    }
    ~FpgaFile()
    {
        if (fd_ >= 0)
            dev_close(fd_);
    }
    FpgaFile(const FpgaFile &) = delete;
    FpgaFile &operator=(const FpgaFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    int write(uint32_t code, uint32_t value) const { return dev_ioctl(fd_, code, value); }
    int read(uint32_t code, uint32_t *value) const { return dev_ioctl(fd_, code, static_cast<void *>(value)); }

private:
    int fd_;
};

#define FPGA_OPEN(name) FpgaFile name(__func__, __LINE__)

// Request codes for a six-register group in sensor order; for example, CMOS1_TIME_VAL (23) yields
// the read codes of registers 23 to 28.
FpgaChannelCodes readCodes(int firstReg)
{
    FpgaChannelCodes c {};
    for (int i = 0; i < CMOS_NUM; ++i)
        c.code[i] = fpgaReadCode(firstReg + i);
    return c;
}

// channel is an offset from the group's first register (0 for CMOS1); callers pass 0 to
// CMOS_NUM-1.
int setOne(int firstReg, int channel, uint32_t value) { return setFPGACmd(fpgaWriteCode(firstReg + channel), value); }

// Writes the same value to the group's register of all six sensors through one open descriptor.
int setAll(int firstReg, uint32_t value)
{
    FpgaChannelCodes c = fpgaWriteCodes(firstReg);
    return setAllChannelCmd(c.code, value);
}

// Read-modify-write of one bit of a control register.
int setRegisterBit(const char *op, int line, int reg, uint32_t bit, bool on)
{
    FpgaFile f(op, line);
    if (!f.ok())
        return -1;
    uint32_t v = 0;
    if (f.read(fpgaReadCode(reg), &v) < 0)
        return -1;
    // Only the bits in `bit` change; the rest of the register is written back as it was read.
    v = on ? (v | bit) : (v & ~bit);
    return f.write(fpgaWriteCode(reg), v) < 0 ? -1 : 0;
}

} // namespace

FpgaChannelCodes fpgaWriteCodes(int firstReg)
{
    FpgaChannelCodes c {};
    for (int i = 0; i < CMOS_NUM; ++i)
        c.code[i] = fpgaWriteCode(firstReg + i);
    return c;
}

uint32_t fpgaTimeRegFromMs(float ms)
{
    // One register unit is 24 µs. For example, 1 ms gives 41.67, truncated to 41; zero, negative
    // and NaN give 0.
    float raw = ms * 1000.0f / 24.0f;
    return raw > 0.0f ? static_cast<uint32_t>(raw) : 0u;
}

float fpgaMsFromTimeReg(uint32_t raw) { return static_cast<float>(raw) * 0.024f; }

uint32_t fpgaGainRegFromGain(float gain)
{
    if (!(gain >= 1.0f))
        return 0; // below 1x (or not a number) is the sensor's lowest grade
    // Truncates to a power-of-two grade: 4x gives 2, 16x gives 4, and 3x gives 1, which
    // getIntegralGain reads back as 2x.
    return static_cast<uint32_t>(std::log2(gain));
}

// For example, raw 500 gives 94.27 degC; the clamp at 1024 caps the result at about 468.4 degC.
float fpgaTempFromReg(uint32_t raw) { return static_cast<float>(static_cast<double>(raw) * 0.714 - 262.73); }

int setFPGACmd(uint32_t reg, uint32_t cmd)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    return f.write(reg, cmd) < 0 ? -1 : 0;
}

int setAllChannelCmd(const uint32_t *reg, uint32_t cmd)
{
    if (!reg) {
        std::printf("The register pointer is null\n");
        return -1;
    }
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    int r = 0;
    for (int i = 0; i < CMOS_NUM; ++i)
        r = f.write(reg[i], cmd);
    return r;
}

int getFPGAValue(uint32_t reg, uint32_t *value)
{
    FPGA_OPEN(f);
    if (!f.ok() || !value)
        return -1;
    return f.read(reg, value) < 0 ? -1 : 0;
}

int getIntegralTime(FPGAStatusData *st)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    FpgaChannelCodes c = readCodes(CMOS1_TIME_VAL);
    for (int i = 0; i < CMOS_NUM; ++i) {
        uint32_t raw = 0;
        f.read(c.code[i], &raw);
        st->integralTime[i] = fpgaMsFromTimeReg(raw);
    }
    return 0;
}

int setFPGAUpperIntegralTime(float *ms)
{
    if (!ms)
        return -1;
    int r = setAll(CMOS1_TIME_TOP, fpgaTimeRegFromMs(*ms));
    lg_printf(LG_LOG_INFO, "_upperIntegralTime %f\n", static_cast<double>(*ms));
    return r < 0 ? -1 : 0;
}

int setFPGAOneChannelExpTime(int channel, float ms) { return setOne(CMOS1_TIME_VAL, channel, fpgaTimeRegFromMs(ms)); }

int setFPGAAllChannelExpTime(float ms) { return setAll(CMOS1_TIME_VAL, fpgaTimeRegFromMs(ms)) < 0 ? -1 : 0; }

int getIntegralGain(FPGAStatusData *st)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    FpgaChannelCodes c = readCodes(CMOS1_GAIN_VAL);
    for (int i = 0; i < CMOS_NUM; ++i) {
        uint32_t raw = 0;
        f.read(c.code[i], &raw);
        // The register holds log2 of the gain, so raw 3 gives 8x. Keeping raw below 8 keeps 1 <<
        // raw within uint8_t (raw 7 gives 128); larger values report 0.
        st->integralGain[i] = static_cast<uint8_t>(raw < 8 ? (1u << raw) : 0u);
    }
    return 0;
}

int setFPGAOneChannelGain(int channel, float gain)
{
    return setOne(CMOS1_GAIN_VAL, channel, fpgaGainRegFromGain(gain));
}

int setFPGAAllChannelGain(uint8_t gain) { return setAll(CMOS1_GAIN_VAL, fpgaGainRegFromGain(gain)) < 0 ? -1 : 0; }

int setFPGAManuExposureGain(bool manual)
{
    // The flag changes before the register write and is put back if the write fails, so it stays
    // changed only when the FPGA accepted the mode.
    bool previous = fPGAManuExposureGainFlag;
    fPGAManuExposureGainFlag = manual;
    // Manual clears both automatic bits, automatic sets both.
    int r = setRegisterBit(__func__, __LINE__, FUNC_STATE, 0x3, !manual);
    if (r != 0)
        fPGAManuExposureGainFlag = previous;
    return r;
}

int getFPGAMean(FPGAStatusData *st)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    FpgaChannelCodes c = readCodes(CMOS1_MEAN_IMG);
    for (int i = 0; i < CMOS_NUM; ++i) {
        uint32_t raw = 0;
        f.read(c.code[i], &raw);
        // Scales a 12-bit mean to 16 bits (times 16): raw 4095 gives 65520, and raw 4096 or above
        // would reach 65536, so it is capped at 0xFFFF.
        st->fpgaMean[i] = static_cast<uint16_t>(std::min<uint64_t>(static_cast<uint64_t>(raw) * 65536 / 4096, 0xFFFF));
    }
    return 0;
}

int getCmosTemperature(FPGAStatusData *st)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    FpgaChannelCodes c = readCodes(COMS1_TEMP);
    bool over = false;
    for (int i = 0; i < CMOS_NUM; ++i) {
        uint32_t raw = 0;
        f.read(c.code[i], &raw);
        // A reading above 1024 is taken once more. If the second reading is also above 1024, 1024
        // is used, so fpgaTempFromReg never sees more than 1024.
        if (raw > 1024) {
            raw = 0;
            f.read(c.code[i], &raw);
            if (raw > 1024)
                raw = 1024;
        }
        st->fpgaTemp[i] = fpgaTempFromReg(raw);
        // Any hot sensor counts: the health check reads this flag as "a sensor is too hot".
        over = over || st->fpgaTemp[i] > FPGA_OVER_TEMP;
    }
    // Written after all six sensors, so it reflects only this call's readings and is cleared when
    // none is over FPGA_OVER_TEMP.
    st->fpgaOverTempFlag = over;
    return 0;
}

int setImageROI(uint32_t xStart, uint32_t yStart, uint32_t xLen, uint32_t yLen)
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    f.write(fpgaWriteCode(ROI_X_START), xStart & 0xFFFF);
    f.write(fpgaWriteCode(ROI_Y_START), yStart & 0xFFFF);
    f.write(fpgaWriteCode(ROI_X_LEN), xLen & 0xFFFF);
    f.write(fpgaWriteCode(ROI_Y_LEN), yLen & 0xFFFF);
    return 0;
}

int setFPGAChannel(uint8_t mask) { return setFPGACmd(fpgaWriteCode(FPGA_CHANNEL), mask); }

// Standby and binning are separate bits of MODE_CTRL (0x2 and 0x1), so each call leaves the other
// setting as it was.
int setFPGAStandby(bool standby) { return setRegisterBit(__func__, __LINE__, MODE_CTRL, 0x2, standby); }

int setFPGABinning(bool binning) { return setRegisterBit(__func__, __LINE__, MODE_CTRL, 0x1, binning); }

int setFPGADarkComp(uint8_t gain, uint8_t value)
{
    int reg;
    // Only the 2x, 4x and 8x gains have a dark-current register; any other gain returns -1 without
    // opening the device.
    switch (gain) {
    case 2: reg = DARk_CURRENT_X2; break;
    case 4: reg = DARk_CURRENT_X4; break;
    case 8: reg = DARk_CURRENT_X8; break;
    default: return -1;
    }
    return setFPGACmd(fpgaWriteCode(reg), value);
}

int setAllChannelHilightPoint(uint32_t v) { return setAll(CMOS1_HILIGHT_POINTS, v); }
int setOneChannelHilightPoint(int channel, uint32_t v) { return setOne(CMOS1_HILIGHT_POINTS, channel, v); }
int setAllChannelMinGlobalMean(uint32_t v) { return setAll(CMOS1_MIN_GLOBAL_MEAN, v); }
int setOneChannelMinGlobalMean(int channel, uint32_t v) { return setOne(CMOS1_MIN_GLOBAL_MEAN, channel, v); }
int setAllChannelMaxGlobalMean(uint32_t v) { return setAll(CMOS1_MAX_GLOBAL_MEAN, v); }
int setOneChannelMaxGlobalMean(int channel, uint32_t v) { return setOne(CMOS1_MAX_GLOBAL_MEAN, channel, v); }
int setAllChannelAETime(uint32_t v) { return setAll(CMOS1_AE_TIME_VAL, v); }
int setOneChannelAETime(int channel, uint32_t v) { return setOne(CMOS1_AE_TIME_VAL, channel, v); }
int setAllChannelAEGain(uint32_t v) { return setAll(CMOS1_AE_GAIN_VAL, v); }
int setOneChannelAEGain(int channel, uint32_t v) { return setOne(CMOS1_AE_GAIN_VAL, channel, v); }

// Each failed write sets r, so the result is -1 if any of the three failed, but all three writes
// are still attempted.
int setFpgeMeanTarget()
{
    int r = 0;
    r |= setAllChannelAETime(16) < 0;
    r |= setAllChannelMinGlobalMean(32) < 0;
    r |= setAllChannelMaxGlobalMean(80) < 0;
    return r ? -1 : 0;
}

int getFPGAInfo()
{
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    uint32_t date = 0, id = 0;
    f.read(fpgaReadCode(FPGA_DATE), &date);
    f.read(fpgaReadCode(FPGA_ID), &id);
    std::printf("fpga date = %x\n", static_cast<unsigned>(static_cast<uint16_t>(date)));
    std::printf("fpga id = %d\n", static_cast<int>(static_cast<uint16_t>(id)));
    return 0;
}

int changeBand2Val(uint32_t code, bandMsg *out)
{
    std::printf("read FPGA band value = %x\n", code);
    int row = -1;
    for (int i = 0; i < BAND_TABLE_ROWS; ++i) {
        // Matches only when i is the highest set bit (code in [2^i, 2^(i+1))). For example, 0x5
        // gives row 2 and 0x10000 gives row 16; codes of 0, or with a bit at 18 or above, find no
        // row.
        if ((code >> i) == 1) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        std::printf("Read FPGA band all = 0\n");
        return -1;
    }
    // Row 16 is the wide 720 nm filter; remembering it decides which row resolveConfiguredBands
    // uses for 720 nm.
    if (row == 16) {
        use720Hp = 1;
        std::printf("use720Hp = 1\n");
    }
    if (out)
        *out = bandVal[row];
    return 0;
}

int getFPGABand(bandMsg *out)
{
    if (!out)
        return -1;
    FPGA_OPEN(f);
    if (!f.ok())
        return -1;
    for (int i = 0; i < CMOS_NUM; ++i) {
        uint32_t code = 0;
        f.read(fpgaReadCode(CMOS1_BAND + i), &code);
        ::usleep(300);
        if (changeBand2Val(code, &out[i]) != 0) {
            ::usleep(10000);
            code = 0;
            f.read(fpgaReadCode(CMOS1_BAND + i), &code);
            ::usleep(300);
            changeBand2Val(code, &out[i]);
        }
    }
    // Returns 0 even when a sensor's band stayed unknown; initFPGABandMsg detects that case by a
    // band of 0.
    return 0;
}

int resolveConfiguredBands(const int32_t *bandsNm, bandMsg *out)
{
    if (!out || !bandsNm)
        return -1;
    // Rows are the outer loop and sensors the inner one. A sensor matching no row (for example 0
    // nm) leaves out[n] untouched, and the two 720 nm rows both write the row chosen by use720Hp.
    for (int row = 0; row < BAND_TABLE_ROWS; ++row) {
        for (int n = 0; n < CMOS_NUM; ++n) {
            if (bandsNm[n] != bandVal[row].band)
                continue;
            // Two filters share 720 nm: the wide one wherever a sensor has reported it.
            if (bandVal[row].band == 720)
                out[n] = bandVal[use720Hp ? 16 : 10];
            else
                out[n] = bandVal[row];
        }
    }
    return 0;
}
