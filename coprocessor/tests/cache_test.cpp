// Barometer filter and altitude formulas, adapted irradiance, and the cache getters.
#include "peripheral_cache.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The cache and the filter window are globals, so each test starts from the cleared state.
class Cache : public ::testing::Test {
protected:
    void SetUp() override { resetPeripheralCache(); }
};

TEST_F(Cache, FilterRisesOverTheFirstTenReports)
{
    // The window starts with zeros, so a steady 95000 Pa is read as 9500, 19000, ... 95000.
    for (int i = 1; i <= 10; ++i)
        EXPECT_FLOAT_EQ(baroFilter(95000.0f), 9500.0f * static_cast<float>(i)) << i;
    // The eleventh report pushes the last zero out of slot 0, which the mean never counted.
    EXPECT_FLOAT_EQ(baroFilter(95000.0f), 95000.0f);
    // From then on it is the mean of the last ten.
    EXPECT_FLOAT_EQ(baroFilter(96000.0f), 95100.0f);
}

TEST_F(Cache, AltitudeFormulas)
{
    // The standard pressure is at height 0.
    EXPECT_NEAR(baroAltitude(101325.0f), 0.0f, 1e-3);
    EXPECT_NEAR(baroAltitude(90000.0f), (1 - std::pow(90000.0 / 101325.0, 0.190266)) * 44330.77, 1e-2);
    struct {
        float p, ref;
        bool zero;
    } const cases[] = {
        {0.0f, 100000.0f, true},      {100000.0f, 0.5f, true}, {0.99f, 100000.0f, true},     {-5.0f, 100000.0f, true},
        {100000.0f, 100000.0f, true}, {1.0f, 1.0f, true},      {99000.0f, 100000.0f, false},
    };
    for (const auto &c : cases) {
        float rel = baroRelativeAltitude(c.p, c.ref);
        if (c.zero)
            EXPECT_FLOAT_EQ(rel, 0.0f) << c.p << " " << c.ref;
        else
            EXPECT_NEAR(rel, baroAltitude(c.p) - baroAltitude(c.ref), 0.05f);
    }
    // Here it is about 84 m: roughly 195.4 m minus 110.9 m.
    EXPECT_GT(baroRelativeAltitude(99000.0f, 100000.0f), 80.0f); // lower pressure is higher up
}

TEST_F(Cache, AdaptedIrradianceIsTheMeanOfTheChannels)
{
    EXPECT_EQ(calcDLSAdaptIrradiance(nullptr), -1);
    float irr[DLS_IRRADIANCE_NUM];
    for (int i = 0; i < DLS_IRRADIANCE_NUM; ++i)
        irr[i] = static_cast<float>(i + 1); // mean 9.5
    EXPECT_EQ(calcDLSAdaptIrradiance(irr), 0);
    for (float a : peripheralCache.tiff_dls.dlsAdaptIrradiance)
        EXPECT_FLOAT_EQ(a, 9.5f);
}

TEST_F(Cache, Getters)
{
    {
        // The fields are written under the cache lock, as the links write them.
        TiffLockGuard g;
        // 1139876543 / 10^7 gives 113.9876543 degrees, and -225432100 gives -22.54321.
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 1139876543;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = -225432100;
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        peripheralCache.tiff_dls.dlsStatus = 8;
        peripheralCache.tiff_comcu.mcu_baro.temperature = 47.25f;
        peripheralCache.tiff_comcu.mcu_baro.agl_altitude = 88.5f;
    }
    m_lonAndLatInfo pos {};
    EXPECT_EQ(getLonAndLatInfo(&pos), 0);
    EXPECT_DOUBLE_EQ(pos.gps_longitude, 113.9876543);
    EXPECT_DOUBLE_EQ(pos.gps_latitude, -22.54321);
    EXPECT_EQ(getGpsFixType(), 3u);
    EXPECT_EQ(getDlsStatus(), 8);
    float t = 0;
    EXPECT_EQ(getBmp280Temp(&t), 0);
    EXPECT_FLOAT_EQ(t, 47.25f);
    EXPECT_FLOAT_EQ(getBaroAltitude(), 88.5f);
    // A null argument returns -1 without touching the cache.
    EXPECT_EQ(getBmp280Temp(nullptr), -1);
    EXPECT_EQ(getLonAndLatInfo(nullptr), -1);
}

} // namespace
