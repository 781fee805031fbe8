// The mobile-application bridge against the aircraft's end of the SDK line: messages from the
// pilot's application dropped while the bridge is not started, then frames answered on the
// low-speed channel, the heartbeat every second, the on-line counter and the ground-station type.
#include "mobile_server.h"

#include "aircraft_link.h"
#include "config.h"
#include "data_transmission.h"
#include "mempool.h"
#include "psdk.h"
#include "trigger_mode.h"

#include "settings_root.h"
#include "test_pty.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <mutex>

namespace {

using namespace std::chrono_literals;

class MobileBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.installed());
        ASSERT_TRUE(pty.ok());
        memp_init();
        ASSERT_EQ(loadConfig(), 0);
        root.mkdirs("dev");
        std::filesystem::create_symlink(pty.path(), root / "dev/ttyS0");
        ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
        AircraftConfig ac;
        ac.aircraftType = 60;
        flight = Flight(defaultMission(), ac);
        link = std::make_unique<AircraftLink>(descriptorSink(pty.master()), flight, [] { return 0.0; });
        link->setChannelReceiver([this](uint8_t address, const uint8_t *data, std::size_t len) {
            if (address != SDK_CHANNEL_ADDRESS_MASTER_RC_APP)
                return;
            std::lock_guard<std::mutex> g(appLock);
            toApp.insert(toApp.end(), data, data + len);
        });
        reader.start("aircraft_rx", [this](const StopToken &stop) {
            uint8_t buf[4096];
            while (stop.waitReadable(pty.master(), -1) == 1) {
                ssize_t n = ::read(pty.master(), buf, sizeof buf);
                if (n > 0)
                    link->receive(buf, static_cast<std::size_t>(n));
            }
        });
        ASSERT_EQ(psdkInit(), 0);
    }
    void TearDown() override
    {
        stopMobileSdkServer();
        stopPsdk();
        reader.stop();
    }

    // The command codes of the frames the application received so far.
    std::vector<uint8_t> framesToApp()
    {
        std::lock_guard<std::mutex> g(appLock);
        std::vector<uint8_t> codes;
        for (std::size_t i = 0; i + API_FRAME_OVERHEAD <= toApp.size();) {
            uint16_t len = static_cast<uint16_t>(toApp[i + 1] | (toApp[i + 2] << 8));
            if (toApp[i] != API_FRAME_HEAD || len < API_FRAME_OVERHEAD || i + len > toApp.size())
                break;
            codes.push_back(toApp[i + 6]);
            i += len;
        }
        return codes;
    }
    static std::vector<uint8_t> frame(uint8_t seq, uint8_t code, std::vector<uint8_t> payload)
    {
        std::vector<uint8_t> f(API_FRAME_OVERHEAD + payload.size());
        f.resize(apiBuildFrame(f.data(), seq, 0, API_APP, code, payload.data(), static_cast<uint16_t>(payload.size())));
        return f;
    }

    SettingsRoot root;
    TestPty pty;
    Flight flight;
    std::unique_ptr<AircraftLink> link;
    ServiceThread reader;
    std::mutex appLock;
    std::vector<uint8_t> toApp;
};

TEST_F(MobileBridgeTest, WithoutTheBridgeTheApplicationsMessagesAreDropped)
{
    const uint64_t before = droppedMobileMessages();
    std::vector<uint8_t> q = frame(1, 80, {0xFF});
    ASSERT_TRUE(link->sendFromChannel(SDK_CHANNEL_ADDRESS_MASTER_RC_APP, q.data(), q.size()));
    ASSERT_TRUE(eventually([&] { return droppedMobileMessages() == before + 1; }, 10s));
    EXPECT_TRUE(framesToApp().empty());
}

// A frame cut over two messages is joined; the answer and the heartbeats reach the application;
// the ground station is on line while frames come and off line a few beats after they stop.
TEST_F(MobileBridgeTest, FramesAreAnsweredAndTheGroundStationIsOnLineWhileTheyCome)
{
    startMobileSdkServer();
    ASSERT_NE(mobileSdkChannel(), nullptr);
    std::vector<uint8_t> q = frame(1, 80, {0xFF});
    ASSERT_TRUE(link->sendFromChannel(SDK_CHANNEL_ADDRESS_MASTER_RC_APP, q.data(), 7));
    ASSERT_TRUE(link->sendFromChannel(SDK_CHANNEL_ADDRESS_MASTER_RC_APP, q.data() + 7, q.size() - 7));
    ASSERT_TRUE(eventually(
        [&] {
            auto c = framesToApp();
            return std::count(c.begin(), c.end(), 80) == 1;
        },
        10s));
    EXPECT_TRUE(eventually([] { return getGSAppType() == 1; }, 10s)) << "at the next beat";
    ASSERT_TRUE(eventually(
        [&] {
            auto c = framesToApp();
            return std::count(c.begin(), c.end(), 0) >= 2;
        },
        10s))
        << "heartbeats every second";
    // 31 halves to 0 in five beats.
    EXPECT_TRUE(eventually([] { return mobileOnlineTick() == 0 && getGSAppType() == 0; }, 20s));
}

} // namespace
