// The virtual SD card as the camera's storage code sees it: pulled out, put back, write-protected
// and capped, with the card's files travelling with it.
#include "board.h"
#include "health.h"
#include "sd_card.h"
#include "storage.h"
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh board root and a reset picture directory, so folder numbering starts
// again at IMG_SET_000.
class SdCard : public ::testing::Test {
protected:
    TestRoot root;
    void SetUp() override
    {
        ASSERT_EQ(initBoardRoot(root.path(), true), 0);
        resetPicDir();
    }
    // Paths under the card's mount folder; an empty rel gives the mount folder itself, which
    // exists only while the card is in.
    std::string mount(const std::string &rel = "") const { return root / ("run/media/mmcblk0p1/" + rel); }
    // getSdCardState prints to stdout; the output is captured and dropped so only the returned
    // state matters.
    static int state()
    {
        testing::internal::CaptureStdout();
        int s = getSdCardState();
        testing::internal::GetCapturedStdout();
        return s;
    }
};

TEST_F(SdCard, PulledCardTakesItsFilesAndComesBackWithThem)
{
    VirtualSdCard card(root.path());
    ASSERT_EQ(state(), SD_CARD_OK);
    fs::create_directories(mount("IMG_SET_000"));
    std::FILE *f = std::fopen(mount("IMG_SET_000/a.tif").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("pixels", f);
    std::fclose(f);

    // pull, insert, setWriteProtect and setFreeLimitMiB return an empty string on success and a
    // message when refused.
    ASSERT_EQ(card.pull(), "");
    EXPECT_EQ(state(), SD_CARD_NONE);
    EXPECT_FALSE(fs::exists(mount())) << "the automounter removes the mount folder";
    EXPECT_NE(card.pull(), "") << "a card already out cannot be pulled";
    EXPECT_EQ(card.status(), "card out mounted=0 protected=0 free_limit_mib=none");

    ASSERT_EQ(card.insert(), "");
    EXPECT_EQ(state(), SD_CARD_OK);
    // The file written before the pull is back with its contents, so the card keeps its files
    // while out.
    EXPECT_EQ(slurpFile(mount("IMG_SET_000/a.tif")), "pixels");
    EXPECT_NE(card.insert(), "");
}

TEST_F(SdCard, TheCheckOpensANewFolderAfterTheCardWasOut)
{
    VirtualSdCard card(root.path());
    char dir[256], ref[256];
    ASSERT_EQ(getPicDir(dir, ref, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), mount("IMG_SET_000"));

    // Pulling makes the next status check raise NO_STORAGE_DEV_BIT and disable writing;
    // reinserting and checking again clears the bit and opens the next folder.
    ASSERT_EQ(card.pull(), "");
    testing::internal::CaptureStdout();
    checkSdCardStatus();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(getCameraStatus() & NO_STORAGE_DEV_BIT);
    EXPECT_EQ(getSDWriteEnable(), 0);

    ASSERT_EQ(card.insert(), "");
    testing::internal::CaptureStdout();
    checkSdCardStatus();
    ASSERT_EQ(getPicDir(dir, ref, sizeof dir), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(getCameraStatus() & NO_STORAGE_DEV_BIT);
    EXPECT_EQ(std::string(dir), mount("IMG_SET_001")) << "the returned card's old folder is left as it was";
}

TEST_F(SdCard, WriteProtectAndFreeSpaceCap)
{
    VirtualSdCard card(root.path());
    ASSERT_EQ(card.setWriteProtect(true), "");
    EXPECT_EQ(state(), SD_CARD_WRITE_PROTECT);
    ASSERT_EQ(card.setWriteProtect(false), "");
    EXPECT_EQ(state(), SD_CARD_OK);

    // With a 499 MiB cap the reported free space is exactly 499 and writing is disabled; -1
    // removes the cap again.
    ASSERT_EQ(card.setFreeLimitMiB(499), "");
    testing::internal::CaptureStdout();
    checkSdCardStatus();
    testing::internal::GetCapturedStdout();
    uint32_t freeMiB = 0;
    ASSERT_EQ(getStorageInfo(&freeMiB, STORAGE_FREE), 0);
    EXPECT_EQ(freeMiB, 499u);
    EXPECT_EQ(getSDWriteEnable(), 0);
    ASSERT_EQ(card.setFreeLimitMiB(-1), "");
    ASSERT_EQ(getStorageInfo(&freeMiB, STORAGE_FREE), 0);
    EXPECT_GT(freeMiB, 499u);

    // Write protection can only be switched while a card is in.
    ASSERT_EQ(card.pull(), "");
    EXPECT_NE(card.setWriteProtect(true), "") << "no card, no switch";
}

} // namespace
