// The payload SDK's start-up against the aircraft's end of the link on a pseudo-terminal: what the
// aircraft learns, the subscriptions and their rates, the converted flight data in the sensor
// cache, the flight status through take-off, time sync and RTK event positions, the low-speed
// channel, garbage on the line, start-up failures and the clean stop.
#include "psdk.h"

#include "aircraft_link.h"
#include "data_transmission.h"
#include "flight_data.h"
#include "mcu_ports.h"
#include "osal.h"
#include "peripheral_cache.h"
#include "positioning_service.h"
#include "sdk_core.h"
#include "sdk_data_channel.h"
#include "sdk_fc_subscription.h"
#include "sysutils.h"
#include "time_sync_service.h"

#include "aircraft_pty.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

// The photo metadata's record of the aircraft type (its header names the aircraft types as the
// SDK's does, so it is declared here).
int getPhotoAircraftType();

namespace {

using namespace std::chrono_literals;

// Each test runs once per aircraft type listed in the instantiation below (60 and 67), with the
// aircraft end of the link on a pseudo-terminal and the flight clock read from flightTime.
class DroneLinkTest : public ::testing::TestWithParam<int>, public AircraftPty {
protected:
    void SetUp() override
    {
        // The aircraft reads its clock through this lambda, so simulated time moves only when
        // flyTo advances flightTime.
        ASSERT_TRUE(startAircraft(root, GetParam(), [this] { return flightTime.load(); }));
        // The caches and the time-sync state are module-wide, so they are cleared here to keep
        // values from an earlier test out of this one.
        resetPeripheralCache();
        resetFlightData();
        resetTimeSyncService();
        // Baseline for allDelivered, so that it counts only frames decoded during this test.
        framesBefore = sdkCoreLinkStats().frames;
    }
    void TearDown() override
    {
        // The payload side stops first, while the aircraft end's reader is still running.
        stopPsdk();
        reader.stop();
    }

    // Flies on to `until` in ticks of 10 ms (shorter than the fastest topic's period).
    void flyTo(double until)
    {
        // The 1e-9 absorbs drift from adding 0.01 repeatedly: flying from 0 to 1.0 takes 100
        // ticks, and without it the sum after 99 steps can sit a hair above 0.99, so the last tick
        // would be skipped.
        while (flightTime.load() + 0.01 <= until + 1e-9) {
            flightTime.store(flightTime.load() + 0.01);
            link->tick();
        }
    }
    // Every frame the aircraft sent has been decoded by the payload's core.
    bool allDelivered() { return sdkCoreLinkStats().frames - framesBefore == link->status().framesSent; }
    // The flight time a topic's newest value was produced at.
    template <typename T> double latest(E_DjiFcSubscriptionTopic topic, T &value)
    {
        // Fails the test if the topic has no value yet; the stamp is then left zero and the
        // returned time is 0.
        T_DjiDataTimestamp stamp {};
        EXPECT_EQ(
            DjiFcSubscription_GetLatestValueOfTopic(topic, reinterpret_cast<uint8_t *>(&value), sizeof value, &stamp),
            0u);
        // Milliseconds and microseconds are added as seconds, for example 1500 ms and 250 us give
        // 1.50025 s.
        return stamp.millisecond / 1000.0 + stamp.microsecond / 1e6;
    }

    TestRoot root;
    std::atomic<double> flightTime {0};
    uint64_t framesBefore = 0;
};

TEST_P(DroneLinkTest, StartUpIdentifiesThePayloadAndSubscribesTheFlightDataAtItsRates)
{
    // Start-up must succeed before anything else is checked; every test in the suite begins with
    // it.
    ASSERT_EQ(psdkInit(), 0);
    EXPECT_EQ(psdkAircraftType(), static_cast<uint32_t>(GetParam()));
    EXPECT_EQ(psdkMountPosition(), 1u);
    EXPECT_EQ(getPhotoAircraftType(), GetParam());
    const AircraftLinkStatus st = link->status();
    EXPECT_EQ(st.appName, "ZQ350");
    EXPECT_EQ(st.alias, "ZQ350 PRO");
    EXPECT_TRUE(st.appStarted);
    EXPECT_EQ(st.bandwidth.dataStream, 20);
    EXPECT_EQ(st.bandwidth.videoStream, 60);
    EXPECT_EQ(st.bandwidth.downloadStream, 20);
    EXPECT_EQ(getDjiDataTransmitReady(), 1);
    EXPECT_NE(getMcuExternalPorts().lowSpeedDataSend, nullptr) << "the DLS link talks through the channel";

    // Topic and expected rate in Hz, as the payload asks for them when it subscribes.
    const std::pair<uint8_t, uint16_t> rates[] = {
        {SDK_TOPIC_QUATERNION, 50},     {SDK_TOPIC_VELOCITY, 10},    {SDK_TOPIC_ALTITUDE_FUSED, 10},
        {SDK_TOPIC_GPS_DATE, 1},        {SDK_TOPIC_GPS_TIME, 1},     {SDK_TOPIC_STATUS_FLIGHT, 1},
        {SDK_TOPIC_POSITION_FUSED, 10}, {SDK_TOPIC_GPS_POSITION, 5}, {SDK_TOPIC_GPS_DETAILS, 1}};
    for (auto [topic, rate] : rates)
        EXPECT_EQ(link->subscribedRate(topic), rate) << int(topic);

    // Flying for 100 s takes 10000 ticks of 10 ms.
    flyTo(100.0); // climbing done, on the survey
    ASSERT_TRUE(eventually([&] { return allDelivered(); }, 20s)) << "every push reached the payload";
    for (auto [topic, rate] : rates)
        EXPECT_NEAR(static_cast<double>(link->pushesSent(topic)), 100.0 * rate + 1, 2.0) << int(topic);

    // Holds the cache's lock while its fields are read, so the converted values are not rewritten
    // mid-check.
    TiffLockGuard lock;
    const m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    T_DjiFcSubscriptionQuaternion q {};
    // Each cached value is compared with the simulated flight's true state at the time its newest
    // push was produced, not at the current flight time.
    FlightState s = flight.stateAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION, q));
    const m_imu_info &imu = peripheralCache.tiff_dls.mcu_imu;
    EXPECT_NEAR(imu.imu_pitch, s.pitchDeg, 0.01);
    EXPECT_NEAR(imu.imu_roll, s.rollDeg, 0.01);
    // The remainder folds the difference into the range -180 to 180, so a yaw of 359.995 still
    // matches a heading of -0.005.
    EXPECT_NEAR(std::remainder(imu.imu_yaw - s.headingDeg, 360.0), 0.0, 0.01);

    T_DjiFcSubscriptionPositionFused pos {};
    s = flight.stateAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, pos));
    // The cache keeps latitude and longitude in units of 1e-7 degree; 1.5 allows for rounding.
    EXPECT_NEAR(gps.gps_latitude, s.latitudeDeg * 1e7, 1.5);
    EXPECT_NEAR(gps.gps_longitude, s.longitudeDeg * 1e7, 1.5);
    EXPECT_EQ(gps.gps_latitude_degree, 47);
    EXPECT_EQ(gps.gps_longitude_degree, 8);

    T_DjiFcSubscriptionAltitudeFused alt = 0;
    s = flight.stateAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED, alt));
    EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.agl_altitude, s.heightAboveHomeM, 0.01)
        << "the reference is home, taken while parked with a fix";

    T_DjiFcSubscriptionVelocity vel {};
    s = flight.stateAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY, vel));
    EXPECT_NEAR(gps.gps_velocity, std::hypot(s.velocityNorthMps, s.velocityEastMps), 1e-3);

    T_DjiFcSubscriptionGpsPosition gp {};
    s = flight.stateAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION, gp));
    // Metres times 1000, rounded, then integer-divided by 100 gives decimetres: 452.37 m becomes
    // 452370 and then 4523.
    EXPECT_EQ(gps.gps_altitude, std::lround(s.altitudeM * 1000) / 100);
    // The barometric field keeps the GPS altitude in metres, unscaled.
    EXPECT_NEAR(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, s.altitudeM, 1e-3);

    EXPECT_EQ(gps.gps_fixType, 3u);
    EXPECT_EQ(gps.gps_sn, 20);
    EXPECT_EQ(gps.gps_hdop, 60);
    EXPECT_EQ(gps.gps_pdop, 110);

    T_DjiFcSubscriptionGpsTime utcTime = 0;
    const GpsFix fix = flight.gpsAt(latest(DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME, utcTime));
    ASSERT_EQ(utcTime, fix.time);
    // The fix's date and time are decimal-packed, two digits per field, with the year in the
    // digits above the lowest four.
    TimeConvertInfo utc {static_cast<int32_t>(fix.date / 10000), static_cast<int32_t>(fix.date / 100 % 100),
                         static_cast<int32_t>(fix.date % 100), static_cast<int32_t>(fix.time / 10000)};
    TimeConvertInfo local {};
    // Only year to hour go through the local conversion; minutes and seconds are compared with the
    // UTC fix directly.
    ASSERT_EQ(UTCToLocalTime(gps.gps_latitude / 1e7, gps.gps_longitude / 1e7, &utc, &local), 0);
    EXPECT_EQ(gps.gps_year, local.year);
    EXPECT_EQ(gps.gps_month, local.month);
    EXPECT_EQ(gps.gps_day, local.day);
    EXPECT_EQ(gps.gps_hour, local.hour);
    EXPECT_EQ(gps.gps_min, static_cast<int>(fix.time / 100 % 100));
    EXPECT_EQ(gps.gps_sec, static_cast<int>(fix.time % 100));
}

TEST_P(DroneLinkTest, FlightStatusFollowsTheAircraftThroughTakeOff)
{
    ASSERT_EQ(psdkInit(), 0);
    // Both lists keep only changes of status, so repeated values across seconds collapse into one
    // entry.
    std::vector<uint8_t> seen, truth;
    for (int second = 1; second <= 12; ++second) {
        flyTo(second);
        ASSERT_TRUE(eventually([&] { return allDelivered(); }, 10s));
        T_DjiFcSubscriptionFlightStatus status = 0;
        const double at = latest(DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT, status);
        // The payload's flight status must equal the newest pushed value at every sampled second.
        EXPECT_EQ(getFlightStatus(), status);
        if (seen.empty() || seen.back() != getFlightStatus())
            seen.push_back(getFlightStatus());
        uint8_t expected = flight.stateAt(at).status;
        if (truth.empty() || truth.back() != expected)
            truth.push_back(expected);
    }
    EXPECT_EQ(seen, truth);
    // Over 12 s the aircraft goes from stopped to on the ground to in the air, with nothing in
    // between.
    EXPECT_EQ(seen, (std::vector<uint8_t> {FLIGHT_STATUS_STOPPED, FLIGHT_STATUS_ON_GROUND, FLIGHT_STATUS_IN_AIR}));
}

TEST_P(DroneLinkTest, PpsBringsTimeSyncOnLineAndRtkAircraftPositionTheirCaptures)
{
    // The pulse output is connected before start-up, so the pulses the aircraft sends drive the
    // payload's time-sync hook.
    link->setPpsOutput([] { DjiTest_PpsirqHandler(); });
    ASSERT_EQ(psdkInit(), 0);
    // Right after start-up no pulse has arrived yet, so time sync reads as offline.
    EXPECT_EQ(getTimeSyncIsOnlie(), 0);
    flyTo(60.0);
    ASSERT_TRUE(eventually([&] { return allDelivered(); }, 20s));
    EXPECT_EQ(getTimeSyncIsOnlie(), 1);

    const int before = rtkPositionedEventCount();
    // Two position requests are issued back to back; the wait below returns the time of the last
    // one.
    setDjiRtkpositionEvt();
    setDjiRtkpositionEvt();
    CURRENT_TIME t {};
    ASSERT_TRUE(waitDjiRtkpositionEvt(&t, 10000)) << "both events handled, the last one with its aircraft time";
    std::tm tm {};
    tm.tm_year = t.iYear - 1900;
    tm.tm_mon = t.chMon - 1;
    tm.tm_mday = t.chDay;
    tm.tm_hour = t.chHour;
    tm.tm_min = t.chMin;
    tm.tm_sec = t.chSec;
    // The capture's time is the local time at the aircraft's position, as the camera's clock keeps.
    const double zone =
        calculateTimezone(flight.frame().origin().latitudeDeg, flight.frame().origin().longitudeDeg) * 3600.0;
    // timegm reads the stamp as UTC; subtracting the aircraft's epoch and the zone offset in
    // seconds, then adding the milliseconds, gives the flight time of the event.
    const double eventAt = static_cast<double>(timegm(&tm) - flight.aircraft().utcEpochS) - zone + t.chMil / 1000.0;
    // The event's aircraft time is the exposure's: the newest pulse's (60 s) plus the moments since.
    EXPECT_GE(eventAt, 59.999);
    EXPECT_LT(eventAt, 61.0);

    // An aircraft without RTK answers both requests with a refusal, so no positioned event is
    // counted and no position can be read.
    if (!psdkRtkAircraft(GetParam())) {
        // Both requests were answered (the second stamp comes after the first request ended): refused.
        EXPECT_EQ(rtkPositionedEventCount(), before);
        EXPECT_EQ(getDjiRtkPositioning(nullptr), -1);
        return;
    }
    // With RTK, both requests are positioned.
    ASSERT_TRUE(eventually([&] { return rtkPositionedEventCount() == before + 2; }, 10s));
    m_rtk_info rtk {};
    ASSERT_EQ(getDjiRtkPositioning(&rtk), 0);
    // A read consumes the update, so a second read with no new event returns -1.
    EXPECT_EQ(getDjiRtkPositioning(&rtk), -1) << "nothing new";
    const FlightState s = flight.stateAt(eventAt);
    // 2e-7 degree allows for the millisecond resolution of the stamp.
    EXPECT_NEAR(rtk.rtk_latitude, s.latitudeDeg, 2e-7); // the stamp has milliseconds: 1 cm at 9 m/s
    EXPECT_NEAR(rtk.rtk_longitude, s.longitudeDeg, 2e-7);
    // The RTK altitude is compared as metres times 10.
    EXPECT_NEAR(rtk.rtk_altitude, s.altitudeM * 10, 0.1);
    EXPECT_EQ(rtk.rtk_position_property, SDK_POSITION_SOLUTION_FIXED);
    EXPECT_TRUE(rtk.rtk_info_update);
    EXPECT_EQ(rtk.rtk_latitude_degree, 47);
    TiffLockGuard lock;
    EXPECT_TRUE(peripheralCache.rtk_info.rtk_info_update);
    EXPECT_EQ(peripheralCache.rtk_info.rtk_latitude, rtk.rtk_latitude);
}

// The receive callback is a plain function pointer and cannot capture, so what it collects lives
// in these globals under their own lock.
std::mutex extLock;
std::vector<std::vector<uint8_t>> fromExtensionPort;
T_DjiReturnCode collectExtensionPort(const uint8_t *data, uint16_t len)
{
    std::lock_guard<std::mutex> g(extLock);
    fromExtensionPort.emplace_back(data, data + len);
    return 0;
}

TEST_P(DroneLinkTest, LowSpeedChannelCarriesTheExtensionPortBothWaysAndDropsTheMobileApp)
{
    std::mutex got;
    std::vector<uint8_t> atDevice;
    // Only bytes addressed to the extension port are kept; anything else the channel carries is
    // ignored.
    link->setChannelReceiver([&](uint8_t address, const uint8_t *d, std::size_t n) {
        std::lock_guard<std::mutex> g(got);
        if (address == SDK_CHANNEL_ADDRESS_EXTENSION_PORT)
            atDevice.insert(atDevice.end(), d, d + n);
    });
    ASSERT_EQ(psdkInit(), 0);
    const uint8_t frame[] = {0xAA, 0x55, 0x01, 0x02};
    ASSERT_EQ(DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, frame, sizeof frame), 0u);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(got);
        return atDevice == std::vector<uint8_t>(frame, frame + sizeof frame);
    }));

    const uint64_t dropped = droppedMobileMessages();
    const uint8_t hello[] = {1, 2, 3};
    // A message to the master remote-controller app is accepted by the link but dropped by the
    // payload, which raises the drop counter by exactly one.
    ASSERT_TRUE(link->sendFromChannel(SDK_CHANNEL_ADDRESS_MASTER_RC_APP, hello, sizeof hello));
    EXPECT_TRUE(eventually([&] { return droppedMobileMessages() == dropped + 1; }));

    {
        std::lock_guard<std::mutex> g(extLock);
        // Cleared before the callback is registered, so only this test's deliveries are counted.
        fromExtensionPort.clear();
    }
    ASSERT_EQ(DjiLowSpeedDataChannel_RegRecvDataCallback(DJI_CHANNEL_ADDRESS_EXTENSION_PORT, collectExtensionPort), 0u);
    std::vector<uint8_t> big(300);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    // 300 bytes arrive at the payload as two deliveries, the first of 255 bytes and the second of
    // the remaining 45, which joined give back the original bytes.
    ASSERT_TRUE(link->sendFromChannel(SDK_CHANNEL_ADDRESS_EXTENSION_PORT, big.data(), big.size()));
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(extLock);
        return fromExtensionPort.size() == 2;
    }));
    std::lock_guard<std::mutex> g(extLock);
    EXPECT_EQ(fromExtensionPort[0].size(), 255u);
    std::vector<uint8_t> joined = fromExtensionPort[0];
    joined.insert(joined.end(), fromExtensionPort[1].begin(), fromExtensionPort[1].end());
    EXPECT_EQ(joined, big);
}

TEST_P(DroneLinkTest, GarbageOnTheLineNeverStopsTheLink)
{
    ASSERT_EQ(psdkInit(), 0);
    // Seeding with the aircraft type keeps the noise the same on every run.
    std::mt19937 rng(GetParam());
    const uint64_t skippedBefore = sdkCoreLinkStats().skippedBytes;
    uint64_t garbage = 0;
    for (int burst = 0; burst < 40; ++burst) {
        flyTo(flightTime.load() + 0.25);
        uint8_t noise[97];
        for (auto &c : noise)
            c = static_cast<uint8_t>(rng() % 5 == 0 ? 0xA5 : rng());
        // The noise is written straight to the pty master, outside any frame the link builds.
        AircraftLink::Sink raw = descriptorSink(pty.master());
        raw(noise, sizeof noise);
        garbage += sizeof noise;
    }
    flyTo(flightTime.load() + 1.0);
    // Every frame still arrives: noise costs only its own bytes (and, rarely, a frame that a noise
    // run overlapped; the fixed seeds here overlap none).
    ASSERT_TRUE(eventually([&] { return allDelivered(); }, 20s));
    // At least half of the noise bytes must be counted as skipped by the payload's decoder.
    EXPECT_GE(sdkCoreLinkStats().skippedBytes - skippedBefore, garbage / 2);
    T_DjiAircraftInfoBaseInfo info {};
    EXPECT_EQ(DjiAircraftInfo_GetBaseInfo(&info), 0u) << "requests still work";
    EXPECT_EQ(info.aircraftType, GetParam());
}

TEST_P(DroneLinkTest, StopEndsEveryTaskAndStartUpCanRunAgain)
{
    ASSERT_EQ(psdkInit(), 0);
    // At least four tasks are running after start-up.
    EXPECT_GE(osalTaskCount(), 4) << "link reader, subscription, time sync and positioning tasks";
    stopPsdk();
    // After the stop no task is left and the identity read at start-up is cleared, so a second
    // start-up begins from scratch.
    EXPECT_EQ(osalTaskCount(), 0);
    EXPECT_FALSE(DjiCore_IsStarted());
    EXPECT_EQ(getDjiDataTransmitReady(), 0);
    EXPECT_EQ(psdkAircraftType(), 0u);
    ASSERT_EQ(psdkInit(), 0);
    EXPECT_EQ(psdkAircraftType(), static_cast<uint32_t>(GetParam()));
    // The bandwidth split set after a restart reaches the aircraft, which reports the video share
    // as 50.
    psdkSetBandwidthProportion(30, 50, 20);
    EXPECT_EQ(link->status().bandwidth.videoStream, 50);
}

// The test names follow the aircraft type: 60 is shown as M300Rtk, anything else as M30NoRtk.
INSTANTIATE_TEST_SUITE_P(Aircraft, DroneLinkTest, ::testing::Values(60, 67),
                         [](const auto &info) { return info.param == 60 ? "M300Rtk" : "M30NoRtk"; });

// Start-up fails with 236 when there is no serial device, when the device exists but nothing
// answers, and when another process locks it.
TEST(PsdkInitFailure, NoAircraftOnTheLineOrALockedLineGive236AndLeaveNoTask)
{
    TestRoot root;
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    // The device directory exists but holds no serial line yet.
    root.mkdirs("dev");
    EXPECT_EQ(psdkInit(), 236) << "no line at all";
    // The serial device path now leads to the pty, but no aircraft answers on its other end.
    std::filesystem::create_symlink(pty.path(), root / "dev/ttyS0");
    EXPECT_EQ(psdkInit(), 236) << "a line with nobody answering";
    EXPECT_EQ(osalTaskCount(), 0);

    // ready carries the child's lock result to the parent; release keeps the child, and its lock,
    // alive until the parent closes its write end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string line = root / "dev/ttyS0";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens the line and takes a whole-file write lock with F_SETLK, reports whether
    // that worked, then blocks until release reaches end of file.
    if (child == 0) {
        ::close(release[1]);
        int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    char ok = 0;
    // Waiting for the child's byte ensures the lock is held before start-up is tried.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(psdkInit(), 236) << "another process holds the line";
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Clears any state the failed start-ups left behind for later tests.
    stopPsdk();
}

} // namespace
