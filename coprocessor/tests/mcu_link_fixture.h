// The co-processor links end to end: the CO on a pseudo-terminal and the DLS behind a stand-in of
// the drone's low-speed channel, each with its emulator on the far side. Tests wait on events:
// an answer reached a record, a frame reached an emulator, or one of the two order markers below
// came through, which proves that everything sent before it was handled.
#pragma once

#include "mcu_ports.h"
#include "mcu_protocol.h"
#include "mempool.h"

#include "coemu.h"
#include "test_pty.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mcutest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The drone's low-speed channel as the DLS link sees it.
struct DroneChannel {
    std::atomic<bool> ready {true};
    std::mutex lock;
    std::vector<std::size_t> pieces;
    std::vector<Clock::time_point> pieceTimes;
    std::atomic<mcuEmu *> dls {nullptr};

    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        pieces.clear();
        pieceTimes.clear();
    }
};
inline DroneChannel drone;

inline int droneReady() { return drone.ready ? 1 : 0; }

inline int droneSend(const uint8_t *data, uint8_t len)
{
    {
        std::lock_guard<std::mutex> g(drone.lock);
        drone.pieces.push_back(len);
        drone.pieceTimes.push_back(Clock::now());
    }
    if (mcuEmu *dls = drone.dls)
        mcuEmuFeed(dls, data, len);
    return 0;
}

// What the firmware-transfer receiver was given.
inline std::mutex upgradeLock;
inline std::vector<std::pair<uint8_t, Bytes>> upgradeData;

inline void upgradeReceive(uint8_t dev, const uint8_t *p, uint16_t n)
{
    std::lock_guard<std::mutex> g(upgradeLock);
    upgradeData.emplace_back(dev, Bytes(p, p + n));
}

inline Bytes floats(std::initializer_list<float> v)
{
    Bytes b(v.size() * sizeof(float));
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline unsigned received(mcuEmu *unit, uint8_t code) { return mcuEmuGetState(unit).received[code]; }

class McuLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { memp_init(); } // frames are built in pool blocks

    void SetUp() override
    {
        root.mkdirs("dev");
        {
            std::ofstream console(root / "dev/ttyS2");
        } // consoleDebug lines land in this file
        ASSERT_TRUE(pty.ok());
        if (plugSerialLine) {
            ASSERT_EQ(::symlink(pty.path().c_str(), (root / "dev/ttyS4").c_str()), 0);
        }
        co = mcuEmuCreate(MCU_EMU_CO);
        dls = mcuEmuCreate(MCU_EMU_DLS);
        mcuEmuSetOutput(dls, [](const uint8_t *b, std::size_t n) { sendMcuCmdMsgToPipe(b, static_cast<uint16_t>(n)); });
        drone.dls = dls;
        drone.ready = true;
        drone.clear();
        {
            std::lock_guard<std::mutex> g(upgradeLock);
            upgradeData.clear();
        }
        setMcuExternalPorts({droneReady, droneSend, upgradeReceive});
        coRun = std::make_unique<McuEmuRunner>(co, pty.master());
        dlsRun = std::make_unique<McuEmuRunner>(dls, -1);
    }

    void TearDown() override
    {
        coRun.reset();
        dlsRun.reset();
        stopMcuCommServer();
        drone.dls = nullptr;
        setMcuExternalPorts({});
        mcuEmuDestroy(co);
        mcuEmuDestroy(dls);
    }

    void startLinks()
    {
        ASSERT_EQ(startCoCommServer(), 0);
        ASSERT_EQ(startDlsCommServer(), 0);
        // the link thread opens the serial line itself; requests before that are lost
        if (plugSerialLine) {
            ASSERT_TRUE(eventually([] { return mcuUsartFd[UART_MCU_CO] >= 0; }));
        }
    }

    // Both units have answered a heartbeat (about one second after the start).
    void waitConnected()
    {
        ASSERT_TRUE(
            eventually([] { return coMcuConnectStatus == MCU_CONNECTED && dlsConnectStatus == MCU_CONNECTED; }));
    }

    mcuEmu *emuOf(uint8_t dev) const { return dev == API_DLS ? dls : co; }

    // Order marker from a unit to the camera: everything `unit` sent before has been handled once
    // this returns true. A link handles its unit's frames in order; the marker is one more answer
    // (an upgrade result claiming to come from `dev`) that the test waits to see in the record.
    bool handledAllFrom(mcuEmu *unit, uint8_t dev)
    {
        mcuProtocolSyncStatus *s = &unitOfDevice(dev)->sync;
        resetMcuSyncStatus(s, MCU_UPGRADE);
        const uint8_t result = 1;
        mcuEmuSendFrame(unit, API_CMD_OPEN_UPGRADE, &result, 1, dev);
        return eventually([s] { return checkMcuSyncStatus(s, MCU_UPGRADE) >= 0; });
    }

    // Order marker from the camera to a unit: everything the camera sent to `unit` before has
    // reached it once this returns true. The marker is a log request, which the units ignore.
    bool unitReceivedAll(mcuEmu *unit)
    {
        const unsigned before = received(unit, API_CMD_GET_MCU_LOG);
        const uint8_t none = 0;
        if (mcuUpgradeSendMsg(unit == dls ? UART_MCU_DLS : UART_MCU_CO, API_CMD_GET_MCU_LOG, &none, 1) != 0)
            return false;
        return eventually([&] { return received(unit, API_CMD_GET_MCU_LOG) > before; });
    }

    std::string console() const { return slurp(root / "dev/ttyS2"); }

    bool plugSerialLine = true;
    TestRoot root; // outlives the link threads, which read ZQCAM_ROOT
    TestPty pty;
    mcuEmu *co = nullptr;
    mcuEmu *dls = nullptr;
    std::unique_ptr<McuEmuRunner> coRun, dlsRun;
};

} // namespace mcutest
