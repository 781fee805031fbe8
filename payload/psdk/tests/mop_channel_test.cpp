// The reliable data channels end to end: a controller's TCP connection to the aircraft's loopback
// port, carried over the SDK serial line to the camera's receive tasks and pipes, and the camera's
// sends back; refusals while nobody is connected, reconnection, long receptions.
#include "mop_channel_service.h"
#include "osal.h"
#include "psdk.h"

#include "aircraft_link.h"
#include "mop_bridge.h"

#include "aircraft_pty.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The camera's receive tasks wait 3 s before they listen and 3 s after a controller left.
constexpr auto WAIT = std::chrono::seconds(20);

int connectLoopback(uint16_t port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Reads until `want` bytes came or nothing more comes within the event wait.
std::vector<uint8_t> readBytes(int fd, std::size_t want)
{
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < want) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(testBound(WAIT).count())) != 1)
            break;
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool readable(int fd, int ms)
{
    pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

class MopChannelTest : public ::testing::Test, public AircraftPty {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(startAircraft(root, 60, [] { return 0.0; }));
        bridge =
            std::make_unique<MopBridge>(*link, std::vector<uint16_t> {MOP_CHANNEL_MEDIA_PORT, MOP_CHANNEL_CMD_PORT});
        ASSERT_TRUE(bridge->start());
        ASSERT_EQ(psdkInit(), 0);
        ASSERT_TRUE(openOsdkPipes());
    }
    void TearDown() override
    {
        for (int s : sockets)
            ::close(s);
        stopPsdk();
        closeOsdkPipes();
        bridge->stop();
        reader.stop();
    }

    // A controller on `channel`, once the camera has taken it.
    int controller(uint16_t channel)
    {
        int s = connectLoopback(bridge->tcpPort(channel));
        if (s < 0)
            return -1;
        sockets.push_back(s);
        std::atomic<int> &flag =
            channel == MOP_CHANNEL_CMD_PORT ? s_testMopChannelConnected2 : s_testMopChannelConnected;
        return eventually([&] { return flag == 1; }, WAIT) ? s : -1;
    }
    void hangUp(int s)
    {
        ::close(s);
        sockets.erase(std::find(sockets.begin(), sockets.end(), s));
    }

    TestRoot root;
    std::unique_ptr<MopBridge> bridge;
    std::vector<int> sockets;
};

TEST_F(MopChannelTest, EachChannelCarriesBytesBothWaysBetweenItsControllerAndItsPipe)
{
    const std::string hello = "\xAA request from the controller";
    const std::string answer = "\xAA answer from the camera";
    struct {
        uint16_t channel;
        int (*pipeFd)();
        int (*send)(const uint8_t *, uint32_t);
    } const cases[] = {
        {MOP_CHANNEL_CMD_PORT, osdkCmdPipeReadFd,
         [](const uint8_t *b, uint32_t n) { return sendOsdkCmdMsg(b, static_cast<uint16_t>(n)); }},
        {MOP_CHANNEL_MEDIA_PORT, osdkStreamPipeReadFd, sendOsdkMsg},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        int s = controller(c.channel);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::send(s, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
        std::vector<uint8_t> got = readBytes(c.pipeFd(), hello.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), hello);
        EXPECT_EQ(c.send(reinterpret_cast<const uint8_t *>(answer.data()), static_cast<uint32_t>(answer.size())), 0);
        got = readBytes(s, answer.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), answer);
    }
}

// Nothing is queued for a controller that is not there: the send is refused and a controller that
// connects later reads only what is sent after it came.
TEST_F(MopChannelTest, AnAnswerWithoutAControllerIsRefusedAndNotQueued)
{
    const uint8_t early[] = {1, 2, 3};
    EXPECT_EQ(sendOsdkCmdMsg(early, sizeof early), -1);
    EXPECT_EQ(sendOsdkMsg(early, sizeof early), -1);
    int s = controller(MOP_CHANNEL_CMD_PORT);
    ASSERT_GE(s, 0);
    const uint8_t late[] = {9, 8};
    EXPECT_EQ(sendOsdkCmdMsg(late, sizeof late), 0);
    std::vector<uint8_t> got = readBytes(s, sizeof late);
    EXPECT_EQ(got, std::vector<uint8_t>(late, late + sizeof late));
}

TEST_F(MopChannelTest, BytesThatArriveBeforeTheCommandServerOpenedItsPipesAreDropped)
{
    closeOsdkPipes();
    int s = controller(MOP_CHANNEL_CMD_PORT);
    ASSERT_GE(s, 0);
    const uint64_t droppedBefore = osdkDroppedBytes();
    const uint8_t early[] = {0xAA, 1};
    ASSERT_EQ(::send(s, early, sizeof early, 0), 2);
    ASSERT_TRUE(eventually([&] { return osdkDroppedBytes() - droppedBefore == sizeof early; }, WAIT));
    ASSERT_TRUE(openOsdkPipes());
    const uint8_t later[] = {0xAA, 2};
    ASSERT_EQ(::send(s, later, sizeof later, 0), 2);
    std::vector<uint8_t> got = readBytes(osdkCmdPipeReadFd(), sizeof later);
    EXPECT_EQ(got, std::vector<uint8_t>(later, later + sizeof later)) << "only what came after the pipes opened";
}

// A controller that hangs up is let go; the camera takes the next one about three seconds later,
// and the one waiting meanwhile is served in turn.
TEST_F(MopChannelTest, AControllerThatHangsUpIsFollowedByTheNextAboutThreeSecondsLater)
{
    int first = controller(MOP_CHANNEL_CMD_PORT);
    ASSERT_GE(first, 0);
    hangUp(first);
    ASSERT_TRUE(eventually([] { return s_testMopChannelConnected2 == 0; }, WAIT));
    const uint8_t refused[] = {1};
    EXPECT_EQ(sendOsdkCmdMsg(refused, 1), -1);

    auto t0 = std::chrono::steady_clock::now();
    int second = controller(MOP_CHANNEL_CMD_PORT);
    ASSERT_GE(second, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000)) << "the camera pauses first";
    const uint8_t bytes[] = {0xAA, 0x55};
    ASSERT_EQ(::send(second, bytes, sizeof bytes, 0), 2);
    EXPECT_EQ(readBytes(osdkCmdPipeReadFd(), 2), std::vector<uint8_t>(bytes, bytes + 2));
    EXPECT_EQ(sendOsdkCmdMsg(bytes, 2), 0);
    EXPECT_EQ(readBytes(second, 2).size(), 2u);
}

// Each controller's receive buffer is given back when it leaves: coming and going costs nothing.
TEST_F(MopChannelTest, AControllerThatLeavesGivesItsReceiveBufferBack)
{
    const int64_t before = osalHeapBlocks();
    for (int i = 0; i < 2; ++i) {
        int s = controller(MOP_CHANNEL_CMD_PORT);
        ASSERT_GE(s, 0) << "controller " << i;
        EXPECT_GT(osalHeapBlocks(), before) << "its buffer";
        hangUp(s);
        ASSERT_TRUE(eventually([&] { return osalHeapBlocks() == before; }, WAIT)) << osalHeapBlocks() - before;
    }
}

// More than a pipe write's 16-bit length at once reaches the pipe whole and in order.
TEST_F(MopChannelTest, ALongReceptionReachesThePipeWholeAndInOrder)
{
    int s = controller(MOP_CHANNEL_MEDIA_PORT);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> big(90000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::thread writer([&] { ::send(s, big.data(), big.size(), MSG_NOSIGNAL); });
    std::vector<uint8_t> got = readBytes(osdkStreamPipeReadFd(), big.size());
    writer.join();
    EXPECT_TRUE(got == big) << got.size() << " bytes of " << big.size();
    EXPECT_FALSE(readable(osdkStreamPipeReadFd(), 0));
}

} // namespace
