// Sensor cache shared by the co-processor links, the drone integration and the per-capture
// snapshot: barometers, attitudes, DLS irradiance and identity, GPS and RTK. One mutex guards it
// (tiffLock / tiffUnLock), held only for copies. Also the barometer filter and altitude formulas
// and the small getters built on the cache.
#pragma once

#include <cstdint>
#include <mutex>

struct m_baro_info {
    float imu_pa;        // pressure, Pa
    float temperature;   // board temperature, degrees C
    float bara_altitude; // barometric altitude, m
    float agl_altitude;  // m above the reference pressure
};

struct m_imu_info {
    float imu_roll;  // degrees
    float imu_pitch; // degrees
    float imu_yaw;   // degrees
};

struct m_gps_info {
    int32_t gps_longitude; // degrees x 10^7
    int32_t gps_latitude;  // degrees x 10^7
    int32_t gps_altitude;  // decimetres
    float gps_velocity;    // m/s
    uint16_t gps_sn;       // satellites
    uint16_t gps_pdop;     // DOP x 100
    uint16_t gps_vdop;
    uint16_t gps_hdop;
    uint32_t gps_fixType;  // 3 = 3-D fix
    int gps_longitude_degree;
    double gps_longitude_minute;
    int igps_longitude_minute;
    double gps_longitude_second;
    int igps_longitude_second;
    int gps_latitude_degree;
    double gps_latitude_minute;
    int igps_latitude_minute;
    double gps_latitude_second;
    int igps_latitude_second;
    int gps_year, gps_month, gps_day, gps_hour, gps_min, gps_sec, gps_msec;
};

struct m_rtk_info {
    bool rtk_info_update;
    double rtk_longitude; // degrees
    double rtk_latitude;  // degrees
    double rtk_altitude;
    int rtk_position_property;
    int rtk_latitude_degree;
    int irtk_latitude_minute;
    double rtk_latitude_second;
    int rtk_longitude_degree;
    int irtk_longitude_minute;
    double rtk_longitude_second;
};

struct m_co_mcu_info {
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    uint8_t mcuStatus;
};

constexpr int DLS_IRRADIANCE_NUM = 18; // DLS spectral channels
constexpr int DLS_ADAPT_NUM = 6;       // band slots of the camera

struct m_dls_info {
    m_gps_info dls_gps;
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    char dlsSN[12];
    char dlsVersion[8];
    uint8_t dlsStatus;
    float dls_irradiance[DLS_IRRADIANCE_NUM];
    float dlsAdaptIrradiance[DLS_ADAPT_NUM];
};

struct peripheralCacheInfo {
    std::mutex lock;
    m_co_mcu_info tiff_comcu;
    m_dls_info tiff_dls;
    m_rtk_info rtk_info;
};

extern peripheralCacheInfo peripheralCache;

void tiffLock();
void tiffUnLock();

// Scoped hold of the cache lock.
class TiffLockGuard {
public:
    TiffLockGuard() { tiffLock(); }
    ~TiffLockGuard() { tiffUnLock(); }
    TiffLockGuard(const TiffLockGuard &) = delete;
    TiffLockGuard &operator=(const TiffLockGuard &) = delete;
};

struct m_lonAndLatInfo {
    double gps_longitude; // degrees
    double gps_latitude;  // degrees
};

// Moving mean over the last ten pressures (the window starts with zeros and is shared by the CO
// and DLS reports).
constexpr int BARO_FILTER_LEN = 11;
float baroFilter(float value);
// Barometric altitude of a pressure, m.
float baroAltitude(float pa);
// Altitude of `pa` above the reference pressure `refPa`, m; 0 unless both are at least 1 Pa.
float baroRelativeAltitude(float pa, float refPa);

// Writes the mean of the 18 channels to all six adapted irradiances; -1 for a null argument.
int calcDLSAdaptIrradiance(const float *irradiance);

uint32_t getGpsFixType();
uint8_t getDlsStatus();
int getBmp280Temp(float *temp);
float getBaroAltitude();
int getLonAndLatInfo(m_lonAndLatInfo *info);

// Back to the start state: empty cache and filter (the link module's stop uses it).
void resetPeripheralCache();
