// The answers and reports the units send: what reaches the sensor cache and the request records,
// and what is refused for its length or its sender.
#include "mcu_link_fixture.h"

#include <cmath>

namespace mcutest {
namespace {

TEST_F(McuLink, IrradianceNeedsExactly72Bytes)
{
    startLinks();
    for (std::size_t len : {71u, 73u, 72u}) {
        SCOPED_TRACE(len);
        testing::internal::CaptureStdout();
        Bytes p(len);
        for (std::size_t i = 0; i + 4 <= len; i += 4) {
            float v = (len == 72) ? static_cast<float>(i / 4) * 2.0f : 99.0f;
            std::memcpy(p.data() + i, &v, 4);
        }
        mcuEmuSendFrame(dls, API_CMD_GET_MCU_IRRADIANCE, p.data(), static_cast<uint16_t>(len), API_DLS);
        const bool handled = handledAllFrom(dls, API_DLS);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handled);
        EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE) >= 0, len == 72);
        EXPECT_EQ(out.find("MCU: Irradiance data length error") != std::string::npos, len != 72);
    }
    TiffLockGuard g;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dls_irradiance[17], 34.0f);
    for (float a : peripheralCache.tiff_dls.dlsAdaptIrradiance)
        EXPECT_FLOAT_EQ(a, 17.0f); // mean of 0, 2, ... 34
}

TEST_F(McuLink, BarometerReports)
{
    startLinks();
    auto report = [&](uint8_t dev, float p, float ref, float temp) {
        Bytes b = floats({p, ref, temp});
        resetMcuSyncStatus(&unitOfDevice(dev)->sync, MCU_GET_BARO);
        mcuEmuSendFrame(emuOf(dev), API_CMD_GET_MCU_BARO_DATA, b.data(), 12, dev);
        return eventually([dev] { return checkMcuSyncStatus(&unitOfDevice(dev)->sync, MCU_GET_BARO) >= 0; });
    };
    // p = 0 first: the filtered pressure is 0 and the relative altitude too.
    ASSERT_TRUE(report(API_CO, 0.0f, 100000.0f, 30.0f));
    {
        TiffLockGuard g;
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.agl_altitude, 0.0f);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.temperature, 30.0f);
    }
    // A reference below 1 Pa gives 0 as well; the DLS report goes to the DLS record.
    ASSERT_TRUE(report(API_DLS, 99000.0f, 0.5f, 20.0f));
    {
        TiffLockGuard g;
        EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.imu_pa, 99000.0f);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.agl_altitude, 0.0f);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.temperature, 30.0f);
        // the second reading of the shared window: (0 + 99000) / 10
        EXPECT_NEAR(peripheralCache.tiff_dls.mcu_baro.bara_altitude, baroAltitude(9900.0f), 0.5f);
    }
    // With the DLS connected and a 3-D fix, the GPS height replaces both barometric altitudes.
    waitConnected();
    {
        TiffLockGuard g;
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        peripheralCache.tiff_dls.dls_gps.gps_altitude = 1234; // dm
    }
    ASSERT_TRUE(report(API_CO, 99000.0f, 100000.0f, 30.0f));
    TiffLockGuard g;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.bara_altitude, 123.4f);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.mcu_baro.bara_altitude, 123.4f);
}

TEST_F(McuLink, WrongLengthsAndUnknownSendersChangeNothing)
{
    mcuEmuSetMuted(co, API_CMD_MCU_HEARTBEAT, true); // only our malformed answers reach the camera
    startLinks();
    struct {
        uint8_t code;
        Bytes payload;
        uint8_t dev;
        const char *log;
    } const cases[] = {
        {API_CMD_MCU_HEARTBEAT, {1, 2}, API_CO, "MCU: heartbeat data length error"},
        {API_CMD_MCU_HEARTBEAT, {1}, 3, "MCU: heartbeat, unknown device"},
        {API_CMD_GET_MCU_BARO_DATA, Bytes(11), API_CO, "MCU: barometer data length error"},
        {API_CMD_GET_MCU_BARO_DATA, Bytes(12), API_APP, "MCU: MCU_GET_BARO, unknown device"},
        {API_CMD_SET_MCU_TRIGGER_TYPE, {1, 2}, API_CO, "MCU: SetTriggerType data length error"},
        {API_CMD_SET_CO_SUBSCRIPTION, {1}, API_CO, "MCU: SN and version data length error"},
        {API_CMD_SET_MCU_LED, {1}, 13, "MCU: MCU_SET_LED, unknown device"},
        {API_CMD_MAG_CALIBRATION, {2, 3, 4, 5}, API_CO, "MCU: Mag Calibration data length error"},
        {API_CMD_UPGRADE_TRANSMIT, {9}, 4, "MCU: MCU_UPGRADE_TRANSMIT, unknown device"},
        {API_CMD_GET_MCU_LOG, {'x'}, 0, "MCU: MCU_LOG, unknown device"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.log);
        testing::internal::CaptureStdout();
        mcuEmuSendFrame(co, tc.code, tc.payload.data(), static_cast<uint16_t>(tc.payload.size()), tc.dev);
        const bool handled = handledAllFrom(co, API_CO);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(handled);
        EXPECT_NE(out.find(tc.log), std::string::npos);
    }
    EXPECT_EQ(coMcuConnectStatus.load(), 0); // none of the heartbeat answers counted
    for (int index : {MCU_GET_BARO, MCU_SET_TRIGGER_TYPE, MCU_CO_SUBSCRIPTION, MCU_SET_LED, MCU_MAG_CALIBRATION,
                      MCU_UPGRADE_TRANSMIT})
        EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, index), -1) << index;
}

TEST_F(McuLink, UnitLogsGoToTheConsole)
{
    startLinks();
    // The console is a terminal: every line is written from its start, so look at one at a time.
    mcuEmuSendLog(co, "battery low");
    EXPECT_TRUE(eventually([&] { return console().find("CO Log: battery low") != std::string::npos; }));
    mcuEmuSendLog(dls, "sensor warm");
    EXPECT_TRUE(eventually([&] { return console().find("DLS Log: sensor warm") != std::string::npos; }));
}

} // namespace
} // namespace mcutest
