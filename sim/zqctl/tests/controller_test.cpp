// The controller library against the fake camera over loopback TCP: where it connects, how its
// requests look on the wire, and how it takes answers that arrive split, batched, late, not at all,
// or not because the camera hung up.
#include "ctl_commands.h"
#include "controller.h"
#include "fake_camera.h"
#include "test_root.h"
#include "wait.h"

#include "api_protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// For answers that do come: generous, so that a loaded machine does not fail the test.
std::chrono::milliseconds answerBound() { return testBound(5s); }

// A loopback port on which nothing listens.
uint16_t deadPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(ControllerConnect, FindsTheCommandPortInTheBoardsPortsFile)
{
    TestRoot root;
    FakeCamera cam;
    cam.writePortsFile(root.path());
    Controller ctl;
    ASSERT_TRUE(ctl.connectRoot(root.path())) << ctl.lastErrorText();
    auto bands = ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound());
    ASSERT_TRUE(bands) << ctl.lastErrorText();
    EXPECT_EQ(ctlDecodeBands(*bands)->nm[5], 840);
}

TEST(ControllerConnect, AMissingOrIncompletePortsFileAndADeadPortAreReported)
{
    struct Case {
        const char *name;
        const char *ports; // nullptr: no file
        CtlError error;
        const char *says;
    };
    const std::string dead = "49152 40001\n49153 " + std::to_string(deadPort()) + "\n";
    const Case cases[] = {
        {"no file", nullptr, CtlError::noEndpoint, "no ports file"},
        {"files channel only", "49152 40001\n", CtlError::noEndpoint, "no command channel"},
        {"unreadable port", "49152 40001\n49153 port\n", CtlError::noEndpoint, "no command channel"},
        {"port out of range", "49153 70000\n", CtlError::noEndpoint, "no command channel"},
        {"nobody listening", dead.c_str(), CtlError::connectFailed, "cannot connect"},
    };
    for (const Case &c : cases) {
        TestRoot root;
        if (c.ports) {
            root.mkdirs("run/board");
            std::ofstream(root / "run/board/ports") << c.ports;
        }
        Controller ctl;
        EXPECT_FALSE(ctl.connectRoot(root.path())) << c.name;
        EXPECT_EQ(ctl.lastError(), c.error) << c.name;
        EXPECT_NE(ctl.lastErrorText().find(c.says), std::string::npos) << c.name << ": " << ctl.lastErrorText();
        EXPECT_FALSE(ctl.request(CTL_CMD_GET_SN, {CTL_QUERY}, 10ms)) << c.name;
        EXPECT_EQ(ctl.lastError(), CtlError::notConnected) << c.name;
    }
}

TEST(ControllerRequest, RequestsAreFramedAsTheControllersWithASeqThatAdvances)
{
    FakeCamera cam;
    Controller ctl;
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port())) << ctl.lastErrorText();
    ASSERT_TRUE(ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound()));
    ASSERT_TRUE(ctl.request(CTL_CMD_GET_STORAGE, {CTL_QUERY}, answerBound()));
    ASSERT_TRUE(ctl.request(CTL_CMD_TRIGGER_MODE, ctlTriggerTimer(3.0f, 0.0f), answerBound()));
    // More than the camera takes never leaves.
    EXPECT_FALSE(ctl.request(CTL_CMD_TRIGGER_MODE, CtlBytes(API_RX_PAYLOAD_MAX + 1, 0), answerBound()));
    EXPECT_EQ(ctl.lastError(), CtlError::tooLong);

    // Every byte on the wire: header by header, request frames of a controller.
    FakeCamera::Bytes wire = cam.received();
    std::vector<uint8_t> codes;
    std::vector<uint8_t> seqs;
    for (std::size_t at = 0; at + API_FRAME_HEADER_LEN <= wire.size();) {
        const uint8_t *f = wire.data() + at;
        ASSERT_EQ(f[0], API_FRAME_HEAD) << "at " << at;
        EXPECT_EQ(f[4], 0x02) << "frame type 0 (request), version 1, at " << at;
        EXPECT_EQ(f[5], API_APP) << "at " << at;
        codes.push_back(f[6]);
        seqs.push_back(f[3]);
        at += static_cast<std::size_t>(f[1] | (f[2] << 8));
    }
    // A heartbeat leads, so that the first request cannot repeat the camera's last accepted seq.
    EXPECT_EQ(codes,
              (std::vector<uint8_t> {CTL_CMD_HEART, CTL_CMD_GET_BANDS, CTL_CMD_GET_STORAGE, CTL_CMD_TRIGGER_MODE}));
    for (std::size_t i = 1; i < seqs.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(seqs[i - 1] + 1), seqs[i]) << i;
    // The camera's channel, duplicate filter on, took every one of them.
    EXPECT_EQ(cam.requests().size(), codes.size());
    EXPECT_EQ(cam.state().interval, 3.0f);
}

TEST(ControllerRequest, EachNewControllerIsHeardThoughTheCameraRemembersTheLastSeq)
{
    // One request per connection, as zqctl makes them: each controller starts its count afresh
    // while the camera's channel keeps the seq it last took.
    FakeCamera cam;
    for (int run = 0; run < 3; ++run) {
        Controller ctl;
        ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port())) << ctl.lastErrorText();
        EXPECT_TRUE(ctl.request(CTL_CMD_GET_SN, {CTL_QUERY}, answerBound())) << "controller " << run;
    }
}

TEST(ControllerRequest, AnswersWrittenByteByByteAreReassembled)
{
    FakeCamera cam;
    cam.setSplitAnswers(true);
    cam.setIdentity("ZQ35024SPLIT", "V9.8.7", "", "");
    Controller ctl;
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port()));
    auto sn = ctl.request(CTL_CMD_GET_SN, {CTL_QUERY}, answerBound());
    ASSERT_TRUE(sn) << ctl.lastErrorText();
    EXPECT_EQ(ctlFixedText(*sn, CTL_SN_LEN), "ZQ35024SPLIT");
    auto trig = ctl.request(CTL_CMD_TRIGGER_MODE, ctlTriggerOverlap(120.0f, 75.0f), answerBound());
    ASSERT_TRUE(trig) << ctl.lastErrorText();
    auto t = ctlDecodeTrigger(*trig);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode, CTL_TRIGGER_OVERLAP);
    EXPECT_EQ(t->altitudeM, 120.0f);
    EXPECT_EQ(t->overlapPct, 75.0f);
}

TEST(ControllerRequest, FramesBatchedWithAnAnswerAreQueuedAndAStaleAnswerIsNotTakenLater)
{
    FakeCamera cam;
    cam.setHealth(0x0040, 4125);
    FakeCamera::Bytes heartbeat(20, 0);
    heartbeat[12] = 0x40;
    // A frame of code 4 that no request of this controller asked for (a late answer, say).
    FakeCamera::Bytes staleBands(12, 1);
    cam.sendBeforeNextAnswer(CTL_CMD_HEART, heartbeat);
    cam.sendBeforeNextAnswer(CTL_CMD_GET_BANDS, staleBands);
    Controller ctl;
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port()));

    auto storage = ctl.request(CTL_CMD_GET_STORAGE, {CTL_QUERY}, answerBound());
    ASSERT_TRUE(storage) << ctl.lastErrorText();
    EXPECT_EQ(ctlDecodeStorage(*storage)->totalMiB, 29812);
    EXPECT_EQ(ctl.queued(), 2u) << "the heartbeat and the stray frame wait in the queue";

    // The queued heartbeat is there without reading again.
    auto hb = ctl.waitFrame(CTL_CMD_HEART, 0ms);
    ASSERT_TRUE(hb);
    EXPECT_EQ(ctlDecodeHeartbeat(hb->payload)->status, 0x0040);
    EXPECT_EQ(hb->deviceType, API_ZQ350V2);

    // The stray code-4 frame predates this request, so the camera's real answer is taken.
    auto bands = ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound());
    ASSERT_TRUE(bands);
    EXPECT_EQ(ctlDecodeBands(*bands)->nm[0], 450);
    EXPECT_EQ(ctl.queued(), 0u);
}

TEST(ControllerRequest, SilenceIsATimeoutAndTheConnectionStaysUsable)
{
    FakeCamera cam;
    cam.setMuted(CTL_CMD_FORMAT_STORAGE, true);
    Controller ctl;
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port()));
    const auto start = Clock::now();
    EXPECT_FALSE(ctl.request(CTL_CMD_FORMAT_STORAGE, {CTL_DONE}, 200ms));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(ctl.lastError(), CtlError::timeout);
    EXPECT_TRUE(cam.waitRequests(2, answerBound())) << "the request reached the camera";
    EXPECT_TRUE(ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound())) << ctl.lastErrorText();
}

TEST(ControllerRequest, ACameraThatHangsUpEndsTheWaitAsClosed)
{
    FakeCamera cam;
    cam.setCloseOn(CTL_CMD_SHOOT);
    Controller ctl;
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port()));
    // Were the close missed, this would end as a time-out instead.
    EXPECT_FALSE(ctl.request(CTL_CMD_SHOOT, {CTL_DONE}, testBound(20s)));
    EXPECT_EQ(ctl.lastError(), CtlError::closed) << ctl.lastErrorText();
    EXPECT_FALSE(ctl.connected());
    EXPECT_FALSE(ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound()));
    EXPECT_EQ(ctl.lastError(), CtlError::notConnected);

    // A new connection to the same camera works.
    ASSERT_TRUE(ctl.connect("127.0.0.1", cam.port()));
    EXPECT_TRUE(ctl.request(CTL_CMD_GET_BANDS, {CTL_QUERY}, answerBound())) << ctl.lastErrorText();
}

} // namespace
