// File transfer on one channel: the transmit loop offers block zero, sends what the peer pulls,
// finishes on "done" after the last block, restarts on reset or silence, refuses files it cannot
// cut, and gives up or drops files as the hooks say. The peer is played by the test through the
// channel's command box; the blocks the camera sends land in a sink the test waits on.
#include "file_transfer.h"

#include "mempool.h"
#include "service_thread.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// What the camera sent on the media connection.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Bytes> blocks;
    int failSends = 0; // sends to refuse before accepting again
};
Sink sink;

int capture(const uint8_t *bytes, uint32_t len)
{
    std::lock_guard<std::mutex> g(sink.m);
    if (sink.failSends > 0) {
        --sink.failSends;
        return -1;
    }
    sink.blocks.emplace_back(bytes, bytes + len);
    sink.cv.notify_all();
    return 0;
}

// The handled hook's reports.
struct Handled {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> files;
};
Handled handled;
std::atomic<bool> paused {false};

void onHandled(const path_list *e, bool handedOver)
{
    std::lock_guard<std::mutex> g(handled.m);
    handled.files.emplace_back(e->filePath, handedOver);
    handled.cv.notify_all();
}

bool isBlockZero(const Bytes &b) { return b.size() == sizeof(Pkt_api_fileZero_info) && le32(&b[14]) == 0; }

class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        memp_init();
        installApiFileTransfer();
        setApiFileTransferHooks(onHandled, [] { return paused.load(); });
        {
            std::lock_guard<std::mutex> g(sink.m);
            sink.blocks.clear();
            sink.failSends = 0;
        }
        {
            std::lock_guard<std::mutex> g(handled.m);
            handled.files.clear();
        }
        paused = false;
    }
    void TearDown() override
    {
        thread.stop();
        closeApiChannel(ch);
        setApiFileTransferHooks(nullptr, nullptr);
    }

    void open(uint32_t fileBlock, uint32_t timeOutMs = 10000)
    {
        ApiProtocolRegistHandleinfo reg {};
        reg.ApiStreamSendPort = capture;
        reg.cmdProtocolMax = 1024;
        reg.streamRecvMax = 1024;
        reg.openFlag = API_OPEN_FILE_STREAM | API_OPEN_DUP_FILTER;
        reg.timeOutTick = timeOutMs;
        reg.fileBlockTick = 500;
        reg.fileTransferFlag = 1;
        reg.fileTransferBlock = fileBlock;
        ch = openApiChannel(&reg);
        ASSERT_NE(ch, nullptr);
        ASSERT_NE(ch->fileObj, nullptr);
        thread.start("fileTransmit", [this](const StopToken &stop) { apiMediaFileTransmitThread(ch, stop); });
    }

    // Queues `size` bytes of a pattern under `name`; the bytes as queued.
    Bytes queue(const char *name, uint32_t size)
    {
        void *pool = memp_malloc(MEMP_API_IMAGE_POOL);
        EXPECT_NE(pool, nullptr);
        Bytes b(size);
        for (uint32_t i = 0; i < size; ++i)
            b[i] = static_cast<uint8_t>(i * 31 + i / 251);
        std::memcpy(pool, b.data(), size);
        EXPECT_EQ(postFileToApiMedia(ch->fileObj, "ZB2301000420", name, pool, size), 0);
        return b;
    }

    // The next block sent, or an empty one when none comes.
    Bytes next()
    {
        std::unique_lock<std::mutex> g(sink.m);
        if (!sink.cv.wait_for(g, testBound(5s), [] { return !sink.blocks.empty(); }))
            return {};
        Bytes b = std::move(sink.blocks.front());
        sink.blocks.pop_front();
        return b;
    }
    // The next data block, passing over block zeros offered again meanwhile.
    Bytes nextData()
    {
        for (;;) {
            Bytes b = next();
            if (b.empty() || !isBlockZero(b))
                return b;
        }
    }
    // Whether block zero of `name` comes (offers of earlier files passed over).
    bool offered(const char *name)
    {
        for (;;) {
            Bytes b = next();
            if (b.empty())
                return false;
            if (isBlockZero(b) && std::strcmp(reinterpret_cast<const char *>(&b[34]), name) == 0)
                return true;
        }
    }
    bool nothingSentWithin(std::chrono::milliseconds d)
    {
        std::unique_lock<std::mutex> g(sink.m);
        return !sink.cv.wait_for(g, d, [] { return !sink.blocks.empty(); });
    }
    void peer(uint32_t cmd, uint32_t frame = 0) { ASSERT_TRUE(postApiFileCommand(ch, cmd, frame)); }

    // Pulls blocks 1..F-1 and says done; the file as reassembled.
    Bytes pullAll(uint32_t blocks)
    {
        Bytes file;
        for (uint32_t k = 1; k < blocks; ++k) {
            peer(API_FILE_CMD_PULL, k);
            Bytes b = nextData();
            EXPECT_GE(b.size(), 11u) << "block " << k;
            if (b.size() < 11)
                return file;
            EXPECT_EQ(le32(&b[2]), k);
            EXPECT_EQ(le32(&b[6]), b.size());
            file.insert(file.end(), b.begin() + 10, b.end());
        }
        peer(API_FILE_CMD_DONE);
        return file;
    }

    std::vector<std::pair<std::string, bool>> waitHandled(std::size_t n)
    {
        std::unique_lock<std::mutex> g(handled.m);
        handled.cv.wait_for(g, testBound(10s), [n] { return handled.files.size() >= n; });
        return handled.files;
    }

    ApiProtocolHandle *ch = nullptr;
    ServiceThread thread;
};

struct CutCase {
    uint32_t fileBlock, size, blocks, lastData;
};

// A raw band frame's size on both links' block sizes, and the smallest file.
TEST_F(FileTransfer, AFileIsOfferedPulledAndFinishedWholeOnBothBlockSizes)
{
    const CutCase cases[] = {
        {100000, 2457600, 26, 57600},
        {60000, 2457600, 42, 57600},
        {60000, 101, 2, 101},
    };
    bool first = true;
    for (const CutCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileBlock << " bytes a block, " << c.size << " bytes");
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        open(c.fileBlock);
        const uint8_t seq = ch->streamMasterSeq;
        Bytes sent = queue("IMG_SET_000/ZQ350_0001_450nm.tif", c.size);
        Bytes zero = next();
        ASSERT_TRUE(isBlockZero(zero));
        EXPECT_EQ(zero[13], seq);
        EXPECT_EQ(le32(&zero[22]), data_stream_crc32_calc(sent.data(), sent.size()));
        EXPECT_EQ(le32(&zero[26]), c.size);
        EXPECT_EQ(le32(&zero[30]), c.blocks);
        EXPECT_STREQ(reinterpret_cast<const char *>(&zero[34]), "IMG_SET_000/ZQ350_0001_450nm.tif");
        // The last block carries the rest.
        peer(API_FILE_CMD_PULL, c.blocks - 1);
        EXPECT_EQ(nextData().size(), c.lastData + 10);
        EXPECT_EQ(pullAll(c.blocks), sent);
        auto h = waitHandled(1);
        ASSERT_EQ(h.size(), 1u);
        EXPECT_TRUE(h[0].second);
        // The next file goes with the next stream sequence number.
        queue("IMG_SET_000/ZQ350_0001_555nm.tif", c.size);
        Bytes zero2 = next();
        ASSERT_TRUE(isBlockZero(zero2));
        EXPECT_EQ(zero2[13], static_cast<uint8_t>(seq + 1));
    }
}

// Files the transfer cannot send are given up before any block goes out.
TEST_F(FileTransfer, FilesOutsideTheSizeRangeAreGivenUpUnsent)
{
    open(60000);
    queue("IMG_SET_000/small.tif", 100);
    auto h = waitHandled(1);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].second);
    // Too large for one transmission block: the entry claims more than its block holds.
    void *pool = memp_malloc(MEMP_API_IMAGE_POOL);
    ASSERT_EQ(postFileToApiMedia(ch->fileObj, "SN", "IMG_SET_000/large.tif", pool, API_FILE_SIZE_MAX + 1), 0);
    h = waitHandled(2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(nothingSentWithin(200ms));
}

// Pulls out of range, "done" before the last block and reset: what the loop does with them.
TEST_F(FileTransfer, ThePeerDrivesTheFileAndItsRestarts)
{
    open(100000);
    Bytes sent = queue("IMG_SET_000/ZQ350_0001_450nm.tif", 2457600);
    ASSERT_TRUE(isBlockZero(next()));
    peer(API_FILE_CMD_PULL, 26); // one past the last block: nothing is sent
    peer(API_FILE_CMD_PULL, 10);
    Bytes b = nextData();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(le32(&b[2]), 10u);
    peer(API_FILE_CMD_DONE); // not after the last block: ignored
    peer(API_FILE_CMD_PULL, 11);
    b = nextData();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(le32(&b[2]), 11u);
    {
        std::lock_guard<std::mutex> g(handled.m);
        EXPECT_TRUE(handled.files.empty());
    }
    peer(API_FILE_CMD_RESET);
    ASSERT_TRUE(isBlockZero(next()));
    EXPECT_EQ(pullAll(26), sent);
    EXPECT_EQ(waitHandled(1).size(), 1u);
}

// A peer that stops pulling for the time-out (300 ms here) gets block zero again.
TEST_F(FileTransfer, SilenceAfterAPullRestartsTheFile)
{
    open(60000, 300);
    Bytes sent = queue("IMG_SET_000/ZQ350_0001_450nm.tif", 150000);
    ASSERT_TRUE(isBlockZero(next()));
    peer(API_FILE_CMD_PULL, 1);
    ASSERT_FALSE(nextData().empty());
    EXPECT_TRUE(isBlockZero(next()));
}

// A peer that never answers is offered block zero again every half second.
TEST_F(FileTransfer, BlockZeroIsOfferedAgainUntilThePeerAnswers)
{
    open(60000);
    queue("IMG_SET_000/ZQ350_0001_450nm.tif", 5000);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(isBlockZero(next())) << "offer " << i;
}

// More than ten failed sends of a pulled block restart the file; fewer are tried again.
TEST_F(FileTransfer, FailedBlockSendsAreTriedAgainThenRestartTheFile)
{
    open(60000);
    Bytes sent = queue("IMG_SET_000/ZQ350_0001_450nm.tif", 150000);
    ASSERT_TRUE(isBlockZero(next()));
    {
        std::lock_guard<std::mutex> g(sink.m);
        sink.failSends = 3;
    }
    peer(API_FILE_CMD_PULL, 1);
    Bytes b = nextData();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(le32(&b[2]), 1u);
    {
        std::lock_guard<std::mutex> g(sink.m);
        sink.failSends = 11;
    }
    peer(API_FILE_CMD_PULL, 2);
    EXPECT_TRUE(isBlockZero(next()));
    EXPECT_EQ(pullAll(4), sent);
    EXPECT_EQ(waitHandled(1).size(), 1u);
}

// While paused (the card is being cleared) the file being sent and everything queued are dropped
// unsent; a stopped transfer drops them as well.
TEST_F(FileTransfer, PausedOrStoppedTransferDropsItsFilesUnsent)
{
    open(60000);
    queue("IMG_SET_000/a.tif", 5000);
    ASSERT_TRUE(isBlockZero(next()));
    queue("IMG_SET_000/b.tif", 5000);
    paused = true;
    auto h = waitHandled(2);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_FALSE(h[0].second);
    EXPECT_FALSE(h[1].second);
    paused = false;
    closeApiFiletransfer(ch->fileObj);
    queue("IMG_SET_000/c.tif", 5000);
    h = waitHandled(3);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h[2].second);
    startApiFiletransfer(ch->fileObj);
    queue("IMG_SET_000/d.tif", 5000);
    EXPECT_TRUE(offered("IMG_SET_000/d.tif"));
}

// Asked to end while waiting for a pull, the loop ends at once and the file counts as unsent.
TEST_F(FileTransfer, TheLoopEndsPromptlyAndReportsTheFileUnsent)
{
    open(60000);
    queue("IMG_SET_000/a.tif", 5000);
    ASSERT_TRUE(isBlockZero(next()));
    peer(API_FILE_CMD_PULL, 1);
    ASSERT_FALSE(nextData().empty());
    thread.stop();
    auto h = waitHandled(1);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FALSE(h[0].second);
}

} // namespace
