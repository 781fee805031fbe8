// Start-up: the upgrade switch, network set-up, the trigger SIGIO hook, and the daemon's start
// order on a fresh virtual-board root.
#include "devserver.h"
#include "flash_flag.h"
#include "startup.h"
#include "test_process.h"
#include "test_root.h"
#include "virtual_watchdog.h"
#include "vtxexec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

TEST(UpgradeSwitch, NeedsTheSdkAndExactlyOneAndAVersion)
{
    // psdk is the SDK start result passed first; args become argc and argv, with args.size() as
    // the count.
    struct Case {
        int psdk;
        std::vector<const char *> args;
        bool upgrade;
    } cases[] = {
        {0, {"zqcamd", "1", "V1.2.0"}, true},
        {0, {"zqcamd", "1x", "V1.2.0"}, true},
        {-1, {"zqcamd", "1", "V1.2.0"}, false},
        {0, {"zqcamd", "2", "V1.2.0"}, false},
        {0, {"zqcamd", "1"}, false},
        {0, {"zqcamd", "1", "a", "b"}, false},
        {0, {"zqcamd"}, false},
    };
    // By these cases, the switch is on only with an SDK result of 0, exactly three arguments and a
    // first argument like "1". "1x" counts just as "1" does, "2" does not, and -1, two arguments
    // or four arguments each turn it off.
    for (const auto &c : cases)
        EXPECT_EQ(upgradeRequested(c.psdk, static_cast<int>(c.args.size()), c.args.data()), c.upgrade)
            << c.args.size() << " args, psdk " << c.psdk;
}

// A trigger device that sends the words the test asks for.
struct TriggerDevice : VirtualDevice::Handler {
    // Each request succeeds and returns nothing. The test drives the hook only through broadcast
    // words, never through ioctl answers.
    int ioctl(int, uint64_t, uint64_t, const std::vector<uint8_t> &, std::vector<uint8_t> &, int &) override
    {
        return 0;
    }
};

TEST(TriggerHook, StrobeWordsSetTheFlashFlagAndOthersDoNot)
{
    TestRoot root;
    root.mkdirs("dev");
    TriggerDevice handler;
    VirtualDevice dev(root / "dev/trigirq", handler);
    ASSERT_TRUE(dev.start());
    // key_signal_init opens the device under the root's dev directory; the device notices the open
    // on its own side, so the count is awaited rather than read at once.
    ASSERT_EQ(key_signal_init(), 0);
    ASSERT_GE(triggerDeviceFd(), 0);
    ASSERT_TRUE(eventually([&] { return dev.openCount() == 1; }));

    // Cleared first, so a set flag afterwards can only come from the strobe word sent below.
    setFlashFlag(false);
    uint32_t pps = 2;
    dev.broadcast(&pps, sizeof pps);
    // A flag that stays clear cannot be waited for, so the hook gets a fixed 100 ms to react
    // wrongly to word 2 before the check.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(getFlashFlag());
    uint32_t strobe = 1;
    dev.broadcast(&strobe, sizeof strobe);
    EXPECT_TRUE(eventually([] { return getFlashFlag(); }));

    // Closed at shutdown: the device is let go and the hook forgets it.
    key_signal_close();
    // After close, the hook reports -1 as its descriptor, and the device sees its last open go
    // away.
    EXPECT_EQ(triggerDeviceFd(), -1);
    EXPECT_TRUE(eventually([&] { return dev.openCount() == 0; }));
    key_signal_close(); // twice is harmless
}

TEST(TriggerHook, MissingDeviceIsLoggedAndTolerated)
{
    // No dev directory is made here, so the trigger device is absent: init still returns 0 and
    // only prints the error.
    TestRoot root;
    testing::internal::CaptureStdout();
    EXPECT_EQ(key_signal_init(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open pwmkey error!"), std::string::npos);
}

class NetworkSetUp : public ::testing::Test {
protected:
    // One root and one vtxsysd serve every test of the suite. The root lives on the heap so that
    // it outlasts each test and is deleted only after the server it hosts has stopped.
    static inline TestRoot *root;
    static inline pid_t server = -1;
    static void SetUpTestSuite()
    {
        root = new TestRoot;
        server = spawnProcess({VTXSYSD_BIN}, *root / "vtxsysd.out");
        // vtxExecInit runs only after the server's tmp/vtxSystemServerW has appeared.
        ASSERT_TRUE(eventually([] { return fs::exists(*root / "tmp/vtxSystemServerW"); }));
        vtxExecInit();
    }
    static void TearDownTestSuite()
    {
        stopProcess(server);
        delete root;
    }
};

TEST_F(NetworkSetUp, MacAndFixedAddressReachTheInterface)
{
    ASSERT_EQ(setCameraIpWithMac("02:5a:51:00:00:07"), 0);
    std::string eth1 = slurpFile(*root / "run/board/net/eth1");
    EXPECT_NE(eth1.find("hwaddr=02:5a:51:00:00:07"), std::string::npos);
    EXPECT_NE(eth1.find("inet=192.168.5.3"), std::string::npos);
    EXPECT_NE(eth1.find("state=up"), std::string::npos);
}

// The failure is reported, and the interface still comes up with its fixed address and keeps the
// hardware address it had.
TEST_F(NetworkSetUp, ABadMacIsReportedAndTheInterfaceStillComesUp)
{
    const std::string state = *root / "run/board/net/eth1";
    // The three refusals are an empty string, five groups and text that is not hex.
    for (const char *mac : {"", "02:5a:51:00:00", "not-a-mac"}) {
        SCOPED_TRACE(std::string("mac \"") + mac + "\"");
        ASSERT_EQ(executeManualCommand("ifconfig eth1 hw ether 02:5a:51:00:00:09", 1), 0);
        ASSERT_EQ(executeManualCommand("ifconfig eth1 10.0.0.9", 1), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(setCameraIpWithMac(mac), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to set camera hw address"), std::string::npos);
        std::string eth1 = slurpFile(state);
        EXPECT_NE(eth1.find("state=up"), std::string::npos) << eth1;
        EXPECT_NE(eth1.find("inet=192.168.5.3"), std::string::npos) << eth1;
        EXPECT_NE(eth1.find("hwaddr=02:5a:51:00:00:09"), std::string::npos) << eth1;
    }
}

TEST(MacAddress, OnlySixHexGroupsReachTheCommandLine)
{
    // Only six colon-separated groups of one or two hex digits pass. They come out lower-cased and
    // padded to two digits, so "a:1b:2c:3d:4e:5f" becomes "0a:1b:2c:3d:4e:5f". Shell characters, a
    // leading space, "0x", three-digit groups, the wrong count or empty input all give no value.
    const struct {
        const char *in;
        const char *out; // null: refused
    } cases[] = {
        {"02:5a:51:00:00:07", "02:5a:51:00:00:07"},
        {"a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:5f"}, // as the production line stores it
        {"0A:1B:2C:3D:4E:5F", "0a:1b:2c:3d:4e:5f"},
        {"02:5a:51:00:00:07;reboot", nullptr},
        {"02:5a:51:00:00:07 && ifconfig eth1 down", nullptr},
        {"$(reboot):0:0:0:0:0", nullptr},
        {"02:5a:51:00:00", nullptr},
        {"02:5a:51:00:00:07:08", nullptr},
        {"0x2:5a:51:00:00:07", nullptr},
        {" 2:5a:51:00:00:07", nullptr},
        {"002:5a:51:00:00:07", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        std::optional<std::string> got = macForCommandLine(c.in);
        if (c.out) {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, c.out);
        } else {
            EXPECT_FALSE(got) << c.in << " gave " << *got;
        }
    }
}

TEST_F(NetworkSetUp, AMacWithAShellCommandRunsNothing)
{
    root->mkdirs("run/media/mmcblk0p1");
    // The part after the semicolon would create this file on the card if it ever reached a shell.
    const std::string marker = *root / "run/media/mmcblk0p1/injected";
    testing::internal::CaptureStdout();
    EXPECT_EQ(setCameraIpWithMac("02:5a:51:00:00:07;touch /run/media/mmcblk0p1/injected"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("is not a MAC address"), std::string::npos) << out;
    // The command server has answered every request by now: nothing ran the second command.
    EXPECT_FALSE(fs::exists(marker));
    // Even with the MAC refused, the interface still gets its fixed address.
    EXPECT_NE(slurpFile(*root / "run/board/net/eth1").find("inet=192.168.5.3"), std::string::npos);
}

TEST(Daemon, StartsInOrderAndLogsItsBannerOnTheCard)
{
    TestRoot root;
    root.mkdirs("run/media/mmcblk0p1");
    root.mkdirs("opt/vtx/app");
    root.mkdirs("dev");
    // The daemon ends at once without its watchdog.
    VirtualWatchdog watchdog(nullptr);
    // The watchdog device sits at dev/watchdog in the daemon's root, where the daemon opens it and
    // feeds it.
    VirtualDevice watchdogDev(root / "dev/watchdog", watchdog);
    ASSERT_TRUE(watchdogDev.start());
    pid_t server = spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out");
    pid_t daemon = spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out");
    std::string log1 = root / "run/media/mmcblk0p1/log1.txt";
    // Every thread must announce itself on the terminal. TriModeThread's line must also reach
    // log1.txt on the card, which shows that the card log is being written.
    const char *threads[] = {"@new thread startup checkThread",
                             "@new thread startup captureThread",
                             "@new thread startup pictureMakeThread",
                             "@new thread startup ZQ_ViDataDispatchThread",
                             "@new thread startup UpdateDateTimeThread",
                             "@new thread startup feed_dog",
                             "@new thread startup TriModeThread",
                             "@new thread startup imageTransmitThread",
                             "@new thread startup OsdkMediaFileTransmitThread",
                             "@new thread startup GstEncoderThread",
                             "@new thread startup imagePreviewThread",
                             "@new thread startup autoGrayBoardThread",
                             "@new thread startup gpuThread"};
    bool up = eventually(
        [&] {
            std::string out = slurpFile(root / "zqcamd.out");
            for (const char *t : threads)
                if (out.find(t) == std::string::npos)
                    return false;
            return slurpFile(log1).find("@new thread startup TriModeThread") != std::string::npos;
        },
        20000);
    // Fed means at least two keepalives, with the time-out set to 30 seconds.
    bool fed = eventually([&] { return watchdog.keepalives() >= 2 && watchdog.timeoutSeconds() == 30; });
    // Both processes are stopped before any ASSERT, since a failing ASSERT returns from the test
    // and would leave them running.
    stopProcess(daemon);
    stopProcess(server);
    ASSERT_TRUE(up) << slurpFile(root / "zqcamd.out");
    EXPECT_TRUE(fed) << "the daemon feeds the watchdog with its 30 s time-out";

    std::string card = slurpFile(log1);
    // The banner ends in "\n\r", in that order, exactly as the daemon writes it.
    EXPECT_NE(card.find("===  ZQ350V2 series multispectral camera Log  ===\n\r"), std::string::npos);
    EXPECT_NE(card.find("open pwmkey error!"), std::string::npos);
    EXPECT_EQ(card.find("not built yet"), std::string::npos); // level 4 stays off the card

    // The terminal shows every step, in the fixed order.
    std::string out = slurpFile(root / "zqcamd.out");
    // These are the main thread's steps on the terminal, including the expected SDK and core
    // errors on the virtual board.
    const char *order[] = {"memp_init end. totle size 689MB",
                           "ZQ350V2 series",
                           "[setFPGAStandby]",
                           "Core init error",
                           "warning: PSDK init error :236",
                           "open pwmkey error!",
                           "@new thread startup TriModeThread pid:"};
    // Threads announce themselves on their own schedule (the wait above saw every one), so only
    // the steps of the main thread are checked for their order.
    std::size_t at = 0;
    for (const char *step : order) {
        // Each search starts where the previous step was found, so a step printed before its
        // predecessor is reported as missing or out of order.
        std::size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << out;
        at = found;
    }
}

} // namespace
