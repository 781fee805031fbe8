// The sensor records that the co-processor links, the drone integration and the per-capture
// snapshot share: barometer, attitude, GPS, RTK, the CO unit and the DLS unit. Plain records with
// their units; header only, so the metadata writer can embed them without the links' code.
#pragma once

#include <cstdint>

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
    uint32_t gps_fixType; // 3 = 3-D fix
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
