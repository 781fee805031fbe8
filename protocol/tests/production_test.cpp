// The production link in service: its servers on free loopback ports, a station connected as the
// controller application connects, requests framed on the wire, answers and reports read back,
// and the settings databases of a virtual-board root read back. The FPGA is the virtual board's;
// the file count and "sync" go through vtxsysd acting on that board.
#include "production.h"

#include "capture_state.h"
#include "command_set.h"
#include "config.h"
#include "config_db.h"
#include "controller.h"
#include "devserver.h"
#include "factory.h"
#include "fpga.h"
#include "mempool.h"
#include "peripheral_cache.h"
#include "sysutils.h"
#include "trigger_mode.h"
#include "virtual_fpga.h"
#include "vtxsysd_board.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Test environment over the virtual-board root: memp_init runs in its ready hook and stopSDFormat
// in its finish hook.
class Board : public VtxsysdBoard {
    void ready() override { memp_init(); }
    void finish() override { stopSDFormat(); }
};
// Registered at static initialisation; gtest takes ownership of the environment, and the pointer
// is kept only so the call runs.
const auto *const board = ::testing::AddGlobalTestEnvironment(new Board);

// Reads one item from a settings database by table and key, and returns an empty string when the
// database cannot be opened or the item is not read.
std::string dbValue(const char *dbPath, const char *table, const char *key)
{
    SettingsDb db;
    // Zero-filled and read with one byte held back, so the text stays terminated even when the
    // stored value fills the buffer.
    char value[CONFIG_TEXT_BUF] = {};
    if (db.open(dbPath) == 0)
        ReadDBItemByName(db.get(), table, key, value, sizeof value - 1);
    return value;
}
// Settings database that holds AppType and the trigger and photo-format items.
std::string config(const char *table, const char *key) { return dbValue(CONFIG_DB_PATH, table, key); }
// Product-identity database, always its "info" table: serial, MAC, version, production address and
// bands.
std::string info(const char *key) { return dbValue(PRODUCT_INFO_DB_PATH, "info", key); }

// Builds a calibration request as the raw bytes of the record in host layout, with the same
// exposure time and gain for all six sensors.
Bytes calibRequest(int32_t cmd, int32_t manual = 0, float time = 0, float gain = 0, uint32_t interval = 0)
{
    productionCalibMsgInfo r {};
    r.iCmd = cmd;
    r.ExposureMode = manual;
    for (int i = 0; i < 6; ++i) {
        r.fExposureTime[i] = time;
        r.fGain[i] = gain;
    }
    r.TimeInterval = interval;
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
}

// Reads an answer back into a record; a wrong size is reported, and a short answer leaves the
// record's tail zero rather than reading past the bytes.
template <typename Record> Record decode(const Bytes &b)
{
    Record r {};
    EXPECT_EQ(b.size(), sizeof r);
    std::memcpy(&r, b.data(), std::min(b.size(), sizeof r));
    return r;
}

// A local IPv4 address that is not loopback, if the machine has one.
std::string otherLocalAddress()
{
    ifaddrs *all = nullptr;
    std::string found;
    if (::getifaddrs(&all) != 0)
        return found;
    // Stops at the first match; interfaces without an address or not IPv4 are skipped.
    for (ifaddrs *a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        found = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    }
    ::freeifaddrs(all);
    return found;
}

// ---- the fixture: factory settings, the virtual FPGA, the server and one connected station ----

class Production : public ::testing::Test {
protected:
    // Every test starts in production mode (appType 1).
    void SetUp() override { prepare(1); }
    void TearDown() override
    {
        // The station is closed before the server stops, and the production channel must be gone
        // once it has stopped.
        station.close();
        stopProductionServer();
        EXPECT_EQ(productionChannel(), nullptr);
        if (fpga)
            fpga->stop();
    }

    // Reinstalls the factory settings files under the root and reloads them, so each start begins
    // from factory values and earlier writes are lost.
    void prepare(uint8_t appType)
    {
        CardRoot &r = *VtxsysdBoard::root;
        ASSERT_EQ(installFactoryFiles(r / "opt/vtx/config", true), 0);
        ASSERT_EQ(loadConfig(), 0);
        updateConfiguration([appType](CONFIGURATION &c) { c.appType = appType; });
        // Cleared here so a test can tell whether a command raised the config-write flag itself.
        setConfigWriteOkFlag(false);
        // The virtual FPGA device is made once per test and kept across restart.
        if (!fpga) {
            fpga = std::make_unique<VirtualDevice>(r / "dev/fpga", fpgaRegs);
            ASSERT_TRUE(fpga->start());
        }
        // Port 0 lets the system choose free ports, so the real ports are read back once the
        // server has bound them.
        setProductionServerPorts(0, 0);
        ASSERT_EQ(startProductionServer(), 0);
        ASSERT_TRUE(eventually([] { return productionCmdPort() != 0; }, 20s));
        ASSERT_TRUE(station.connect("127.0.0.1", productionCmdPort())) << station.lastErrorText();
    }
    // Restarts the server in another start mode with a fresh connection; the factory settings are
    // installed again.
    void restart(uint8_t appType)
    {
        station.close();
        stopProductionServer();
        prepare(appType);
    }

    // A failed request is reported and answers empty bytes, so later size checks fail instead of
    // the test crashing.
    Bytes ask(uint8_t code, const Bytes &payload, std::chrono::milliseconds limit = 20s)
    {
        auto a = station.request(code, payload, limit);
        EXPECT_TRUE(a.has_value()) << "code " << int(code) << ": " << station.lastErrorText();
        return a.value_or(Bytes {});
    }
    uint8_t askByte(uint8_t code, const Bytes &payload)
    {
        Bytes a = ask(code, payload);
        EXPECT_EQ(a.size(), 1u) << "code " << int(code);
        // 0xEE, distinct from the 0 and 1 answers, when nothing came back.
        return a.empty() ? 0xEE : a[0];
    }
    // Calibration answers may take longer, so this waits up to 60 s.
    productionCalibResultMsgInfo calib(const Bytes &req)
    {
        return decode<productionCalibResultMsgInfo>(ask(API_CMD_SET_CAM_CALIB, req, 60s));
    }

    // Register model read and written by the tests; fpga exposes it as dev/fpga under the root.
    VirtualFpga fpgaRegs;
    std::unique_ptr<VirtualDevice> fpga;
    Controller station;
};

// ---- start mode and the table it chooses ----

TEST_F(Production, StartModeIsQueriedStoredAndLengthChecked)
{
    // Rows run in order on one connection and each depends on the mode the previous row left; 0xFF
    // queries without storing.
    const struct {
        const char *what;
        Bytes payload;
        uint8_t answer;
        const char *stored; // AppType afterwards
    } cases[] = {
        {"query answers the stored mode", {0xFF}, 0, "0"},
        {"two bytes are refused", {0x01, 0x02}, 0, "0"},
        {"an empty request is refused", {}, 0, "0"},
        {"a mode is stored for the next start", {0x01}, 1, "1"},
        {"the query answers it, changing nothing", {0xFF}, 1, "1"},
        {"back to user mode", {0x00}, 1, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(askByte(API_CMD_SET_CAM_START_MODE, c.payload), c.answer);
        EXPECT_EQ(config("config", "AppType"), c.stored);
    }
}

TEST_F(Production, UserModeServesOnlyTheStartModeCommand)
{
    // User mode (appType 0).
    restart(0);
    // Each of these codes must get no answer within 1 ms in user mode.
    const uint8_t silent[] = {1, 4, 80, 96, 97, 98, 100, 102, 103, 107, 144, 145};
    for (uint8_t code : silent) {
        // A start-mode query behind each: the link answers in order, so anything the silent code
        // had answered would be queued ahead of it.
        EXPECT_FALSE(station.request(code, {0xFF}, 1ms).has_value()) << "code " << int(code);
        EXPECT_EQ(askByte(API_CMD_SET_CAM_START_MODE, {0xFF}), 0);
        EXPECT_EQ(station.queued(), 0u) << "code " << int(code) << " was answered";
    }
    // The serial is still the factory one, so code 96 changed nothing.
    EXPECT_EQ(info("SN"), "ZC240100001");
}

// ---- identity ----

TEST_F(Production, IdentityValuesAreCheckedThenStored)
{
    // Rows run in order; a refused row expects the value the last accepted row stored.
    const struct {
        const char *what;
        uint8_t code;
        Bytes payload;
        const char *key;
        const char *stored; // the value afterwards
        uint8_t answer;
    } cases[] = {
        {"serial number", 96, {'Z', 'C', '2', '4', '0', '1', '0', '0', '0', '9', '9', 0}, "SN", "ZC240100099", 1},
        {"serial of 12 characters",
         96,
         {'Z', 'C', '2', '4', '0', '1', '0', '0', '0', '9', '9', '8'},
         "SN",
         "ZC2401000998",
         1},
        {"serial with a control byte", 96, {'Z', 'C', 0x07, '4', 0, 0, 0, 0, 0, 0, 0, 0}, "SN", "ZC2401000998", 0},
        {"serial with bytes behind its end", 96, {'Z', 'C', 0, '4', 0, 0, 0, 0, 0, 0, 0, 0}, "SN", "ZC2401000998", 0},
        {"empty serial", 96, Bytes(12, 0), "SN", "ZC2401000998", 0},
        {"short serial request", 96, {'Z', 'C'}, "SN", "ZC2401000998", 0},
        {"MAC without leading zeros", 98, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, "Mac", "a:1b:2c:3d:4e:5f", 1},
        {"all-zero MAC", 98, Bytes(6, 0), "Mac", "a:1b:2c:3d:4e:5f", 0},
        {"multicast MAC", 98, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, "Mac", "a:1b:2c:3d:4e:5f", 0},
        {"broadcast MAC", 98, Bytes(6, 0xFF), "Mac", "a:1b:2c:3d:4e:5f", 0},
        {"version", 102, {1, 2, 3}, "SoftwareVersion", "V1.2.3", 1},
        {"version filling the field", 102, {9, 10, 11}, "SoftwareVersion", "V9.10.11", 1},
        {"version too long for the field", 102, {255, 255, 255}, "SoftwareVersion", "V9.10.11", 0},
        {"version of two bytes", 102, {1, 2}, "SoftwareVersion", "V9.10.11", 0},
        {"production address", 97, {192, 168, 8, 77}, "ProLocalIP", "192.168.8.77", 1},
        {"address 0.0.0.0", 97, {0, 0, 0, 0}, "ProLocalIP", "192.168.8.77", 0},
        {"multicast address", 97, {224, 0, 0, 1}, "ProLocalIP", "192.168.8.77", 0},
        {"broadcast address", 97, {255, 255, 255, 255}, "ProLocalIP", "192.168.8.77", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(askByte(c.code, c.payload), c.answer);
        EXPECT_EQ(info(c.key), c.stored);
    }
}

TEST_F(Production, BandListIsStoredWhenEveryBandIsKnown)
{
    // Each band goes on the wire as two bytes, low byte first: 450 becomes 0xC2, 0x01.
    auto bands = [](std::initializer_list<uint16_t> nm) {
        Bytes b;
        for (uint16_t v : nm) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
        return b;
    };
    const char *keys[] = {"Cmos1Band", "Cmos2Band", "Cmos3Band", "Cmos4Band", "Cmos5Band", "Cmos6Band"};
    EXPECT_EQ(askByte(API_CMD_SET_CAM_BAND_INFO, bands({450, 555, 660, 720, 840, 940})), 1);
    const char *stored[] = {"450", "555", "660", "720", "840", "940"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(info(keys[i]), stored[i]) << keys[i];
    // One band outside the known set, or fewer than six bands, refuses the whole list.
    EXPECT_EQ(askByte(API_CMD_SET_CAM_BAND_INFO, bands({450, 555, 660, 720, 840, 451})), 0) << "451 nm";
    EXPECT_EQ(askByte(API_CMD_SET_CAM_BAND_INFO, bands({450, 555, 660})), 0) << "three bands";
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(info(keys[i]), stored[i]) << keys[i] << " unchanged";
    // The band query of this link answers the loaded bands, from the camera's record.
    Bytes q = ask(API_CMD_GET_BAND_INFO, {0xFF});
    // Six bands of two bytes each.
    ASSERT_EQ(q.size(), 12u);
    EXPECT_EQ(q[0] | (q[1] << 8), 450);
    // Code 1 answers a record that begins with the camera serial.
    Bytes sn = ask(1, {0xFF});
    EXPECT_EQ(std::string(sn.begin(), sn.end()).substr(0, 11), "ZC240100001");
}

// ---- calibration ----

TEST_F(Production, UnknownSubCommandAnswersFailureWithTheSensorsAsTheyAre)
{
    // Every sensor gets gain register 2 and time register 100 + s, so sensor 5 reads 105 × 0.024 =
    // 2.52 ms.
    for (int s = 0; s < 6; ++s) {
        fpgaRegs.setReg(CMOS1_GAIN_VAL + s, 2);       // gain 4
        fpgaRegs.setReg(CMOS1_TIME_VAL + s, 100 + s); // 2.4 ms and up
    }
    {
        // Two files on the card mount, read back as the file count.
        std::ofstream(VtxsysdBoard::root->mount() + "/a.tif") << "x";
        std::ofstream(VtxsysdBoard::root->mount() + "/b.tif") << "x";
    }
    // Codes 9, 3 and -1 are each answered with failure, yet still carry the serial, the sensors'
    // current values and the file count.
    for (int32_t cmd : {9, 3, -1}) {
        SCOPED_TRACE(cmd);
        productionCalibResultMsgInfo r = calib(calibRequest(cmd));
        const int32_t ret = r.iCmdRet;
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(std::string(r.chSN, 11), "ZC240100001");
        for (int s = 0; s < 6; ++s) {
            const float gain = r.fGain[s], time = r.fExposureTime[s];
            EXPECT_EQ(gain, 4.0f) << s;
            EXPECT_NEAR(time, (100 + s) * 0.024f, 1e-4) << s;
        }
        // Entries 6 and 7 have no sensor behind them and stay zero.
        const float g6 = r.fGain[6], t7 = r.fExposureTime[7];
        EXPECT_EQ(g6, 0.0f);
        EXPECT_EQ(t7, 0.0f);
        const uint32_t files = r.iFileCount;
        EXPECT_EQ(files, 2u);
        const int8_t def = r.chDefaultConfig;
        EXPECT_EQ(def, 0);
    }
    // The no-op sub-command succeeds, for contrast.
    productionCalibResultMsgInfo ok = calib(calibRequest(PRODUCT_CALIB_NOTHING));
    const int32_t ret = ok.iCmdRet;
    EXPECT_EQ(ret, 0);
}

TEST_F(Production, ManualExposureIsSetOnlyWithinTheSensorsLimits)
{
    // Manual mode with 2.4 ms and gain 4: 2.4 / 0.024 gives time register 100, and gain 4 gives
    // gain register 2.
    productionCalibResultMsgInfo r = calib(calibRequest(PRODUCT_CALIB_EXPOSURE, 1, 2.4f, 4.0f));
    int32_t ret = r.iCmdRet;
    EXPECT_EQ(ret, 0);
    const uint32_t noCount = r.iFileCount;
    EXPECT_EQ(noCount, 0u) << "no file count for sub-command 8";
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(fpgaRegs.reg(CMOS1_GAIN_VAL + s), 2u) << s;
        EXPECT_EQ(fpgaRegs.reg(CMOS1_TIME_VAL + s), 100u) << s;
        // 30 ms / 0.024 ms = 1250.
        EXPECT_EQ(fpgaRegs.reg(CMOS1_TIME_TOP + s), 1250u) << "30 ms ceiling, sensor " << s;
        const float gain = r.fGain[s];
        EXPECT_EQ(gain, 4.0f);
    }
    EXPECT_EQ(fpgaRegs.reg(FUNC_STATE) & 0x3u, 0u) << "manual exposure and gain";

    // Each bad pair is refused and must leave sensor 1's registers at the values set above.
    const struct {
        const char *what;
        float time, gain;
    } bad[] = {
        {"time 0", 0.0f, 2.0f},
        {"time above the ceiling", 31.0f, 2.0f},
        {"time NaN", std::numeric_limits<float>::quiet_NaN(), 2.0f},
        {"gain below 1", 2.0f, 0.5f},
        {"gain infinite", 2.0f, std::numeric_limits<float>::infinity()},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        productionCalibResultMsgInfo refused = calib(calibRequest(PRODUCT_CALIB_EXPOSURE, 1, b.time, b.gain));
        ret = refused.iCmdRet;
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(fpgaRegs.reg(CMOS1_TIME_VAL), 100u) << "unchanged";
        EXPECT_EQ(fpgaRegs.reg(CMOS1_GAIN_VAL), 2u) << "unchanged";
    }
}

TEST_F(Production, PictureFormatAndFormatSubCommands)
{
    // The settings start off the TIFF values, so the TIFF sub-command visibly changes both items
    // and the configured format.
    UpdateConfigDirect("trigger", "PhotoMode", "1");
    UpdateConfigDirect("config", "PhotoFormatType", "1");
    setPhotoFormatPara(PARA_PIC_JPEG);
    productionCalibResultMsgInfo r = calib(calibRequest(PRODUCT_CALIB_TIFF));
    int32_t ret = r.iCmdRet;
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(config("trigger", "PhotoMode"), "0");
    EXPECT_EQ(config("config", "PhotoFormatType"), "0");
    CONFIGURATION c {};
    getConfig(&c);
    EXPECT_EQ(c.photoFormat, PARA_PIC_TIFF);
    EXPECT_TRUE(getConfigWriteOkFlag()) << "the trigger thread is asked to reload";

    // No health thread has found a writable card: formatting is not allowed.
    r = calib(calibRequest(PRODUCT_CALIB_FORMAT));
    ret = r.iCmdRet;
    EXPECT_EQ(ret, -1);
    const uint32_t files = r.iFileCount;
    EXPECT_EQ(files, 0u);
}

// ---- ageing ----

TEST_F(Production, AgingStartsTimedCaptureAndReportsEveryInterval)
{
    {
        // Peripheral data is written under the TIFF lock, which guards the cache against its
        // readers.
        TiffLockGuard guard;
        std::memcpy(peripheralCache.tiff_dls.dlsSN, "DLS123456789", 12);
        peripheralCache.tiff_dls.dls_irradiance[17] = 0.75f;
        peripheralCache.tiff_comcu.mcu_baro.imu_pa = 101325.0f;
        peripheralCache.tiff_comcu.mcu_imu.imu_yaw = 12.5f;
    }
    FPGAStatusData st {};
    for (int s = 0; s < 6; ++s)
        st.fpgaTemp[s] = 30.0f + s;
    CaptureState::instance().setFpgaStatus(st);

    // Interval 1 starts capture with a 1-second time interval.
    productionCalibResultMsgInfo r = calib(calibRequest(PRODUCT_CALIB_AGING_START, 0, 0, 0, 1));
    int32_t ret = r.iCmdRet;
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(config("trigger", "PhotoMode"), "1");
    EXPECT_EQ(config("trigger", "TimeInterval"), "1.000000");
    EXPECT_EQ(config("trigger", "MinValidAltitude"), "0.000000");
    EXPECT_TRUE(getConfigWriteOkFlag());

    // Unsolicited aging reports arrive on the link, numbered from 1, three of them checked.
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        auto f = station.waitFrame(API_CMD_SET_CAM_AGING, 30s);
        ASSERT_TRUE(f.has_value()) << station.lastErrorText();
        productionAgingMsgInfo a = decode<productionAgingMsgInfo>(f->payload);
        const uint32_t sent = a.send_number;
        EXPECT_EQ(sent, n);
        EXPECT_EQ(std::string(a.camera_sn, 11), "ZC240100001");
        // Only 11 of the 12 bytes written are compared.
        EXPECT_EQ(std::string(a.dls_sn, 11), "DLS12345678");
        const float t0 = a.fpga_temp[0], t5 = a.fpga_temp[5], t6 = a.fpga_temp[6], t7 = a.fpga_temp[7];
        EXPECT_EQ(t0, 30.0f);
        EXPECT_EQ(t5, 35.0f);
        EXPECT_EQ(t6, 0.0f);
        EXPECT_EQ(t7, 0.0f);
        const float pa = a.mcu_imu_pa, yaw = a.mcu_imu_yaw, irr = a.dls_irradiance[17];
        EXPECT_EQ(pa, 101325.0f);
        EXPECT_EQ(yaw, 12.5f);
        EXPECT_EQ(irr, 0.75f);
    }
    r = calib(calibRequest(PRODUCT_CALIB_AGING_STOP));
    ret = r.iCmdRet;
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(config("trigger", "PhotoMode"), "0");
    {
        // Cleared so the DLS serial set here does not reach later tests.
        TiffLockGuard guard;
        std::memset(peripheralCache.tiff_dls.dlsSN, 0, 12);
    }
}

// ---- the servers ----

TEST_F(Production, ServersListenOnLoopbackOnlyAndTakeTheNextStation)
{
    // A first answer shows the server is serving before the media port is checked.
    EXPECT_EQ(askByte(API_CMD_SET_CAM_START_MODE, {0xFF}), 0);
    ASSERT_TRUE(eventually([] { return productionMediaPort() != 0; }, 20s));
    const std::string other = otherLocalAddress();
    // Skipped when the machine has no non-loopback IPv4 address.
    if (!other.empty()) {
        Controller outside;
        EXPECT_FALSE(outside.connect(other, productionCmdPort())) << "reachable on " << other;
        EXPECT_FALSE(outside.connect(other, productionMediaPort())) << "media reachable on " << other;
    }
    // The station leaves; the next one is served.
    station.close();
    // Retried for up to 30 s, because the server may not take the next station at once; a failed
    // request drops the connection so the next try reconnects.
    ASSERT_TRUE(eventually(
        [&] {
            if (!station.connected() && !station.connect("127.0.0.1", productionCmdPort()))
                return false;
            auto a = station.request(API_CMD_SET_CAM_START_MODE, {0xFF}, 2s);
            if (!a)
                station.close();
            return a.has_value();
        },
        30s));
}

// Uses no fixture: only the address choice is checked.
TEST(ProductionBindAddress, LoopbackOnTheVirtualBoardAndTheFactoryAddressOnTheBoard)
{
    const struct {
        const char *what;
        uint8_t factory[4];
        bool virtualBoard;
        const char *expected;
    } cases[] = {
        {"virtual board", {192, 168, 8, 251}, true, "127.0.0.1"},
        {"board with its factory address", {192, 168, 8, 251}, false, "192.168.8.251"},
        {"board without one", {0, 0, 0, 0}, false, "127.0.0.1"},
        {"board with a broadcast address", {255, 255, 255, 255}, false, "127.0.0.1"},
        {"board with a multicast address", {239, 1, 2, 3}, false, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        in_addr a = productionBindAddress(c.factory, c.virtualBoard);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(::inet_ntop(AF_INET, &a, text, sizeof text), c.expected);
    }
}

} // namespace
