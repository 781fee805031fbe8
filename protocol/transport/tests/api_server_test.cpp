// The standalone transport against a user's server played by the test: the TCP command and media
// connections the camera opens, the heartbeat every 2 s, a command and its answer, the drop of a
// silent server after about 14 s and the reconnection, and the serial line with its port-type gate.
#include "api_server.h"

#include "config.h"
#include "mempool.h"

#include "loopback_server.h"
#include "settings_root.h"
#include "test_pty.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

using Server = LoopbackServer;

// Frames the camera sent, decoded by a channel of our own.
struct Frames {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> got;
    std::string pending;
    void feed(const uint8_t *b, std::size_t n)
    {
        pending.append(reinterpret_cast<const char *>(b), n);
        for (;;) {
            std::size_t at = pending.find('\xAA');
            if (at == std::string::npos || pending.size() - at < API_FRAME_OVERHEAD)
                return;
            const auto *f = reinterpret_cast<const uint8_t *>(pending.data() + at);
            uint16_t len = static_cast<uint16_t>(f[1] | (f[2] << 8));
            if (pending.size() - at < len)
                return;
            got.emplace_back(f[6], std::vector<uint8_t>(f + API_FRAME_HEADER_LEN, f + len - API_FRAME_CRC32_LEN));
            pending.erase(0, at + len);
        }
    }
};

// Reads from `fd` until `want` holds or `limit` passes; false on time-out or a closed socket.
template <typename Pred> bool readUntil(int fd, Frames &frames, Pred want, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + testBound(limit);
    uint8_t buf[2048];
    while (!want()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        frames.feed(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<uint8_t> request(uint8_t seq, uint8_t code, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> f(API_FRAME_OVERHEAD + payload.size());
    f.resize(apiBuildFrame(f.data(), seq, 0, API_APP, code, payload.data(), static_cast<uint16_t>(payload.size())));
    return f;
}

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.installed());
        memp_init();
        ASSERT_EQ(loadConfig(), 0);
    }
    void TearDown() override { stopApiServer(); }
    void settings(AdvanceApiPortType type, uint8_t appType, uint16_t cmdPort = 0, uint16_t mediaPort = 0)
    {
        updateConfiguration([&](CONFIGURATION &c) {
            c.apiPortType = type;
            c.appType = appType;
            const uint8_t loopback[4] = {127, 0, 0, 1};
            std::memcpy(c.userServerIP, loopback, 4);
            c.apiCmdPort = cmdPort;
            c.apiMediaPort = mediaPort;
        });
    }

    SettingsRoot root;
};

TEST_F(ApiServerTest, OverTcpTheCameraConnectsBothPathsBeatsEveryTwoSecondsAndAnswers)
{
    Server cmd, media;
    settings(AdvanceApiPort_TCP, 0, cmd.port, media.port);
    startApiServer();
    int c = cmd.accept(10s);
    ASSERT_GE(c, 0) << "the command connection";
    int m = media.accept(10s);
    ASSERT_GE(m, 0) << "the media connection";

    Frames frames;
    auto heartbeats = [&] {
        return std::count_if(frames.got.begin(), frames.got.end(), [](auto &f) { return f.first == 0; });
    };
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(readUntil(
        c, frames, [&] { return heartbeats() >= 2; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms) << "two beats are about 2 s apart";
    EXPECT_EQ(frames.got.front().second.size(), 20u) << "the heartbeat's record";

    std::vector<uint8_t> q = request(1, 80, {0xFF}); // image transmission: query
    ASSERT_EQ(::send(c, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    ASSERT_TRUE(readUntil(
        c, frames,
        [&] { return std::any_of(frames.got.begin(), frames.got.end(), [](auto &f) { return f.first == 80; }); }, 10s));
    ::close(c);
    ::close(m);
}

// A server that sends nothing is taken for gone after seven quiet 2-second waits; the camera then
// connects again about a second later.
TEST_F(ApiServerTest, ASilentServerIsDroppedAfterAboutFourteenSecondsAndReconnected)
{
    Server cmd, media;
    settings(AdvanceApiPort_TCP, 0, cmd.port, media.port);
    startApiServer();
    int c = cmd.accept(10s);
    ASSERT_GE(c, 0);
    auto t0 = std::chrono::steady_clock::now();
    Frames frames;
    EXPECT_FALSE(readUntil(
        c, frames, [] { return false; }, 30s))
        << "the camera never closed";
    auto quiet = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(quiet, 12s);
    EXPECT_LE(quiet, testBound(20s));
    ::close(c);
    int again = cmd.accept(10s);
    EXPECT_GE(again, 0) << "no reconnection";
    if (again >= 0)
        ::close(again);
}

// On the serial line, bytes count only while the settings say the serial line is the command port.
TEST_F(ApiServerTest, OnTheSerialLineBytesCountOnlyWhileItIsTheCommandPort)
{
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    root.mkdirs("dev");
    std::filesystem::create_symlink(pty.path(), root / "dev/ttyS0");
    settings(AdvanceApiPort_USART, 1);
    startApiServer();
    Frames frames;
    std::vector<uint8_t> q = request(1, 80, {0xFF});
    auto answered = [&] {
        return std::any_of(frames.got.begin(), frames.got.end(), [](auto &f) { return f.first == 80; });
    };
    // The line opens on the listener's thread: repeat the request until it is read.
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(::write(pty.master(), q.data(), q.size()), static_cast<ssize_t>(q.size()));
            readUntil(pty.master(), frames, answered, 500ms);
            return answered();
        },
        10s));

    settings(AdvanceApiPort_TCP, 1);
    frames.got.clear();
    std::vector<uint8_t> q2 = request(2, 80, {0xFF});
    ASSERT_EQ(::write(pty.master(), q2.data(), q2.size()), static_cast<ssize_t>(q2.size()));
    // Read by the listener (the line's queue is empty), then dropped: no answer comes.
    ASSERT_TRUE(eventually([&] {
        int queued = -1;
        return ::ioctl(pty.slave(), FIONREAD, &queued) == 0 && queued == 0;
    }));
    EXPECT_FALSE(readUntil(pty.master(), frames, answered, 1000ms));
    EXPECT_TRUE(frames.got.empty());
}

} // namespace
