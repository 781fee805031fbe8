// The co-processor links end to end: the CO on a pseudo-terminal and the DLS behind a stand-in of
// the drone's low-speed channel, each with its emulator on the far side.
#include "mcu_ports.h"
#include "mempool.h"
#include "mcu_protocol.h"

#include "coemu.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <pty.h>
#include <sstream>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The drone's low-speed channel as the DLS link sees it.
struct DroneChannel {
    // While false, droneReady reports 0 and sendDlsData is expected to return -1 without handing
    // any bytes to droneSend.
    std::atomic<bool> ready{true};
    std::mutex lock;
    // Length of each piece droneSend received, in arrival order, so a test can compare the split:
    // 256 bytes should arrive as {255, 1}.
    std::vector<std::size_t> pieces;
    // Arrival time of each piece, paired by index with pieces, so the gap between two consecutive
    // pieces can be measured.
    std::vector<Clock::time_point> pieceTimes;
    // SetUp points this at the DLS emulator and TearDown sets it back to null before the emulator
    // is destroyed; droneSend feeds nothing while it is null.
    mcuEmu *dls = nullptr;
};
// Single instance at namespace scope, reached both by the port callbacks below and by the tests,
// so SetUp resets it for each test.
DroneChannel drone;

// Readiness port handed to the DLS link: 1 while drone.ready is set, otherwise 0.
int droneReady()
{
    return drone.ready ? 1 : 0;
}

// Send port: records the length and time of the piece, then passes the bytes to the DLS emulator
// as if they had crossed the drone's channel. The length is a uint8_t, so one call carries at most
// 255 bytes. It always reports success with 0.
int droneSend(const uint8_t *data, uint8_t len)
{
    {
        // The lock covers only the two records; the feed into the emulator runs after it is
        // released.
        std::lock_guard<std::mutex> g(drone.lock);
        drone.pieces.push_back(len);
        drone.pieceTimes.push_back(Clock::now());
    }
    if (drone.dls)
        mcuEmuFeed(drone.dls, data, len);
    return 0;
}

// Guards upgradeData, which upgradeReceive fills from a link thread while the test thread reads
// it.
std::mutex upgradeLock;
std::vector<std::pair<uint8_t, Bytes>> upgradeData;

// Upgrade-data port: copies each chunk together with its device code, so a test can check both
// after the caller's buffer is gone.
void upgradeReceive(uint8_t dev, const uint8_t *p, uint16_t n)
{
    std::lock_guard<std::mutex> g(upgradeLock);
    upgradeData.emplace_back(dev, Bytes(p, p + n));
}

// Polls cond every 10 ms until it holds or limit (3 s by default) has passed.
bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts.
    return cond();
}

// Packs floats into bytes in host order, four bytes each: {p, ref, temp} gives the 12-byte
// barometer payload.
Bytes floats(std::initializer_list<float> v)
{
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

// Each test gets fresh emulators, a fresh pseudo-terminal and a fresh board tree; the links
// themselves are started by the test, either through startLinks or startMcuCommServer.
class McuLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { memp_init(); } // frames are built in pool blocks

    // Builds the board tree under root, opens a raw pseudo-terminal for the CO line, creates both
    // emulators, installs the drone ports and starts one runner per emulator.
    void SetUp() override
    {
        root.mkdirs("dev");
        { std::ofstream console(root / "dev/ttyS2"); } // consoleDebug lines land in this file
        char name[256];
        // openpty writes the path of the slave end into name; the symlink below makes it the
        // board's dev/ttyS4.
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        // Raw mode disables line editing and echo, so frame bytes pass through the terminal
        // unchanged.
        termios tio{};
        ::tcgetattr(master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
        // Without this link the CO line cannot be opened; McuLinkNoSerial clears the flag to test
        // exactly that.
        if (plugSerialLine) {
            ASSERT_EQ(::symlink(name, (root / "dev/ttyS4").c_str()), 0);
        }

        co = mcuEmuCreate(MCU_EMU_CO);
        dls = mcuEmuCreate(MCU_EMU_DLS);
        // The DLS emulator's answers go straight into sendMcuCmdMsgToPipe, while its input arrives
        // through droneSend; together these close the DLS loop without a serial line.
        mcuEmuSetOutput(dls, [](const uint8_t *b, std::size_t n) {
            sendMcuCmdMsgToPipe(b, static_cast<uint16_t>(n));
        });
        // drone and upgradeData live at namespace scope, so whatever the previous test left in
        // them is cleared here.
        drone.dls = dls;
        drone.ready = true;
        drone.pieces.clear();
        drone.pieceTimes.clear();
        upgradeData.clear();
        // The ports go in before any link starts, so the DLS link's first send already reaches
        // droneSend.
        setMcuExternalPorts({droneReady, droneSend, upgradeReceive});
        // The CO runner serves the master end of the terminal; the DLS runner gets -1 because its
        // bytes travel through droneSend and the output callback instead.
        coRun = std::make_unique<McuEmuRunner>(co, master);
        dlsRun = std::make_unique<McuEmuRunner>(dls, -1);
    }

    // Runners stop first, then the links; drone.dls is cleared and the ports removed before the
    // emulators are freed, and the terminal ends close last.
    void TearDown() override
    {
        coRun.reset();
        dlsRun.reset();
        stopMcuCommServer();
        drone.dls = nullptr;
        setMcuExternalPorts({});
        mcuEmuDestroy(co);
        mcuEmuDestroy(dls);
        ::close(slave);
        ::close(master);
    }

    // Starts the two links one at a time, without the subscriptions that startMcuCommServer also
    // sends.
    void startLinks()
    {
        ASSERT_EQ(startCoCommServer(), 0);
        ASSERT_EQ(startDlsCommServer(), 0);
        // the link thread opens the serial line itself; requests before that are lost
        if (plugSerialLine) {
            // Waits up to 3 s for the CO link thread to store its open descriptor.
            ASSERT_TRUE(waitUntil([] { return mcuUsartFd[UART_MCU_CO] >= 0; }));
        }
    }

    // Both units have answered a heartbeat (about one second after the start).
    void waitConnected()
    {
        // 255 is the connected value of both statuses; ConnectionDecaysAndComesBack watches the
        // same value fall and return.
        ASSERT_TRUE(waitUntil([] { return coMcuConnectStatus == 255 && dlsConnectStatus == 255; }));
    }

    // Rereads the whole console file on each call, so a search covers every line written since
    // SetUp.
    std::string console() const
    {
        std::ifstream f(root / "dev/ttyS2");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // SetUp reads this, so a subclass must set it in its constructor, as McuLinkNoSerial does.
    bool plugSerialLine = true;
    TestRoot root; // outlives the link threads, which read ZQCAM_ROOT
    // Pseudo-terminal ends, -1 until SetUp opens them and closed in TearDown.
    int master = -1, slave = -1;
    mcuEmu *co = nullptr;
    mcuEmu *dls = nullptr;
    std::unique_ptr<McuEmuRunner> coRun, dlsRun;
};

// The emulators' world is set before the start, so the first reports after subscription already
// carry these values.
TEST_F(McuLink, ComesUpSubscribesAndFillsTheCache)
{
    mcuEmuSetWeather(co, 100000.0f);
    mcuEmuSetAltitude(co, 50.0f);
    mcuEmuSetBoardTemperature(co, 44.0f);
    mcuEmuSetReportPeriods(co, 20, 1000);
    mcuEmuSetReportPeriods(dls, 1000, 50);
    // Values 0 through 17 sum to 153, and 153 / 18 = 8.5, the value expected in every adaptive
    // slot.
    float sky[18];
    for (int i = 0; i < 18; ++i)
        sky[i] = static_cast<float>(i); // mean 8.5
    mcuEmuSetSkyIrradiance(dls, sky);
    mcuEmuSetStatus(dls, 0x08);

    ASSERT_EQ(startMcuCommServer(), 0); // includes both subscriptions
    EXPECT_TRUE(mcuEmuGetState(co).subscribed);
    EXPECT_TRUE(mcuEmuGetState(dls).subscribed);
    waitConnected();
    // The CO's last heartbeat request carried the single byte 1.
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_MCU_HEARTBEAT], Bytes{1});
    EXPECT_EQ(getDlsStatus(), 0x08);

    // Ten reports fill the filter window; then the cache holds the emulator's world. While the
    // window still holds its starting zeros the height reads far too high, so wait for the value.
    const float expectedAgl = 50.0f * 48177.0f / 44330.77f; // the camera's scale constant
    m_baro_info b{};
    // b is copied under the lock on each poll, so on failure the message shows the last height
    // read.
    ASSERT_TRUE(waitUntil([&] {
        TiffLockGuard g;
        b = peripheralCache.tiff_comcu.mcu_baro;
        return std::fabs(b.agl_altitude - expectedAgl) < 3.0f;
    })) << b.agl_altitude;
    TiffLockGuard g;
    // Expected pressure 100000 - 50 * 11.9 = 99405 Pa, give or take 20.
    EXPECT_NEAR(b.imu_pa, 100000.0f - 50 * 11.9f, 20.0f);
    EXPECT_FLOAT_EQ(b.temperature, 44.0f);
    EXPECT_NEAR(b.agl_altitude, expectedAgl, 3.0f);
    // The last of the 18 sky values is 17.
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dls_irradiance[17], 17.0f);
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dlsAdaptIrradiance[5], 8.5f);
}

// Table of blocking setters: each case prepares the emulator, calls the setter, then compares the
// result, how many requests the unit received and the last payload.
TEST_F(McuLink, BlockingRequests)
{
    startLinks();
    // Payloads are a mode byte followed by a little-endian float: 2.5f is 0x40200000 and goes out
    // as 00 00 20 40, 1.0f as 00 00 80 3F.
    struct {
        const char *name;
        std::function<int()> call;
        uint8_t code;
        Bytes sent;
        std::function<void()> unitSetup;
        int expected;
        unsigned requests; // one, or two when the request is resent after the time-out
    } const cases[] = {
        {"trigger type", [] { return setOutTriMode(3, 2.5f); }, API_CMD_SET_MCU_TRIGGER_TYPE,
         {3, 0x00, 0x00, 0x20, 0x40}, [] {}, 0, 1},
        {"trigger type, 5-byte answer carries no result", [] { return setOutTriMode(3, 2.5f); },
         API_CMD_SET_MCU_TRIGGER_TYPE, {3, 0x00, 0x00, 0x20, 0x40},
         [this] { mcuEmuSetLongSyncAnswers(co, true); }, -1, 2},
        {"sync type", [] { return setSyncSignalType(1, 1.0f); }, API_CMD_SET_MCU_SYNC, {1, 0, 0, 0x80, 0x3F},
         [this] { mcuEmuSetLongSyncAnswers(co, false); }, 0, 1},
        {"sync type, answer after six polls", [] { return setSyncSignalType(1, 1.0f); }, API_CMD_SET_MCU_SYNC,
         {1, 0, 0, 0x80, 0x3F}, [this] { mcuEmuSetAnswerDelay(co, API_CMD_SET_MCU_SYNC, 800); }, -1, 2},
        {"preview trigger", [] { return setPreviewTriggerEvent(2); }, API_CMD_SET_MCU_PREVIEW_TRIGGER, {2}, [] {},
         0, 1},
        {"preview trigger refused", [] { return setPreviewTriggerEvent(2); }, API_CMD_SET_MCU_PREVIEW_TRIGGER, {2},
         [this] { mcuEmuSetResult(co, API_CMD_SET_MCU_PREVIEW_TRIGGER, 0); }, -1, 2},
        {"co subscription unanswered: no resend", [] { return coInfoSubscription(1); },
         API_CMD_SET_CO_SUBSCRIPTION, {1}, [this] { mcuEmuSetMuted(co, API_CMD_SET_CO_SUBSCRIPTION, true); }, -1, 1},
        {"dls subscription", [] { return dlsInfoSubscription(0); }, API_CMD_SET_DLS_SUBSCRIPTION, {0}, [] {}, 0, 1},
    };
    // Setup from one case stays in force for the next: long answers are switched on and then off
    // again, and the delay and mute are never undone, so the order of the cases matters.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.unitSetup();
        // Only the DLS subscription goes to the DLS emulator; every other case talks to the CO.
        mcuEmu *unit = tc.code == API_CMD_SET_DLS_SUBSCRIPTION ? dls : co;
        // Received counts accumulate over the whole test, so each case compares the change.
        unsigned before = mcuEmuGetState(unit).received[tc.code];
        EXPECT_EQ(tc.call(), tc.expected);
        std::this_thread::sleep_for(50ms); // a resend is not waited for
        mcuEmuState s = mcuEmuGetState(unit);
        EXPECT_EQ(s.received[tc.code] - before, tc.requests);
        EXPECT_EQ(s.last[tc.code], tc.sent);
    }
}

// The six polls are shared: the DLS only gets what the CO left over, but always one check.
TEST_F(McuLink, PowerModeSharesItsPolls)
{
    // Both units receive the same power-mode request, and the result depends on when each one
    // answers.
    startLinks();
    struct {
        const char *name;
        int coDelay, dlsDelay;
        bool coMuted;
        int expected;
    } const cases[] = {
        {"both at once", 0, 0, false, 0},
        {"CO at its last poll, DLS already there", 650, 0, false, 0},
        {"CO at its last poll, DLS later", 650, 900, false, -1},
        {"no CO answer", 0, 0, true, -1},
    };
    // Every case sets all three emulator settings again, so a case does not inherit the previous
    // case's delays.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        mcuEmuSetAnswerDelay(co, API_CMD_SET_MCU_LPM, tc.coDelay);
        mcuEmuSetAnswerDelay(dls, API_CMD_SET_MCU_LPM, tc.dlsDelay);
        mcuEmuSetMuted(co, API_CMD_SET_MCU_LPM, tc.coMuted);
        EXPECT_EQ(notifyMcuPowerMode(2), tc.expected);
        // The request reaches both units even in the cases that return -1.
        EXPECT_EQ(mcuEmuGetState(co).powerMode, 2);
        EXPECT_EQ(mcuEmuGetState(dls).powerMode, 2);
        std::this_thread::sleep_for(400ms); // let late answers land before the next case resets
    }
}

// No links are started: sendDlsData works through the drone ports alone.
TEST_F(McuLink, DlsBytesGoOutIn255BytePieces)
{
    struct {
        std::size_t len;
        std::vector<std::size_t> pieces;
    } const cases[] = {{16, {16}}, {255, {255}}, {256, {255, 1}}, {511, {255, 255, 1}}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.len);
        drone.pieces.clear();
        drone.pieceTimes.clear();
        Bytes b(tc.len, 0x5A);
        auto t0 = Clock::now();
        // Every byte is 0x5A; only the sizes and timing of the pieces are checked.
        EXPECT_EQ(sendDlsData(b.data(), static_cast<uint16_t>(b.size())), 0);
        auto took = Clock::now() - t0;
        EXPECT_EQ(drone.pieces, tc.pieces);
        EXPECT_GE(took, 100ms * tc.pieces.size()); // 100 ms after every piece
        for (std::size_t i = 1; i < drone.pieceTimes.size(); ++i)
            EXPECT_GE(drone.pieceTimes[i] - drone.pieceTimes[i - 1], 100ms);
    }
    // With the channel not ready, the call fails before sending anything.
    drone.ready = false;
    drone.pieces.clear();
    Bytes b(10, 1);
    EXPECT_EQ(sendDlsData(b.data(), 10), -1);
    EXPECT_TRUE(drone.pieces.empty());
}

TEST_F(McuLink, IrradianceNeedsExactly72Bytes)
{
    startLinks();
    // The wrong lengths come first so that only the 72-byte report's values are left in the cache.
    for (std::size_t len : {71u, 73u, 72u}) {
        SCOPED_TRACE(len);
        testing::internal::CaptureStdout();
        Bytes p(len);
        // Only whole four-byte slots are filled. The wrong lengths carry 99.0 everywhere, so any
        // value stored from them would show; the 72-byte report carries 0, 2, 4, ... 34.
        for (std::size_t i = 0; i + 4 <= len; i += 4) {
            float v = (len == 72) ? static_cast<float>(i / 4) * 2.0f : 99.0f;
            std::memcpy(p.data() + i, &v, 4);
        }
        mcuEmuSendFrame(dls, API_CMD_GET_MCU_IRRADIANCE, p.data(), static_cast<uint16_t>(len), API_DLS);
        // A rejected frame leaves the status below zero, so the wait gives up after 500 ms.
        bool stored = waitUntil([] { return checkMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE) >= 0; }, 500ms);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(stored, len == 72);
        EXPECT_EQ(out.find("MCU: Irradiance data length error") != std::string::npos, len != 72);
    }
    TiffLockGuard g;
    // Slot 17 holds 17 * 2 = 34.
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dls_irradiance[17], 34.0f);
    for (float a : peripheralCache.tiff_dls.dlsAdaptIrradiance)
        EXPECT_FLOAT_EQ(a, 17.0f); // mean of 0, 2, ... 34
}

TEST_F(McuLink, SerialNumberAndVersionFromTheDls)
{
    startLinks();
    mcuEmuSetIdentity(dls, "DLS12345678X", 1, 12, 3); // 12th byte not zero
    // The buffers are 8 bytes for the version and 12 for the serial number.
    char ver[8], sn[12];
    ASSERT_EQ(getDlsVerSn(1, ver, sn), 0);
    // The serial number keeps 11 characters and a terminator; the X in the twelfth byte is
    // dropped.
    EXPECT_STREQ(sn, "DLS12345678");
    // strnlen caps the read at 8 bytes in case the version has no terminator; 1, 12 and 3 become
    // V1.12.3.
    EXPECT_EQ(std::string(ver, strnlen(ver, 8)), "V1.12.3");
    EXPECT_NE(console().find("MCU: DLS SN = DLS12345678, software version = V1.12.3"), std::string::npos);
    // A 15-byte answer from the CO or another device stores nothing.
    Bytes other(15, '9');
    // Both frames are 15 bytes long but come from the CO and from device 7, so neither may replace
    // the DLS identity.
    mcuEmuSendFrame(co, API_CMD_GET_MCU_SN, other.data(), 15, API_CO);
    mcuEmuSendFrame(co, API_CMD_GET_MCU_SN, other.data(), 15, 7);
    std::this_thread::sleep_for(200ms);
    // A call with 0 still returns the DLS's stored serial number, unchanged by those two frames.
    ASSERT_EQ(getDlsVerSn(0, ver, sn), 0);
    EXPECT_STREQ(sn, "DLS12345678");

    mcuEmuSetMuted(dls, API_CMD_GET_MCU_SN, true);
    unsigned before = mcuEmuGetState(dls).received[API_CMD_GET_MCU_SN];
    // A muted unit makes the call fail, and null output buffers are accepted.
    EXPECT_EQ(getDlsVerSn(1, nullptr, nullptr), -1);
    std::this_thread::sleep_for(250ms); // the resend passes the 100 ms pause of the DLS channel
    EXPECT_EQ(mcuEmuGetState(dls).received[API_CMD_GET_MCU_SN] - before, 2u);
}

TEST_F(McuLink, BarometerReports)
{
    startLinks();
    // Each report is three floats: pressure, reference pressure and temperature.
    auto report = [&](mcuEmu *unit, uint8_t dev, float p, float ref, float temp) {
        Bytes b = floats({p, ref, temp});
        mcuEmuSendFrame(unit, API_CMD_GET_MCU_BARO_DATA, b.data(), 12, dev);
    };
    // p = 0 first: the filtered pressure is 0 and the relative altitude too.
    report(co, API_CO, 0.0f, 100000.0f, 30.0f);
    ASSERT_TRUE(waitUntil([] { return checkMcuSyncStatus(&coSyncStatus, MCU_GET_BARO) >= 0; }));
    {
        TiffLockGuard g;
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.agl_altitude, 0.0f);
        EXPECT_FLOAT_EQ(peripheralCache.tiff_comcu.mcu_baro.temperature, 30.0f);
    }
    // A reference below 1 Pa gives 0 as well; the DLS report goes to the DLS record.
    resetMcuSyncStatus(&dlsSyncStatus, MCU_GET_BARO);
    // The DLS report has to leave the CO's temperature of 30 untouched.
    report(dls, API_DLS, 99000.0f, 0.5f, 20.0f);
    ASSERT_TRUE(waitUntil([] { return checkMcuSyncStatus(&dlsSyncStatus, MCU_GET_BARO) >= 0; }));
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
        // Fix type 3 with 1234 dm gives 123.4 m, the height both records are expected to take.
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        peripheralCache.tiff_dls.dls_gps.gps_altitude = 1234; // dm
    }
    resetMcuSyncStatus(&coSyncStatus, MCU_GET_BARO);
    report(co, API_CO, 99000.0f, 100000.0f, 30.0f);
    ASSERT_TRUE(waitUntil([] { return checkMcuSyncStatus(&coSyncStatus, MCU_GET_BARO) >= 0; }));
    TiffLockGuard g;
    // Both barometric altitudes take the GPS height, including the DLS record, which this CO
    // report did not carry.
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
    };
    // Each malformed frame gets 150 ms for its log line to reach the captured stdout.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.log);
        testing::internal::CaptureStdout();
        mcuEmuSendFrame(co, tc.code, tc.payload.data(), static_cast<uint16_t>(tc.payload.size()), tc.dev);
        std::this_thread::sleep_for(150ms);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(tc.log), std::string::npos);
    }
    // Every heartbeat answer was either the wrong length or from an unknown device, and the real
    // ones are muted.
    EXPECT_EQ(coMcuConnectStatus.load(), 0); // none of the heartbeat answers counted
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_GET_BARO), -1);
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_SET_TRIGGER_TYPE), -1);
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION), -1);
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_SET_LED), -1);
}

TEST_F(McuLink, ConnectionDecaysAndComesBack)
{
    startLinks();
    waitConnected();
    mcuEmuSetMuted(dls, API_CMD_MCU_HEARTBEAT, true);
    // The DLS only stops answering heartbeats, while the CO stops answering everything.
    mcuEmuSetConnected(co, false); // unplugged
    // The DLS's identity is fetched once it counts as connected without a version.
    EXPECT_EQ(getDLSConnectStatus(), 255);
    {
        TiffLockGuard g;
        EXPECT_EQ(std::string(peripheralCache.tiff_dls.dlsVersion, 6), "V1.0.0");
    }
    // Each read without an answer lowers the status: 255, then 31, then 3, then 0.
    EXPECT_EQ(getDLSConnectStatus(), 31);
    EXPECT_EQ(getDLSConnectStatus(), 3);
    EXPECT_EQ(getDLSConnectStatus(), 0);
    {
        TiffLockGuard g;
        EXPECT_EQ(peripheralCache.tiff_dls.dlsVersion[0], 0);
        // Once lost, the DLS's version is cleared and its serial number reads as twelve '0'
        // characters.
        EXPECT_EQ(std::string(peripheralCache.tiff_dls.dlsSN, 12), "000000000000");
    }
    // The CO the same way: lost after three reads without an answer, back after the next heartbeat.
    const uint8_t expected[] = {255, 31, 3, 0, 0};
    // The fifth read shows the status staying at 0 rather than wrapping round.
    for (uint8_t e : expected)
        EXPECT_EQ(getCoMcuConnectStatus(), e);
    mcuEmuSetConnected(co, true);
    // Allows 2.5 s for the next heartbeat answer after the CO is plugged back in.
    EXPECT_TRUE(waitUntil([] { return coMcuConnectStatus == 255; }, 2500ms));
    EXPECT_EQ(getCoMcuConnectStatus(), 255);
}

TEST_F(McuLink, MagnetometerCalibration)
{
    startLinks();
    waitConnected();
    mcuEmuSetMagCalibration(co, 150, false);
    mcuEmuSetMagCalibration(dls, 150, false);
    // Both emulators are expected to have started calibrating once the call returns 0.
    ASSERT_EQ(setIMUMagCalb(1), 0);
    EXPECT_TRUE(mcuEmuGetState(co).magCalibrating);
    EXPECT_TRUE(mcuEmuGetState(dls).magCalibrating);
    uint8_t out[8];
    // Status 2 means both units finished, and all eight sector flags are set.
    ASSERT_TRUE(waitUntil([&] { return getIMUMagCalbStatus(out) == 2; }, 3000ms));
    for (uint8_t f : out)
        EXPECT_EQ(f, 1);

    // The DLS does not answer: the CO's calibration is stopped again.
    mcuEmuSetMuted(dls, API_CMD_MAG_CALIBRATION, true);
    unsigned before = mcuEmuGetState(co).received[API_CMD_MAG_CALIBRATION];
    EXPECT_EQ(setIMUMagCalb(1), -1);
    std::this_thread::sleep_for(50ms);
    // The CO got two requests, the start and then a stop whose payload is 0.
    EXPECT_EQ(mcuEmuGetState(co).received[API_CMD_MAG_CALIBRATION] - before, 2u);
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_MAG_CALIBRATION], Bytes{0});

    mcuEmuSetMuted(co, API_CMD_MAG_CALIBRATION, true);
    // With the CO muted as well, stopping fails too.
    EXPECT_EQ(setIMUMagCalb(0), -1);
}

// Status merging, fed with reports of our own: both units must agree before a step counts.
TEST_F(McuLink, MagnetometerStatusMerging)
{
    startLinks();
    waitConnected();
    // Both sync flags are reset first, so the wait passes only once both new five-byte reports
    // have been handled.
    auto reportBoth = [&](Bytes coRep, Bytes dlsRep) {
        resetMcuSyncStatus(&coSyncStatus, MCU_MAG_CALIBRATION);
        resetMcuSyncStatus(&dlsSyncStatus, MCU_MAG_CALIBRATION);
        mcuEmuSendFrame(co, API_CMD_MAG_CALIBRATION, coRep.data(), 5, API_CO);
        mcuEmuSendFrame(dls, API_CMD_MAG_CALIBRATION, dlsRep.data(), 5, API_DLS);
        ASSERT_TRUE(waitUntil([] {
            return checkMcuSyncStatus(&coSyncStatus, MCU_MAG_CALIBRATION) >= 0 &&
                   checkMcuSyncStatus(&dlsSyncStatus, MCU_MAG_CALIBRATION) >= 0;
        }));
    };
    uint8_t out[8];
    // The third bytes give 0x0F & 0x3C = 0x0C, bits 2 and 3, which match out[2] and out[3].
    reportBoth({0, 1, 0x0F, 0, 0}, {0, 3, 0x3C, 0, 0});
    EXPECT_EQ(getIMUMagCalbStatus(out), 0); // step min(1, 3) = 1
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0, 0, 1, 1, 0, 0, 0, 0})); // sectors both covered

    // With both units at step 2 the status stays 0 for five reads and turns to 1 on the sixth.
    reportBoth({0, 2, 0xFF, 0, 0xF0}, {0, 2, 0xFF, 0, 0xFF});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(getIMUMagCalbStatus(out), 0) << i;
    EXPECT_EQ(getIMUMagCalbStatus(out), 1); // turn the drone: row 2
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0, 0, 0, 0, 1, 1, 1, 1}));

    reportBoth({1, 3, 0, 0, 0}, {0, 3, 0, 0, 0});
    EXPECT_EQ(getIMUMagCalbStatus(out), 1); // done on one unit only
    reportBoth({1, 3, 0, 0, 0}, {2, 3, 0, 0, 0});
    EXPECT_EQ(getIMUMagCalbStatus(out), 3); // one failure fails both
}

TEST_F(McuLink, LedStatusUpgradeMessagesAndLogs)
{
    startLinks();
    EXPECT_EQ(setLedMode(0x00C1), 0);
    // The LED mode travels low byte first, 0xC1 then 0x00, and both units take it on.
    ASSERT_TRUE(waitUntil([&] { return mcuEmuGetState(co).ledStatus == 0x00C1 && mcuEmuGetState(dls).ledStatus == 0x00C1; }));
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_SET_MCU_LED], (Bytes{0xC1, 0x00}));
    EXPECT_TRUE(waitUntil([] { return checkMcuSyncStatus(&coSyncStatus, MCU_SET_LED) == 1; }));

    const uint8_t open = 1;
    EXPECT_EQ(mcuUpgradeSendMsg(UART_MCU_CO, API_CMD_OPEN_UPGRADE, &open, 1), 0);
    EXPECT_TRUE(waitUntil([] { return checkMcuUpgradeStatus(UART_MCU_CO, MCU_UPGRADE) == 1; }));
    // Device 2 is neither a CO nor a DLS line, so both the send and the status check return -1.
    EXPECT_EQ(mcuUpgradeSendMsg(2, API_CMD_OPEN_UPGRADE, &open, 1), -1);
    EXPECT_EQ(checkMcuUpgradeStatus(2, MCU_UPGRADE), -1);

    const Bytes chunk = {0x10, 0x20, 0x30};
    // A transmit frame from the DLS is passed to upgradeReceive with API_DLS as its device.
    mcuEmuSendFrame(dls, API_CMD_UPGRADE_TRANSMIT, chunk.data(), 3, API_DLS);
    EXPECT_TRUE(waitUntil([] { return checkMcuUpgradeStatus(UART_MCU_DLS, MCU_UPGRADE_TRANSMIT) == 0; }));
    {
        std::lock_guard<std::mutex> g(upgradeLock);
        ASSERT_EQ(upgradeData.size(), 1u);
        EXPECT_EQ(upgradeData[0].first, API_DLS);
        EXPECT_EQ(upgradeData[0].second, chunk);
    }

    // Log frames from the CO appear on the console prefixed with "CO Log: ".
    mcuEmuSendLog(co, "battery low");
    EXPECT_TRUE(waitUntil([&] { return console().find("CO Log: battery low") != std::string::npos; }));
}

class McuLinkNoSerial : public McuLink {
protected:
    // Runs before SetUp, so no dev/ttyS4 link is made and the CO line cannot be opened.
    McuLinkNoSerial() { plugSerialLine = false; }
};

TEST_F(McuLinkNoSerial, LinkKeepsRunningWithoutItsLine)
{
    // The capture spans startLinks, so the CO thread's start-up and error lines are caught.
    testing::internal::CaptureStdout();
    startLinks();
    // A request to the CO fails while its line is not open.
    EXPECT_EQ(setPreviewTriggerEvent(1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("coProcessor uart init error!"), std::string::npos);
    EXPECT_NE(out.find("@new thread startup coUartListen"), std::string::npos);
    // The wait's result is ignored here; the check on the next line reports it.
    waitUntil([] { return dlsConnectStatus == 255; });
    EXPECT_EQ(dlsConnectStatus.load(), 255); // the DLS link is not affected
}

} // namespace
