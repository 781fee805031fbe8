// Connection supervision of both units and the magnetometer calibration across them.
#include "mcu_link_fixture.h"

namespace mcutest {
namespace {

TEST_F(McuLink, ConnectionDecaysAndComesBack)
{
    startLinks();
    waitConnected();
    // From here on neither unit answers a heartbeat; answers already on their way are handled
    // before the markers come through.
    mcuEmuSetMuted(dls, API_CMD_MCU_HEARTBEAT, true);
    mcuEmuSetMuted(co, API_CMD_MCU_HEARTBEAT, true);
    ASSERT_TRUE(handledAllFrom(dls, API_DLS));
    ASSERT_TRUE(handledAllFrom(co, API_CO));

    // The DLS's identity is fetched once it counts as connected without a version.
    EXPECT_EQ(getDLSConnectStatus(), 255);
    {
        TiffLockGuard g;
        EXPECT_EQ(std::string(peripheralCache.tiff_dls.dlsVersion, 6), "V1.0.0");
    }
    EXPECT_EQ(getDLSConnectStatus(), 31);
    EXPECT_EQ(getDLSConnectStatus(), 3);
    EXPECT_EQ(getDLSConnectStatus(), 0);
    {
        TiffLockGuard g;
        EXPECT_EQ(peripheralCache.tiff_dls.dlsVersion[0], 0);
        EXPECT_EQ(std::string(peripheralCache.tiff_dls.dlsSN, 12), "000000000000");
    }
    // The CO the same way: lost after three reads without an answer, back after the next heartbeat.
    const uint8_t expected[] = {255, 31, 3, 0, 0};
    for (uint8_t e : expected)
        EXPECT_EQ(getCoMcuConnectStatus(), e);
    mcuEmuSetMuted(co, API_CMD_MCU_HEARTBEAT, false);
    EXPECT_TRUE(eventually([] { return coMcuConnectStatus == MCU_CONNECTED; }));
    EXPECT_EQ(getCoMcuConnectStatus(), 255);
}

TEST_F(McuLink, MagnetometerCalibration)
{
    startLinks();
    waitConnected();
    mcuEmuSetMagCalibration(co, 150, false);
    mcuEmuSetMagCalibration(dls, 150, false);
    ASSERT_EQ(setIMUMagCalb(1), 0);
    EXPECT_TRUE(mcuEmuGetState(co).magCalibrating);
    EXPECT_TRUE(mcuEmuGetState(dls).magCalibrating);
    uint8_t out[8];
    ASSERT_TRUE(eventually([&] { return getIMUMagCalbStatus(out) == MAG_STATE_DONE; }));
    for (uint8_t f : out)
        EXPECT_EQ(f, 1);

    // The DLS does not answer: the CO's calibration is stopped again.
    mcuEmuSetMuted(dls, API_CMD_MAG_CALIBRATION, true);
    const unsigned before = received(co, API_CMD_MAG_CALIBRATION);
    EXPECT_EQ(setIMUMagCalb(1), -1);
    ASSERT_TRUE(unitReceivedAll(co));
    EXPECT_EQ(received(co, API_CMD_MAG_CALIBRATION) - before, 2u);
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_MAG_CALIBRATION], Bytes {0});

    mcuEmuSetMuted(co, API_CMD_MAG_CALIBRATION, true);
    EXPECT_EQ(setIMUMagCalb(0), -1);
}

// Status merging, fed with reports of our own: both units must agree before a step counts.
TEST_F(McuLink, MagnetometerStatusMerging)
{
    startLinks();
    waitConnected();
    auto reportBoth = [&](Bytes coRep, Bytes dlsRep) {
        resetMcuSyncStatus(&coSyncStatus, MCU_MAG_CALIBRATION);
        resetMcuSyncStatus(&dlsSyncStatus, MCU_MAG_CALIBRATION);
        mcuEmuSendFrame(co, API_CMD_MAG_CALIBRATION, coRep.data(), 5, API_CO);
        mcuEmuSendFrame(dls, API_CMD_MAG_CALIBRATION, dlsRep.data(), 5, API_DLS);
        return eventually([] {
            return checkMcuSyncStatus(&coSyncStatus, MCU_MAG_CALIBRATION) >= 0 &&
                checkMcuSyncStatus(&dlsSyncStatus, MCU_MAG_CALIBRATION) >= 0;
        });
    };
    uint8_t out[8];
    ASSERT_TRUE(reportBoth({0, 1, 0x0F, 0, 0}, {0, 3, 0x3C, 0, 0}));
    EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_RUNNING);           // step min(1, 3) = 1
    EXPECT_EQ(Bytes(out, out + 8), (Bytes {0, 0, 1, 1, 0, 0, 0, 0})); // sectors both covered

    ASSERT_TRUE(reportBoth({0, 2, 0xFF, 0, 0xF0}, {0, 2, 0xFF, 0, 0xFF}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_RUNNING) << i;
    EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_TURN); // turn the drone: row 2
    EXPECT_EQ(Bytes(out, out + 8), (Bytes {0, 0, 0, 0, 1, 1, 1, 1}));

    ASSERT_TRUE(reportBoth({1, 3, 0, 0, 0}, {0, 3, 0, 0, 0}));
    EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_TURN); // done on one unit only
    ASSERT_TRUE(reportBoth({1, 3, 0, 0, 0}, {1, 3, 0, 0, 0}));
    EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_DONE); // done on both: row 2
    EXPECT_EQ(Bytes(out, out + 8), (Bytes {0, 0, 0, 0, 1, 1, 1, 1}));
    ASSERT_TRUE(reportBoth({1, 3, 0, 0, 0}, {2, 3, 0, 0, 0}));
    EXPECT_EQ(getIMUMagCalbStatus(out), MAG_STATE_FAILED); // one failure fails both
}

} // namespace
} // namespace mcutest
