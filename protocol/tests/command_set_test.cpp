// The camera command table on a real channel: request frames in, answer frames decoded by a peer
// channel, the settings databases of a virtual-board root read back. The FPGA and the trigger
// device are the virtual board's; the card format, reboot and sync go through vtxsysd acting on
// that board.
#include "command_set.h"

#include "capture.h"
#include "card_root.h"
#include "config.h"
#include "config_db.h"
#include "devserver.h"
#include "drone_link.h"
#include "factory.h"
#include "fpga.h"
#include "greyboard_state.h"
#include "health.h"
#include "mempool.h"
#include "peripheral_cache.h"
#include "storage.h"
#include "sysutils.h"
#include "test_process.h"
#include "trigger_mode.h"
#include "trigger_state.h"
#include "virtual_fpga.h"
#include "vtxexec.h"
#include "vtxsysd_board.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- the board: one root, one vtxsysd and one command-server channel for the whole program ----

class Board : public VtxsysdBoard {
    // Board hooks: ready() initialises the memory pool with memp_init, and finish() calls
    // stopSDFormat so that a card format a test started is stopped when the board finishes.
    void ready() override { memp_init(); }
    void finish() override { stopSDFormat(); }
};
// gtest takes ownership of the environment and runs its set-up once before the first test and its
// tear-down after the last. Keeping the result in a namespace-scope constant makes the
// registration happen during static initialisation, before main runs any test.
const auto *const board = ::testing::AddGlobalTestEnvironment(new Board);

// ---- what the camera sends ----

std::mutex sentLock;
// Every byte the camera channel has sent since the last answers() call. captureSend appends to it
// and answers() drains it, both under sentLock.
Bytes sentBytes;
// TearDown expects this count to be zero. It only covers frames longer than four bytes.
int badFrameType = 0; // answers not marked as sent by the camera

// Send port of the camera channel. It counts a frame in badFrameType when its byte at offset 4 is
// not 0x03, appends all n bytes to sentBytes, and reports all n as sent.
int captureSend(const uint8_t *p, uint16_t n)
{
    std::lock_guard<std::mutex> guard(sentLock);
    if (n > 4 && p[4] != 0x03)
        ++badFrameType;
    sentBytes.insert(sentBytes.end(), p, p + n);
    return n;
}

// One frame the peer decoded: its command code and a copy of its payload.
struct Answer {
    uint8_t cmd;
    Bytes payload;
};
// Filled by recordAnswer while answers() runs the peer's parser, and returned by answers().
std::vector<Answer> decoded;

// Parse callback of the peer channel. Every decoded frame must name API_ZQ350V2, the device type
// SetUp registers for the camera channel.
void recordAnswer(ApiProtocolHandle *, uint8_t dev, uint8_t cmd, const uint8_t *p, uint16_t n)
{
    EXPECT_EQ(dev, API_ZQ350V2);
    decoded.push_back({cmd, Bytes(p, p + n)});
}

// ---- reading the root ----

std::string dbValue(const char *dbPath, const char *table, const char *key)
{
    SettingsDb db;
    // The buffer starts zeroed and at most its size minus one bytes are read, so the string always
    // ends within the buffer. If the database cannot be opened, the result is an empty string.
    char value[CONFIG_TEXT_BUF] = {};
    if (db.open(dbPath) == 0)
        ReadDBItemByName(db.get(), table, key, value, sizeof value - 1);
    return value;
}
// config reads a table of the settings database. info reads the "info" table of the
// product-information database.
std::string config(const char *table, const char *key) { return dbValue(CONFIG_DB_PATH, table, key); }
std::string info(const char *key) { return dbValue(PRODUCT_INFO_DB_PATH, "info", key); }

// Every row of config.db, to show that a request changed nothing.
std::string configDump()
{
    std::string all;
    SettingsDb db;
    if (db.open(CONFIG_DB_PATH) != 0)
        return "<no database>";
    // Appends one "item=value;" per row. The union query prefixes config items with "c." and
    // trigger items with "t.", so a key in both tables stays distinct.
    auto row = [](void *out, int, char **v, char **) {
        *static_cast<std::string *>(out) += std::string(v[0]) + "=" + v[1] + ";";
        return 0;
    };
    // Ordering by the prefixed item makes the dump independent of row order, so two dumps are
    // equal exactly when every item and value in both tables match.
    sqlite3_exec(db.get(),
                 "select 'c.'||item, value from config union all select 't.'||item, value from trigger "
                 "order by 1;",
                 row, &all, nullptr);
    return all;
}

// The in-memory configuration, read through getConfig into a zero-initialised struct. Tests
// compare it against the stored values to show both sides changed.
CONFIGURATION liveConfig()
{
    CONFIGURATION c {};
    getConfig(&c);
    return c;
}

// Reads four bytes at offset at as a host-order uint32. memcpy avoids a misaligned read; on a
// little-endian host this is the inverse of words().
uint32_t u32(const Bytes &b, std::size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}
// Packs each word lowest byte first: words({0x1234}) is {0x34, 0x12, 0, 0}. Payloads of several
// 32-bit fields are built this way.
Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}
// The IEEE-754 bit pattern of f, so float fields can go through words(). For example, bits(1.0f)
// is 0x3F800000.
uint32_t bits(float f)
{
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

// ---- the fixture: a fresh settings state and a channel with the table installed ----

class CommandSet : public ::testing::Test {
protected:
    // Factory files are installed before loadConfig so the in-memory configuration is loaded from
    // fresh defaults. The resets after it clear the trigger, grey-board, status and write-flag
    // state a previous test may have left behind.
    void SetUp() override
    {
        CardRoot &r = *VtxsysdBoard::root;
        ASSERT_EQ(installFactoryFiles(r / "opt/vtx/config", true), 0);
        ASSERT_EQ(loadConfig(), 0);
        TriggerState::instance().reset();
        setGrayBoardDimmingMode(false);
        setGreyBoardDimmingState(GREY_STANDBY);
        setGrayBoardInfoHandler(nullptr);
        setStatusBits(0xFFFF, false);
        setConfigWriteOkFlag(false);

        r.mkdirs("dev");
        // A new virtual FPGA node at dev/fpga, backed by this test's fpgaRegs, so every test
        // starts with fresh registers.
        fpga = std::make_unique<VirtualDevice>(r / "dev/fpga", fpgaRegs);
        ASSERT_TRUE(fpga->start());

        {
            // Anything sent after the previous test's last answers() call is dropped here, so it
            // cannot be decoded as this test's answer.
            std::lock_guard<std::mutex> guard(sentLock);
            sentBytes.clear();
            badFrameType = 0;
        }
        decoded.clear();
        // The camera side: it sends through captureSend, names itself API_ZQ350V2, and filters
        // repeated sequence numbers. loadApisProtocolFunction installs the command table, and this
        // must happen before any frame is fed.
        ApiProtocolRegistHandleinfo reg {};
        reg.ApiProtocolSendPort = captureSend;
        reg.cmdProtocolMax = 1024;
        reg.deviceType = API_ZQ350V2;
        reg.openFlag = API_OPEN_DUP_FILTER; // as the drone link opens it
        ch = openApiChannel(&reg);
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(loadApisProtocolFunction(ch), 0);

        // The peer has no send port and is only used to parse the camera's output. Its parse
        // callback is set after opening so every decoded answer goes to recordAnswer.
        ApiProtocolRegistHandleinfo peerReg {};
        peerReg.cmdProtocolMax = 1024;
        peerReg.deviceType = API_APP;
        peer = openApiChannel(&peerReg);
        ASSERT_NE(peer, nullptr);
        peer->apiCmdParseCallBack = recordAnswer;
    }
    // fpga is null when a test has already stopped and released it, as
    // DefaultsAnswerOneWithoutTheFpga does. The frame-type count is read under the same lock
    // captureSend uses.
    void TearDown() override
    {
        closeApiChannel(ch);
        closeApiChannel(peer);
        if (fpga)
            fpga->stop();
        std::lock_guard<std::mutex> guard(sentLock);
        EXPECT_EQ(badFrameType, 0);
    }

    // The buffer is sized for the payload plus API_FRAME_OVERHEAD, then shrunk to the length
    // apiBuildFrame returns. seq goes up with each frame so the duplicate filter sees a new
    // request; as a uint8_t it wraps from 255 to 0.
    Bytes frame(uint8_t cmd, const Bytes &payload)
    {
        Bytes f(payload.size() + API_FRAME_OVERHEAD);
        f.resize(
            apiBuildFrame(f.data(), seq++, 0, API_APP, cmd, payload.data(), static_cast<uint16_t>(payload.size())));
        return f;
    }
    // Feeds the bytes to the camera channel. Any answer goes out through captureSend and waits in
    // sentBytes until answers() is called.
    void feed(const Bytes &f) { processProtocolStream(ch, f.data(), static_cast<uint16_t>(f.size())); }

    // The answers the camera sent since the last call, decoded through the peer's channel.
    std::vector<Answer> answers()
    {
        Bytes bytes;
        {
            std::lock_guard<std::mutex> guard(sentLock);
            // Swapping under the lock takes everything sent so far and leaves sentBytes empty.
            // Parsing then runs without holding sentLock.
            bytes.swap(sentBytes);
        }
        decoded.clear();
        // With nothing sent, the result is the freshly cleared, empty list.
        if (!bytes.empty())
            processProtocolStream(peer, bytes.data(), static_cast<uint16_t>(bytes.size()));
        return decoded;
    }

    // One request; its single answer's payload (empty, with a test failure, when it is not one
    // answer of the request's code).
    Bytes request(uint8_t cmd, const Bytes &payload)
    {
        feed(frame(cmd, payload));
        std::vector<Answer> got = answers();
        // Zero answers, or two, fail the test and give an empty payload, so the caller's
        // comparison fails as well instead of reading a stale answer.
        EXPECT_EQ(got.size(), 1u) << "code " << int(cmd);
        if (got.size() != 1)
            return {};
        EXPECT_EQ(got[0].cmd, cmd);
        return got[0].payload;
    }

    // Starts at 0 in every test because gtest builds a new fixture for each one.
    uint8_t seq = 0;
    ApiProtocolHandle *ch = nullptr;
    ApiProtocolHandle *peer = nullptr;
    VirtualFpga fpgaRegs;
    std::unique_ptr<VirtualDevice> fpga;
    // The root shared by the whole program. The files a test changes under it persist into later
    // tests unless the test puts them back.
    CardRoot &root = *VtxsysdBoard::root;
};

// ---- the table ----

TEST_F(CommandSet, CodesWithoutAHandlerAreNotAnswered)
{
    // Named codes this table leaves to other links, the shell commands among them: a drone-link
    // peer must not be able to reboot the camera.
    const uint8_t silent[] = {0,  7,  8,  9,  18, 20, 21, 22, 35,  36,  37,  38,  39,  40,  41,  42,  45,  64, 65,
                              67, 81, 82, 85, 86, 87, 96, 99, 107, 128, 131, 144, 145, 146, 148, 192, 208, 224};
    // All codes are fed before anything is read, so the single answers() call below decodes every
    // reply at once and reports each code that was answered.
    for (uint8_t code : silent)
        feed(frame(code, {API_QUERY}));
    for (const Answer &a : answers())
        ADD_FAILURE() << "code " << int(a.cmd) << " was answered";
}

TEST_F(CommandSet, HeartbeatCarriesSerialStatusTemperatureAndFlags)
{
    // Each case sets the photo format, link transmission, PCB temperature and status bits, then
    // checks the fields of the heartbeat the camera sends.
    const struct {
        const char *what;
        PARA_PIC_TYPE format;
        uint8_t transmit;
        float pcb;
        uint16_t status;
        int16_t centi;
        uint32_t flags;
    } cases[] = {
        {"TIFF, no transmission", PARA_PIC_TIFF, 0, 23.456f, 0, 2345, 0},
        {"JPEG, transmission, below zero", PARA_PIC_JPEG, 1, -5.678f, DLS_NC_BIT | GPS_SIG_BIT, -567, 0x9},
        {"beyond the field", PARA_PIC_TIFF, 1, 400.0f, OVERHEAT_BIT, 32767, 0x8},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The format and transmission switch are the inputs behind the flags word. In these cases
        // TIFF without transmission gives 0, TIFF with transmission gives 0x8, and JPEG with
        // transmission gives 0x9.
        setPhotoFormatPara(tc.format);
        updateConfiguration([&](CONFIGURATION &c) { c.linkPicTrans = tc.transmit; });
        {
            // The peripheral cache is written under TiffLockGuard. checkTemperature is called
            // afterwards so the new value reaches the reported temperature.
            TiffLockGuard guard;
            peripheralCache.tiff_comcu.mcu_baro.temperature = tc.pcb;
        }
        checkTemperature();
        // All bits are cleared first so that only tc.status is set when the heartbeat is built.
        setStatusBits(0xFFFF, false);
        setStatusBits(tc.status, true);

        // The heartbeat is called directly through the installed port table rather than by a
        // request frame.
        ch->apisPort->protocolCameraHeart(ch);
        std::vector<Answer> got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, API_CMD_HEART);
        const Bytes &p = got[0].payload;
        // Twenty bytes: a 12-byte serial, a 2-byte status, a signed 2-byte temperature in
        // hundredths of a degree and a 4-byte flags word, all little-endian.
        ASSERT_EQ(p.size(), 20u);
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 12), Bytes({'Z', 'C', '2', '4', '0', '1', '0', '0', '0', '0', '1', 0}));
        EXPECT_EQ(p[12] | (p[13] << 8), tc.status);
        // 23.456 becomes 2345 and -5.678 becomes -567, so the value is truncated toward zero. At
        // 400.0, 40000 does not fit in an int16 and is reported as 32767.
        EXPECT_EQ(static_cast<int16_t>(p[14] | (p[15] << 8)), tc.centi);
        EXPECT_EQ(u32(p, 16), tc.flags);
    }
}

// ---- identity, storage, bands ----

TEST_F(CommandSet, IdentityAndBands)
{
    // Stdout is captured so the handlers' log lines can be checked along with the answers.
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(API_CMD_GET_CAMERA_SN, {0}), Bytes({'Z', 'C', '2', '4', '0', '1', '0', '0', '0', '0', '1', 0}));
    EXPECT_EQ(request(API_CMD_GET_CAMERA_VER, {0}), Bytes({'V', '1', '.', '0', '.', '0', 0, 0}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("API: get SN, result: ZC240100001"), std::string::npos) << out;
    EXPECT_NE(out.find("API: get software version, result: V1.0.0"), std::string::npos) << out;

    // Six wavelengths set in memory. The answer gives each one as a little-endian uint16: 410 is
    // 0x019A, sent as 0x9A 0x01, and 940 is 0x03AC, sent as 0xAC 0x03.
    updateConfiguration([](CONFIGURATION &c) {
        const uint16_t nm[6] = {410, 555, 660, 720, 750, 940};
        std::memcpy(c.cmosBand, nm, sizeof nm);
    });
    Bytes bands = request(API_CMD_GET_BAND_INFO, {});
    EXPECT_EQ(bands, Bytes({0x9A, 0x01, 0x2B, 0x02, 0x94, 0x02, 0xD0, 0x02, 0xEE, 0x02, 0xAC, 0x03}));
}

TEST_F(CommandSet, StorageReportsTheCardAsTheHealthCheckFoundIt)
{
    // A card with only 1 MiB free. checkSdCardStatus must run before the request, because the
    // answer reports what that check recorded.
    root.insertCard();
    root.limitFreeMiB(1);
    checkSdCardStatus();
    uint32_t total = 0;
    ASSERT_EQ(getStorageInfo(&total, STORAGE_TOTAL), 0);
    Bytes p = request(API_CMD_GET_STORAGE_INFO, {0});
    // Three words: the total that getStorageInfo gives, then two words that are both 1 under the 1
    // MiB limit.
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(u32(p, 0), total);
    EXPECT_EQ(u32(p, 4), 1u);
    EXPECT_EQ(u32(p, 8), 1u);

    root.pullCard();
    checkSdCardStatus();
    // After the card is pulled and the check runs again, all twelve bytes are zero.
    EXPECT_EQ(request(API_CMD_GET_STORAGE_INFO, {0}), Bytes(12, 0));
    // The card and the free-space file are put back because the root is shared with the tests that
    // follow.
    root.insertCard();
    fs::remove(root / "run/board/sd_free_limit_mib");
}

// No light-sensor unit answers here: each request waits out its polls and the identity last
// reported is given, zeros when none was.
TEST_F(CommandSet, LightSensorIdentity)
{
    {
        TiffLockGuard guard;
        // Eleven characters plus the terminator fill the 12-byte serial field. The version string
        // is padded with zeros to 8 bytes.
        std::memcpy(peripheralCache.tiff_dls.dlsSN, "D0123456789", 12);
        std::memcpy(peripheralCache.tiff_dls.dlsVersion, "V2.3.4\0\0", 8);
    }
    EXPECT_EQ(request(API_CMD_GET_DLS_SN, {0xFF}), Bytes({'D', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0}));
    EXPECT_EQ(request(API_CMD_GET_DLS_VER, {0xFF}), Bytes({'V', '2', '.', '3', '.', '4', 0, 0}));
    {
        TiffLockGuard guard;
        // Once both fields are cleared, the same request answers twelve zero bytes.
        std::memset(peripheralCache.tiff_dls.dlsSN, 0, 12);
        std::memset(peripheralCache.tiff_dls.dlsVersion, 0, 8);
    }
    EXPECT_EQ(request(API_CMD_GET_DLS_SN, {0xFF}), Bytes(12, 0));
}

// ---- settings ----

TEST_F(CommandSet, DefaultsRestoreSettingsMemoryAndFpga)
{
    // Non-default values are written to both databases, to the in-memory configuration and to the
    // FPGA registers, so the reset has to change every one of them.
    ASSERT_EQ(UpdateConfigDirect("trigger", "PhotoMode", "3"), 0);
    ASSERT_EQ(UpdateConfigDirect("config", "PhotoFormat", "1"), 0);
    ASSERT_EQ(UpdateConfigDirect("config", "Channel", "07"), 0);
    ASSERT_EQ(UpdateConfigDirect("config", "SyncSignalType", "1"), 0);
    ASSERT_EQ(UpdateInfoDirect("info", "LocalIP", "10.0.0.9"), 0);
    ASSERT_EQ(UpdateInfoDirect("info", "Info1", "10.0.0.1"), 0);
    ASSERT_EQ(UpdateInfoDirect("info", "Info2", "1"), 0);
    ASSERT_EQ(UpdateInfoDirect("info", "Info3", "2"), 0);
    setPhotoFormatPara(PARA_PIC_JPEG);
    updateConfiguration([](CONFIGURATION &c) {
        c.channel = 0x07;
        c.syncSignalType = 1;
        c.manuExposure = 1;
        c.productIP[3] = 99;
        c.userServerIP[3] = 98;
        c.apiCmdPort = c.apiMediaPort = c.h264SendPort = 1;
    });
    fpgaRegs.setReg(FPGA_CHANNEL, 0x07);
    fpgaRegs.setReg(FUNC_STATE, 0); // manual exposure

    testing::internal::CaptureStdout();
    // An empty payload is enough for the reset, which answers 1.
    EXPECT_EQ(request(API_CMD_SET_CAM_DEF, {}), Bytes {1});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("API: reset camera, result = 1"), std::string::npos) << out;

    // The stored and info values read back as the defaults. The numbers match the live IP
    // addresses and ports checked further down.
    EXPECT_EQ(config("trigger", "PhotoMode"), "0");
    EXPECT_EQ(config("config", "PhotoFormat"), "0");
    EXPECT_EQ(config("config", "Channel"), "3F");
    EXPECT_EQ(config("config", "SyncSignalType"), "2");
    EXPECT_EQ(info("LocalIP"), "192.168.1.54");
    EXPECT_EQ(info("Info1"), "192.168.1.234");
    EXPECT_EQ(info("Info2"), "23001");
    EXPECT_EQ(info("Info3"), "23002");

    CONFIGURATION c = liveConfig();
    EXPECT_EQ(c.photoFormat, PARA_PIC_TIFF);
    EXPECT_EQ(c.channel, 0x3F);
    EXPECT_EQ(c.syncSignalType, 2);
    EXPECT_EQ(c.manuExposure, 0);
    EXPECT_EQ(Bytes(c.productIP, c.productIP + 4), Bytes({192, 168, 1, 54}));
    EXPECT_EQ(Bytes(c.userServerIP, c.userServerIP + 4), Bytes({192, 168, 1, 234}));
    EXPECT_EQ(c.apiCmdPort, 23001u);
    EXPECT_EQ(c.apiMediaPort, 23002u);
    EXPECT_EQ(c.h264SendPort, 23008u);

    // Only the low two bits of FUNC_STATE are checked, and both must be set after the reset.
    EXPECT_EQ(fpgaRegs.reg(FPGA_CHANNEL), 0x3Fu);
    EXPECT_EQ(fpgaRegs.reg(FUNC_STATE) & 3u, 3u); // automatic exposure and gain
    // The reset raises the configuration-written flag that SetUp cleared.
    EXPECT_TRUE(getConfigWriteOkFlag());
}

TEST_F(CommandSet, DefaultsAnswerOneWithoutTheFpga)
{
    // The node is stopped and released, so TearDown skips it. The reset still answers 1 and stores
    // its defaults.
    fpga->stop();
    fpga.reset();
    ASSERT_EQ(UpdateConfigDirect("trigger", "PhotoMode", "1"), 0);
    EXPECT_EQ(request(API_CMD_SET_CAM_DEF, {API_QUERY}), Bytes {1});
    EXPECT_EQ(config("trigger", "PhotoMode"), "0");
    EXPECT_EQ(config("config", "Channel"), "3F");
}

TEST_F(CommandSet, PictureFormatSetAndQuery)
{
    // Steps in order, each seeing what the one before left.
    const struct {
        const char *what;
        Bytes req;
        uint8_t answer;
        const char *stored;
        PARA_PIC_TYPE live;
    } steps[] = {
        {"query", {API_QUERY}, 0, "0", PARA_PIC_TIFF},
        {"JPEG", {1}, 1, "1", PARA_PIC_JPEG},
        {"query after the set", {API_QUERY}, 1, "1", PARA_PIC_JPEG},
        {"a format picture making does not know", {7}, 1, "1", PARA_PIC_JPEG},
        {"TIFF", {0}, 0, "0", PARA_PIC_TIFF},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(request(API_CMD_SET_PIC_FORMAT, s.req), Bytes {s.answer});
        EXPECT_EQ(config("config", "PhotoFormat"), s.stored);
        EXPECT_EQ(liveConfig().photoFormat, s.live);
    }
}

// ---- capture and trigger modes ----

struct PulseCounter : VirtualDevice::Handler {
    std::atomic<int> pulses {0};
    int ioctl(int, uint64_t request, uint64_t, const std::vector<uint8_t> &, std::vector<uint8_t> &, int &) override
    {
        if (request == TRIGGER_IOCTL)
            ++pulses;
        return 0;
    }
};

// The flight status the drone-link port reports. Each case sets it before its request.
std::atomic<uint8_t> flightStatusNow {FLIGHT_STATUS_ON_GROUND};
uint8_t testFlightStatus() { return flightStatusNow.load(); }

TEST_F(CommandSet, ShotGoesThroughTheArbiterAsASingleShot)
{
    // The counter is declared before the device that uses it, so it is destroyed after the device.
    PulseCounter counter;
    VirtualDevice trigirq(root / "dev/trigirq", counter);
    ASSERT_TRUE(trigirq.start());
    DroneLinkPorts ports {};
    ports.flightStatus = testFlightStatus;
    setDroneLinkPorts(ports);

    const struct {
        const char *what;
        uint8_t status;
        const char *mode;
        int pulses;
        bool preview;
    } cases[] = {
        {"in the air, trigger off", FLIGHT_STATUS_IN_AIR, "0", 1, true},
        {"in the air, timed mode shoots by itself", FLIGHT_STATUS_IN_AIR, "1", 0, false},
        {"on the ground: the next preview is kept", FLIGHT_STATUS_ON_GROUND, "0", 0, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case starts from a reset trigger state and a cleared preview flag. It then stores
        // its PhotoMode and reloads it so the live mode matches.
        TriggerState::instance().reset();
        setPreviewTriggerFlag(false);
        ASSERT_EQ(UpdateConfigDirect("trigger", "PhotoMode", tc.mode), 0);
        reloadTriggerMode();
        flightStatusNow = tc.status;
        counter.pulses = 0;
        // Each shot answers 1. Only the airborne shot with the trigger off fires a pulse; on the
        // ground the preview flag is set instead, and in timed mode neither happens.
        EXPECT_EQ(request(API_CMD_CAM_TAKEPIC, {0}), Bytes {1});
        EXPECT_EQ(counter.pulses.load(), tc.pulses); // the firing is done before the answer
        EXPECT_EQ(getPreviewTriggerFlag(), tc.preview);
    }
    // The port is removed before the test returns, so later tests do not call testFlightStatus.
    setDroneLinkPorts({});
    trigirq.stop();
}

// The trigger thread's part in a mode change: it reloads when asked and clears the request.
class TriggerReloader {
public:
    // Polls the configuration-written flag every 2 ms. It reloads the trigger mode and clears the
    // flag each time it finds the flag set.
    TriggerReloader()
        : thread_([this] {
              while (!stop_) {
                  if (getConfigWriteOkFlag()) {
                      reloadTriggerMode();
                      setConfigWriteOkFlag(false);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    // Stops the polling loop and waits for the thread, so no reload runs after the test ends.
    ~TriggerReloader()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // stop_ is declared before thread_, so it is built before the thread starts reading it.
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

TEST_F(CommandSet, TriggerModeStoresClampedValuesAndAnswersTheLiveMode)
{
    // Runs for the whole test so that stored mode changes reach the live trigger mode.
    TriggerReloader reloader;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *what;
        Bytes req;
        std::map<std::string, std::string> stored; // trigger table after the request
        Bytes answer;
    } cases[] = {
        {"timer below a second",
         words({1, 11, 22, bits(0.5f), bits(30.0f)}),
         {{"PhotoMode", "1"}, {"TimeInterval", "1.000000"}, {"MinValidAltitude", "30.000000"}},
         words({1, 11, 22, bits(1.0f), bits(30.0f)})},
        {"timer",
         words({1, 0, 0, bits(2.5f), bits(0.0f)}),
         {{"PhotoMode", "1"}, {"TimeInterval", "2.500000"}, {"MinValidAltitude", "0.000000"}},
         words({1, 0, 0, bits(2.5f), bits(0.0f)})},
        {"external, negative threshold",
         words({2, 2, bits(-1.0f), 33, 44}),
         {{"PhotoMode", "2"}, {"SignalTrigType", "2"}, {"PwmThreshold", "1.500000"}},
         words({2, 2, bits(1.5f), 33, 44})},
        {"external",
         words({2, 1, bits(3.25f), 0, 0}),
         {{"PhotoMode", "2"}, {"SignalTrigType", "1"}, {"PwmThreshold", "3.250000"}},
         words({2, 1, bits(3.25f), 0, 0})},
        {"overlap at altitude 0",
         words({3, bits(0.0f), bits(80.0f), 5, 6}),
         {{"PhotoMode", "3"}, {"Overlap", "80.000000"}, {"FlyAltitude", "1.000000"}},
         words({3, bits(1.0f), bits(80.0f), 5, 6})},
        {"unknown mode", words({7, 1, 2, 3, 4}), {{"PhotoMode", "0"}}, words({0, 0, 0, 0, 0})},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The factory files are reinstalled so each case starts from the default trigger table.
        ASSERT_EQ(installFactoryFiles(root / "opt/vtx/config", true), 0);
        EXPECT_EQ(request(API_CMD_SET_CAPTURE_MODE, tc.req), tc.answer);
        for (const auto &[key, value] : tc.stored)
            EXPECT_EQ(config("trigger", key.c_str()), value) << key;
    }

    // A query, a 20-byte request marked as one, a value that is not a number, a wrong length:
    // nothing stored. A query answers the live mode, without request fields it did not carry.
    ASSERT_EQ(installFactoryFiles(root / "opt/vtx/config", true), 0);
    // Mode 3 is stored first, so the queries below have a known live mode to report.
    ASSERT_EQ(request(API_CMD_SET_CAPTURE_MODE, words({3, bits(120.0f), bits(75.0f), 0, 0})),
              words({3, bits(120.0f), bits(75.0f), 0, 0}));
    const std::string before = configDump();
    // A 20-byte request whose first word is 0xFF is treated as a query. Its answer takes the first
    // three words from the live mode and its last two from the request, here 9 and 8. A one-byte
    // query gets zeros in those two.
    const struct {
        const char *what;
        Bytes req;
        Bytes answer;
    } unchanged[] = {
        {"query", {API_QUERY}, words({3, bits(120.0f), bits(75.0f), 0, 0})},
        {"query of 20 bytes", words({0xFF, bits(5.0f), 0, 9, 8}), words({3, bits(120.0f), bits(75.0f), 9, 8})},
        {"interval not a number", words({1, 0, 0, bits(nan), 0}), Bytes(20, 0)},
        {"overlap not a number", words({3, bits(100.0f), bits(nan), 0, 0}), Bytes(20, 0)},
        {"threshold infinite", words({2, 0, bits(std::numeric_limits<float>::infinity()), 0, 0}), Bytes(20, 0)},
        {"8 bytes", words({1, 2}), Bytes(20, 0)},
    };
    // Each request here must leave the dump taken before the loop unchanged.
    for (const auto &tc : unchanged) {
        SCOPED_TRACE(tc.what);
        EXPECT_EQ(request(API_CMD_SET_CAPTURE_MODE, tc.req), tc.answer);
        EXPECT_EQ(configDump(), before);
    }
}

// ---- grey board ----

TEST_F(CommandSet, GreyBoardQueryReportsEachState)
{
    // The states are mapped to answers 0 and 2 to 7, and no state is mapped to 1. A query must
    // also leave the state as it was.
    const struct {
        int state;
        uint8_t answer;
    } cases[] = {
        {GREY_STANDBY, 0},        {GREY_WAIT, 2},       {GREY_SUCCESS, 3},
        {GREY_QR1_FAILED, 4},     {GREY_QR2_FAILED, 5}, {GREY_POSITIONING_FAILED, 6},
        {GREY_TIMEOUT_FAILED, 7},
    };
    for (const auto &tc : cases) {
        setGreyBoardDimmingState(tc.state);
        EXPECT_EQ(request(API_CMD_SET_SHOOTING_GRAY, {API_QUERY}), Bytes {tc.answer}) << "state " << tc.state;
        EXPECT_EQ(getGreyBoardDimmingState(), tc.state);
    }
}

TEST_F(CommandSet, GreyBoardStartAndStop)
{
    // The test starts from a failed state to show that a start request moves it to GREY_WAIT.
    setGreyBoardDimmingState(GREY_QR1_FAILED);
    const auto before = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(API_CMD_SET_SHOOTING_GRAY, {1}), Bytes {1});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("protocolSetShootingGray value = 1,  result = 1"), std::string::npos) << out;
    EXPECT_TRUE(getGrayBoardDimmingMode());
    EXPECT_EQ(getGreyBoardDimmingState(), GREY_WAIT);
    // The recorded start time must fall between the moment before the request and now.
    EXPECT_GE(getGreyBoardStartTime(), before);
    EXPECT_LE(getGreyBoardStartTime(), std::chrono::steady_clock::now());

    // A request of 2 answers 0 and leaves both the mode and the state unchanged.
    EXPECT_EQ(request(API_CMD_SET_SHOOTING_GRAY, {2}), Bytes {0}); // no such request: nothing changes
    EXPECT_TRUE(getGrayBoardDimmingMode());
    EXPECT_EQ(getGreyBoardDimmingState(), GREY_WAIT);

    EXPECT_EQ(request(API_CMD_SET_SHOOTING_GRAY, {0}), Bytes {1});
    EXPECT_FALSE(getGrayBoardDimmingMode());
    EXPECT_EQ(getGreyBoardDimmingState(), GREY_STANDBY);
}

TEST_F(CommandSet, GreyBoardReflectances)
{
    // The values reinstalled before each case. A refused request must leave them exactly as they
    // were.
    const float kept[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    auto refs = [] {
        std::vector<float> v(6);
        getGreyboardRef(v.data());
        return v;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *what;
        Bytes req;
        uint8_t answer;
        std::vector<float> after;
    } cases[] = {
        {"six values",
         words({bits(0.55f), bits(0.56f), bits(0.57f), bits(0.58f), bits(0.59f), bits(1.0f)}),
         1,
         {0.55f, 0.56f, 0.57f, 0.58f, 0.59f, 1.0f}},
        {"20 bytes", words({bits(0.55f), bits(0.56f), bits(0.57f), bits(0.58f), bits(0.59f)}), 0,
         std::vector<float>(kept, kept + 6)},
        {"not a number", words({bits(0.5f), bits(nan), bits(0.5f), bits(0.5f), bits(0.5f), bits(0.5f)}), 0,
         std::vector<float>(kept, kept + 6)},
        {"a per-cent value", words({bits(60.0f), bits(0.5f), bits(0.5f), bits(0.5f), bits(0.5f), bits(0.5f)}), 0,
         std::vector<float>(kept, kept + 6)},
        {"zero", words({bits(0.5f), bits(0.5f), bits(0.5f), bits(0.5f), bits(0.5f), bits(0.0f)}), 0,
         std::vector<float>(kept, kept + 6)},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        ASSERT_EQ(setGreyboardRef(kept), 0);
        EXPECT_EQ(request(API_CMD_SET_GREYBOARD_REF, tc.req), Bytes {tc.answer});
        EXPECT_EQ(refs(), tc.after);
    }
}

// The handler for grey-board pictures records every record it is given and answers with
// handedResult.
std::vector<GRAYPICTURESINFO> handedOn;
int handedResult = 1;
int takeGrayBoardInfo(const GRAYPICTURESINFO &info)
{
    handedOn.push_back(info);
    return handedResult;
}

Bytes pictureRecord()
{
    GRAYPICTURESINFO rec {};
    const char *names[6] = {
        "/run/media/mmcblk0p1/IMG_SET_001/a.tif", "b.tif", "IMG_SET_001/c.tif", "d_4.tif", "e-5.tif", ""};
    char *fields[6] = {rec.pic1_Name, rec.pic2_Name, rec.pic3_Name, rec.pic4_Name, rec.pic5_Name, rec.pic6_Name};
    for (int i = 0; i < 6; ++i)
        std::memcpy(fields[i], names[i], std::min<std::size_t>(std::strlen(names[i]), GRAY_PIC_NAME_LEN));
    rec.pic1_X = 640;
    rec.pic1_Y = 480;
    rec.pic6_X = 0xFFFF;
    rec.pic6_Y = 1;
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    return Bytes(p, p + sizeof rec);
}

TEST_F(CommandSet, GreyBoardPicturesReachTheRegisteredHandler)
{
    handedOn.clear();
    handedResult = 1;
    // SetUp removed the handler, so this first request answers 0.
    EXPECT_EQ(request(API_CMD_GET_GREYBOARD_INFO, pictureRecord()), Bytes {0}); // nobody takes them yet

    setGrayBoardInfoHandler(takeGrayBoardInfo);
    testing::internal::CaptureStdout();
    const Bytes rec = pictureRecord();
    ASSERT_EQ(rec.size(), 264u); // above the 200-byte limit of every other code
    EXPECT_EQ(request(API_CMD_GET_GREYBOARD_INFO, rec), Bytes {1});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(handedOn.size(), 1u);
    // The handler receives the request's bytes exactly as sent.
    EXPECT_EQ(std::memcmp(&handedOn[0], rec.data(), rec.size()), 0);
    for (const char *line : {"pic1 path:/run/media/mmcblk0p1/IMG_SET_001/a.tif\n", "pic1 x:640\n", "pic1 y:480\n",
                             "pic2 path:b.tif\n", "pic6 path:\n", "pic6 x:65535\n", "pic6 y:1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

    handedResult = 0; // the pipeline's own refusal is the answer
    EXPECT_EQ(request(API_CMD_GET_GREYBOARD_INFO, rec), Bytes {0});
    EXPECT_EQ(handedOn.size(), 2u);

    // Paths that would leave their folder, carry shell or control characters, or run past their field.
    handedResult = 1;
    std::string unterminated(GRAY_PIC_NAME_LEN, 'a');
    for (const std::string &bad :
         {std::string("/run/media/../../opt/vtx/config/config.db"), std::string(".."), std::string("a;reboot"),
          std::string("pic$(id).tif"), std::string("a b.tif"), std::string("a\n.tif"), unterminated}) {
        Bytes r = pictureRecord();
        // The GRAY_PIC_NAME_LEN-byte field at offset 88 is zeroed and then replaced by the bad
        // path. The unterminated path fills the field completely.
        std::memset(r.data() + 88, 0, GRAY_PIC_NAME_LEN);
        std::memcpy(r.data() + 88, bad.data(), std::min<std::size_t>(bad.size(), GRAY_PIC_NAME_LEN));
        EXPECT_EQ(request(API_CMD_GET_GREYBOARD_INFO, r), Bytes {0}) << bad;
    }
    // None of the bad records reached the handler; the count stays at the two from before.
    EXPECT_EQ(handedOn.size(), 2u);

    // Other codes keep the 200-byte limit: a 201-byte reflectance request is dropped unanswered.
    feed(frame(API_CMD_SET_GREYBOARD_REF, Bytes(201, 0)));
    EXPECT_TRUE(answers().empty());
}

// ---- route, transmission ----

TEST_F(CommandSet, RoutePositionSetsTheAircraftTriggerFlag)
{
    const struct {
        Bytes req;
        uint8_t answer;
        uint8_t flag;
    } steps[] = {{{1}, 1, 1}, {{2}, 1, 0}, {{1}, 1, 1}, {{0}, 1, 0}};
    for (const auto &s : steps) {
        EXPECT_EQ(request(API_CMD_SET_POSITION, s.req), Bytes {s.answer});
        EXPECT_EQ(TriggerState::instance().aircraftTriggerFlag(), s.flag) << int(s.req[0]);
    }
}

TEST_F(CommandSet, ImageTransmitSwitch)
{
    const std::string before = configDump();
    const struct {
        uint8_t req;
        uint8_t answer;
    } steps[] = {{API_QUERY, 0}, {1, 1}, {API_QUERY, 1}, {0, 0}, {5, 1}, {API_QUERY, 1}};
    for (const auto &s : steps) {
        EXPECT_EQ(request(API_CMD_IMAGE_TRANSMIT, {s.req}), Bytes {s.answer}) << int(s.req);
        EXPECT_EQ(liveConfig().linkPicTrans, s.answer);
    }
    // The switch lives in memory only, so the stored tables match the dump taken at the start.
    EXPECT_EQ(configDump(), before); // in memory only
}

TEST_F(CommandSet, TransmitTagsStoredAndReadBack)
{
    // Four 32-bit tags are stored in the config table as unsigned decimal text, so 0xFFFFFFFF is
    // stored as 4294967295.
    EXPECT_EQ(request(API_CMD_SET_TRANSMIT_TAG, words({3, 12, 0xFFFFFFFFu, 7})), Bytes {1});
    EXPECT_EQ(config("config", "TransSetNum"), "3");
    EXPECT_EQ(config("config", "TransSetImageNum"), "12");
    EXPECT_EQ(config("config", "TransRefNum"), "4294967295");
    EXPECT_EQ(config("config", "TransRefImageNum"), "7");
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(API_CMD_GET_TRANSMIT_TAG, {0}), words({3, 12, 0xFFFFFFFFu, 7}));
    std::string out = testing::internal::GetCapturedStdout();
    // The log prints the third tag as -1.
    EXPECT_NE(out.find("API: HDMI control, result = 3, 12, -1, 7"), std::string::npos) << out;

    // Without the database the tags can be neither stored nor read.
    fs::rename(root / "opt/vtx/config/config.db", root / "opt/vtx/config/config.db.away");
    EXPECT_EQ(request(API_CMD_SET_TRANSMIT_TAG, words({1, 2, 3, 4})), Bytes {0});
    EXPECT_EQ(request(API_CMD_GET_TRANSMIT_TAG, {0}), Bytes(16, 0));
    fs::rename(root / "opt/vtx/config/config.db.away", root / "opt/vtx/config/config.db");
}

// ---- lengths and duplicates ----

TEST_F(CommandSet, WrongLengthsGetTheZeroAnswerAndChangeNothing)
{
    // Each code is sent with a payload of the wrong length. Each answer is that code's zero
    // answer: one byte, or 20 or 16 zero bytes.
    const struct {
        uint8_t code;
        Bytes req;
        Bytes answer;
    } cases[] = {
        {API_CMD_SET_PIC_FORMAT, {1, 1}, {0}},
        {API_CMD_SET_PIC_FORMAT, {}, {0}},
        {API_CMD_SET_CAPTURE_MODE, {}, Bytes(20, 0)},
        {API_CMD_SET_CAPTURE_MODE, Bytes(21, 1), Bytes(20, 0)},
        {API_CMD_SET_SHOOTING_GRAY, {1, 1}, {0}},
        {API_CMD_SET_GREYBOARD_REF, Bytes(23, 0x3F), {0}},
        {API_CMD_GET_GREYBOARD_INFO, Bytes(10, 'a'), {0}},
        {API_CMD_SET_POSITION, {}, {0}},
        {API_CMD_SET_POSITION, {1, 1}, {0}},
        {API_CMD_IMAGE_TRANSMIT, {1, 1}, {0}},
        {API_CMD_SET_TRANSMIT_TAG, Bytes(15, 1), {0}},
        {API_CMD_SET_TRANSMIT_TAG, Bytes(17, 1), {0}},
        {API_CMD_GET_TRANSMIT_TAG, {0, 0}, Bytes(16, 0)},
    };
    // The handler is registered so that a grey-board record accepted at the wrong length would
    // show up in handedOn.
    setGrayBoardInfoHandler(takeGrayBoardInfo);
    handedOn.clear();
    const std::string before = configDump();
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(tc.code) << ", " << tc.req.size() << " bytes");
        EXPECT_EQ(request(tc.code, tc.req), tc.answer);
    }
    // After all the cases, the stored tables, the live configuration, the grey-board mode, the
    // route flag and the handler must all still show no change.
    EXPECT_EQ(configDump(), before);
    CONFIGURATION c = liveConfig();
    EXPECT_EQ(c.photoFormat, PARA_PIC_TIFF);
    EXPECT_EQ(c.linkPicTrans, 0);
    EXPECT_FALSE(getGrayBoardDimmingMode());
    EXPECT_EQ(TriggerState::instance().aircraftTriggerFlag(), 0);
    EXPECT_TRUE(handedOn.empty());
}

TEST_F(CommandSet, ARepeatedFrameIsExecutedOnce)
{
    // The frame is built once, so both feeds carry the same sequence number.
    const Bytes set = frame(API_CMD_SET_TRANSMIT_TAG, words({5, 6, 7, 8}));
    feed(set);
    // The stored value is reset between the two feeds. If the repeat ran, the 5 would be written
    // back.
    ASSERT_EQ(UpdateConfigDirect("config", "TransSetNum", "0"), 0); // a second run would put 5 back
    feed(set);
    std::vector<Answer> got = answers();
    // The repeat is dropped without an answer, so only one frame comes back.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes {1});
    EXPECT_EQ(config("config", "TransSetNum"), "0");
    // The next sequence number is a new request.
    EXPECT_EQ(request(API_CMD_SET_TRANSMIT_TAG, words({5, 6, 7, 8})), Bytes {1});
    EXPECT_EQ(config("config", "TransSetNum"), "5");
}

// ---- card format and the shell commands of the production link ----

TEST_F(CommandSet, FormatAnswersWhatTheFormatDid)
{
    const struct {
        const char *what;
        void (*prepare)(CardRoot &);
        uint8_t answer;
        bool filesKept;
    } cases[] = {
        {"a writable card", [](CardRoot &) {}, 1, false},
        {"no card: no format is tried", [](CardRoot &r) { r.pullCard(); }, 0, true},
        {"write-protected card", [](CardRoot &r) { r.protectCard(); }, 0, true},
        // The node is there but the card does not take the format.
        {"the format fails", [](CardRoot &r) { r.write("run/board/sd_present", "0\n"); }, 0, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case restores a present, mounted card holding one file before applying its own
        // change.
        root.insertCard();
        root.write("run/board/sd_present", "1\n");
        root.write("run/board/sd_mounted", "1\n");
        root.mkdirs("run/media/mmcblk0p1/IMG_SET_000");
        root.write("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif", "pixels");
        tc.prepare(root);
        // The health check runs after the change, so the format handler sees the card's new state.
        checkSdCardStatus();
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(API_CMD_FORMAT_STORAGE, {0}), Bytes {tc.answer});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("API: format storage, result = " + std::to_string(tc.answer)), std::string::npos) << out;
        // A failed format may leave the card unmounted, its files in the card's own store.
        const bool kept = root.exists("run/media/mmcblk0p1/IMG_SET_000/ZQ350_0001_450nm.tif") ||
            root.exists("run/board/sdcard/IMG_SET_000/ZQ350_0001_450nm.tif");
        // Only a format that succeeds removes the file. The test looks for it both in the mount
        // and in the card's own store.
        EXPECT_EQ(kept, tc.filesKept);
        // The format status bit is clear again once the answer has been sent.
        EXPECT_EQ(getCameraStatus() & STORAGE_FORMAT_BIT, 0);
        // The card's store is emptied so the next case starts without the file.
        fs::remove_all(root / "run/board/sdcard");
        root.mkdirs("run/board/sdcard");
    }
    // The card and its state files are put back for the tests that follow.
    root.insertCard();
    root.write("run/board/sd_present", "1\n");
    root.write("run/board/sd_mounted", "1\n");
}

TEST_F(CommandSet, RebootAndSyncRunOnlyForTheirQuery)
{
    // The power file is removed first, so only this test's reboot can write "reboot" into it.
    fs::remove(root / "run/board/power");
    const struct {
        void (*handler)(ApiProtocolHandle *, const uint8_t *, uint16_t);
        uint8_t code;
        Bytes req;
        uint8_t answer;
    } cases[] = {
        {protocolSetCameraReboot, API_CMD_SHELL_REBOOT, {1}, 0},
        {protocolSetCameraReboot, API_CMD_SHELL_REBOOT, {API_QUERY, 0}, 0},
        {protocolSetCameraSync, API_CMD_SHELL_SYNC, {0}, 0},
        {protocolSetCameraSync, API_CMD_SHELL_SYNC, {API_QUERY}, 1},
        {protocolSetCameraReboot, API_CMD_SHELL_REBOOT, {API_QUERY}, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(tc.code) << ", first byte " << int(tc.req[0]));
        // The handlers are called directly with the request bytes, without a frame.
        tc.handler(ch, tc.req.data(), static_cast<uint16_t>(tc.req.size()));
        std::vector<Answer> got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].cmd, tc.code);
        EXPECT_EQ(got[0].payload, Bytes {tc.answer});
    }
    // Sent without waiting: the virtual board notes the reboot once vtxsysd has run it.
    EXPECT_TRUE(eventually([&] { return slurpFile(root / "run/board/power").find("reboot") != std::string::npos; }));
}

} // namespace
