// The SD card state, its capacities and the card record of the health thread; the numbered picture
// folders; the per-capture snapshot of the sensor cache.
#include "health.h"
#include "storage.h"

#include "card_root.h"
#include "peripheral_cache.h"
#include "photo_records.h"
#include "settings_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

// The settings module's loader and copies, declared on photo_records.h's records (config.h and
// calibration.h define the same records and cannot share this file with photo_records.h).
int loadConfig();
int getCameraInfo(CAMERA_PRODUCT_INFO *info);
int getCalibrationData(CAMERA_CALIBRATION_PARA *para);

namespace {

namespace fs = std::filesystem;

class Storage : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPicDir();
        setStatusBits(0xFFFF, false);
    }
    CardRoot root;
};

TEST_F(Storage, FreeSpaceOfFiveHundredMiBIsTheWriteLimit)
{
    struct {
        unsigned long freeMiB;
        int writeEnable;
        bool capBit;
    } cases[] = {{499, 0, true}, {500, 1, false}, {0, 0, true}, {501, 1, false}};
    for (const auto &c : cases) {
        root.limitFreeMiB(c.freeMiB);
        checkSdCardStatus();
        SDStatus s {};
        getcameraSdStatus(&s);
        EXPECT_EQ(s.freeCapacity, c.freeMiB) << c.freeMiB;
        EXPECT_EQ(s.SDWriteEnable, c.writeEnable) << c.freeMiB;
        EXPECT_EQ(getSDWriteEnable(), c.writeEnable) << c.freeMiB;
        EXPECT_EQ((getCameraStatus() & STORAGE_CAP_BIT) != 0, c.capBit) << c.freeMiB;
        EXPECT_EQ(s.SDFormatEnable, 1);
        EXPECT_EQ(s.sdCardHealth, 1);
        EXPECT_GT(s.totalCapacity, s.freeCapacity);
        EXPECT_EQ(getCameraStatus() & NO_STORAGE_DEV_BIT, 0);
    }
}

TEST_F(Storage, CapacitiesByType)
{
    root.limitFreeMiB(700);
    uint32_t total = 0, used = 0, freeMiB = 0;
    ASSERT_EQ(getStorageInfo(&total, STORAGE_TOTAL), 0);
    ASSERT_EQ(getStorageInfo(&used, STORAGE_USED), 0);
    ASSERT_EQ(getStorageInfo(&freeMiB, STORAGE_FREE), 0);
    EXPECT_EQ(freeMiB, 700u);
    EXPECT_EQ(used, total - 700u);

    uint32_t v = 123;
    EXPECT_EQ(getStorageInfo(&v, 4), -1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getStorageInfo(&v, 0), -1);

    // Without the mount folder the file system cannot be queried.
    fs::remove_all(root.mount());
    v = 123;
    EXPECT_EQ(getStorageInfo(&v, STORAGE_FREE), -1);
    EXPECT_EQ(v, 0u);
}

TEST_F(Storage, CardStatesAndWhatTheCheckMakesOfThem)
{
    enum Card { IN, OUT, PROTECTED };
    struct {
        Card card;
        int state;
        const char *printed;
    } cases[] = {
        {IN, SD_CARD_OK, ""},
        {OUT, SD_CARD_NONE, "no sd card!"},
        {PROTECTED, SD_CARD_WRITE_PROTECT, "sd card write protect!"},
        {IN, SD_CARD_OK, ""}, // and back: the bit clears again
    };
    for (const auto &c : cases) {
        root.insertCard();
        if (c.card == OUT)
            root.pullCard();
        if (c.card == PROTECTED)
            root.protectCard();
        testing::internal::CaptureStdout();
        EXPECT_EQ(getSdCardState(), c.state);
        checkSdCardStatus();
        std::string out = testing::internal::GetCapturedStdout();
        if (*c.printed)
            EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("sd card"), std::string::npos) << out;

        SDStatus s {};
        getcameraSdStatus(&s);
        bool usable = c.state == SD_CARD_OK;
        EXPECT_EQ((getCameraStatus() & NO_STORAGE_DEV_BIT) != 0, !usable) << c.state;
        EXPECT_EQ(getCameraStatus() & STORAGE_WRITE_PROTECT_BIT, 0);
        EXPECT_EQ(s.SDFormatEnable, usable ? 1 : 0);
        EXPECT_EQ(getSDFormatEnable(), usable ? 1 : 0);
        EXPECT_EQ(s.sdCardHealth, usable ? 1 : 0);
        if (!usable) {
            EXPECT_EQ(s.totalCapacity, 0u);
            EXPECT_EQ(s.freeCapacity, 0u);
            EXPECT_EQ(s.SDWriteEnable, 0);
        }
    }
}

// A card in the slot whose picture folder is not its mount point (a failed mount leaves the
// folder on the board's own file system) is no card to write to, though a format may still run
// on it. The virtual board tells by its card state; the board by its mount table, which, when
// there is one under the root, is what counts.
TEST_F(Storage, ACardThatIsNotMountedOnThePictureFolderIsNoCard)
{
    const char *cardOnFolder = "/dev/mmcblk0p1 /run/media/mmcblk0p1 vfat rw,relatime 0 0\n";
    struct {
        const char *what;
        const char *mountedState; // null: no state file
        const char *mountTable;   // null: no mount table
        bool usable;
    } cases[] = {
        {"virtual board, mounted", "1\n", nullptr, true},
        {"virtual board, mount failed", "0\n", nullptr, false},
        {"virtual board without a card state", nullptr, nullptr, true},
        {"board, card mounted on the folder", "0\n", cardOnFolder, true},
        {"board, mount failed", "1\n", "/dev/root / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n", false},
        {"board, card mounted elsewhere", "1\n", "/dev/mmcblk0p1 /mnt vfat rw 0 0\n", false},
        {"board, another device on the folder", "1\n", "/dev/sda1 /run/media/mmcblk0p1 vfat rw 0 0\n", false},
        {"board, mounted again", "1\n", cardOnFolder, true},
    };
    root.limitFreeMiB(800);
    root.mkdirs("proc");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root / "run/board/sd_mounted");
        fs::remove(root / "proc/mounts");
        if (c.mountedState)
            root.write("run/board/sd_mounted", c.mountedState);
        if (c.mountTable)
            root.write("proc/mounts", c.mountTable);
        testing::internal::CaptureStdout();
        checkSdCardStatus();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("sd card not mounted!") != std::string::npos, !c.usable) << out;

        SDStatus s {};
        getcameraSdStatus(&s);
        EXPECT_EQ((getCameraStatus() & NO_STORAGE_DEV_BIT) != 0, !c.usable);
        EXPECT_EQ(s.sdCardHealth, c.usable ? 1 : 0);
        EXPECT_EQ(s.SDWriteEnable, c.usable ? 1 : 0);
        EXPECT_EQ(getSDWriteEnable(), c.usable ? 1 : 0);
        EXPECT_EQ(getSDFormatEnable(), 1);
        EXPECT_EQ(s.freeCapacity, c.usable ? 800u : 0u);
        // The folder's file system is not the card's: no capacity is reported for it.
        uint32_t freeMiB = 123;
        EXPECT_EQ(getStorageInfo(&freeMiB, STORAGE_FREE), c.usable ? 0 : -1);
        EXPECT_EQ(freeMiB, c.usable ? 800u : 0u);
    }
}

TEST_F(Storage, TheLowestFreeFolderNumberFillsAGap)
{
    fs::create_directory(root.mount() + "/IMG_SET_000");
    fs::create_directory(root.mount() + "/IMG_SET_002");
    testing::internal::CaptureStdout();
    int n = checkDirNum();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 1);
    EXPECT_NE(out.find("access 1\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(creatPicDir(n), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(root.exists("run/media/mmcblk0p1/IMG_SET_001"));
    EXPECT_NE(out.find("dir name:" + root.mount() + "/IMG_SET_001"), std::string::npos) << out;
    EXPECT_EQ(getPicDirNum(), 1);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(root.mount() + "/IMG_SET_001").permissions() & fs::perms::all, fs::perms(0755 & ~mask));
    EXPECT_EQ(checkDirNum(), 3);
}

TEST_F(Storage, AllNineHundredNinetyNineTaken)
{
    for (int n = 0; n < 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/IMG_SET_%03d", n);
        fs::create_directory(root.mount() + name);
    }
    testing::internal::CaptureStdout();
    int n = checkDirNum();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, -1);
    EXPECT_NE(out.find("access 999\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    EXPECT_EQ(creatPicDir(n), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mkdir = " + root.mount() + "/IMG_SET_000, ret=-1"), std::string::npos) << out;
    EXPECT_EQ(getPicDirNum(), -1);
    EXPECT_FALSE(root.exists("run/media/mmcblk0p1/IMG_SET_999"));
}

TEST_F(Storage, WithoutTheCardNoFolderIsMade)
{
    fs::remove_all(root.mount());
    for (int call = 0; call < 3; ++call) {
        testing::internal::CaptureStdout();
        int r = call == 0 ? checkDirNum() : call == 1 ? creatPicDir(0) : getPicDir(nullptr, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, -1) << call;
        EXPECT_NE(out.find("SD card not insert!"), std::string::npos) << call << out;
    }
    EXPECT_FALSE(root.exists("run/media/mmcblk0p1"));
}

TEST_F(Storage, CurrentFolderWithItsReflectanceTwinAndANewOneWhenItVanishes)
{
    char set[PIC_DIR_BUF], ref[PIC_DIR_BUF];
    // None yet: the first call makes 000.
    ASSERT_EQ(getPicDir(set, nullptr), 0);
    EXPECT_EQ(std::string(set), root.mount() + "/IMG_SET_000");
    EXPECT_FALSE(root.exists("run/media/mmcblk0p1/IMG_REF_000"));

    // Picture making opens 001; the reflectance folder comes with it on demand.
    ASSERT_EQ(creatPicDir(checkDirNum()), 0);
    ASSERT_EQ(getPicDir(set, ref), 0);
    EXPECT_EQ(std::string(set), root.mount() + "/IMG_SET_001");
    EXPECT_EQ(std::string(ref), root.mount() + "/IMG_REF_001");
    EXPECT_TRUE(fs::is_directory(ref));

    // A formatted card: the folder is gone and numbering starts again at 000.
    fs::remove_all(root.mount() + "/IMG_SET_000");
    fs::remove_all(root.mount() + "/IMG_SET_001");
    fs::remove_all(root.mount() + "/IMG_REF_001");
    ASSERT_EQ(getPicDir(set, ref), 0);
    EXPECT_EQ(std::string(set), root.mount() + "/IMG_SET_000");
    EXPECT_EQ(std::string(ref), root.mount() + "/IMG_REF_000");
    EXPECT_EQ(getPicDirNum(), 0);

    // A buffer too small for the path is refused rather than cut.
    char tiny[8];
    EXPECT_EQ(getPicDir(tiny, nullptr, sizeof tiny), -1);
}

// Temporaries of picture writes cut short are cleared when the card is found usable again; nothing
// else goes, and a card that stayed in is not swept under a write in progress.
TEST_F(Storage, ACardFoundAgainLosesTheTemporariesOfCutWritesAndNothingElse)
{
    const std::string set = root.mount() + "/IMG_SET_000/";
    const std::string ref = root.mount() + "/IMG_REF_000/";
    fs::create_directories(set);
    fs::create_directories(ref);
    fs::create_directories(root.mount() + "/notes");
    struct Case {
        std::string path;
        bool removed;
    } cases[] = {
        {set + ".ZQ350_0002_450nm.tif.a1B2c3", true},
        {ref + ".ZQ350_REF_0002_450nm.jpg.Zz9Yy8", true},
        {set + "ZQ350_0001_450nm.tif", false},         // a complete picture
        {set + ".ZQ350_0002_555nm.tif.a1B2c", false},  // not a temporary's name
        {set + ".ZQ350_0002_555nm.tif.a1B2c-", false}, // nor this
        {set + ".hidden", false},
        {root.mount() + "/notes/.plan.txt.a1B2c3", false}, // outside the picture folders
    };
    auto plant = [&] {
        for (const auto &c : cases)
            std::ofstream(c.path) << "x";
    };
    plant();
    root.pullCard();
    checkSdCardStatus();
    for (const auto &c : cases)
        EXPECT_TRUE(fs::exists(c.path)) << "no card, nothing swept: " << c.path;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "card back" : "card in again after a write was cut");
        if (round == 1) {
            plant();
            root.pullCard();
            checkSdCardStatus();
        }
        root.insertCard();
        checkSdCardStatus();
        for (const auto &c : cases)
            EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
    }

    // The card stays in: a temporary seen now belongs to a write under way.
    plant();
    checkSdCardStatus();
    EXPECT_TRUE(fs::exists(cases[0].path));
}

TEST(TiffInfo, SnapshotCopiesTheCacheAndLeavesTheRest)
{
    resetPeripheralCache();
    {
        TiffLockGuard g;
        peripheralCache.tiff_comcu.mcu_baro.temperature = 41.5f;
        peripheralCache.tiff_comcu.mcuStatus = 3;
        peripheralCache.tiff_dls.dls_gps.gps_year = 2024;
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        peripheralCache.tiff_dls.dls_irradiance[17] = 1.25f;
        std::memcpy(peripheralCache.tiff_dls.dlsSN, "DLS000000042", 12);
        peripheralCache.rtk_info.rtk_latitude = 30.5;
        peripheralCache.rtk_info.rtk_info_update = true;
    }
    CameraTiffInfo info {};
    info.localTime.iYear = 1999;
    info.camera_product_info.productID[0] = 'Z';
    ASSERT_EQ(getTiffInfo(&info), 0);
    EXPECT_FLOAT_EQ(info.tiff_comcu.mcu_baro.temperature, 41.5f);
    EXPECT_EQ(info.tiff_comcu.mcuStatus, 3);
    EXPECT_EQ(info.tiff_dls.dls_gps.gps_year, 2024);
    EXPECT_EQ(info.tiff_dls.dls_gps.gps_fixType, 3u);
    EXPECT_FLOAT_EQ(info.tiff_dls.dls_irradiance[17], 1.25f);
    EXPECT_EQ(std::string(info.tiff_dls.dlsSN, 12), "DLS000000042");
    EXPECT_DOUBLE_EQ(info.rtk_info.rtk_latitude, 30.5);
    EXPECT_TRUE(info.rtk_info.rtk_info_update);
    EXPECT_EQ(info.localTime.iYear, 1999);
    EXPECT_EQ(info.camera_product_info.productID[0], 'Z');
    EXPECT_EQ(getTiffInfo(nullptr), -1);
    resetPeripheralCache();
}

TEST(TiffInfo, TheMetadataRecordGetsTheProductAndCalibrationRecords)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    loadConfig();
    CameraTiffInfo rec {};
    ASSERT_EQ(handTiffRecords(&rec), 0);
    CAMERA_PRODUCT_INFO product {};
    getCameraInfo(&product);
    EXPECT_EQ(std::memcmp(&rec.camera_product_info, &product, sizeof product), 0);
    EXPECT_NE(product.productID[0], 0); // the factory record has a serial number
    CAMERA_CALIBRATION_PARA cal[CAMERA_BAND_NUM];
    getCalibrationData(cal);
    ASSERT_NE(rec.pstCameraCalibrationParaDeliver, nullptr);
    EXPECT_EQ(std::memcmp(rec.pstCameraCalibrationParaDeliver, cal, sizeof cal), 0);
    EXPECT_NE(cal[0].BlackLevel, 0);
    EXPECT_EQ(handTiffRecords(nullptr), -1);
}

} // namespace
