// The board's co-processor line against the daemon's own link code: heartbeat and subscription
// answered over dev/ttyS4, barometer reports from the board's world, unplugging and plugging back,
// the external trigger input, and the trace files of the line.
#include "board_fixture.h"

#include "api_protocol.h"
#include "mcu_protocol.h"
#include "mempool.h"

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono_literals;

class CoLineTest : public BoardTest {
protected:
    static void SetUpTestSuite() { memp_init(); } // the link builds its frames in pool blocks

    void SetUp() override
    {
        trace = root / "trace";
        BoardTest::SetUp();
    }
    void TearDown() override
    {
        stopMcuCommServer();
        BoardTest::TearDown();
    }
    std::string trace;
};

TEST_F(CoLineTest, DaemonLinkComesUpAndFollowsTheBoardsWorld)
{
    ASSERT_EQ(ctl("altitude 50"), "ok\n");
    ASSERT_EQ(ctl("pressure 100000"), "ok\n");
    ASSERT_EQ(ctl("temperature 44"), "ok\n");
    ASSERT_EQ(startCoCommServer(), 0);
    ASSERT_TRUE(eventually([] { return mcuUsartFd[UART_MCU_CO] >= 0; }));
    ASSERT_TRUE(eventually([] { return coMcuConnectStatus == 255; })) << "no heartbeat answer";
    ASSERT_EQ(coInfoSubscription(1), 0);
    EXPECT_TRUE(board->co().state().subscribed);

    // Reports fill the barometer filter; the cache then holds the board's altitude and weather.
    ASSERT_TRUE(eventually(
        [] {
            TiffLockGuard g;
            return peripheralCache.tiff_comcu.mcu_baro.agl_altitude > 45.0f;
        },
        8000ms));
    {
        TiffLockGuard g;
        EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.imu_pa, 100000.0f - 50 * 11.9f, 25.0f);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.temperature, 44.0f);
    }

    // Unplugged: heartbeats go unanswered and the link counts the unit as lost, and stays so while
    // two more heartbeats cross the line.
    const unsigned answered = board->co().state().sent[API_CMD_MCU_HEARTBEAT];
    ASSERT_EQ(ctl("co unplug"), "ok co unplugged\n");
    EXPECT_TRUE(eventually([] { return getCoMcuConnectStatus() == 0; }));
    const unsigned beats = board->co().framesOnLine(API_CMD_MCU_HEARTBEAT);
    ASSERT_TRUE(board->co().waitFramesOnLine(API_CMD_MCU_HEARTBEAT, static_cast<int>(beats) + 2, eventWait()));
    EXPECT_EQ(board->co().state().sent[API_CMD_MCU_HEARTBEAT], answered) << "an unplugged unit answered";
    EXPECT_EQ(getCoMcuConnectStatus(), 0) << "the link took an answer while the unit was unplugged";
    ASSERT_EQ(ctl("co plug"), "ok co plugged\n");
    EXPECT_TRUE(eventually([] { return coMcuConnectStatus == 255; }));
    EXPECT_GT(board->co().state().sent[API_CMD_MCU_HEARTBEAT], answered);
}

TEST_F(CoLineTest, ExternalSignalFiresTheLineOnlyInAnExternalTriggerType)
{
    ASSERT_EQ(startCoCommServer(), 0);
    ASSERT_TRUE(eventually([] { return mcuUsartFd[UART_MCU_CO] >= 0; }));
    CaptureClient cam;
    ASSERT_TRUE(cam.open());
    EXPECT_EQ(ctl("signal"), "ok ignored (co plugged, trigger type -1)\n");

    struct {
        uint8_t type;
        bool fires;
    } const cases[] = {{0, true}, {4, false}, {2, true}, {3, false}, {1, true}};
    uint64_t pulses = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        ASSERT_EQ(setOutTriMode(c.type, 0.5f), 0);
        std::string reply = ctl("signal");
        EXPECT_EQ(reply.rfind(c.fires ? "ok passed" : "ok ignored", 0), 0u) << reply;
        // The unit drives the line, or not, before the command answers: the line's count tells.
        pulses += c.fires;
        EXPECT_EQ(board->camera().stats().pulses, pulses);
        if (c.fires) {
            for (int k = 0; k < 6; ++k)
                EXPECT_FALSE(cam.next().empty()) << "frame " << k;
            EXPECT_EQ(board->camera().stats().captures, pulses); // counted before its frames went out
        }
        EXPECT_FALSE(cam.readable(0)) << "a frame of no capture";
    }
    ASSERT_EQ(ctl("co unplug"), "ok co unplugged\n");
    EXPECT_EQ(ctl("signal").rfind("ok ignored", 0), 0u) << "an unplugged unit fires nothing";
}

class TracedCoLine : public CoLineTest {
protected:
    void SetUp() override
    {
        CoLineTest::SetUp();
        // A second board on the same root with a trace folder replaces the first one's devices.
        board->stop();
        VirtualBoardConfig cfg;
        cfg.root = root.path();
        ASSERT_TRUE(boardBands(root.path(), "", cfg.bandCodes));
        cfg.traceDir = trace;
        cfg.pps = false;
        board = std::make_unique<VirtualBoard>(cfg);
        ASSERT_TRUE(board->start());
    }
};

// Frames in a trace file, parsed with the command frame's own reader.
std::vector<std::pair<uint8_t, uint8_t>> framesIn(const std::vector<uint8_t> &bytes)
{
    std::vector<std::pair<uint8_t, uint8_t>> found; // (device type, code)
    for (std::size_t i = 0; i + API_FRAME_OVERHEAD <= bytes.size();) {
        if (bytes[i] != API_FRAME_HEAD) {
            ++i;
            continue;
        }
        apiProtocolMsgHeader h;
        std::memcpy(&h, &bytes[i], sizeof h);
        std::size_t total = h.len;
        if (total < API_FRAME_OVERHEAD || i + total > bytes.size() ||
            data_stream_crc16_calc(&bytes[i], API_FRAME_HEADER_LEN - 2) != h.crc16) {
            ++i;
            continue;
        }
        found.emplace_back(h.deviceType, h.cmdID);
        i += total;
    }
    return found;
}

TEST_F(TracedCoLine, TraceFilesHoldTheBytesOfEachDirection)
{
    ASSERT_EQ(startCoCommServer(), 0);
    ASSERT_TRUE(eventually([] { return coMcuConnectStatus == 255; }));
    ASSERT_EQ(coInfoSubscription(1), 0);
    stopMcuCommServer();
    board->stop(); // flushes and closes the files

    auto sent = framesIn(readBytes(trace + "/ttyS4.tx"));
    auto received = framesIn(readBytes(trace + "/ttyS4.rx"));
    auto has = [](const auto &frames, uint8_t code) {
        return std::any_of(frames.begin(), frames.end(), [&](const auto &f) { return f.second == code; });
    };
    EXPECT_TRUE(has(sent, API_CMD_MCU_HEARTBEAT)) << sent.size() << " frames from the daemon";
    EXPECT_TRUE(has(sent, API_CMD_SET_CO_SUBSCRIPTION));
    EXPECT_TRUE(has(received, API_CMD_MCU_HEARTBEAT)) << received.size() << " frames to the daemon";
    EXPECT_TRUE(has(received, API_CMD_SET_CO_SUBSCRIPTION));
    for (const auto &f : received)
        EXPECT_EQ(f.first, API_CO) << "every answer comes from the CO";
}

} // namespace
