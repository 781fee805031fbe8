// The image-transmission walk against a card and a command server (vtxsysd) on a virtual-board
// root: which files one pass queues and in which order, when it moves to the next folder, where
// the tags are stored as files are handed over or dropped, and a file too large for a transmission
// block. The command channel is a file-stream channel of the test's own with no transmit loop, so
// what a pass queued stays in its queue.
#include "image_transmit.h"

#include "config.h"
#include "factory.h"
#include "mempool.h"
#include "mop_channel_service.h"
#include "osdk_server.h"
#include "vtxexec.h"

#include "vtxsysd_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The pool is taken once for the program, like the camera's.
class Board : public VtxsysdBoard {
    void ready() override { memp_init(); }
};
const auto *const board = ::testing::AddGlobalTestEnvironment(new Board);

constexpr const char *BANDS[6] = {"450", "555", "660", "720", "750", "840"};

class ImageTransmit : public ::testing::Test {
protected:
    void SetUp() override
    {
        CardRoot &r = *VtxsysdBoard::root;
        for (const auto &e : fs::directory_iterator(card()))
            if (e.path().filename().string().rfind("IMG_", 0) == 0)
                fs::remove_all(e.path());
        ASSERT_EQ(installFactoryFiles(r / "opt/vtx/config", true), 0);
        ASSERT_EQ(loadConfig(), 0);
        updateConfiguration([](CONFIGURATION &c) { c.linkPicTrans = 1; });
        installApiFileTransfer();
        openChannel();
        s_testMopChannelConnected = 1;
        resetImageTransmit();
    }
    void TearDown() override
    {
        s_testMopChannelConnected = 0;
        advanceApiHandle = nullptr;
        closeApiChannel(ch); // what is still queued is dropped unsent
        resetImageTransmit();
    }

    // The command channel in service: a file stream, no transmit loop.
    void openChannel()
    {
        ApiProtocolRegistHandleinfo reg {};
        reg.cmdProtocolMax = 1024;
        reg.streamRecvMax = 1024;
        reg.openFlag = API_OPEN_FILE_STREAM;
        reg.fileTransferBlock = 60000;
        ch = openApiChannel(&reg);
        ASSERT_TRUE(ch && ch->fileObj);
        advanceApiHandle = ch;
    }
    fs::path card() const { return *VtxsysdBoard::root / "run/media/mmcblk0p1"; }
    // Captures from..to of a set folder (and its reflectance folder), six small band files each.
    void plant(int folder, int from, int to)
    {
        char set[16], ref[16];
        std::snprintf(set, sizeof set, "IMG_SET_%03d", folder);
        std::snprintf(ref, sizeof ref, "IMG_REF_%03d", folder);
        fs::create_directories(card() / set);
        fs::create_directories(card() / ref);
        for (int n = from; n <= to; ++n)
            for (const char *b : BANDS) {
                char name[64];
                std::snprintf(name, sizeof name, "ZQ350_%04d_%snm.tif", n, b);
                std::ofstream(card() / set / name) << std::string(200, 'x') << name;
            }
    }
    void setTags(uint32_t set, uint32_t image) { ASSERT_EQ(writeTransmitTag(set, image, 0), 0); }
    std::pair<uint32_t, uint32_t> storedTags()
    {
        EXPECT_EQ(readTransmitTag(), 0);
        return {transmitTag[TAG_SET_NUM], transmitTag[TAG_SET_IMAGE]};
    }
    std::vector<std::string> queuedNames()
    {
        std::vector<std::string> names;
        std::lock_guard<std::mutex> g(ch->fileObj->lock);
        for (const path_list *e = ch->fileObj->path; e; e = e->next)
            names.emplace_back(e->filePath);
        return names;
    }

    ApiProtocolHandle *ch = nullptr;
    StopSource stop;
};

// Past the last capture of a folder that is not the last: on to the next folder, image 1; in the
// last folder the pass waits for more captures.
TEST_F(ImageTransmit, PastTheLastCaptureTheWalkMovesOnOnlyFromAFolderThatIsNotTheLast)
{
    plant(0, 1, 4);
    setTags(0, 5);
    imageTransmitPass(stop.token());
    EXPECT_EQ(storedTags(), std::make_pair(0u, 5u)) << "the last folder";
    EXPECT_TRUE(queuedNames().empty());

    plant(1, 1001, 1002);
    imageTransmitPass(stop.token());
    EXPECT_EQ(storedTags(), std::make_pair(1u, 1u));
    // The next pass sends the new folder's captures, numbered on from the first folder.
    imageTransmitPass(stop.token());
    auto names = queuedNames();
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names.front(), "IMG_SET_001/ZQ350_1001_450nm.tif");
    EXPECT_EQ(names.back(), "IMG_SET_001/ZQ350_1002_840nm.tif");
}

// One pass queues every capture from the tags on, band by band in capture order; the tags stay
// where they were while the files wait, and a dropped queue leaves them there for the next pass.
TEST_F(ImageTransmit, QueuedCapturesAreNotStoredAsSentUntilHandedOver)
{
    plant(0, 1, 2);
    setTags(0, 1);
    imageTransmitPass(stop.token());
    auto names = queuedNames();
    ASSERT_EQ(names.size(), 12u);
    for (int k = 0; k < 12; ++k) {
        char want[64];
        std::snprintf(want, sizeof want, "IMG_SET_000/ZQ350_%04d_%snm.tif", k / 6 + 1, BANDS[k % 6]);
        EXPECT_EQ(names[static_cast<std::size_t>(k)], want);
    }
    // A second pass while they wait queues nothing again.
    imageTransmitPass(stop.token());
    EXPECT_EQ(queuedNames().size(), 12u);
    EXPECT_EQ(storedTags(), std::make_pair(0u, 1u));
    // The transfer drops them unsent (here: the channel closes); the walk starts from the tags.
    closeApiChannel(ch);
    openChannel();
    EXPECT_EQ(storedTags(), std::make_pair(0u, 1u));
    imageTransmitPass(stop.token());
    EXPECT_EQ(queuedNames().size(), 12u);
}

// A picture larger than a transmission block is never read into one; the rest of its capture goes.
TEST_F(ImageTransmit, AFileLargerThanATransmissionBlockIsSkipped)
{
    plant(0, 1, 1);
    fs::resize_file(card() / "IMG_SET_000/ZQ350_0001_660nm.tif", API_FILE_SIZE_MAX + 1);
    setTags(0, 1);
    imageTransmitPass(stop.token());
    auto names = queuedNames();
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "IMG_SET_000/ZQ350_0001_660nm.tif"), 0);
}

// Nothing is read while transmission is off or no controller is on the file channel.
TEST_F(ImageTransmit, NothingIsQueuedWhileOffOrWithoutAController)
{
    plant(0, 1, 1);
    setTags(0, 1);
    s_testMopChannelConnected = 0;
    imageTransmitPass(stop.token());
    EXPECT_TRUE(queuedNames().empty());
    s_testMopChannelConnected = 1;
    updateConfiguration([](CONFIGURATION &c) { c.linkPicTrans = 0; });
    imageTransmitPass(stop.token());
    EXPECT_TRUE(queuedNames().empty());
}

} // namespace
