// Trigger modes: distances and pass lengths, the arbiter's Pilot and Fly rules, and the firing of
// the trigger device with its busy retries, against a virtual trigger device.
#include "capture.h"
#include "capture_state.h"
#include "devserver.h"
#include "drone_link.h"
#include "peripheral_cache.h"
#include "settings_root.h"
#include "test_process.h"
#include "trigger_mode.h"
#include "trigger_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Counts trigger pulses (ioctl 7), as the trigger interrupt device would receive them, and the
// opens that start each firing.
struct PulseCounter : VirtualDevice::Handler {
    // Incremented once per ioctl carrying TRIGGER_IOCTL. tri_capature_IO issues that only after
    // claiming the capture, so this counts granted firings.
    std::atomic<int> pulses {0};
    // tri_capature_IO opens the device once per call, before its busy retries, so a rise here
    // shows that a firing attempt has begun.
    std::atomic<int> opens {0};
    void opened(int) override { ++opens; }
    // Returns 0 for every request, so a claimed firing is not turned back by a device error.
    int ioctl(int, uint64_t request, uint64_t, const std::vector<uint8_t> &, std::vector<uint8_t> &, int &) override
    {
        if (request == TRIGGER_IOCTL)
            ++pulses;
        return 0;
    }
};

// Read through the drone-link flight-status port installed in SetUp: tests store a status here to
// choose what the arbiter sees. It is atomic so it can be stored and read from different threads.
std::atomic<uint8_t> flightStatusNow {FLIGHT_STATUS_ON_GROUND};
uint8_t testFlightStatus() { return flightStatusNow.load(); }

class TriggerTest : public ::testing::Test {
protected:
    SettingsRoot root;
    PulseCounter counter;
    std::unique_ptr<VirtualDevice> dev;

    void SetUp() override
    {
        root.mkdirs("dev");
        // tri_capature_IO opens /dev/trigirq. The missing-device test relies on that open failing
        // once this device is stopped.
        dev = std::make_unique<VirtualDevice>(root / "dev/trigirq", counter);
        ASSERT_TRUE(dev->start());
        DroneLinkPorts ports {};
        ports.flightStatus = testFlightStatus;
        setDroneLinkPorts(ports);
        // Both singletons are reset so that the mode, flags, permission and last noted flight
        // status of an earlier test do not carry over.
        TriggerState::instance().reset();
        CaptureState::instance().reset();
    }
    void TearDown() override
    {
        setDroneLinkPorts({});
        dev->stop();
    }
    void mode(const char *photoMode)
    {
        // The mode takes effect at once through reloadTriggerMode, without the trigger thread
        // running.
        root.set("config.db", "trigger", "PhotoMode", photoMode);
        reloadTriggerMode();
    }
};

TEST(TriggerFormulas, DistancesAndPassLengths)
{
    // 960 rows × 3750 × (1 − 0.8) × 100 / 5.2e6 = 13.846 m. At 120 m and 75 % overlap, 108e6 /
    // 5.2e6 = 20.769 m.
    EXPECT_NEAR(calcFlyDistance(100.0, OVLP_LINE, 0.8), 13.846, 0.0005);
    EXPECT_NEAR(calcFlyDistance(120.0, OVLP_LINE, 0.75), 20.769, 0.0005);
    // 2.0 s gives 2000 − 30 = 1970 ms. 1.0 s gives 970 ms, and 0.5 s gives 470 ms, which the floor
    // raises to 970.
    EXPECT_EQ(timedPassSleepMs(2.0f), 1970);
    EXPECT_EQ(timedPassSleepMs(1.0f), 970);
    EXPECT_EQ(timedPassSleepMs(0.5f), 970);
    // 0.0001 degree of longitude on the equator, and of latitude, at 0.1 m resolution.
    EXPECT_DOUBLE_EQ(getDistance(0, 0, 0, 0.0001), 11.1);
    // 0.0001° is 1.745e-6 rad; times 6378.137 km that is 0.011132 km, and round(111.32) / 10 =
    // 11.1 m.
    EXPECT_DOUBLE_EQ(getDistance(0, 0, 0.0001, 0), 11.1);
    EXPECT_DOUBLE_EQ(getDistance(30, 120, 30, 120), 0.0);
    // At latitude 30 the east-west arc shrinks by cos 30°, so 0.001° gives about 0.0964 km, which
    // rounds to 96.4 m.
    EXPECT_NEAR(getDistance(30, 120, 30, 120.001), 96.4, 0.1);
}

TEST_F(TriggerTest, PilotAndFlyRules)
{
    // Each case sets the request kind, app type, flight state, PhotoMode and aircraft permission.
    // It then expects whether exactly one pulse fires, leaving the trigger flag set, and whether
    // the preview flag marks the capture as saved.
    struct Case {
        const char *name;
        int kind;
        uint8_t app;
        bool air;
        const char *photoMode;
        uint8_t aircraftFlag;
        bool fires;
        bool marksSaved;
    } cases[] = {
        {"main loop on ground", PRO_MAIN_LOOP, APP_PILOT, false, "0", 0, true, false},
        {"main loop in air", PRO_MAIN_LOOP, APP_PILOT, true, "0", 0, false, false},
        {"overlap in air", PRO_OVLP, APP_PILOT, true, "3", 0, true, true},
        {"overlap on ground", PRO_OVLP, APP_PILOT, false, "3", 0, false, false},
        {"timer on ground marks only", PRO_TIMER, APP_PILOT, false, "1", 0, false, true},
        {"timer in air", PRO_TIMER, APP_PILOT, true, "1", 0, true, true},
        {"fly timer without permission", PRO_TIMER, APP_FLY, true, "1", 0, false, false},
        {"fly timer with permission", PRO_TIMER, APP_FLY, true, "1", 1, true, true},
        {"fly overlap without permission", PRO_OVLP, APP_FLY, true, "3", 0, false, false},
        {"single shot flying timed is ignored", PRO_UAV_SINGLE, APP_PILOT, true, "1", 0, false, false},
        {"single shot flying overlap is ignored", PRO_UAV_SINGLE, APP_FLY, true, "3", 0, false, false},
        {"single shot flying, mode off", PRO_UAV_SINGLE, APP_PILOT, true, "0", 0, true, true},
        {"single shot on ground marks only", PRO_UAV_SINGLE, APP_PILOT, false, "1", 0, false, true},
        {"unknown application type", PRO_MAIN_LOOP, 7, false, "0", 0, false, false},
    };
    for (const auto &c : cases) {
        mode(c.photoMode);
        setGSAppType(c.app);
        flightStatusNow = c.air ? FLIGHT_STATUS_IN_AIR : FLIGHT_STATUS_ON_GROUND;
        // Only PRO_MAIN_LOOP notes status changes, so this call cannot run the landing handling
        // that clears the permission. Any pulse or preview mark it makes is cleared below, and the
        // counter is sampled after it.
        tri_capature_IO_ARB(PRO_OVLP); // settle the flight status outside the main-loop bookkeeping
        setAircraftTriggerFlag(c.aircraftFlag);
        setTriggerFlag(false);
        setPreviewTriggerFlag(false);
        int before = counter.pulses;
        tri_capature_IO_ARB(c.kind);
        EXPECT_TRUE(eventually([&] { return counter.pulses - before == (c.fires ? 1 : 0); }, 500)) << c.name;
        // Claiming the capture sets the trigger flag, so the flag is set exactly in the cases that
        // fire.
        EXPECT_EQ(getTriggerFlag(), c.fires) << c.name;
        EXPECT_EQ(getPreviewTriggerFlag(), c.marksSaved) << c.name;
    }
}

TEST_F(TriggerTest, LandingWithdrawsTheFlyPermission)
{
    mode("0");
    setGSAppType(APP_FLY);
    flightStatusNow = FLIGHT_STATUS_IN_AIR;
    // Records in-air as the last seen status, so the ground status at the next tick counts as a
    // change.
    tri_capature_IO_ARB(PRO_MAIN_LOOP);
    setAircraftTriggerFlag(1);
    flightStatusNow = FLIGHT_STATUS_ON_GROUND;
    // The change runs flightStatusChanged, which drops the permission to 0. On the ground this
    // tick also fires once, which is why the flag is cleared and the counter sampled afterwards.
    tri_capature_IO_ARB(PRO_MAIN_LOOP); // sees the landing
    flightStatusNow = FLIGHT_STATUS_IN_AIR;
    setTriggerFlag(false);
    int before = counter.pulses;
    // In the air under Fly without permission, the timer request neither fires nor marks.
    tri_capature_IO_ARB(PRO_TIMER);
    EXPECT_EQ(counter.pulses.load(), before);
}

TEST_F(TriggerTest, ABusyCameraDelaysTheNextTriggerInFiftyMillisecondSteps)
{
    mode("0");
    setTriggerFlag(true); // a capture in flight
    // Opens rise before the busy loop starts, so the helper thread can tell that the retries have
    // begun.
    const int opensBefore = counter.opens;
    std::thread routed([&] {
        // Routed a few retries after the firing began, well inside its ten.
        eventually([&] { return counter.opens > opensBefore; });
        // 100 ms is about two 50 ms retries, well short of the ten (about 500 ms) after which the
        // trigger is lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        setTriggerFlag(false); // the dispatcher has routed it
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(tri_capature_IO(TRI_IN, 0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    routed.join();
    EXPECT_EQ(counter.pulses.load(), 1);
    // The successful claim sets the flag again, and nothing clears it before the next call.
    EXPECT_TRUE(getTriggerFlag());
    EXPECT_NE(out.find("trigger delay 50ms"), std::string::npos);

    testing::internal::CaptureStdout();
    // With the flag still set, ten claims fail 50 ms apart, about 500 ms in all, and result keeps
    // its initial -1.
    EXPECT_EQ(tri_capature_IO(TRI_IN, 0), -1); // still busy for ten tries: lost
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("goto out!"), std::string::npos);
    EXPECT_EQ(counter.pulses.load(), 1);
}

TEST_F(TriggerTest, SignalRequestsAreIgnoredInTimedAndOverlapModes)
{
    // Timed and overlap modes return 0 for a signal before opening the device, so nothing is
    // opened or pulsed.
    for (const char *m : {"1", "3"}) {
        mode(m);
        setTriggerFlag(false);
        EXPECT_EQ(tri_capature_IO(TRI_SIGNAL, 0), 0);
    }
    EXPECT_EQ(counter.pulses.load(), 0);
    mode("0");
    // Mode 0 lets a signal fire, and the flag is still clear because nothing fired above.
    EXPECT_EQ(tri_capature_IO(TRI_SIGNAL, 0), 0);
    EXPECT_EQ(counter.pulses.load(), 1);
}

TEST_F(TriggerTest, MissingDeviceLosesTheTriggerAndLeavesTheCameraFree)
{
    dev->stop();
    mode("0");
    testing::internal::CaptureStdout();
    // The open fails before any claim, so the trigger flag is never set and the result is -1.
    EXPECT_EQ(tri_capature_IO(TRI_IN, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("io ctrl file open failed!"), std::string::npos);
    EXPECT_FALSE(getTriggerFlag());
}

TEST_F(TriggerTest, TimedModeBelowOneSecondIsRefused)
{
    // handleTimingTrigger refuses an fTime below 1 s before any altitude or pause check.
    root.set("config.db", "trigger", "TimeInterval", "0.5");
    mode("1");
    flightStatusNow = FLIGHT_STATUS_IN_AIR;
    handleTimingTrigger();
    EXPECT_EQ(counter.pulses.load(), 0);
    // mode("1") reloads the settings so the new interval is read. In the air, the timer request
    // passes the arbiter and fires once.
    root.set("config.db", "trigger", "TimeInterval", "2.0");
    mode("1");
    handleTimingTrigger();
    EXPECT_EQ(counter.pulses.load(), 1);
}

TEST_F(TriggerTest, OverlapFiresOnlyAfterTheDistanceAboveTenMetres)
{
    // 80 % overlap at 100 m gives calcFlyDistance = 13.846 m between captures.
    root.set("config.db", "trigger", "Overlap", "80");
    root.set("config.db", "trigger", "FlyAltitude", "100");
    mode("3");
    flightStatusNow = FLIGHT_STATUS_IN_AIR;
    tri_capature_IO_ARB(PRO_MAIN_LOOP);
    // Positions go into the cache as degrees × 1e7 in int32, under the tiff lock.
    auto at = [](double lat, double lon, float height) {
        tiffLock();
        peripheralCache.tiff_comcu.mcu_baro.agl_altitude = height;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = static_cast<int32_t>(lat * 1e7);
        peripheralCache.tiff_dls.dls_gps.gps_longitude = static_cast<int32_t>(lon * 1e7);
        tiffUnLock();
    };
    setGSAppType(APP_FLY); // keeps the planned altitude's distance
    // Under Fly, PRO_OVLP is allowed only in the air with this permission.
    setAircraftTriggerFlag(1);
    at(30.0, 120.0, 100.0f);
    for (int i = 0; i < 5; ++i)
        handleOvlpTrigger(); // standing still
    EXPECT_EQ(counter.pulses.load(), 0);
    // 0.00013° at latitude 30 is about 12.5 m, under 13.846 m, so no capture fires.
    at(30.0, 120.0 + 0.00013, 100.0f); // about 12.5 m east
    handleOvlpTrigger();
    EXPECT_EQ(counter.pulses.load(), 0);
    // 0.000145° is about 14.0 m, over 13.846 m, so one capture fires.
    at(30.0, 120.0 + 0.000145, 100.0f); // about 14 m
    handleOvlpTrigger();
    EXPECT_EQ(counter.pulses.load(), 1);
    // With the camera free, the next check can only fail on distance, not on a busy claim.
    setTriggerFlag(false);
    handleOvlpTrigger(); // the start point moved with the capture
    EXPECT_EQ(counter.pulses.load(), 1);
    // This point is about 24.6 m from the moved start point, but the 8 m height is below
    // OVLP_MIN_HEIGHT.
    at(30.0, 120.0 + 0.0004, 8.0f); // far, but below 10 m
    handleOvlpTrigger();
    EXPECT_EQ(counter.pulses.load(), 1);
}

TEST_F(TriggerTest, TheTriggerThreadEndsWhenAskedToStop)
{
    // startModeSwitchThread blocks the caller for the thread's life; a stop from another thread
    // ends it, whether it comes before the thread starts or while it waits in its start-up.
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "asked before it starts" : "asked during its start-up");
        // Set by the caller thread only after startModeSwitchThread returns, which happens after
        // the trigger thread has been joined.
        std::atomic<bool> ended {false};
        // A stop requested before start is kept in stopWanted_ and passed to the thread as soon as
        // it is created, so its 3 s start delay wakes at once.
        if (early)
            requestModeSwitchStop();
        std::thread caller([&] {
            startModeSwitchThread();
            ended = true;
        });
        // Stays true in the early case, where no start-up progress is awaited.
        bool started = true;
        if (!early) {
            // The stored mode is loaded after the first wait; the second wait follows.
            started = eventually([] { return getConfigWriteOkFlag(); }, 8000);
            requestModeSwitchStop();
        }
        bool stopped = eventually([&] { return ended.load(); });
        // A thread that never ended is detached rather than joined, so the test reports the
        // failure instead of hanging.
        if (stopped)
            caller.join();
        else
            caller.detach();
        EXPECT_TRUE(started);
        ASSERT_TRUE(stopped);
    }
}

} // namespace
