// Sensor cache shared by the co-processor links, the drone integration and the per-capture
// snapshot: barometers, attitudes, DLS irradiance and identity, GPS and RTK. One mutex guards it
// (tiffLock / tiffUnLock), held only for copies. Also the barometer filter and altitude formulas
// and the small getters built on the cache.
#pragma once

#include "sensor_records.h"

#include <cstdint>
#include <mutex>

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
