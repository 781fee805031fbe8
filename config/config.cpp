// The configuration and product records, their start-up load and the trigger-settings readers.
#include "config.h"
#include "board_clock.h"

#include "calibration.h"
#include "config_db.h"
#include "log.h"

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

// configLock guards both configuration and productInfo. Every function below that reads or writes
// either record takes it, and loadConfig replaces both records under a single hold.
std::mutex configLock; // guards both records
CONFIGURATION configuration;
CAMERA_PRODUCT_INFO productInfo;

// makeFlightId picks letters with rand() % 52, so the static_assert keeps that modulus equal to
// the number of letters in this table.
constexpr char FLIGHT_ID_LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(sizeof FLIGHT_ID_LETTERS - 1 == 52);

// The record is zeroed first, so every byte not set below starts at 0; for example, macAddress
// bytes 17 to 19 stay 0 and terminate the copied address text. Each call also runs makeFlightId,
// which reseeds rand and gives a new flight identifier.
CONFIGURATION defaultConfiguration()
{
    CONFIGURATION c;
    std::memset(&c, 0, sizeof c);
    c.channel = 0x3F;
    c.workMode = 0;
    c.funcState = 3;
    c.manuExposure = 0;
    // 208 register units is 5 ms: 5 / 0.024 = 208.33, truncated to 208, just as
    // calcIntegralTimeRegVal computes it.
    c.cmos1MaxExposure = c.cmos2MaxExposure = c.cmos3MaxExposure = 208;
    c.cmos4MaxExposure = c.cmos5MaxExposure = c.cmos6MaxExposure = 208;
    c.cmos1ExposureTime = c.cmos2ExposureTime = c.cmos3ExposureTime = 100;
    c.cmos4ExposureTime = c.cmos5ExposureTime = c.cmos6ExposureTime = 100;
    c.cmos1Gain = c.cmos2Gain = c.cmos3Gain = c.cmos4Gain = c.cmos5Gain = c.cmos6Gain = 2;
    c.cmos1TargetMean = c.cmos2TargetMean = c.cmos3TargetMean = 1280;
    c.cmos4TargetMean = c.cmos5TargetMean = c.cmos6TargetMean = 1280;
    c.roi_X_Start_Offset = 0;
    c.roi_Y_Start_Offset = 0;
    c.roi_X_Dimension = 1280;
    c.roi_Y_Dimension = 960;
    c.bandFormConfig = 1;
    const uint16_t bands[CONFIG_CMOS_NUM] = {450, 555, 660, 720, 750, 840};
    for (int i = 0; i < CONFIG_CMOS_NUM; ++i)
        c.cmosBand[i] = bands[i];
    c.photoFormat = PARA_PIC_TIFF;
    c.jpgQuality = 80;
    c.appType = 0;
    c.gpsSource = 3;
    c.webLanguage = 0;
    const uint8_t factoryIP[4] = {192, 168, 8, 251};
    const uint8_t productIP[4] = {192, 168, 1, 54};
    const uint8_t userServerIP[4] = {192, 168, 1, 234};
    std::memcpy(c.factoryIP, factoryIP, 4);
    std::memcpy(c.productIP, productIP, 4);
    std::memcpy(c.userServerIP, userServerIP, 4);
    std::memcpy(c.macAddress, "44:EA:D8:18:47:BA", 17);
    c.syncSignalType = 2;
    c.vendorInfo = 0;
    c.apiCmdPort = 23001;
    c.apiMediaPort = 23002;
    c.h264SendPort = 23008;
    c.linkPicTrans = 0;
    c.apiPortType = AdvanceApiPort_TCP;
    c.useRtkFlag = 0;
    makeFlightId(c.flightId);
    return c;
}

// Replaces the whole live record at once, so a concurrent getConfig sees either the old record or
// the new one, never a mix of fields.
void publish(const CONFIGURATION &rec)
{
    std::lock_guard<std::mutex> guard(configLock);
    configuration = rec;
}

// Decimal text as atoi reads it (leading blanks, sign, digits), kept inside int.
long decimal(const char *text)
{
    // strtol yields a long, which can be wider than int. For example, "3000000000" becomes
    // INT_MAX, text without digits becomes 0, and "12abc" becomes 12. Callers then narrow the
    // value with their own casts.
    long v = std::strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v);
}

// Out-of-range numbers saturate rather than overflow the conversion.
float toFloat(double d)
{
    // Example: 1e39 gives FLT_MAX and -1e39 gives -FLT_MAX; values inside the float range convert
    // directly.
    if (d > FLT_MAX)
        return FLT_MAX;
    if (d < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(d);
}

// "a.b.c.d": the parts in order, missing parts 0.
void dottedQuad(const char *text, uint8_t out[4])
{
    // Each part is read by decimal up to the next '.'. Trace for "192.168.1": the parts are 192,
    // 168 and 1; strchr then finds no further dot, p becomes null, and the fourth part is 0.
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        out[i] = p ? static_cast<uint8_t>(decimal(p)) : 0;
        if (p) {
            p = std::strchr(p, '.');
            if (p)
                ++p;
        }
    }
}

// One value of an open database in a fresh, NUL-terminated text buffer.
class ValueReader {
public:
    ValueReader(sqlite3 *db, const char *table) : db_(db), table_(table) {}
    // Clears the buffer and passes one byte less than its size, so at most 127 bytes are copied
    // and the text stays NUL-terminated. On a missing row, text() is "" and number() is 0.
    int read(const char *item)
    {
        std::memset(buf_, 0, sizeof buf_);
        return ReadDBItemByName(db_, table_, item, buf_, sizeof buf_ - 1);
    }
    const char *text() const { return buf_; }
    long number() const { return decimal(buf_); }

private:
    sqlite3 *db_;
    const char *table_;
    char buf_[CONFIG_TEXT_BUF];
};

void readConfigTable(sqlite3 *db, CONFIGURATION &rec)
{
    ValueReader v(db, "config");
    // Channel is hexadecimal text, so "3F" gives 0x3F (all six bands). If the read fails, the
    // default is kept.
    if (v.read("Channel") == 0)
        rec.channel = static_cast<uint8_t>(std::strtol(v.text(), nullptr, 16));
    else
        lg_printf(LG_LOG_ERROR, "load parameter error: Channel\n");

    double ms = 0;
    uint32_t reg = 0;
    // MaxExpTime is in ms. "5" gives 208, which is stored in all six sensors. "2000" gives 83333,
    // which exceeds 0xFFFF, so the defaults stay and the error is logged. Negative or
    // non-numeric-to-NaN text fails the ms >= 0 test.
    bool maxExpOk = v.read("MaxExpTime") == 0;
    if (maxExpOk) {
        ms = std::strtod(v.text(), nullptr);
        reg = calcIntegralTimeRegVal(ms);
        // A value the 16-bit fields cannot hold is refused rather than wrapped.
        maxExpOk = ms >= 0 && reg <= 0xFFFF;
    }
    if (maxExpOk) {
        uint16_t r = static_cast<uint16_t>(reg);
        rec.cmos1MaxExposure = rec.cmos2MaxExposure = rec.cmos3MaxExposure = r;
        rec.cmos4MaxExposure = rec.cmos5MaxExposure = rec.cmos6MaxExposure = r;
    } else {
        lg_printf(LG_LOG_ERROR, "load parameter error: MaxExpTime\n");
    }

    // From here the field takes the text as read: a missing row makes it 0, not its default.
    v.read("BandFormConfig");
    rec.bandFormConfig = static_cast<uint8_t>(v.number());
    char key[16];
    // Reads the keys Cmos1Band to Cmos6Band, which fit easily in key[16].
    for (int i = 0; i < CONFIG_CMOS_NUM; ++i) {
        std::snprintf(key, sizeof key, "Cmos%dBand", i + 1);
        v.read(key);
        rec.cmosBand[i] = static_cast<uint16_t>(v.number());
    }
    v.read("PhotoFormat");
    rec.photoFormat = static_cast<PARA_PIC_TYPE>(v.number());
    v.read("JpgQuality");
    rec.jpgQuality = static_cast<uint8_t>(v.number());
    v.read("AppType");
    rec.appType = static_cast<uint8_t>(v.number());
    v.read("GpsSource");
    rec.gpsSource = static_cast<uint8_t>(v.number());
    v.read("SyncSignalType");
    rec.syncSignalType = static_cast<uint8_t>(v.number());
    v.read("ApiPortType");
    rec.apiPortType = static_cast<AdvanceApiPortType>(v.number());
}

void readInfoTable(sqlite3 *db, CONFIGURATION &rec, CAMERA_PRODUCT_INFO &info)
{
    ValueReader v(db, "info");
    v.read("Language");
    rec.webLanguage = static_cast<uint8_t>(v.number());
    // LocalIP fills productIP and ProLocalIP fills factoryIP. On a read error the default address
    // stays.
    if (v.read("LocalIP") == 0)
        dottedQuad(v.text(), rec.productIP);
    else
        lg_printf(LG_LOG_ERROR, "load parameter error: LocalIP\n");
    if (v.read("ProLocalIP") == 0)
        dottedQuad(v.text(), rec.factoryIP);
    else
        lg_printf(LG_LOG_ERROR, "load parameter error: ProLocalIP\n");

    // The serial number and version fill their fields whole, without a terminator when they must.
    std::memset(info.productID, 0, sizeof info.productID);
    ReadDBItemByName(db, "info", "SN", info.productID, sizeof info.productID);
    std::memset(info.productSoftwareVer, 0, sizeof info.productSoftwareVer);
    if (ReadDBItemByName(db, "info", "SoftwareVersion", info.productSoftwareVer, sizeof info.productSoftwareVer) != 0)
        lg_printf(LG_LOG_ERROR, "load parameter error: SoftwareVersion\n");
    std::memset(rec.macAddress, 0, sizeof rec.macAddress);
    // Passes one byte less than macAddress, so the address text always keeps a terminating NUL.
    ReadDBItemByName(db, "info", "Mac", reinterpret_cast<char *>(rec.macAddress), sizeof rec.macAddress - 1);
}

// Returns -1 only when the read itself fails. A missing PhotoMode row reads as empty text and
// gives mode 0.
int readTriggerMode(sqlite3 *db)
{
    ValueReader v(db, "trigger");
    if (v.read("PhotoMode") != 0) {
        lg_printf(LG_LOG_ERROR, "load parameter error: PhotoMode\n");
        return -1;
    }
    return static_cast<int>(v.number());
}

} // namespace

// The generator is reseeded with the time in seconds, so two calls within the same second produce
// the same identifier.
void makeFlightId(uint8_t id[FLIGHT_ID_LEN + 1])
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (int i = 0; i < FLIGHT_ID_LEN; ++i)
        id[i] = static_cast<uint8_t>(FLIGHT_ID_LETTERS[std::rand() % 52]);
    id[FLIGHT_ID_LEN] = '\0';
}

// Register units are 24 us, so ms / 0.024. The !(q > 0) test catches zero, negative values and NaN
// in one comparison.
uint32_t calcIntegralTimeRegVal(double ms)
{
    double q = ms / 0.024;
    if (!(q > 0))
        return 0;
    if (q >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(q);
}

void initConfiguration() { publish(defaultConfiguration()); }

int loadConfig()
{
    // The return value is not checked here; any problem with the file is learned through
    // calibrationFileProblem instead.
    readCameraCalibrationThread();
    // Pictures are still taken without a usable calibration file, but whoever reads the card log
    // must learn why their calibration is empty: once per run, at start.
    static std::atomic<bool> calibrationReported {false};
    // The exchange on the static flag limits this message to one per process, however often
    // loadConfig runs.
    if (std::string why = calibrationFileProblem(); !why.empty() && !calibrationReported.exchange(true))
        lg_printf(LG_LOG_ERROR, "calibrationData.ini unusable (%.150s): pictures are saved without calibration\n",
                  why.c_str());
    // Defaults are published before any database is opened, so an early return of -1 still leaves
    // a complete record with a fresh flight identifier.
    CONFIGURATION rec = defaultConfiguration();
    publish(rec);

    SettingsDb db;
    if (db.open(CONFIG_DB_PATH) != 0)
        return -1;
    readConfigTable(db.get(), rec);
    // Publishing here keeps the config.db values live even if product_info.db then fails to open.
    publish(rec);
    db.close();

    if (db.open(PRODUCT_INFO_DB_PATH) != 0)
        return -1;
    CAMERA_PRODUCT_INFO info;
    // Starting from the current product record preserves dlsProductID. readInfoTable overwrites
    // only productID and productSoftwareVer.
    getCameraInfo(&info); // keeps what the light-sensor link has filled in
    readInfoTable(db.get(), rec, info);
    {
        std::lock_guard<std::mutex> guard(configLock);
        configuration = rec;
        productInfo = info;
    }
    return 0;
}

int getConfig(CONFIGURATION *rec)
{
    if (!rec)
        return -1;
    std::lock_guard<std::mutex> guard(configLock);
    *rec = configuration;
    return 0;
}

int getCameraInfo(CAMERA_PRODUCT_INFO *info)
{
    if (!info)
        return -1;
    std::lock_guard<std::mutex> guard(configLock);
    *info = productInfo;
    return 0;
}

void setPhotoFormatPara(PARA_PIC_TYPE value)
{
    std::lock_guard<std::mutex> guard(configLock);
    // Changes memory only; nothing is written to the database.
    configuration.photoFormat = value;
}

void updateConfiguration(const std::function<void(CONFIGURATION &)> &change)
{
    if (!change)
        return;
    // The lock is held while change runs. Because std::mutex is not recursive, calling getConfig
    // or a setter from inside change would block forever.
    std::lock_guard<std::mutex> guard(configLock);
    change(configuration);
}

void setDlsProductID(const char *id, std::size_t len)
{
    std::lock_guard<std::mutex> guard(configLock);
    // The field is cleared and then receives at most 12 bytes. An id of 12 bytes or more is
    // therefore kept without a terminator.
    std::memset(productInfo.dlsProductID, 0, sizeof productInfo.dlsProductID);
    if (id)
        std::memcpy(productInfo.dlsProductID, id,
                    len < sizeof productInfo.dlsProductID ? len : sizeof productInfo.dlsProductID);
}

int getTriggerMode()
{
    // Opens config.db on every call, so the result always reflects the database as it is now, not
    // the state at start-up.
    SettingsDb db;
    if (db.open(CONFIG_DB_PATH) != 0)
        return -1;
    return readTriggerMode(db.get());
}

int getModeSwitchData(MODE_DATA *data)
{
    if (!data) {
        lg_printf(LG_LOG_ERROR, "config: getModeSwitchData without a record\n");
        return -1;
    }
    SettingsDb db;
    if (db.open(CONFIG_DB_PATH) != 0)
        return -1;
    // When mode is -1 or any value other than 1 to 3, the switch leaves data untouched and the
    // mode is returned as is.
    int mode = readTriggerMode(db.get());
    ValueReader v(db.get(), "trigger");
    // A missing row reads as empty text, which strtod turns into 0.0f.
    auto number = [&v](const char *item) {
        v.read(item);
        return toFloat(std::strtod(v.text(), nullptr));
    };
    switch (mode) {
    case 1:
        data->time_mode.fTime = number("TimeInterval");
        data->time_mode.fLowLtdHeight = number("MinValidAltitude");
        break;
    case 2:
        v.read("SignalTrigType");
        data->out_mode.cSignalTrigType = static_cast<uint8_t>(v.number());
        data->out_mode.fPwmThreshold = number("PwmThreshold");
        break;
    case 3:
        // Overlap is stored as a percentage: "75" becomes 0.75.
        data->ovlp_mode.fOverlapRate = number("Overlap") / 100;
        data->ovlp_mode.fAltitude = number("FlyAltitude");
        break;
    default: break;
    }
    return mode;
}

void getCurrentTime(CURRENT_TIME *t)
{
    if (!t)
        return;
    struct timespec now {};
    boardClockNow(&now);
    struct tm local {};
    ::localtime_r(&now.tv_sec, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    t->iYear = local.tm_year + 1900;
    t->chMon = static_cast<uint8_t>(local.tm_mon + 1);
    t->chDay = static_cast<uint8_t>(local.tm_mday);
    t->chHour = static_cast<uint8_t>(local.tm_hour);
    t->chMin = static_cast<uint8_t>(local.tm_min);
    t->chSec = static_cast<uint8_t>(local.tm_sec);
    // Nanoseconds are truncated to whole milliseconds, giving a value from 0 to 999.
    t->chMil = static_cast<int>(now.tv_nsec / 1000000);
}
