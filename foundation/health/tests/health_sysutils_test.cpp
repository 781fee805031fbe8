// The SD card format and the clock against the real vtxsysd in its simulation profile (so they act
// on the virtual board only), and the time-zone conversions.
#include "sysutils.h"

#include "card_root.h"
#include "config_db.h"
#include "factory.h"
#include "health.h"
#include "peripheral_cache.h"
#include "storage.h"
#include "test_process.h"
#include "vtxexec.h"
#include "vtxsysd_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- time zones ----

TEST(TimeZone, ChinaRegionAndLongitudeZones)
{
    struct {
        double lat, lon;
        int offset;
    } cases[] = {
        {30.0, 104.0, 8},   {48.1, 11.6, 1},  {40.7, -74.0, -5},  {0.0, 7.4, 0},
        {0.0, 7.6, 1},      {17.9, 75.0, 8},  {53.0, 125.0, 8},   {45.0, 130.0, 8},
        {39.9, 130.0, 9},   {17.8, 104.0, 7}, {0.0, -7.6, -1},    {0.0, 0.0, 0},
        {-33.9, 151.2, 10}, {0.0, 180.0, 12}, {0.0, -180.0, -12}, {0.0, std::numeric_limits<double>::quiet_NaN(), 0},
        {0.0, 1e300, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calculateTimezone(c.lat, c.lon), c.offset) << c.lat << ", " << c.lon;
}

TEST(TimeZone, UtcToLocalCrossesDaysMonthsAndYears)
{
    struct {
        double lat, lon; // position giving the offset
        TimeConvertInfo utc, local;
    } cases[] = {
        {40.7, -74.0, {2024, 3, 1, 2}, {2024, 2, 29, 21}},  // leap February
        {30.0, 104.0, {2023, 12, 31, 20}, {2024, 1, 1, 4}}, // into a new year
        {40.7, -74.0, {2024, 1, 1, 1}, {2023, 12, 31, 20}}, // back into the old year
        {40.7, -74.0, {2023, 3, 1, 2}, {2023, 2, 28, 21}},  // common February
        {40.7, -74.0, {2100, 3, 1, 2}, {2100, 2, 28, 21}},  // a century is no leap year
        {40.7, -74.0, {2000, 3, 1, 2}, {2000, 2, 29, 21}},  // every 400 years it is
        {30.0, 104.0, {2024, 2, 28, 20}, {2024, 2, 29, 4}},  {30.0, 104.0, {2024, 4, 30, 16}, {2024, 5, 1, 0}},
        {30.0, 104.0, {2024, 4, 30, 15}, {2024, 4, 30, 23}}, {48.1, 11.6, {2024, 6, 15, 10}, {2024, 6, 15, 11}},
    };
    for (const auto &c : cases) {
        TimeConvertInfo out {};
        ASSERT_EQ(UTCToLocalTime(c.lat, c.lon, &c.utc, &out), 0);
        EXPECT_EQ(out.year, c.local.year) << c.utc.year << "-" << c.utc.month << "-" << c.utc.day << " " << c.utc.hour;
        EXPECT_EQ(out.month, c.local.month) << c.utc.month << "-" << c.utc.day;
        EXPECT_EQ(out.day, c.local.day) << c.utc.month << "-" << c.utc.day;
        EXPECT_EQ(out.hour, c.local.hour) << c.utc.month << "-" << c.utc.day;
    }
    TimeConvertInfo bad {2024, 13, 1, 0}, out {};
    EXPECT_EQ(UTCToLocalTime(0, 0, &bad, &out), -1);
    EXPECT_EQ(UTCToLocalTime(0, 0, nullptr, &out), -1);
}

// ---- against vtxsysd ----

// One virtual board and one vtxsysd for the whole program: the command channel is opened once.
using Board = VtxsysdBoard;
const auto *const board = ::testing::AddGlobalTestEnvironment(new Board);

std::string readKey(const char *key)
{
    SettingsDb db;
    char value[CONFIG_TEXT_BUF] = {};
    if (db.open(CONFIG_DB_PATH) == 0)
        ReadDBItemByName(db.get(), "config", key, value, sizeof value - 1);
    return value;
}

const char *const TRANS_KEYS[] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};

// What the format asked of the later layers.
std::vector<int> pauseCalls;
std::atomic<int> resets {0}, storageChecks {0};
std::atomic<uint16_t> statusDuringClear {0};
void setTriggerPause(uint8_t on) { pauseCalls.push_back(on); }
void resetCaptureNum()
{
    ++resets;
    statusDuringClear = getCameraStatus();
}
void setStorageCheckFlag() { ++storageChecks; }

class Format : public ::testing::Test {
protected:
    void SetUp() override
    {
        CardRoot &r = *Board::root;
        r.insertCard();
        r.write("run/board/sd_present", "1\n");
        r.write("run/board/sd_mounted", "1\n");
        fs::remove_all(r / "run/board/sdcard");
        r.mkdirs("run/board/sdcard");
        r.mkdirs("run/media/mmcblk0p1/IMG_SET_000");
        r.write("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif", "pixels");
        for (const char *k : TRANS_KEYS)
            UpdateConfigDirect("config", k, "7");
        pauseCalls.clear();
        resets = 0;
        storageChecks = 0;
        statusDuringClear = 0;
        setStatusBits(0xFFFF, false);
        setFormatLinks({setTriggerPause, resetCaptureNum, setStorageCheckFlag});
    }
    void TearDown() override { setFormatLinks({}); }

    // Starts a format after a fresh card check and waits for its result.
    int format(std::string &out)
    {
        checkSdCardStatus();
        testing::internal::CaptureStdout();
        EXPECT_EQ(beginToFormatSDCard(), 0);
        // No check of the result here: a format refused at once may already have failed, and a
        // failure message inside the captured output would be lost. APollerNeverSeesTheLastResult
        // covers what a poller sees.
        bool done = eventually([] { return getFormatSDResult() != SD_FORMAT_RUNNING; }, 15000);
        out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done);
        EXPECT_NE(out.find("begin to ClearSDCardContentThread"), std::string::npos);
        return getFormatSDResult();
    }
    std::string keys() const
    {
        std::string all;
        for (const char *k : TRANS_KEYS)
            all += readKey(k) + ",";
        return all;
    }
    CardRoot &r = *Board::root;
};

TEST_F(Format, EmptiesTheVirtualCardAndStartsTheCountersAgain)
{
    std::string out;
    EXPECT_EQ(format(out), SD_FORMAT_DONE);
    EXPECT_NE(out.find("SD card format success"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(r.mount()));
    EXPECT_TRUE(fs::is_empty(r / "run/board/sdcard"));
    EXPECT_EQ(slurpFile(r / "run/board/sd_mounted"), "1\n");
    EXPECT_EQ(keys(), "0,1,0,1,");
    EXPECT_EQ(resets.load(), 1);
    EXPECT_NE(statusDuringClear.load() & STORAGE_FORMAT_BIT, 0);
    EXPECT_EQ(getCameraStatus() & STORAGE_FORMAT_BIT, 0);
    EXPECT_EQ(storageChecks.load(), 1);
    EXPECT_EQ(pauseCalls, (std::vector<int> {1, 0}));
}

TEST_F(Format, WithoutACardNothingRuns)
{
    r.pullCard();
    std::string out;
    EXPECT_EQ(format(out), SD_FORMAT_FAILED);
    EXPECT_TRUE(r.exists("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif"));
    EXPECT_EQ(slurpFile(r / "run/board/sd_mounted"), "1\n"); // no umount ran
    EXPECT_EQ(keys(), "7,7,7,7,");
    EXPECT_EQ(resets.load(), 0);
    EXPECT_EQ(storageChecks.load(), 0);
    EXPECT_EQ(pauseCalls, (std::vector<int> {1, 0}));
    EXPECT_EQ(getCameraStatus() & STORAGE_FORMAT_BIT, 0);
}

TEST_F(Format, AWriteProtectedCardIsRefused)
{
    r.protectCard();
    std::string out;
    EXPECT_EQ(format(out), SD_FORMAT_FAILED);
    EXPECT_TRUE(r.exists("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif"));
    EXPECT_EQ(keys(), "7,7,7,7,");
}

TEST_F(Format, AFailingUnmountLeavesTheCardAsItWas)
{
    // vtxsysd's umount refuses a card that is not mounted; mkfs would empty the stored files.
    r.write("run/board/sd_mounted", "0\n");
    r.write("run/board/sdcard/kept.tif", "stored");
    std::string out;
    EXPECT_EQ(format(out), SD_FORMAT_FAILED);
    EXPECT_NE(out.find("Failed to clear SD card!"), std::string::npos) << out;
    EXPECT_EQ(out.find("SD card format success"), std::string::npos);
    EXPECT_EQ(slurpFile(r / "run/board/sdcard/kept.tif"), "stored");
    EXPECT_TRUE(r.exists("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif"));
    EXPECT_EQ(keys(), "7,7,7,7,");
    EXPECT_EQ(resets.load(), 0);
    EXPECT_EQ(getCameraStatus() & STORAGE_FORMAT_BIT, 0);
}

TEST_F(Format, AFailedFormatAfterTheUnmountLosesNoFile)
{
    // The node is there but the card does not answer the format: mkfs fails once unmounted.
    r.write("run/board/sd_present", "0\n");
    std::string out;
    EXPECT_EQ(format(out), SD_FORMAT_FAILED);
    EXPECT_NE(out.find("Failed to clear SD card!"), std::string::npos) << out;
    EXPECT_EQ(slurpFile(r / "run/board/sdcard/IMG_SET_000/ZQ350_0001_450nm.tif"), "pixels");
    EXPECT_EQ(keys(), "7,7,7,7,");
    // With the card answering again it mounts with its files.
    r.write("run/board/sd_present", "1\n");
    ASSERT_EQ(executeManualCommand("mount /dev/mmcblk0p1 /run/media/mmcblk0p1", 1), 0);
    EXPECT_EQ(slurpFile(r.mount() + "/IMG_SET_000/ZQ350_0001_450nm.tif"), "pixels");
}

TEST_F(Format, APollerNeverSeesTheLastResult)
{
    std::string out;
    ASSERT_EQ(format(out), SD_FORMAT_DONE);
    r.pullCard();
    checkSdCardStatus();
    testing::internal::CaptureStdout();
    beginToFormatSDCard();
    int first = getFormatSDResult();
    EXPECT_TRUE(eventually([] { return getFormatSDResult() == SD_FORMAT_FAILED; }));
    testing::internal::GetCapturedStdout();
    // Without a card the new format may already have failed; the old "done" must never show.
    EXPECT_NE(first, SD_FORMAT_DONE);
}

// ---- clock ----

void setGpsTime(int year, int month, int day, int hour, int min, int sec, uint32_t fix)
{
    TiffLockGuard g;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    gps.gps_year = year;
    gps.gps_month = month;
    gps.gps_day = day;
    gps.gps_hour = hour;
    gps.gps_min = min;
    gps.gps_sec = sec;
    gps.gps_fixType = fix;
}

// The virtual board's clock now, UTC seconds.
long long boardNow()
{
    std::string s = slurpFile(*Board::root / "run/board/clock_offset");
    return static_cast<long long>(std::time(nullptr)) + (s.empty() ? 0 : std::stoll(s));
}

long long utcSeconds(int year, int month, int day, int hour, int min, int sec)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return static_cast<long long>(timegm(&t));
}

class Clock : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPeripheralCache();
        fs::remove(*Board::root / "run/board/clock_offset");
    }
    void TearDown() override { resetPeripheralCache(); }
};

TEST_F(Clock, SetOnValidTimeOnAFirstFixAndOnEveryNewHour)
{
    struct {
        int year, hour;
        uint32_t fix;
        int expected;
    } steps[] = {
        {0, 7, 3, DATE_SYNC_INVALID}, {24, 7, 3, DATE_SYNC_INVALID}, // no valid GPS time yet
        {2024, 7, 2, DATE_SYNC_SET},                                 // first valid time
        {2024, 7, 2, DATE_SYNC_IDLE}, {2024, 7, 3, DATE_SYNC_SET},   // the 3-D fix arrives
        {2024, 7, 3, DATE_SYNC_IDLE}, {2024, 7, 2, DATE_SYNC_IDLE},
        {2024, 7, 3, DATE_SYNC_IDLE}, // a fix again: seen already
        {2024, 8, 3, DATE_SYNC_SET},  {2024, 8, 3, DATE_SYNC_IDLE},
    };
    DateTimeSyncState state;
    int n = 0;
    for (const auto &s : steps) {
        setGpsTime(s.year, 5, 6, s.hour, 8, 9, s.fix);
        testing::internal::CaptureStdout();
        int r = updateDateTimePass(state);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, s.expected) << "step " << n;
        bool printed = out.find("time sync:") != std::string::npos;
        EXPECT_EQ(printed, s.expected == DATE_SYNC_SET) << "step " << n << out;
        if (s.expected == DATE_SYNC_SET) {
            char line[64];
            std::snprintf(line, sizeof line, "time sync:date 0506%02d08%04d.09\n", s.hour, s.year);
            EXPECT_NE(out.find(line), std::string::npos) << out;
            // The virtual board's clock, not this machine's, now shows the GPS time.
            EXPECT_NEAR(static_cast<double>(boardNow()), static_cast<double>(utcSeconds(s.year, 5, 6, s.hour, 8, 9)),
                        5.0);
        }
        ++n;
    }
}

TEST_F(Clock, AFailedDateWaitsForTheNextHour)
{
    DateTimeSyncState state;
    setGpsTime(2024, 13, 6, 7, 8, 9, 3); // a month the date tool refuses
    testing::internal::CaptureStdout();
    EXPECT_EQ(updateDateTimePass(state), DATE_SYNC_FAILED);
    EXPECT_EQ(updateDateTimePass(state), DATE_SYNC_IDLE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to update time to system!"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(*Board::root / "run/board/clock_offset"));
    setGpsTime(2024, 5, 6, 8, 0, 0, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(updateDateTimePass(state), DATE_SYNC_SET);
    testing::internal::GetCapturedStdout();
}

TEST_F(Clock, TheThreadSetsTheBoardClockOnceTheGpsTimeIsValid)
{
    setGpsTime(2024, 5, 6, 7, 8, 9, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(updateDateTime(), 0);
    bool set = eventually([] { return fs::exists(*Board::root / "run/board/clock_offset"); });
    stopUpdateDateTime();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(set) << out;
    EXPECT_NE(out.find("@new thread startup UpdateDateTimeThread pid:"), std::string::npos);
    EXPECT_NEAR(static_cast<double>(boardNow()), static_cast<double>(utcSeconds(2024, 5, 6, 7, 8, 9)), 5.0);
}

} // namespace
