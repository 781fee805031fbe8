// Flight-controller subscriptions and their conversions into the sensor cache.
#include "flight_data.h"

#include "log.h"
#include "peripheral_cache.h"
#include "sdk_fc_subscription.h"
#include "sdk_platform.h"
#include "sysutils.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// 180 / π.
constexpr double RAD_TO_DEG = 57.29577951308232;

// The latest one-byte flight status received, or "stopped" before any has arrived and after a
// reset.
std::atomic<uint8_t> g_status_flight {DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPED};
// Taken once: the first fused altitude while the GPS has a 3-D fix. Written under the cache lock.
bool haveAltitudeReference;
// Holds 0 until a reference is taken, so before a 3-D fix the height above ground is the raw fused
// altitude, clamped at 0.
float altitudeReference;

// Accepts a payload at least as long as T and copies its first sizeof(T) bytes with memcpy, so an
// unaligned buffer is fine. A shorter payload makes each callback return 0 and leaves the cache
// unchanged.
template <typename T> bool readValue(const uint8_t *data, uint16_t size, T &v)
{
    if (!data || size < sizeof(T))
        return false;
    std::memcpy(&v, data, sizeof(T));
    return true;
}

// Only sleeps in one-second steps until TaskSleepMs returns non-zero, which ends the task.
void *subscriptionTask(void *)
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    while (osal->TaskSleepMs(1000) == 0) {
    }
    return nullptr;
}

struct TopicEntry {
    E_DjiFcSubscriptionTopic topic;
    E_DjiDataSubscriptionTopicFreq rate;
    DjiReceiveDataOfTopicCallback callback;
    const char *name; // as the log lines call it
};

// Subscriptions are made in this order, each at its rate, with its callback and the name its log
// lines use.
const TopicEntry TOPICS[] = {
    {DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION, DJI_DATA_SUBSCRIPTION_TOPIC_50_HZ, receiveQuaternion, "quaternion"},
    {DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ, receiveVelocity, "velocity"},
    {DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ, receiveAltitudeFused, "altitude"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, receiveGpsDate, "GPS_data"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, receiveGpsTime, "GPS_time"},
    {DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, receiveFlightStatus,
     "DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT"},
    {DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ, receivePositionFused,
     "DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION, DJI_DATA_SUBSCRIPTION_TOPIC_5_HZ, receiveGpsPosition,
     "DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, receiveGpsDetails, "gps details"},
};

} // namespace

// The degree is truncated toward zero, and minutes and seconds come from the absolute fraction:
// -8.5456 gives degree -8, minute 32.736, iminute 32, second about 44.16.
DegreeParts splitDegrees(double degrees)
{
    DegreeParts p {};
    p.degree = static_cast<int>(degrees);
    p.minute = std::fabs(degrees - p.degree) * 60;
    p.iminute = static_cast<int>(p.minute);
    p.second = (p.minute - p.iminute) * 60;
    return p;
}

T_DjiReturnCode DjiTest_FcSubscriptionInit()
{
    if (DjiFcSubscription_Init() != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) init data subscription module error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    // The first failing topic ends the start-up; topics subscribed before it stay subscribed.
    for (const TopicEntry &t : TOPICS) {
        if (DjiFcSubscription_SubscribeTopic(t.topic, t.rate, t.callback) != 0) {
            lg_printf(LG_LOG_ERROR, "[%s:%d) Subscribe topic %s error.\n", __FUNCTION__, __LINE__, t.name);
            return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
        }
        lg_printf(LG_LOG_INFO, "[%s:%d) Subscribe topic %s success.\n", __FUNCTION__, __LINE__, t.name);
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    T_DjiTaskHandle task = nullptr;
    // The task is created with a 2048 stack size, and a missing OSAL handler counts as a failed
    // creation.
    if (!osal || osal->TaskCreate("user_subscription_task", subscriptionTask, 2048, nullptr, &task) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) user data subscription task create error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    return 0;
}

uint8_t getFlightStatus() { return g_status_flight.load(); }

T_DjiReturnCode receiveQuaternion(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionQuaternion q {};
    if (!readValue(data, size, q))
        return 0;
    // Converts the quaternion to Euler angles. The asin argument is clamped because rounding can
    // push it past ±1, which would give NaN. For example, (0.7071, 0, 0, 0.7071) gives yaw
    // atan2(1, 0) = 90°, with pitch and roll 0.
    const double q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    double pitch = std::asin(std::clamp(2 * (q0 * q2 - q1 * q3), -1.0, 1.0)) * RAD_TO_DEG;
    double roll = std::atan2(2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3) * RAD_TO_DEG;
    double yaw = std::atan2(2 * (q1 * q2 + q0 * q3), q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3) * RAD_TO_DEG;
    // The angles are computed before the cache lock is taken, so the lock covers only the three
    // stores.
    TiffLockGuard g;
    m_imu_info &imu = peripheralCache.tiff_dls.mcu_imu;
    imu.imu_pitch = static_cast<float>(pitch);
    imu.imu_roll = static_cast<float>(roll);
    imu.imu_yaw = static_cast<float>(yaw);
    return 0;
}

T_DjiReturnCode receiveVelocity(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionVelocity v {};
    if (!readValue(data, size, v))
        return 0;
    // Horizontal speed only, with z ignored: (9.0, 0.1) gives about 9.0006.
    const double x = v.data.x, y = v.data.y;
    TiffLockGuard g;
    peripheralCache.tiff_dls.dls_gps.gps_velocity = static_cast<float>(std::sqrt(x * x + y * y));
    return 0;
}

T_DjiReturnCode receiveAltitudeFused(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionAltitudeFused altitude = 0;
    if (!readValue(data, size, altitude))
        return 0;
    TiffLockGuard g;
    // The fix type comes from receiveGpsDetails. The reference is taken once, on the first fused
    // altitude at fix type 3: with a reference of 568, an altitude of 600 gives 32 and 560 gives
    // 0.
    if (!haveAltitudeReference && peripheralCache.tiff_dls.dls_gps.gps_fixType == 3) {
        haveAltitudeReference = true;
        altitudeReference = altitude;
    }
    float agl = altitude - altitudeReference;
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = agl < 0 ? 0 : agl;
    return 0;
}

T_DjiReturnCode receiveGpsDate(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionGpsDate date = 0;
    if (!readValue(data, size, date))
        return 0;
    TiffLockGuard g;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    // The date arrives as the decimal digits yyyymmdd and is split by division by 10000 and 100.
    gps.gps_year = static_cast<int>(date / 10000);
    gps.gps_month = static_cast<int>(date % 10000 / 100);
    gps.gps_day = static_cast<int>(date % 100);
    return 0;
}

T_DjiReturnCode receiveGpsTime(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionGpsTime time = 0;
    if (!readValue(data, size, time))
        return 0;
    // The time arrives as decimal hhmmss: 93015 gives 9, 30 and 15.
    const int hour = static_cast<int>(time / 10000);
    const int minute = static_cast<int>(time % 10000 / 100);
    const int second = static_cast<int>(time % 100);
    TiffLockGuard g;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    // Below fix type 2, the UTC hour is stored and the date is left as it was. With a fix, the
    // date and hour are moved to local time from the position, kept in 1e-7 degrees. If that
    // conversion fails, the date and hour keep their earlier values. Minutes and seconds are
    // always stored as received.
    if (gps.gps_fixType < 2) {
        gps.gps_hour = hour;
    } else {
        TimeConvertInfo utc {gps.gps_year, gps.gps_month, gps.gps_day, hour};
        TimeConvertInfo local {};
        if (UTCToLocalTime(gps.gps_latitude / 10000000.0, gps.gps_longitude / 10000000.0, &utc, &local) == 0) {
            gps.gps_year = local.year;
            gps.gps_month = local.month;
            gps.gps_day = local.day;
            gps.gps_hour = local.hour;
        }
    }
    gps.gps_min = minute;
    gps.gps_sec = second;
    return 0;
}

T_DjiReturnCode receiveFlightStatus(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    // Only a payload of exactly one byte updates the status.
    if (data && size == 1)
        g_status_flight.store(data[0]);
    return 0;
}

T_DjiReturnCode receivePositionFused(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionPositionFused p {};
    if (!readValue(data, size, p))
        return 0;
    // The fused position arrives in radians. It is stored in degrees times 1e7, truncated:
    // 47.3977° gives 473977000. Seconds are stored times 1e5.
    const double lon = p.longitude * RAD_TO_DEG, lat = p.latitude * RAD_TO_DEG;
    const DegreeParts lo = splitDegrees(lon), la = splitDegrees(lat);
    TiffLockGuard g;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    gps.gps_longitude = static_cast<int32_t>(lon * 10000000);
    gps.gps_latitude = static_cast<int32_t>(lat * 10000000);
    gps.gps_longitude_degree = lo.degree;
    gps.gps_longitude_minute = lo.minute;
    gps.igps_longitude_minute = lo.iminute;
    gps.gps_longitude_second = lo.second;
    gps.igps_longitude_second = static_cast<int>(lo.second * 100000);
    gps.gps_latitude_degree = la.degree;
    gps.gps_latitude_minute = la.minute;
    gps.igps_latitude_minute = la.iminute;
    gps.gps_latitude_second = la.second;
    gps.igps_latitude_second = static_cast<int>(la.second * 100000);
    return 0;
}

T_DjiReturnCode receiveGpsPosition(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionGpsPosition p {};
    if (!readValue(data, size, p))
        return 0;
    TiffLockGuard g;
    // The same z feeds two fields: 568000 gives 5680 after integer division by 100, and 568.0 as a
    // float after division by 1000.
    peripheralCache.tiff_dls.dls_gps.gps_altitude = p.z / 100;
    peripheralCache.tiff_comcu.mcu_baro.bara_altitude = static_cast<float>(p.z) / 1000.0f;
    return 0;
}

T_DjiReturnCode receiveGpsDetails(const uint8_t *data, uint16_t size, const T_DjiDataTimestamp *)
{
    T_DjiFcSubscriptionGpsDetails d {};
    if (!readValue(data, size, d))
        return 0;
    TiffLockGuard g;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    // vdop is always set to 0, and the satellite count is taken from totalSatelliteNumberUsed.
    gps.gps_pdop = static_cast<uint16_t>(d.pdop);
    gps.gps_hdop = static_cast<uint16_t>(d.hdop);
    gps.gps_vdop = 0;
    gps.gps_sn = d.totalSatelliteNumberUsed;
    gps.gps_fixType = static_cast<uint32_t>(d.fixState);
    return 0;
}

void resetFlightData()
{
    // The reference is cleared under the cache lock, so the next fused altitude at a 3-D fix takes
    // a new one.
    g_status_flight.store(DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPED);
    TiffLockGuard g;
    haveAltitudeReference = false;
    altitudeReference = 0;
}
