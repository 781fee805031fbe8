// The blocking requests over both links: their payloads, results, time-outs and resends, the
// shared polls of the power-mode notice, the DLS identity, and the pieces of the DLS channel.
#include "mcu_link_fixture.h"

#include <functional>

namespace mcutest {
namespace {

using namespace std::chrono_literals;

TEST_F(McuLink, BlockingRequests)
{
    startLinks();
    struct {
        const char *name;
        std::function<int()> call;
        uint8_t code;
        Bytes sent;
        std::function<void()> unitSetup;
        int expected;
        unsigned requests; // one, or two when the request is resent after the time-out
    } const cases[] = {
        {"trigger type",
         [] { return setOutTriMode(3, 2.5f); },
         API_CMD_SET_MCU_TRIGGER_TYPE,
         {3, 0x00, 0x00, 0x20, 0x40},
         [] {},
         0,
         1},
        {"trigger type, 5-byte answer carries no result",
         [] { return setOutTriMode(3, 2.5f); },
         API_CMD_SET_MCU_TRIGGER_TYPE,
         {3, 0x00, 0x00, 0x20, 0x40},
         [this] { mcuEmuSetLongSyncAnswers(co, true); },
         -1,
         2},
        {"sync type",
         [] { return setSyncSignalType(1, 1.0f); },
         API_CMD_SET_MCU_SYNC,
         {1, 0, 0, 0x80, 0x3F},
         [this] { mcuEmuSetLongSyncAnswers(co, false); },
         0,
         1},
        {"sync type, answer after six polls",
         [] { return setSyncSignalType(1, 1.0f); },
         API_CMD_SET_MCU_SYNC,
         {1, 0, 0, 0x80, 0x3F},
         [this] { mcuEmuSetAnswerDelay(co, API_CMD_SET_MCU_SYNC, 1500); },
         -1,
         2},
        {"preview trigger",
         [] { return setPreviewTriggerEvent(2); },
         API_CMD_SET_MCU_PREVIEW_TRIGGER,
         {2},
         [] {},
         0,
         1},
        {"preview trigger refused",
         [] { return setPreviewTriggerEvent(2); },
         API_CMD_SET_MCU_PREVIEW_TRIGGER,
         {2},
         [this] { mcuEmuSetResult(co, API_CMD_SET_MCU_PREVIEW_TRIGGER, 0); },
         -1,
         2},
        {"co subscription unanswered: no resend",
         [] { return coInfoSubscription(1); },
         API_CMD_SET_CO_SUBSCRIPTION,
         {1},
         [this] { mcuEmuSetMuted(co, API_CMD_SET_CO_SUBSCRIPTION, true); },
         -1,
         1},
        {"dls subscription", [] { return dlsInfoSubscription(0); }, API_CMD_SET_DLS_SUBSCRIPTION, {0}, [] {}, 0, 1},
        {"dls subscription refused: no resend",
         [] { return dlsInfoSubscription(0); },
         API_CMD_SET_DLS_SUBSCRIPTION,
         {0},
         [this] { mcuEmuSetResult(dls, API_CMD_SET_DLS_SUBSCRIPTION, 0); },
         -1,
         1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.unitSetup();
        mcuEmu *unit = tc.code == API_CMD_SET_DLS_SUBSCRIPTION ? dls : co;
        const unsigned before = received(unit, tc.code);
        EXPECT_EQ(tc.call(), tc.expected);
        ASSERT_TRUE(unitReceivedAll(unit)); // a resend goes out without being waited for
        mcuEmuState s = mcuEmuGetState(unit);
        EXPECT_EQ(s.received[tc.code] - before, tc.requests);
        EXPECT_EQ(s.last[tc.code], tc.sent);
    }
}

// Six polls for both units: the DLS only gets what the CO left over.
TEST_F(McuLink, PowerModeSharesItsPolls)
{
    startLinks();
    // Polling starts after the DLS request's 100 ms channel pause; a CO answer after 450 ms is
    // seen at the fourth poll, which leaves the DLS two more (up to about 700 ms). The delays keep
    // a few hundred milliseconds from every poll boundary they are meant to fall between.
    struct {
        const char *name;
        int coDelay, dlsDelay;
        bool coMuted;
        int expected;
    } const cases[] = {
        {"both at once", 0, 0, false, 0},
        {"CO after four polls, DLS already there", 450, 0, false, 0},
        {"CO after four polls, DLS after the polls it left", 450, 1000, false, -1},
        {"no CO answer", 0, 0, true, -1},
    };
    uint8_t mode = 1;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        mcuEmuSetAnswerDelay(co, API_CMD_SET_MCU_LPM, tc.coDelay);
        mcuEmuSetAnswerDelay(dls, API_CMD_SET_MCU_LPM, tc.dlsDelay);
        mcuEmuSetMuted(co, API_CMD_SET_MCU_LPM, tc.coMuted);
        ++mode;
        EXPECT_EQ(notifyMcuPowerMode(mode), tc.expected);
        EXPECT_TRUE(
            eventually([&] { return mcuEmuGetState(co).powerMode == mode && mcuEmuGetState(dls).powerMode == mode; }));
        // Late answers land before the next case resets the records.
        EXPECT_TRUE(eventually([&] {
            return checkMcuSyncStatus(&dlsSyncStatus, MCU_SET_LPM) >= 0 &&
                (tc.coMuted || checkMcuSyncStatus(&coSyncStatus, MCU_SET_LPM) >= 0);
        }));
    }
}

TEST_F(McuLink, DlsBytesGoOutIn255BytePieces)
{
    struct {
        std::size_t len;
        std::vector<std::size_t> pieces;
    } const cases[] = {{16, {16}}, {255, {255}}, {256, {255, 1}}, {511, {255, 255, 1}}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.len);
        drone.clear();
        Bytes b(tc.len, 0x5A);
        auto t0 = Clock::now();
        EXPECT_EQ(sendDlsData(b.data(), static_cast<uint16_t>(b.size())), 0);
        auto took = Clock::now() - t0;
        std::lock_guard<std::mutex> g(drone.lock);
        EXPECT_EQ(drone.pieces, tc.pieces);
        EXPECT_GE(took, 100ms * tc.pieces.size()); // 100 ms after every piece
        for (std::size_t i = 1; i < drone.pieceTimes.size(); ++i)
            EXPECT_GE(drone.pieceTimes[i] - drone.pieceTimes[i - 1], 100ms);
    }
    drone.ready = false;
    drone.clear();
    Bytes b(10, 1);
    EXPECT_EQ(sendDlsData(b.data(), 10), -1);
    std::lock_guard<std::mutex> g(drone.lock);
    EXPECT_TRUE(drone.pieces.empty());
}

TEST_F(McuLink, SerialNumberAndVersionFromTheDls)
{
    startLinks();
    mcuEmuSetIdentity(dls, "DLS12345678X", 1, 12, 3); // 12th byte not zero
    char ver[8], sn[12];
    ASSERT_EQ(getDlsVerSn(1, ver, sn), 0);
    EXPECT_STREQ(sn, "DLS12345678");
    EXPECT_EQ(std::string(ver, strnlen(ver, 8)), "V1.12.3");
    EXPECT_NE(console().find("MCU: DLS SN = DLS12345678, software version = V1.12.3"), std::string::npos);
    // A 15-byte answer from the CO or another device stores nothing.
    Bytes other(15, '9');
    mcuEmuSendFrame(co, API_CMD_GET_MCU_SN, other.data(), 15, API_CO);
    mcuEmuSendFrame(co, API_CMD_GET_MCU_SN, other.data(), 15, 7);
    ASSERT_TRUE(handledAllFrom(co, API_CO));
    ASSERT_EQ(getDlsVerSn(0, ver, sn), 0);
    EXPECT_STREQ(sn, "DLS12345678");

    mcuEmuSetMuted(dls, API_CMD_GET_MCU_SN, true);
    const unsigned before = received(dls, API_CMD_GET_MCU_SN);
    EXPECT_EQ(getDlsVerSn(1, nullptr, nullptr), -1);
    ASSERT_TRUE(unitReceivedAll(dls));
    EXPECT_EQ(received(dls, API_CMD_GET_MCU_SN) - before, 2u); // the request and its resend
}

TEST_F(McuLink, LedStatusAndUpgradeMessages)
{
    startLinks();
    EXPECT_EQ(setLedMode(0x00C1), 0);
    ASSERT_TRUE(
        eventually([&] { return mcuEmuGetState(co).ledStatus == 0x00C1 && mcuEmuGetState(dls).ledStatus == 0x00C1; }));
    EXPECT_EQ(mcuEmuGetState(co).last[API_CMD_SET_MCU_LED], (Bytes {0xC1, 0x00}));
    EXPECT_TRUE(eventually([] { return checkMcuSyncStatus(&coSyncStatus, MCU_SET_LED) == 1; }));

    const uint8_t open = 1;
    EXPECT_EQ(mcuUpgradeSendMsg(UART_MCU_CO, API_CMD_OPEN_UPGRADE, &open, 1), 0);
    EXPECT_TRUE(eventually([] { return checkMcuUpgradeStatus(UART_MCU_CO, MCU_UPGRADE) == 1; }));
    EXPECT_EQ(mcuUpgradeSendMsg(2, API_CMD_OPEN_UPGRADE, &open, 1), -1);
    EXPECT_EQ(checkMcuUpgradeStatus(2, MCU_UPGRADE), -1);

    const Bytes chunk = {0x10, 0x20, 0x30};
    mcuEmuSendFrame(dls, API_CMD_UPGRADE_TRANSMIT, chunk.data(), 3, API_DLS);
    EXPECT_TRUE(eventually([] { return checkMcuUpgradeStatus(UART_MCU_DLS, MCU_UPGRADE_TRANSMIT) == 0; }));
    std::lock_guard<std::mutex> g(upgradeLock);
    ASSERT_EQ(upgradeData.size(), 1u);
    EXPECT_EQ(upgradeData[0].first, API_DLS);
    EXPECT_EQ(upgradeData[0].second, chunk);
}

} // namespace
} // namespace mcutest
