// Flight-data conversions into the sensor cache, fed to the callbacks as the link delivers them.
#include "flight_data.h"

#include "peripheral_cache.h"
#include "sdk_fc_subscription.h"
#include "sysutils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Copies the object representation of v, so a struct reaches the callback laid out exactly as in
// memory, padding included.
template <typename T> std::vector<uint8_t> bytes(const T &v)
{
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// Calls a callback the way the link does: pointer, length as uint16_t and a timestamp of 1000 ms.
// A failed ASSERT returns only from this helper, not from the test.
template <typename Fn, typename T> void deliver(Fn callback, const T &value)
{
    std::vector<uint8_t> b = bytes(value);
    T_DjiDataTimestamp stamp {1000, 0};
    ASSERT_EQ(callback(b.data(), static_cast<uint16_t>(b.size()), &stamp), 0u);
}

// Copies the GPS record under the TIFF lock, so a check never reads it while a callback is
// writing.
m_gps_info gps()
{
    TiffLockGuard g;
    return peripheralCache.tiff_dls.dls_gps;
}

class FlightDataTest : public ::testing::Test {
protected:
    // Both resets are needed: the flight-data state holds the fix and the altitude reference,
    // which would otherwise leak between tests.
    void SetUp() override
    {
        resetPeripheralCache();
        resetFlightData();
    }
    // Only fixState is set; every other field of the details record stays zero.
    void setFix(float fix)
    {
        T_DjiFcSubscriptionGpsDetails d {};
        d.fixState = fix;
        deliver(receiveGpsDetails, d);
    }
};

TEST_F(FlightDataTest, QuaternionBecomesPitchRollAndYawInDegrees)
{
    struct Case {
        double yaw, pitch, roll; // degrees
    };
    const Case cases[] = {{0, 0, 0}, {90, 0, 0}, {-135, 0, 0}, {0, 30, 0}, {0, 0, -20}, {45, 10, 5}};
    for (const Case &c : cases) {
        // Half of a degree in radians: degrees × π/360 gives the half-angle, so a 90° yaw becomes
        // 0.785 rad.
        const double h = M_PI / 360; // half angles in radians
        const double cy = std::cos(c.yaw * h), sy = std::sin(c.yaw * h), cp = std::cos(c.pitch * h),
                     sp = std::sin(c.pitch * h), cr = std::cos(c.roll * h), sr = std::sin(c.roll * h);
        // The usual yaw-pitch-roll to quaternion formula, given as w, x, y, z in the struct's
        // field order; the callback must turn it back into the same angles within 1e-3 degree.
        T_DjiFcSubscriptionQuaternion q {
            static_cast<float>(cr * cp * cy + sr * sp * sy), static_cast<float>(sr * cp * cy - cr * sp * sy),
            static_cast<float>(cr * sp * cy + sr * cp * sy), static_cast<float>(cr * cp * sy - sr * sp * cy)};
        deliver(receiveQuaternion, q);
        TiffLockGuard g;
        const m_imu_info &imu = peripheralCache.tiff_dls.mcu_imu;
        EXPECT_NEAR(imu.imu_yaw, c.yaw, 1e-3) << c.yaw << " " << c.pitch << " " << c.roll;
        EXPECT_NEAR(imu.imu_pitch, c.pitch, 1e-3);
        EXPECT_NEAR(imu.imu_roll, c.roll, 1e-3);
    }
    // The identity quaternion is level and pointing north, exactly.
    deliver(receiveQuaternion, T_DjiFcSubscriptionQuaternion {1, 0, 0, 0});
    TiffLockGuard g;
    EXPECT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_pitch, 0.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_roll, 0.0f);
    EXPECT_EQ(peripheralCache.tiff_dls.mcu_imu.imu_yaw, 0.0f);
}

TEST_F(FlightDataTest, FusedPositionInRadiansBecomesDegreesAndTheirParts)
{
    // Longitude −0.5 rad and latitude 0.8 rad, as the fused position arrives in radians.
    deliver(receivePositionFused, T_DjiFcSubscriptionPositionFused {-0.5, 0.8, 500.0f, 20});
    const m_gps_info g = gps();
    // −0.5 rad is −28.6478897°, which ×1e7 truncates toward zero to −286478897. The minutes are
    // 0.6478897 × 60 = 38.8734 and the seconds 0.8734 × 60 = 52.403. The latitude 0.8 rad is
    // 45.8366°, giving 45° 50′.
    const double lon = -0.5 * 57.29577951308232, lat = 0.8 * 57.29577951308232;
    EXPECT_EQ(g.gps_longitude, static_cast<int32_t>(lon * 1e7));
    EXPECT_EQ(g.gps_longitude, -286478897);
    EXPECT_EQ(g.gps_latitude, static_cast<int32_t>(lat * 1e7));
    EXPECT_EQ(g.gps_longitude_degree, -28);
    EXPECT_NEAR(g.gps_longitude_minute, 38.8733854, 1e-6);
    EXPECT_EQ(g.igps_longitude_minute, 38);
    EXPECT_NEAR(g.gps_longitude_second, 52.40312, 1e-4);
    // The integer seconds field is the seconds × 100000, truncated.
    EXPECT_EQ(g.igps_longitude_second, static_cast<int>(g.gps_longitude_second * 100000));
    EXPECT_EQ(g.gps_latitude_degree, 45);
    EXPECT_EQ(g.igps_latitude_minute, 50);
}

TEST_F(FlightDataTest, GpsDateSplitsIntoYearMonthDay)
{
    // The date comes as one integer, YYYYMMDD.
    deliver(receiveGpsDate, T_DjiFcSubscriptionGpsDate {20240307});
    const m_gps_info g = gps();
    EXPECT_EQ(g.gps_year, 2024);
    EXPECT_EQ(g.gps_month, 3);
    EXPECT_EQ(g.gps_day, 7);
}

TEST_F(FlightDataTest, GpsTimeIsUtcWithoutAFixAndLocalWithOne)
{
    deliver(receiveGpsDate, T_DjiFcSubscriptionGpsDate {20240307});
    // The time comes as HHMMSS, 23:59:58; without a fix it is kept as UTC.
    deliver(receiveGpsTime, T_DjiFcSubscriptionGpsTime {235958});
    m_gps_info g = gps();
    EXPECT_EQ(g.gps_hour, 23);
    EXPECT_EQ(g.gps_min, 59);
    EXPECT_EQ(g.gps_sec, 58);
    EXPECT_EQ(g.gps_day, 7);

    // With a fix and a position east of Greenwich the date and hour become local.
    setFix(3);
    // 116.4° E and 39.9° N, given in radians as the callback expects; the fix has to be set first
    // for the time to become local.
    deliver(receivePositionFused,
            T_DjiFcSubscriptionPositionFused {116.4 / 57.29577951308232, 39.9 / 57.29577951308232, 50, 20});
    deliver(receiveGpsTime, T_DjiFcSubscriptionGpsTime {235958});
    g = gps();
    // The expected local time comes from UTCToLocalTime itself, fed only the date and hour, so
    // minutes and seconds must pass through unchanged.
    TimeConvertInfo utc {2024, 3, 7, 23}, local {};
    ASSERT_EQ(UTCToLocalTime(g.gps_latitude / 1e7, g.gps_longitude / 1e7, &utc, &local), 0);
    EXPECT_EQ(local.day, 8) << "the conversion itself moves past midnight here";
    EXPECT_EQ(g.gps_year, local.year);
    EXPECT_EQ(g.gps_month, local.month);
    EXPECT_EQ(g.gps_day, local.day);
    EXPECT_EQ(g.gps_hour, local.hour);
    EXPECT_EQ(g.gps_min, 59);
    EXPECT_EQ(g.gps_sec, 58);
}

TEST_F(FlightDataTest, FusedAltitudeCountsFromTheFirstOneWithAFixAndNeverGoesBelowZero)
{
    // Reads the height above the reference under the TIFF lock.
    auto agl = [] {
        TiffLockGuard g;
        return peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
    };
    deliver(receiveAltitudeFused, 470.0f);
    EXPECT_EQ(agl(), 470.0f) << "no reference before the fix";
    setFix(3);
    // Trace: 470 before the fix is passed through as it is. 488, the first value after the fix,
    // becomes the reference, giving 0. 568.5 − 488 = 80.5. 480 is below the reference and is
    // clamped to 0. After losing and regaining the fix, 500 − 488 = 12.
    deliver(receiveAltitudeFused, 488.0f); // the reference
    EXPECT_EQ(agl(), 0.0f);
    deliver(receiveAltitudeFused, 568.5f);
    EXPECT_EQ(agl(), 80.5f);
    deliver(receiveAltitudeFused, 480.0f);
    EXPECT_EQ(agl(), 0.0f) << "below the reference";
    setFix(0);
    setFix(3);
    deliver(receiveAltitudeFused, 500.0f);
    EXPECT_EQ(agl(), 12.0f) << "the reference is taken once";
}

TEST_F(FlightDataTest, VelocityGpsPositionAndDetails)
{
    // Velocity (3, −4, 100): the stored speed is √(3² + 4²) = 5, and the vertical 100 is ignored.
    deliver(receiveVelocity, T_DjiFcSubscriptionVelocity {{3, -4, 100}, 1});
    // The third field, 568123, is stored twice: as 5681 in gps_altitude (divided by 100, integer)
    // and as 568.123 in bara_altitude (divided by 1000).
    deliver(receiveGpsPosition, T_DjiFcSubscriptionGpsPosition {85455940, 473977420, 568123});
    T_DjiFcSubscriptionGpsDetails d {};
    // The DOP values are truncated to integers: 60.9 becomes 60 and 110.7 becomes 110.
    d.hdop = 60.9f;
    d.pdop = 110.7f;
    d.fixState = 3;
    d.totalSatelliteNumberUsed = 21;
    deliver(receiveGpsDetails, d);
    const m_gps_info g = gps();
    EXPECT_FLOAT_EQ(g.gps_velocity, 5.0f) << "horizontal speed only";
    EXPECT_EQ(g.gps_altitude, 5681) << "decimetres, integer division";
    EXPECT_EQ(g.gps_hdop, 60);
    EXPECT_EQ(g.gps_pdop, 110);
    EXPECT_EQ(g.gps_vdop, 0);
    EXPECT_EQ(g.gps_sn, 21);
    EXPECT_EQ(g.gps_fixType, 3u);
    TiffLockGuard lock;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 568.123f);
}

TEST_F(FlightDataTest, FlightStatusTakesOnlyOneByteMessages)
{
    EXPECT_EQ(getFlightStatus(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPED);
    const uint8_t inAir[] = {DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR};
    // Lengths of 2 and 0 are both ignored; only a length of exactly 1 changes the status.
    const uint8_t twoBytes[] = {DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND, 0};
    T_DjiDataTimestamp stamp {};
    receiveFlightStatus(inAir, 1, &stamp);
    EXPECT_EQ(getFlightStatus(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR);
    receiveFlightStatus(twoBytes, 2, &stamp);
    EXPECT_EQ(getFlightStatus(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR) << "a 2-byte message changes nothing";
    receiveFlightStatus(twoBytes, 0, &stamp);
    EXPECT_EQ(getFlightStatus(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR);
    receiveFlightStatus(twoBytes, 1, &stamp);
    EXPECT_EQ(getFlightStatus(), DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_ON_GROUND);
}

TEST_F(FlightDataTest, ShortMessagesAreIgnored)
{
    deliver(receiveGpsDate, T_DjiFcSubscriptionGpsDate {20240307});
    const uint8_t two[] = {1, 2};
    T_DjiDataTimestamp stamp {};
    // Every callback returns 0 for a 2-byte message, and the date set earlier stays, so a short
    // message writes nothing.
    for (auto cb : {receiveQuaternion, receiveVelocity, receiveAltitudeFused, receiveGpsDate, receiveGpsTime,
                    receivePositionFused, receiveGpsPosition, receiveGpsDetails})
        EXPECT_EQ(cb(two, sizeof two, &stamp), 0u);
    EXPECT_EQ(gps().gps_year, 2024);
}

} // namespace
