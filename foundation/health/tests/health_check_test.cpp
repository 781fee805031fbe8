// The status word and the health checks: connection states of the two co-processors, the GPS
// bits, temperatures, the health thread, and the word reaching both units' LEDs over the real links.
#include "health.h"
#include "storage.h"

#include "card_root.h"
#include "coemu.h"
#include "config.h"
#include "mcu_ports.h"
#include "mcu_protocol.h"
#include "mempool.h"
#include "peripheral_cache.h"
#include "test_process.h"
#include "test_pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <regex>
#include <termios.h>
#include <unistd.h>

namespace {

class Health : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPeripheralCache();
        coUnit.reset();
        dlsUnit.reset();
        setStatusBits(0xFFFF, false);
        setHealthLinks({});
    }
    void TearDown() override
    {
        setHealthLinks({});
        resetPeripheralCache();
    }
    CardRoot root;
};

TEST_F(Health, BitsFollowTheConnectionStatesAndTheGpsReport)
{
    struct {
        uint8_t co, dls; // connection states as the link threads leave them
        uint8_t dlsStatus;
        uint32_t fixType;
        uint16_t expected; // of CP_NC_BIT | DLS_NC_BIT | GPS_NG_BIT | GPS_SIG_BIT
    } cases[] = {
        {255, 255, 0x00, 3, 0},
        {0, 255, 0x00, 3, CP_NC_BIT},
        {255, 0, 0x00, 3, DLS_NC_BIT},
        {0, 0, 0x00, 3, CP_NC_BIT | DLS_NC_BIT},
        {255, 255, 0x08, 3, GPS_NG_BIT},
        {255, 255, 0xF7, 3, 0}, // every other status bit is not the GPS
        {255, 255, 0x00, 2, GPS_SIG_BIT},
        {255, 255, 0x00, 0, GPS_SIG_BIT},
        {31, 3, 0x08, 1, GPS_NG_BIT | GPS_SIG_BIT}, // decaying, but not yet lost
    };
    const uint16_t mask = CP_NC_BIT | DLS_NC_BIT | GPS_NG_BIT | GPS_SIG_BIT;
    for (const auto &c : cases) {
        coMcuConnectStatus = c.co;
        dlsConnectStatus = c.dls;
        {
            TiffLockGuard g;
            peripheralCache.tiff_dls.dlsStatus = c.dlsStatus;
            peripheralCache.tiff_dls.dls_gps.gps_fixType = c.fixType;
            peripheralCache.tiff_dls.dlsVersion[0] = '1'; // identity known: no request to the unit
        }
        setStatusBits(OVERHEAT_BIT | STORAGE_WRITE_BIT, true); // bits the checks do not own
        checkDlsStatus();
        checkCoMcuStatus();
        checkGpsStatus();
        EXPECT_EQ(getCameraStatus() & mask, c.expected)
            << "co " << int(c.co) << " dls " << int(c.dls) << " status " << int(c.dlsStatus) << " fix " << c.fixType;
        EXPECT_EQ(getCameraStatus() & (OVERHEAT_BIT | STORAGE_WRITE_BIT), OVERHEAT_BIT | STORAGE_WRITE_BIT);
        setStatusBits(0xFFFF, false);
    }
}

TEST_F(Health, AUnitWithoutHeartbeatIsLostAfterAFewChecks)
{
    coMcuConnectStatus = 255; // one heartbeat answer, then silence
    int lostAt = 0;
    for (int check = 1; check <= 6 && !lostAt; ++check) {
        checkCoMcuStatus();
        if (getCameraStatus() & CP_NC_BIT)
            lostAt = check;
    }
    EXPECT_GT(lostAt, 1); // one quiet interval is no loss
    EXPECT_LE(lostAt, 4);
    coMcuConnectStatus = 255; // the next heartbeat brings it back
    checkCoMcuStatus();
    EXPECT_EQ(getCameraStatus() & CP_NC_BIT, 0);
}

// The link lines of the terminal output, in order, without their time stamps.
std::string linkLines(const std::string &out)
{
    static const std::regex line(R"(\]: (co-processor|DLS) link (lost|back)[\r\n])");
    std::string found;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        found += (found.empty() ? "" : "; ") + (*it)[1].str() + " " + (*it)[2].str();
    return found;
}

TEST_F(Health, EachLinkChangeIsLoggedOnceEachWay)
{
    struct {
        uint8_t co, dls; // connection states before this check
        const char *lines;
    } checks[] = {
        {255, 255, ""},
        {255, 255, ""},
        {0, 255, "co-processor lost"},
        {0, 0, "DLS lost"},
        {0, 0, ""}, // still lost: no line at every check
        {255, 0, "co-processor back"},
        {255, 255, "DLS back"},
        {255, 255, ""},
        {0, 0, "DLS lost; co-processor lost"}, // the thread's order: light sensor, then co-processor
        {255, 255, "DLS back; co-processor back"},
    };
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        coMcuConnectStatus = checks[i].co;
        dlsConnectStatus = checks[i].dls;
        {
            TiffLockGuard g;
            peripheralCache.tiff_dls.dlsVersion[0] = '1'; // identity known: no request to the unit
        }
        testing::internal::CaptureStdout();
        checkDlsStatus();
        checkCoMcuStatus();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(linkLines(out), checks[i].lines) << "check " << i << ": " << out;
        EXPECT_EQ(getCameraStatus() & CP_NC_BIT, checks[i].co ? 0 : CP_NC_BIT) << "check " << i;
        EXPECT_EQ(getCameraStatus() & DLS_NC_BIT, checks[i].dls ? 0 : DLS_NC_BIT) << "check " << i;
    }
}

int sensorsHot = 0;
int sensorsOverTemp() { return sensorsHot; }

TEST_F(Health, OverTemperatureIsStrictlyAboveTheLimits)
{
    setHealthLinks({nullptr, nullptr, nullptr, sensorsOverTemp});
    struct {
        long cpuMilli;
        float board;
        int sensors;
        bool over;
    } cases[] = {
        {80000, 25.0f, 0, false}, {80100, 25.0f, 0, true}, {45000, 75.0f, 0, false},
        {45000, 75.1f, 0, true},  {45000, 25.0f, 1, true}, {-5000, -10.0f, 0, false},
    };
    for (const auto &c : cases) {
        root.setCpuMilliDegrees(c.cpuMilli);
        {
            TiffLockGuard g;
            peripheralCache.tiff_comcu.mcu_baro.temperature = c.board;
        }
        sensorsHot = c.sensors;
        checkTemperature();
        TemperatureInfo t {};
        getTemperatureInfo(&t);
        EXPECT_FLOAT_EQ(t.cpuTemperature, static_cast<float>(c.cpuMilli) / 1000.0f);
        EXPECT_FLOAT_EQ(t.pcbTemperature, c.board);
        EXPECT_EQ((getCameraStatus() & OVERHEAT_BIT) != 0, c.over) << c.cpuMilli << " " << c.board << " " << c.sensors;
        EXPECT_EQ(getOverTempFlag(), c.over ? 1 : 0);
    }
    sensorsHot = 0;
}

TEST_F(Health, AnUnreadableThermalZoneKeepsTheLastCpuTemperature)
{
    root.setCpuMilliDegrees(81500);
    checkTemperature();
    std::remove((root / "sys/devices/virtual/thermal/thermal_zone0/temp").c_str());
    testing::internal::CaptureStdout();
    checkTemperature();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open cpu tmep file error!"), std::string::npos) << out;
    TemperatureInfo t {};
    getTemperatureInfo(&t);
    EXPECT_FLOAT_EQ(t.cpuTemperature, 81.5f);
    EXPECT_NE(getCameraStatus() & OVERHEAT_BIT, 0);
}

TEST_F(Health, PictureMakingAndTheChecksChangeTheirOwnBits)
{
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    setSDFormatFlag(1);
    EXPECT_EQ(getCameraStatus(), STORAGE_WRITE_BIT | STORAGE_FORMAT_BIT);
    syncCameraStatus(STORAGE_WRITE_BIT, 0);
    EXPECT_EQ(getCameraStatus(), STORAGE_FORMAT_BIT);
    setSDFormatFlag(0);
    EXPECT_EQ(getCameraStatus(), 0);

    // Picture making toggles its bit while the checks toggle theirs: neither change is lost.
    std::atomic<bool> go {false};
    std::thread writer([&] {
        while (!go) {
        }
        for (int i = 0; i < 20000; ++i)
            syncCameraStatus(STORAGE_WRITE_BIT, i % 2 == 0);
    });
    go = true;
    for (int i = 0; i < 20000; ++i)
        setStatusBits(CP_NC_BIT, i % 2 == 0);
    writer.join();
    EXPECT_EQ(getCameraStatus(), 0); // both ended on "clear"
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    setStatusBits(CP_NC_BIT, true);
    EXPECT_EQ(getCameraStatus(), STORAGE_WRITE_BIT | CP_NC_BIT);
}

std::atomic<int> monitorPasses {0};
void countMonitorPass() { ++monitorPasses; }
std::atomic<int> timeSync {0};
int timeSyncOnline() { return timeSync.load(); }

TEST_F(Health, TheThreadStartsFromZeroAndKeepsTheWordCurrent)
{
    root.pullCard();
    root.setCpuMilliDegrees(85000);
    coMcuConnectStatus = 255;
    dlsConnectStatus = 255;
    setStatusBits(UPGRADING_BIT | STORAGE_WRITE_BIT, true); // left over: the thread starts from 0
    monitorPasses = 0;
    timeSync = 1;
    setHealthLinks({nullptr, countMonitorPass, timeSyncOnline, nullptr});

    testing::internal::CaptureStdout();
    ASSERT_NE(startCheckThread(), 0u);
    // The SD check runs at once; the other checks first after 1.5 s.
    EXPECT_TRUE(eventually([] { return getCameraStatus() == NO_STORAGE_DEV_BIT; }, 1000));
    EXPECT_TRUE(eventually([] { return (getCameraStatus() & OVERHEAT_BIT) != 0; }, 4000));
    EXPECT_TRUE(eventually([] {
        CONFIGURATION c;
        getConfig(&c);
        return c.useRtkFlag == 1;
    }));
    timeSync = 0;
    EXPECT_TRUE(eventually([] {
        CONFIGURATION c;
        getConfig(&c);
        return c.useRtkFlag == 0;
    }));
    root.insertCard();
    root.setCpuMilliDegrees(40000);
    EXPECT_TRUE(eventually([] { return (getCameraStatus() & (NO_STORAGE_DEV_BIT | OVERHEAT_BIT)) == 0; }, 4000));
    stopCheckThread();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("@new thread startup checkThread pid:"), std::string::npos);
    EXPECT_NE(out.find("no sd card!"), std::string::npos);
    EXPECT_GT(monitorPasses.load(), 10);
    EXPECT_EQ(getCameraStatus() & (UPGRADING_BIT | STORAGE_WRITE_BIT), 0);

    // Stopped means stopped: the word stays as it is.
    setStatusBits(UPGRADING_BIT, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(getCameraStatus() & UPGRADING_BIT, 0);
}

// ---- over the real links, with both units emulated ----

mcuEmu *dlsEmu = nullptr;
int droneReady() { return 1; }
int droneSend(const uint8_t *data, uint8_t len)
{
    if (dlsEmu)
        mcuEmuFeed(dlsEmu, data, len);
    return 0;
}

class HealthOverLinks : public Health {
protected:
    static void SetUpTestSuite() { memp_init(); }
    void SetUp() override
    {
        Health::SetUp();
        root.setCpuMilliDegrees(40000);
        pty = std::make_unique<TestPty>();
        ASSERT_TRUE(pty->ok());
        ASSERT_EQ(::symlink(pty->path().c_str(), (root / "dev/ttyS4").c_str()), 0);
        root.write("dev/ttyS2", "");
        co = mcuEmuCreate(MCU_EMU_CO);
        dlsEmu = mcuEmuCreate(MCU_EMU_DLS);
        mcuEmuSetOutput(dlsEmu,
                        [](const uint8_t *b, std::size_t n) { sendMcuCmdMsgToPipe(b, static_cast<uint16_t>(n)); });
        setMcuExternalPorts({droneReady, droneSend, nullptr});
        coRun = std::make_unique<McuEmuRunner>(co, pty->master());
        dlsRun = std::make_unique<McuEmuRunner>(dlsEmu, -1);
    }
    void TearDown() override
    {
        stopCheckThread();
        coRun.reset();
        dlsRun.reset();
        stopMcuCommServer();
        setMcuExternalPorts({});
        mcuEmuDestroy(co);
        mcuEmuDestroy(dlsEmu);
        dlsEmu = nullptr;
        pty.reset();
        Health::TearDown();
    }
    std::unique_ptr<TestPty> pty;
    mcuEmu *co = nullptr;
    std::unique_ptr<McuEmuRunner> coRun, dlsRun;
};

TEST_F(HealthOverLinks, UnitsConnectLoseTheDlsAndSeeTheWordOnTheirLeds)
{
    mcuEmuSetStatus(dlsEmu, 0x08);
    ASSERT_EQ(startMcuCommServer(), 0);
    ASSERT_TRUE(eventually([] { return coMcuConnectStatus == 255 && dlsConnectStatus == 255; }));
    checkCoMcuStatus();
    checkDlsStatus();
    EXPECT_EQ(getCameraStatus() & (CP_NC_BIT | DLS_NC_BIT), 0);
    EXPECT_NE(getCameraStatus() & GPS_NG_BIT, 0);

    // The health thread pushes the word to both units every 100 ms, from its first pass on.
    ASSERT_NE(startCheckThread(), 0u);
    ASSERT_TRUE(eventually([&] { return mcuEmuGetState(co).received[API_CMD_SET_MCU_LED] > 0; }));
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    EXPECT_TRUE(eventually([&] {
        uint16_t word = getCameraStatus();
        return (word & STORAGE_WRITE_BIT) && mcuEmuGetState(co).ledStatus == word &&
            mcuEmuGetState(dlsEmu).ledStatus == word;
    }));

    // Heartbeats unanswered (the light sensor unit mute, the co-processor unplugged): both bits
    // come on and reach the LEDs.
    mcuEmuSetMuted(dlsEmu, API_CMD_MCU_HEARTBEAT, true);
    mcuEmuSetConnected(co, false);
    EXPECT_TRUE(
        eventually([] { return (getCameraStatus() & (CP_NC_BIT | DLS_NC_BIT)) == (CP_NC_BIT | DLS_NC_BIT); }, 10000));
    mcuEmuSetConnected(co, true);
    // The health thread's pass waits out the mute unit's unanswered LED request first.
    EXPECT_TRUE(eventually([&] { return (mcuEmuGetState(co).ledStatus & DLS_NC_BIT) != 0; }, 15000));
    // Answering again, both are back.
    mcuEmuSetConnected(co, true);
    mcuEmuSetMuted(dlsEmu, API_CMD_MCU_HEARTBEAT, false);
    EXPECT_TRUE(eventually([] { return (getCameraStatus() & (CP_NC_BIT | DLS_NC_BIT)) == 0; }, 10000));
    stopCheckThread();
}

} // namespace
