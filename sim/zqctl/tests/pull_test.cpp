// The controller's file pulls: against the camera's standalone transport over TCP (100000-byte
// blocks), against a camera that offers a name leaving the output folder, and the names it saves.
#include "file_pull.h"

#include "api_protocol.h"
#include "api_server.h"
#include "config.h"
#include "file_transfer.h"
#include "mempool.h"

#include "loopback_server.h"
#include "settings_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(PullNames, OnlyPlainRelativeNamesAreSaved)
{
    const struct {
        const char *name;
        bool safe;
    } cases[] = {
        {"IMG_SET_000/ZQ350_0001_450nm.tif", true},
        {"IMG_SET_000/ZQ350_0001_(greyboard)450nm.tif", true},
        {"ZQ350_0001_450nm.tif", true},
        {"../ZQ350_0001_450nm.tif", false},
        {"IMG_SET_000/../../x", false},
        {"/etc/passwd", false},
        {"IMG_SET_000//x.tif", false},
        {"IMG_SET_000/", false},
        {"./x.tif", false},
        {"IMG SET/x.tif", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ctlSafeFileName(c.name), c.safe) << c.name;
}

using Server = LoopbackServer;

std::string bytesOf(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The standalone transport cuts a raw band frame into 25 data blocks of up to 100000 bytes; the
// controller pulls them, checks the CRC32 and saves the file under the camera's name.
TEST(PullStandalone, ABandFrameArrivesWholeInBlocksOf100000)
{
    SettingsRoot root;
    ASSERT_TRUE(root.installed());
    memp_init();
    ASSERT_EQ(loadConfig(), 0);
    Server cmd, media;
    updateConfiguration([&](CONFIGURATION &c) {
        c.apiPortType = AdvanceApiPort_TCP;
        c.appType = 0;
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(c.userServerIP, loopback, 4);
        c.apiCmdPort = cmd.port;
        c.apiMediaPort = media.port;
    });
    startApiServer();
    int c = cmd.accept(10s);
    int m = media.accept(10s);
    ASSERT_GE(c, 0);
    ASSERT_GE(m, 0);
    ApiProtocolHandle *ch = apiServerChannel();
    ASSERT_TRUE(ch && ch->fileObj);

    Bytes file(2457600);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i ^ (i >> 9));
    void *pool = memp_malloc(MEMP_API_IMAGE_POOL);
    ASSERT_NE(pool, nullptr);
    std::memcpy(pool, file.data(), file.size());
    ASSERT_EQ(postFileToApiMedia(ch->fileObj, "ZB2301000420", "IMG_SET_000/ZQ350_0001_450nm.tif", pool,
                                 static_cast<uint32_t>(file.size())),
              0);

    FilePuller puller;
    ASSERT_TRUE(puller.adopt(m));
    const fs::path out = root / "pulled";
    auto got = puller.pullNext(out.string(), testBound(10s));
    ASSERT_TRUE(got) << puller.lastError();
    EXPECT_TRUE(got->saved) << got->error;
    EXPECT_EQ(got->offer.blocks, 26u);
    EXPECT_EQ(got->offer.size, file.size());
    EXPECT_TRUE(bytesOf(out / "IMG_SET_000/ZQ350_0001_450nm.tif") == std::string(file.begin(), file.end()));
    puller.close();
    ::close(c);
    stopApiServer();
}

// A camera that offers a name climbing out of the output folder: the file is skipped (its last
// block pulled and "done" said, so the camera moves on) and nothing is written anywhere.
TEST(PullHostile, ANameLeavingTheOutputFolderIsSkippedAndNothingWritten)
{
    TestRoot root;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const Bytes content(5000, 0x5A);
    std::vector<uint32_t> commands;
    std::thread camera([&] {
        uint8_t zero[sizeof(Pkt_api_fileZero_info)];
        LoadApiFileFrameZero(nullptr, zero, data_stream_crc32_calc(content.data(), content.size()),
                             static_cast<uint32_t>(content.size()), 2, "../escaped.tif", "ZB2301000420");
        ::send(pair[1], zero, sizeof zero, MSG_NOSIGNAL);
        uint8_t block[6000];
        for (;;) {
            pollfd p {pair[1], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(testBound(10s).count())) != 1)
                return;
            // One command: its 4-byte head says how long it is (8, or 12 for a pull).
            uint8_t cmd[12];
            std::size_t got = 0, want = 4;
            while (got < want) {
                ssize_t n = ::read(pair[1], cmd + got, want - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
                if (got == 4)
                    want = cmd[2] == 12 ? 12 : 8;
            }
            uint32_t code = 0;
            std::memcpy(&code, cmd + 4, 4);
            commands.push_back(code);
            if (code == API_FILE_CMD_DONE)
                return;
            if (code == API_FILE_CMD_PULL) {
                uint32_t frame = 0;
                std::memcpy(&frame, cmd + 8, 4);
                uint32_t len =
                    LoadApiFileFrame(nullptr, block, frame, content.data(), static_cast<uint32_t>(content.size()));
                ::send(pair[1], block, len, MSG_NOSIGNAL);
            }
        }
    });
    FilePuller puller;
    ASSERT_TRUE(puller.adopt(pair[0]));
    const fs::path out = root / "out";
    auto got = puller.pullNext(out.string(), testBound(10s));
    camera.join();
    ::close(pair[1]);
    ASSERT_TRUE(got) << puller.lastError();
    EXPECT_TRUE(got->skipped);
    EXPECT_FALSE(got->saved);
    EXPECT_NE(got->error.find("refused"), std::string::npos) << got->error;
    EXPECT_FALSE(fs::exists(root / "escaped.tif"));
    EXPECT_FALSE(fs::exists(out));
    // Reset on arrival, the last block, then done.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], API_FILE_CMD_RESET);
    EXPECT_EQ(commands[1], API_FILE_CMD_PULL);
    EXPECT_EQ(commands[2], API_FILE_CMD_DONE);
}

} // namespace
