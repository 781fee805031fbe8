// Start-up and stop of the links: the subscriptions and the cache they fill, a CO line that cannot
// be opened, and a stop that ends both threads, closes what they had open and allows a new start.
#include "mcu_link_fixture.h"

#include "log.h"
#include "rootpath.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <thread>

namespace mcutest {
namespace {

// Descriptors of this process open on `path`.
int descriptorsOn(const std::string &path)
{
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = ::readdir(d)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == path)
            ++n;
    }
    ::closedir(d);
    return n;
}

// Threads of this process whose kernel name is `name`.
int threadsNamed(const std::string &name)
{
    int n = 0;
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = slurp(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name)
            ++n;
    }
    ::closedir(d);
    return n;
}

// The kernel keeps 15 characters of a thread's name.
const std::string coThreadName = "coUartListen";
const std::string dlsThreadName = std::string("dlsCmdProcThread").substr(0, 15);

TEST_F(McuLink, ComesUpSubscribesAndFillsTheCache)
{
    mcuEmuSetWeather(co, 100000.0f);
    mcuEmuSetAltitude(co, 50.0f);
    mcuEmuSetBoardTemperature(co, 44.0f);
    mcuEmuSetReportPeriods(co, 20, 1000);
    mcuEmuSetReportPeriods(dls, 1000, 50);
    float sky[18];
    for (int i = 0; i < 18; ++i)
        sky[i] = static_cast<float>(i); // mean 8.5
    mcuEmuSetSkyIrradiance(dls, sky);
    mcuEmuSetStatus(dls, 0x08);

    ASSERT_EQ(startMcuCommServer(), 0); // includes both subscriptions
    EXPECT_TRUE(mcuEmuGetState(co).subscribed);
    EXPECT_TRUE(mcuEmuGetState(dls).subscribed);
    waitConnected();
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_MCU_HEARTBEAT], Bytes {1});
    EXPECT_TRUE(eventually([] { return getDlsStatus() == 0x08; }));

    // Ten reports fill the filter window; then the cache holds the emulator's world. While the
    // window still holds its starting zeros the height reads far too high, so wait for the value.
    const float expectedAgl = 50.0f; // the emulator's standard atmosphere, as the camera reads it
    m_baro_info b {};
    ASSERT_TRUE(eventually([&] {
        TiffLockGuard g;
        b = peripheralCache.tiff_comcu.mcu_baro;
        return std::fabs(b.agl_altitude - expectedAgl) < 3.0f;
    })) << b.agl_altitude;
    EXPECT_NEAR(b.imu_pa, 100000.0f - 50 * 11.9f, 20.0f);
    EXPECT_FLOAT_EQ(b.temperature, 44.0f);
    ASSERT_TRUE(eventually([] {
        TiffLockGuard g;
        return peripheralCache.tiff_dls.dls_irradiance[17] == 17.0f;
    }));
    TiffLockGuard g;
    EXPECT_FLOAT_EQ(peripheralCache.tiff_dls.dlsAdaptIrradiance[5], 8.5f);
}

TEST_F(McuLink, StopEndsBothThreadsClosesTheLineAndStartsAgain)
{
    const int linesBefore = descriptorsOn(pty.path()); // the test's own end
    mcuEmuSetBoardTemperature(co, 44.0f);
    ASSERT_EQ(startMcuCommServer(), 0);
    waitConnected();
    auto coTemperature = [] {
        float t = -1.0f;
        getBmp280Temp(&t);
        return t;
    };
    ASSERT_TRUE(eventually([&] { return coTemperature() == 44.0f; })); // the CO's reports arrive
    EXPECT_EQ(descriptorsOn(pty.path()), linesBefore + 1);
    EXPECT_EQ(threadsNamed(coThreadName), 1);
    EXPECT_EQ(threadsNamed(dlsThreadName), 1);

    stopMcuCommServer();
    EXPECT_EQ(threadsNamed(coThreadName), 0);
    EXPECT_EQ(threadsNamed(dlsThreadName), 0);
    EXPECT_EQ(descriptorsOn(pty.path()), linesBefore);
    EXPECT_EQ(mcuUsartFd[UART_MCU_CO].load(), -1);
    EXPECT_EQ(mcuUsartFd[UART_MCU_DLS].load(), -1);
    EXPECT_EQ(coProtocolHandle, nullptr);
    EXPECT_EQ(dlsProtocolHandle, nullptr);
    const uint8_t b = 0;
    EXPECT_EQ(sendMcuCmdMsgToPipe(&b, 1), -1); // the DLS pipe is closed
    // Units and cache are back at their start.
    EXPECT_EQ(coMcuConnectStatus.load(), 0);
    EXPECT_EQ(dlsConnectStatus.load(), 0);
    EXPECT_EQ(checkMcuSyncStatus(&coSyncStatus, MCU_CO_SUBSCRIPTION), -1);
    EXPECT_EQ(checkMcuSyncStatus(&dlsSyncStatus, MCU_DLS_SUBSCRIPTION), -1);
    EXPECT_EQ(coTemperature(), 0.0f);
    stopMcuCommServer(); // a second stop finds nothing to do

    // The same links start again and reconnect.
    startLinks();
    waitConnected();
    EXPECT_TRUE(eventually([] { return threadsNamed(coThreadName) == 1 && threadsNamed(dlsThreadName) == 1; }));
    EXPECT_EQ(setPreviewTriggerEvent(1), 0);
    EXPECT_EQ(dlsInfoSubscription(1), 0);
}

// The drone's low-speed channel may hand a DLS frame over in two messages: the DLS channel's
// parser joins them, and the unit connects and reports as with whole frames.
TEST_F(McuLink, DlsFramesSplitAcrossTwoChannelMessagesAreJoined)
{
    mcuEmuSetOutput(dls, [](const uint8_t *b, std::size_t n) {
        const std::size_t first = n / 2;
        sendMcuCmdMsgToPipe(b, static_cast<uint16_t>(first));
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the next message comes later
        sendMcuCmdMsgToPipe(b + first, static_cast<uint16_t>(n - first));
    });
    mcuEmuSetBoardTemperature(dls, 21.5f);
    ASSERT_EQ(startMcuCommServer(), 0);
    waitConnected();
    EXPECT_TRUE(eventually([] {
        TiffLockGuard g;
        return peripheralCache.tiff_dls.mcu_baro.temperature == 21.5f;
    })) << "the DLS barometer's reports arrive whole";
}

TEST_F(McuLink, SecondStartOfARunningLinkIsRefused)
{
    startLinks();
    EXPECT_EQ(startCoCommServer(), -1);
    EXPECT_EQ(startDlsCommServer(), -1);
    // One thread each, named as soon as it runs.
    EXPECT_TRUE(eventually([] { return threadsNamed(coThreadName) == 1 && threadsNamed(dlsThreadName) == 1; }));
}

class McuLinkNoSerial : public McuLink {
protected:
    McuLinkNoSerial() { plugSerialLine = false; }
};

TEST_F(McuLinkNoSerial, LinkKeepsRunningWithoutItsLine)
{
    root.mkdirs(std::string(LOG_DIR).substr(1)); // level 0 and 1 lines land on the card
    startLinks();
    char name[64];
    std::snprintf(name, sizeof name, "%slog%d.txt", LOG_DIR, logCurrentFileNumber());
    const std::string log = boardPath(name);
    EXPECT_TRUE(eventually([&] {
        const std::string text = slurp(log);
        return text.find("@new thread startup coUartListen") != std::string::npos &&
            text.find("coProcessor uart init error!") != std::string::npos;
    }));
    EXPECT_EQ(setPreviewTriggerEvent(1), -1);
    EXPECT_EQ(threadsNamed(coThreadName), 1); // named before it logged; still running, heartbeats go nowhere
    EXPECT_TRUE(eventually([] { return dlsConnectStatus == MCU_CONNECTED; })); // the DLS link is not affected
}

} // namespace
} // namespace mcutest
