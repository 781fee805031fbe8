// loadConfig against the factory databases and changed copies of them, the trigger readers, the
// exposure conversion and the flight identifier.
#include "calibration.h"
#include "config.h"
#include "settings_root.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

namespace {

// Copies the live record through getConfig. A non-zero return is recorded as a failure, but the
// copy is still returned, so the caller's checks run on whatever it holds.
CONFIGURATION config()
{
    CONFIGURATION c;
    EXPECT_EQ(getConfig(&c), 0);
    return c;
}

// Same as config, for the product record read by getCameraInfo.
CAMERA_PRODUCT_INFO product()
{
    CAMERA_PRODUCT_INFO p;
    EXPECT_EQ(getCameraInfo(&p), 0);
    return p;
}

// Returns the text of a byte field up to its first NUL or max bytes, whichever comes first, so a
// field filled to its end with no NUL still yields at most max characters.
std::string text(const uint8_t *bytes, std::size_t max)
{
    const char *c = reinterpret_cast<const char *>(bytes);
    return std::string(c, strnlen(c, max));
}

std::string ip(const uint8_t a[4])
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

void expectMaxExposure(const CONFIGURATION &c, uint16_t v)
{
    const uint16_t all[] = {c.cmos1MaxExposure, c.cmos2MaxExposure, c.cmos3MaxExposure,
                            c.cmos4MaxExposure, c.cmos5MaxExposure, c.cmos6MaxExposure};
    for (uint16_t x : all)
        EXPECT_EQ(x, v);
}

// The expected wavelength of each sensor by index. The index is streamed into a failure message so
// it names the sensor that differs.
void expectDefaultBands(const CONFIGURATION &c)
{
    const uint16_t bands[] = {450, 555, 660, 720, 750, 840};
    for (int i = 0; i < CONFIG_CMOS_NUM; ++i)
        EXPECT_EQ(c.cmosBand[i], bands[i]) << i;
}

// A TestRoot holds no database files, so loadConfig fails with -1. The changes made beforehand
// (channel 1, first band 1) are gone afterwards, which shows the record is reset to its built-in
// defaults even when nothing can be read.
TEST(LoadConfig, WithoutDatabasesTheDefaultsStand)
{
    TestRoot root;
    updateConfiguration([](CONFIGURATION &c) {
        c.channel = 1;
        c.cmosBand[0] = 1;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadConfig(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("can't open database:"), std::string::npos);
    CONFIGURATION c = config();
    EXPECT_EQ(c.channel, 0x3F);
    expectDefaultBands(c);
    expectMaxExposure(c, 208);
    EXPECT_EQ(c.funcState, 3);
    EXPECT_EQ(c.roi_X_Dimension, 1280);
    EXPECT_EQ(c.roi_Y_Dimension, 960);
    EXPECT_EQ(c.apiCmdPort, 23001u);
    EXPECT_EQ(c.apiPortType, AdvanceApiPort_TCP);
    // The default MAC is upper case, while the factory file stores it in lower case (see the next
    // test), so the case tells which source filled the field.
    EXPECT_EQ(text(c.macAddress, 20), "44:EA:D8:18:47:BA");
    EXPECT_EQ(ip(c.productIP), "192.168.1.54");
    EXPECT_EQ(ip(c.factoryIP), "192.168.8.251");
    EXPECT_EQ(ip(c.userServerIP), "192.168.1.234");
}

TEST(LoadConfig, FactoryFilesGiveTheFactorySettings)
{
    // SettingsRoot installs the factory files. installed() must hold before loadConfig, or every
    // check below would only test the defaults.
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_EQ(loadConfig(), 0);
    CONFIGURATION c = config();
    EXPECT_EQ(c.channel, 0x3F);
    expectMaxExposure(c, 208);
    expectDefaultBands(c);
    EXPECT_EQ(c.bandFormConfig, 1);
    EXPECT_EQ(c.photoFormat, PARA_PIC_TIFF);
    EXPECT_EQ(c.jpgQuality, 80);
    EXPECT_EQ(c.gpsSource, 3);
    EXPECT_EQ(c.syncSignalType, 2);
    EXPECT_EQ(c.apiPortType, AdvanceApiPort_TCP);
    // Lower case here, against the upper-case default, shows this value came from product_info.db.
    EXPECT_EQ(text(c.macAddress, 20), "44:ea:d8:18:47:ba");
    EXPECT_EQ(ip(c.productIP), "192.168.1.54");
    CAMERA_PRODUCT_INFO p = product();
    EXPECT_EQ(std::string(p.productID, strnlen(p.productID, 12)), "ZC240100001");
    EXPECT_EQ(std::string(p.productSoftwareVer, strnlen(p.productSoftwareVer, 8)), "V1.0.0");

    // The calibration file is read on the way.
    CAMERA_CALIBRATION_PARA cal[CALIBRATION_BAND_NUM];
    // The calibration data is filled during loadConfig; 3200 is the black level the factory file
    // gives the sixth band.
    getCalibrationData(cal);
    EXPECT_EQ(cal[5].BlackLevel, 3200);
}

// One changed row (null: the row taken away) and what loadConfig makes of it.
struct RowCase {
    // Label handed to SCOPED_TRACE so that a failure names its case.
    const char *what;
    // Database file name; the loop below picks the table from it.
    const char *db;
    const char *key;
    // Null removes the row, which is not the same as storing an empty value.
    const char *value;
    // Receives fresh copies of both records, taken after loadConfig.
    std::function<void(const CONFIGURATION &, const CAMERA_PRODUCT_INFO &)> check;
};

TEST(LoadConfig, RowsAsStored)
{
    // A missing row gives zero rather than the default (Channel 0, JpgQuality 0 instead of 80),
    // while an out-of-range exposure such as -3 or 1e9 keeps the default 208. Exposure is stored
    // in milliseconds and checked in register units: 5 gives 208, 10 gives 416 and 0.024 gives 1.
    // Fixed-size fields are cut: Mac to 19 characters plus a NUL in 20 bytes, the serial number to
    // all 12 bytes with no NUL, and the version to 8 bytes.
    const RowCase cases[] = {
        {"hex channel", "config.db", "Channel", "1f", [](auto &c, auto &) { EXPECT_EQ(c.channel, 31); }},
        {"no channel row", "config.db", "Channel", nullptr, [](auto &c, auto &) { EXPECT_EQ(c.channel, 0); }},
        {"5 ms", "config.db", "MaxExpTime", "5", [](auto &c, auto &) { expectMaxExposure(c, 208); }},
        {"24 us", "config.db", "MaxExpTime", "0.024", [](auto &c, auto &) { expectMaxExposure(c, 1); }},
        {"10 ms", "config.db", "MaxExpTime", "10", [](auto &c, auto &) { expectMaxExposure(c, 416); }},
        {"negative exposure keeps the default", "config.db", "MaxExpTime", "-3",
         [](auto &c, auto &) { expectMaxExposure(c, 208); }},
        {"exposure beyond 16 bits keeps the default", "config.db", "MaxExpTime", "1e9",
         [](auto &c, auto &) { expectMaxExposure(c, 208); }},
        {"no JpgQuality row gives 0, not 80", "config.db", "JpgQuality", nullptr,
         [](auto &c, auto &) { EXPECT_EQ(c.jpgQuality, 0); }},
        {"no ApiPortType row gives USART", "config.db", "ApiPortType", nullptr,
         [](auto &c, auto &) { EXPECT_EQ(c.apiPortType, AdvanceApiPort_USART); }},
        {"band with blanks", "config.db", "Cmos3Band", " 680", [](auto &c, auto &) { EXPECT_EQ(c.cmosBand[2], 680); }},
        {"JPEG", "config.db", "PhotoFormat", "1", [](auto &c, auto &) { EXPECT_EQ(c.photoFormat, PARA_PIC_JPEG); }},
        {"no Mac row leaves it empty", "product_info.db", "Mac", nullptr,
         [](auto &c, auto &) { EXPECT_EQ(text(c.macAddress, 20), ""); }},
        {"long Mac cut to 19", "product_info.db", "Mac", "01:23:45:67:89:ab:cd:ef",
         [](auto &c, auto &) { EXPECT_EQ(text(c.macAddress, 20), "01:23:45:67:89:ab:c"); }},
        {"short address", "product_info.db", "LocalIP", "10.1",
         [](auto &c, auto &) { EXPECT_EQ(ip(c.productIP), "10.1.0.0"); }},
        {"no LocalIP row", "product_info.db", "LocalIP", nullptr,
         [](auto &c, auto &) { EXPECT_EQ(ip(c.productIP), "0.0.0.0"); }},
        {"production address", "product_info.db", "ProLocalIP", "172.16.3.9",
         [](auto &c, auto &) { EXPECT_EQ(ip(c.factoryIP), "172.16.3.9"); }},
        {"serial number with a quote", "product_info.db", "SN", "ZC'00042",
         [](auto &, auto &p) { EXPECT_EQ(std::string(p.productID, strnlen(p.productID, 12)), "ZC'00042"); }},
        {"serial number fills its 12 bytes", "product_info.db", "SN", "ZC2401000001XYZ",
         [](auto &, auto &p) { EXPECT_EQ(std::string(p.productID, 12), "ZC2401000001"); }},
        {"no serial number", "product_info.db", "SN", nullptr,
         [](auto &, auto &p) { EXPECT_EQ(std::string(p.productID, 12), std::string(12, '\0')); }},
        {"version fills its 8 bytes", "product_info.db", "SoftwareVersion", "V10.20.30",
         [](auto &, auto &p) { EXPECT_EQ(std::string(p.productSoftwareVer, 8), "V10.20.3"); }},
    };
    for (const RowCase &rc : cases) {
        SCOPED_TRACE(rc.what);
        // A fresh root for each case, so a changed row never carries over into the next case.
        SettingsRoot root;
        ASSERT_TRUE(root.installed());
        // Rows of config.db live in the table config, and those of product_info.db in the table
        // info.
        std::string table = std::string(rc.db) == "config.db" ? "config" : "info";
        ASSERT_TRUE(root.set(rc.db, table, rc.key, rc.value));
        // The loader's output is captured and dropped so its messages do not fill the test log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(loadConfig(), 0);
        testing::internal::GetCapturedStdout();
        rc.check(config(), product());
    }
}

// Renaming a table makes each statement on it fail. With info gone, LocalIP, ProLocalIP and
// SoftwareVersion are logged, and the addresses keep their defaults even though LocalIP was set to
// 10.0.0.2. Channel from config.db still loads as 31.
TEST(LoadConfig, StatementFailuresKeepTheDefaultsWhereTheyAreChecked)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_TRUE(root.set("config.db", "config", "Channel", "1f"));
    ASSERT_TRUE(root.set("product_info.db", "info", "LocalIP", "10.0.0.2"));
    ASSERT_TRUE(root.sql("product_info.db", "alter table info rename to other;"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadConfig(), 0);
    std::string log = testing::internal::GetCapturedStdout();
    for (const char *line :
         {"load parameter error: LocalIP", "load parameter error: ProLocalIP", "load parameter error: SoftwareVersion"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    CONFIGURATION c = config();
    EXPECT_EQ(c.channel, 31);
    EXPECT_EQ(ip(c.productIP), "192.168.1.54");
    EXPECT_EQ(ip(c.factoryIP), "192.168.8.251");
    EXPECT_EQ(c.webLanguage, 0);

    // Now config.db fails as well: Channel and MaxExpTime are among the fields whose failure is
    // caught, and they fall back to 0x3F and 208.
    ASSERT_TRUE(root.sql("config.db", "alter table config rename to other;"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadConfig(), 0);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("load parameter error: Channel"), std::string::npos);
    EXPECT_NE(log.find("load parameter error: MaxExpTime"), std::string::npos);
    c = config();
    EXPECT_EQ(c.channel, 0x3F);
    expectMaxExposure(c, 208);
    EXPECT_EQ(c.cmosBand[0], 0); // not examined: the empty text reads as 0
}

// Without product_info.db, loadConfig returns -1. The config.db settings are still applied
// (Channel 7), and the product fields keep their defaults, as the upper-case MAC shows.
TEST(LoadConfig, WithoutProductInfoTheSettingsAreLoaded)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_TRUE(root.set("config.db", "config", "Channel", "7"));
    std::filesystem::remove(root.file("product_info.db"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(loadConfig(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("can't open database:"), std::string::npos);
    CONFIGURATION c = config();
    EXPECT_EQ(c.channel, 7);
    EXPECT_EQ(text(c.macAddress, 20), "44:EA:D8:18:47:BA");
}

TEST(LoadConfig, TheLightSensorSerialSurvivesAReload)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    // Fifteen bytes are offered and only the first 12 are kept. The value is set before loadConfig
    // and must still be there after it.
    setDlsProductID("DLS123456789XYZ", 15);
    ASSERT_EQ(loadConfig(), 0);
    EXPECT_EQ(std::string(product().dlsProductID, 12), "DLS123456789");
}

// Rows written to the trigger table and the expected result. first and second are the altitude and
// overlap rate in mode 3, and the interval and lowest altitude in the other modes.
struct TriggerCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> rows; // null value: row removed
    int mode;
    float first;
    float second;
};

TEST(TriggerSettings, ModesAndTheirValues)
{
    // Overlap is stored as a percentage and read as a fraction (75 gives 0.75). Missing rows give
    // 0. 1e300 is beyond float range and reads as the largest float.
    const TriggerCase cases[] = {
        {"overlap", {{"PhotoMode", "3"}, {"Overlap", "75"}, {"FlyAltitude", "120"}}, 3, 120.0f, 0.75f},
        {"overlap as %f",
         {{"PhotoMode", "3"}, {"Overlap", "80.000000"}, {"FlyAltitude", "100.500000"}},
         3,
         100.5f,
         0.8f},
        {"overlap without rows", {{"PhotoMode", "3"}, {"Overlap", nullptr}, {"FlyAltitude", nullptr}}, 3, 0.0f, 0.0f},
        {"timer",
         {{"PhotoMode", "1"}, {"TimeInterval", "2.500000"}, {"MinValidAltitude", "30.000000"}},
         1,
         2.5f,
         30.0f},
        {"overflowing number saturates",
         {{"PhotoMode", "1"}, {"TimeInterval", "1e300"}},
         1,
         std::numeric_limits<float>::max(),
         0.0f},
    };
    for (const TriggerCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        SettingsRoot root;
        ASSERT_TRUE(root.installed());
        // Set before each case's own rows, so a case that names no MinValidAltitude, like the
        // overflow case, expects 0.
        ASSERT_TRUE(root.set("config.db", "trigger", "MinValidAltitude", "0"));
        for (auto &[k, v] : tc.rows)
            ASSERT_TRUE(root.set("config.db", "trigger", k, v));
        MODE_DATA d;
        // Fills the struct with a byte pattern unlike any expected float, so a field the reader
        // skips cannot match by chance.
        std::memset(&d, 0xAB, sizeof d);
        // Both readers open the database themselves; neither needs loadConfig to have run first.
        EXPECT_EQ(getTriggerMode(), tc.mode);
        ASSERT_EQ(getModeSwitchData(&d), tc.mode);
        if (tc.mode == 3) {
            EXPECT_FLOAT_EQ(d.ovlp_mode.fAltitude, tc.first);
            EXPECT_FLOAT_EQ(d.ovlp_mode.fOverlapRate, tc.second);
        } else {
            EXPECT_FLOAT_EQ(d.time_mode.fTime, tc.first);
            EXPECT_FLOAT_EQ(d.time_mode.fLowLtdHeight, tc.second);
        }
    }
}

TEST(TriggerSettings, ExternalSignalAndOtherModes)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_TRUE(root.set("config.db", "trigger", "PhotoMode", "2"));
    ASSERT_TRUE(root.set("config.db", "trigger", "SignalTrigType", "2"));
    ASSERT_TRUE(root.set("config.db", "trigger", "PwmThreshold", "1.500000"));
    // Mode 2 fills the external-signal fields: the trigger type and the PWM threshold.
    MODE_DATA d {};
    ASSERT_EQ(getModeSwitchData(&d), 2);
    EXPECT_EQ(d.out_mode.cSignalTrigType, 2);
    EXPECT_FLOAT_EQ(d.out_mode.fPwmThreshold, 1.5f);

    // Off and unknown modes read nothing.
    for (const char *mode : {"0", "7"}) {
        // Modes 0 and 7 return their own number and leave every byte of the 0x5A-filled struct as
        // it was.
        ASSERT_TRUE(root.set("config.db", "trigger", "PhotoMode", mode));
        MODE_DATA untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        MODE_DATA e = untouched;
        EXPECT_EQ(getModeSwitchData(&e), std::atoi(mode));
        EXPECT_EQ(std::memcmp(&e, &untouched, sizeof e), 0);
    }
}

TEST(TriggerSettings, FailuresGiveMinusOne)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    ASSERT_TRUE(root.set("config.db", "trigger", "PhotoMode", nullptr));
    EXPECT_EQ(getTriggerMode(), 0); // a missing row reads as 0

    // With the table dropped, both readers return -1 and the PhotoMode failure is logged.
    ASSERT_TRUE(root.sql("config.db", "drop table trigger;"));
    MODE_DATA d {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(getTriggerMode(), -1);
    EXPECT_EQ(getModeSwitchData(&d), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("load parameter error: PhotoMode"), std::string::npos);

    // With the file removed, both readers return -1 and report the open failure, and the attempt
    // does not create the file.
    std::filesystem::remove(root.file("config.db"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(getTriggerMode(), -1);
    EXPECT_EQ(getModeSwitchData(&d), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("can't open database:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root.file("config.db")));
}

TEST(Conversions, ExposureToRegisterUnits)
{
    // Zero, negative and NaN inputs give 0, while 1e12 and infinity saturate to UINT32_MAX. 0.01
    // gives 0, 0.024 gives 1, and 4.992 gives 208, the same as 5.0.
    const struct {
        double ms;
        uint32_t reg;
    } cases[] = {
        {5.0, 208},         {0.024, 1},
        {0.01, 0},          {4.992, 208},
        {1000.0, 41666},    {0.0, 0},
        {-5.0, 0},          {std::nan(""), 0},
        {1e12, UINT32_MAX}, {std::numeric_limits<double>::infinity(), UINT32_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calcIntegralTimeRegVal(c.ms), c.reg) << c.ms;
}

// Field owners change the live record while others take copies; a copy never mixes two changes.
TEST(Record, CopiesAreConsistentWhileFieldsChange)
{
    // The record starts from its defaults. useRtkFlag is set to 1 to pair with the default channel
    // 0x3F, so the pairing the reader checks already holds before the owner thread starts.
    initConfiguration();
    updateConfiguration([](CONFIGURATION &c) { c.useRtkFlag = 1; }); // channel 0x3F goes with 1
    std::atomic<bool> done {false};
    std::thread owner([&done] {
        for (int i = 0; i < 20000; ++i) {
            // Both fields change inside one update: an even i gives 0 with 0x01, and an odd i
            // gives 1 with 0x3F.
            updateConfiguration([i](CONFIGURATION &c) {
                c.useRtkFlag = static_cast<uint8_t>(i & 1);
                c.channel = static_cast<uint8_t>(i & 1 ? 0x3F : 0x01);
            });
        }
        done = true;
    });
    // Counts copies in which one field of the pair has changed and the other has not. Any such
    // copy means getConfig saw half of an update.
    int torn = 0;
    // Copies keep being taken until the owner has made its last update.
    while (!done) {
        CONFIGURATION c = config();
        torn += (c.useRtkFlag == 1) != (c.channel == 0x3F);
    }
    owner.join();
    EXPECT_EQ(torn, 0);
    // setPhotoFormatPara also writes the live record, so the next copy shows the new format.
    setPhotoFormatPara(PARA_PIC_JPEG);
    EXPECT_EQ(config().photoFormat, PARA_PIC_JPEG);
}

TEST(FlightId, SeventeenLettersAndANul)
{
    // After initConfiguration the identifier holds FLIGHT_ID_LEN letters followed by a NUL, so the
    // array has FLIGHT_ID_LEN + 1 entries.
    initConfiguration();
    CONFIGURATION c = config();
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < FLIGHT_ID_LEN; ++i)
        EXPECT_NE(letters.find(static_cast<char>(c.flightId[i])), std::string::npos) << i;
    EXPECT_EQ(c.flightId[FLIGHT_ID_LEN], 0);
}

TEST(CurrentTime, MatchesTheClock)
{
    // The precise clock: time() reads a coarse one that may still show the last second.
    auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    // The call is bracketed by two clock readings. The time it reports, turned back into seconds,
    // must fall between them.
    std::time_t before = now();
    CURRENT_TIME t {};
    getCurrentTime(&t);
    std::time_t after = now();
    struct tm tmv {};
    // Seeding the struct from localtime_r gives mktime the same zone and daylight-saving fields,
    // so the local-time fields set below convert back to the same instant.
    localtime_r(&after, &tmv);
    tmv.tm_year = t.iYear - 1900;
    tmv.tm_mon = t.chMon - 1;
    tmv.tm_mday = t.chDay;
    tmv.tm_hour = t.chHour;
    tmv.tm_min = t.chMin;
    tmv.tm_sec = t.chSec;
    std::time_t back = std::mktime(&tmv);
    EXPECT_GE(back, before);
    EXPECT_LE(back, after);
    // The milliseconds part must lie between 0 and 999.
    EXPECT_GE(t.chMil, 0);
    EXPECT_LE(t.chMil, 999);
}

} // namespace

namespace {

// A calibration file that cannot be used is said on the card once, with its reason; the
// settings still load.
TEST(ConfigCalibration, AnUnusableCalibrationFileIsReportedOnTheCardOnce)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    // The card folder must exist for the log to be written into it.
    root.mkdirs("run/media/mmcblk0p1");
    // Replaces the factory calibration file with an INI whose BlackLevel is not a number.
    std::ofstream(root.file("calibrationData.ini"), std::ios::trunc) << "[CalibrationCoefficient1]\nBlackLevel=zz\n";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Two loads: both succeed despite the bad file, and the second must not repeat the report.
    EXPECT_EQ(loadConfig(), 0);
    EXPECT_EQ(loadConfig(), 0);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::ifstream in(root / "run/media/mmcblk0p1/log1.txt");
    // Reads the whole card log into one string.
    const std::string card((std::istreambuf_iterator<char>(in)), {});
    const std::string line = "calibrationData.ini unusable ([CalibrationCoefficient1] has no RadiometricCalibration1)";
    const std::size_t at = card.find(line);
    EXPECT_NE(at, std::string::npos) << card;
    // Searching again from just past the first hit finds a second report, if the second load wrote
    // one.
    EXPECT_EQ(card.find(line, at + 1), std::string::npos) << "reported twice";
}

} // namespace
