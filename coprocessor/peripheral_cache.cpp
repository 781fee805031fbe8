// The sensor cache, its lock, the barometer filter and altitude formulas, and the cache getters.
#include "peripheral_cache.h"

#include <cmath>
#include <cstring>

peripheralCacheInfo peripheralCache;

namespace {

std::mutex filterLock; // both link threads feed the one window
float filter_buf[BARO_FILTER_LEN];

constexpr double kStdPressure = 101325.0;
constexpr double kBaroExponent = 0.190266;
constexpr double kStdPressurePow = 8.962262849890845; // 101325^0.190266
// The standard atmosphere's height scale (T0 / L = 288.15 K / 0.0065 K/m). The figure handed
// down for this formula, 48177 m, put every barometric height 8.7 % above the true one, so the
// XMP's relative altitude disagreed with the drone's fused one written to the same field and the
// overlap distance came out too long.
constexpr double kBaroScale = 44330.77;

} // namespace

void tiffLock() { peripheralCache.lock.lock(); }

void tiffUnLock() { peripheralCache.lock.unlock(); }

float baroFilter(float value)
{
    std::lock_guard<std::mutex> guard(filterLock);
    std::memmove(filter_buf, filter_buf + 1, sizeof(float) * (BARO_FILTER_LEN - 1));
    filter_buf[BARO_FILTER_LEN - 1] = value;
    double sum = 0;
    for (int i = 1; i < BARO_FILTER_LEN; ++i)
        sum += filter_buf[i];
    return static_cast<float>(sum / (BARO_FILTER_LEN - 1));
}

float baroAltitude(float pa)
{
    return static_cast<float>((1.0 - std::pow(pa / kStdPressure, kBaroExponent)) * kBaroScale);
}

float baroRelativeAltitude(float pa, float refPa)
{
    if (!(pa >= 1.0f && refPa >= 1.0f))
        return 0.0f;
    return static_cast<float>((std::pow(refPa, kBaroExponent) - std::pow(pa, kBaroExponent)) / kStdPressurePow *
                              kBaroScale);
}

int calcDLSAdaptIrradiance(const float *irradiance)
{
    if (!irradiance)
        return -1;
    double sum = 0;
    for (int i = 0; i < DLS_IRRADIANCE_NUM; ++i)
        sum += irradiance[i];
    float mean = static_cast<float>(sum / DLS_IRRADIANCE_NUM);
    TiffLockGuard guard;
    for (float &a : peripheralCache.tiff_dls.dlsAdaptIrradiance)
        a = mean;
    return 0;
}

uint32_t getGpsFixType()
{
    TiffLockGuard guard;
    return peripheralCache.tiff_dls.dls_gps.gps_fixType;
}

uint8_t getDlsStatus()
{
    TiffLockGuard guard;
    return peripheralCache.tiff_dls.dlsStatus;
}

int getBmp280Temp(float *temp)
{
    if (!temp)
        return -1;
    TiffLockGuard guard;
    *temp = peripheralCache.tiff_comcu.mcu_baro.temperature;
    return 0;
}

float getBaroAltitude()
{
    TiffLockGuard guard;
    return peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
}

int getLonAndLatInfo(m_lonAndLatInfo *info)
{
    if (!info)
        return -1;
    TiffLockGuard guard;
    info->gps_longitude = peripheralCache.tiff_dls.dls_gps.gps_longitude / 1e7;
    info->gps_latitude = peripheralCache.tiff_dls.dls_gps.gps_latitude / 1e7;
    return 0;
}

void resetPeripheralCache()
{
    {
        TiffLockGuard guard;
        peripheralCache.tiff_comcu = {};
        peripheralCache.tiff_dls = {};
        peripheralCache.rtk_info = {};
    }
    std::lock_guard<std::mutex> guard(filterLock);
    std::memset(filter_buf, 0, sizeof filter_buf);
}
