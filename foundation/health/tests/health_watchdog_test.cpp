// The watchdog feeder against the virtual board's watchdog, and the virtual watchdog itself through
// the device layer: its requests, the magic close, and noticing that feeding stopped.
#include "watchdog.h"

#include "devio.h"
#include "test_process.h"
#include "test_root.h"
#include "virtual_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/watchdog.h>

namespace {

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.mkdirs("dev");
        ASSERT_TRUE(device.start());
    }
    void TearDown() override { device.stop(); }

    TestRoot root;
    std::atomic<int> expiredWith {0};
    VirtualWatchdog watchdog {[this](int t) { expiredWith = t; }};
    VirtualDevice device {root / "dev/watchdog", watchdog};
};

TEST_F(Watchdog, RequestsAsTheLinuxWatchdog)
{
    int fd = dev_open(WATCHDOG_DEV, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return watchdog.armed(); })); // opening starts it

    struct {
        unsigned long request;
        int arg;
        int result;
        int err;
        int argAfter;
    } cases[] = {
        {WDIOC_SETTIMEOUT, 45, 0, 0, 45},     {WDIOC_GETTIMEOUT, 0, 0, 0, 45},
        {WDIOC_SETTIMEOUT, 0, -1, EINVAL, 0}, {WDIOC_SETTIMEOUT, 100000, -1, EINVAL, 100000},
        {WDIOC_GETTIMEOUT, 0, 0, 0, 45},      {WDIOC_KEEPALIVE, 0, 0, 0, 0},
        {WDIOC_GETSUPPORT, 0, -1, ENOTTY, 0},
    };
    for (const auto &c : cases) {
        int arg = c.arg;
        errno = 0;
        EXPECT_EQ(dev_ioctl(fd, c.request, &arg), c.result) << std::hex << c.request;
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << std::hex << c.request;
        }
        EXPECT_EQ(arg, c.argAfter) << std::hex << c.request;
    }
    int left = 0;
    EXPECT_EQ(dev_ioctl(fd, WDIOC_GETTIMELEFT, &left), 0);
    EXPECT_GT(left, 40);
    EXPECT_LE(left, 45);
    EXPECT_EQ(watchdog.timeoutSeconds(), 45);

    // The magic character before the close disarms it; nothing runs out afterwards.
    uint64_t fedBefore = watchdog.keepalives();
    ASSERT_EQ(dev_write(fd, "V", 1), 1);
    EXPECT_TRUE(eventually([&] { return watchdog.keepalives() > fedBefore; })); // a write feeds too
    dev_close(fd);
    EXPECT_TRUE(eventually([&] { return device.openCount() == 0 && !watchdog.armed(); }));
    EXPECT_EQ(watchdog.expiries(), 0);
}

TEST_F(Watchdog, NoticesWhenFeedingStops)
{
    int fd = dev_open(WATCHDOG_DEV, O_WRONLY);
    ASSERT_GE(fd, 0);
    // Fed five times over about 1.5 s, it outlives a 3 s time-out it would not reach unfed.
    int timeout = 3;
    ASSERT_EQ(dev_ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
    for (int i = 0; i < 5; ++i) {
        int dummy = 0;
        ASSERT_EQ(dev_ioctl(fd, WDIOC_KEEPALIVE, &dummy), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well inside the time-out
    }
    EXPECT_EQ(watchdog.expiries(), 0);

    // A close without the magic character does not stop it: it runs out and says so once.
    dev_close(fd);
    EXPECT_TRUE(eventually([&] { return expiredWith.load() == 3; }, 15000));
    EXPECT_EQ(watchdog.expiries(), 1);
    EXPECT_FALSE(watchdog.armed());

    // Opened again (the daemon restarted), it is armed again.
    fd = dev_open(WATCHDOG_DEV, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return watchdog.armed(); }));
    ASSERT_EQ(dev_write(fd, "V", 1), 1);
    dev_close(fd);
}

TEST_F(Watchdog, FeederSetsThirtySecondsAndFeedsEverySecond)
{
    ASSERT_NE(start_watchdog_thread(), 0u);
    EXPECT_TRUE(eventually([&] { return watchdog.timeoutSeconds() == WATCHDOG_TIMEOUT_S; }));
    uint64_t first = watchdog.keepalives();
    EXPECT_TRUE(eventually([&] { return watchdog.keepalives() >= first + 2; }, 5000));
    EXPECT_EQ(watchdog.expiries(), 0);

    // Stopped, the feeder lets go of the device without disarming it: the board would reset.
    stop_watchdog_thread();
    EXPECT_TRUE(eventually([&] { return device.openCount() == 0; }));
    uint64_t last = watchdog.keepalives();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(watchdog.keepalives(), last);
    EXPECT_TRUE(watchdog.armed());
}

TEST(WatchdogMissing, TheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestRoot root; // no dev/watchdog
    EXPECT_EXIT(feed_dog(StopToken()), testing::ExitedWithCode(255), "Watchdog device not enabled\\.");
}

} // namespace
