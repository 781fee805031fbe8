// The firmware transfer: the checksum and frame layouts against worked values, and whole
// transfers to the CO and the DLS emulators over the real links, driven by the units' requests;
// failure reports, a unit gone quiet, and unit messages the camera must not answer.
#include "mcu_link_fixture.h"
#include "mcu_upgrade.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace mcutest {
namespace {

using namespace std::chrono_literals;

Bytes randomImage(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &v : b)
        v = static_cast<uint8_t>(gen());
    return b;
}

uint32_t le32(const Bytes &b, std::size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

Bytes header(uint32_t type, uint32_t idx, uint32_t frameLen)
{
    Bytes h(UPGRADE_HEADER_LEN);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<uint8_t>(type >> (8 * i));
        h[4 + i] = static_cast<uint8_t>(idx >> (8 * i));
        h[8 + i] = static_cast<uint8_t>(frameLen >> (8 * i));
    }
    return h;
}

TEST(UpgradeFrames, ChecksumOfWorkedImages)
{
    struct {
        const char *what;
        Bytes image;
        uint32_t sum;
    } const cases[] = {
        {"one word", {0x01, 0x02}, ~uint32_t {0x0201}},
        // the odd last byte is added after the folding, unshifted
        {"odd length", {0x01, 0x02, 0x03}, ~uint32_t {0x0204}},
        // 0xFFFF + 0xFFFF = 0x1FFFE, folded to 0xFFFF
        {"carry folded", {0xFF, 0xFF, 0xFF, 0xFF}, ~uint32_t {0xFFFF}},
        // folding 0xFFFF + 0xFFFF + 0x0001 = 0x1FFFF gives 0x10000, the second fold 0x0001
        {"second fold", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, ~uint32_t {0x0001}},
        {"odd byte after a folded carry", {0xFF, 0xFF, 0xFF, 0xFF, 0x80}, ~uint32_t {0xFFFF + 0x80}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checksum(c.image.data(), static_cast<uint32_t>(c.image.size())), c.sum);
        // the unit's own check agrees
        EXPECT_EQ(mcuEmuChecksum(c.image.data(), c.image.size()), c.sum);
    }
    const Bytes big = randomImage(10001, 7);
    EXPECT_EQ(checksum(big.data(), static_cast<uint32_t>(big.size())), mcuEmuChecksum(big.data(), big.size()));
    EXPECT_EQ(checksum2(Bytes {1, 2, 250}.data(), 3), 253u);
}

TEST(UpgradeFrames, BlocksOfAnImage)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 1}, {399, 1}, {400, 1}, {401, 2}, {800, 2}, {801, 3}};
    for (auto [len, blocks] : cases)
        EXPECT_EQ(upgradeFrameTotal(len), blocks) << len;
}

TEST(UpgradeFrames, FrameZeroAndDataFrameLayout)
{
    Bytes z(sizeof(pktUpgradeFrameZero), 0xEE);
    ASSERT_EQ(loadUpgradeFrameZero(z.data(), "stm32", 0xA1B2C3D4, 401, 2), 56);
    EXPECT_EQ(le32(z, 0), 0u);
    EXPECT_EQ(le32(z, 4), 0u);
    EXPECT_EQ(le32(z, 8), 56u);
    EXPECT_EQ(le32(z, 12), 0xA1B2C3D4u);
    EXPECT_EQ(le32(z, 16), 401u);
    EXPECT_EQ(le32(z, 20), 2u);
    EXPECT_EQ(std::string(z.begin() + 24, z.begin() + 55), "stm32" + std::string(26, 'N'));
    EXPECT_EQ(z[55], 0);
    EXPECT_EQ(parseUpgradeFrame(z.data(), 56), 0);

    Bytes d(UPGRADE_HEADER_LEN + 1);
    const uint8_t last = 0x5A;
    ASSERT_EQ(loadupgradeFrame(d.data(), UPGRADE_FRAME_DATA, 2, &last, 1), 13);
    EXPECT_EQ(d, (Bytes {2, 0, 0, 0, 2, 0, 0, 0, 13, 0, 0, 0, 0x5A}));
}

TEST(UpgradeFrames, PlausibleUnitMessages)
{
    auto zero = [](uint32_t imgLen) {
        Bytes z(56);
        loadUpgradeFrameZero(z.data(), "stm32", 0, imgLen, upgradeFrameTotal(imgLen));
        return z;
    };
    auto withLen = [](Bytes h, std::size_t total) {
        h.resize(total);
        return h;
    };
    struct {
        const char *what;
        Bytes msg;
        uint8_t result;
    } const cases[] = {
        {"request", header(1, 3, 12), 0},
        {"frameLen one more than read", header(1, 3, 13), 255},
        {"frameLen one less than read", withLen(header(1, 3, 12), 13), 255},
        {"shorter than a header", Bytes {1, 0, 0, 0, 3, 0, 0, 0, 11, 0, 0}, 255},
        {"failure with 17 bytes", withLen(header(4, 1, 29), 29), 0},
        {"longest message", withLen(header(1, 1, 1036), 1036), 0},
        {"one longer", withLen(header(1, 1, 1037), 1037), 255},
        {"frame zero with the largest image", zero(491520), 0},
        {"frame zero one byte larger", zero(491521), 255},
        {"frame zero of another length", withLen(header(0, 0, 12), 12), 255},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseUpgradeFrame(c.msg.data(), static_cast<uint32_t>(c.msg.size())), c.result) << c.what;
}

// The links with both emulators, the pipe, short waits, and an image folder in the root.
class Transfer : public McuLink {
protected:
    void SetUp() override
    {
        McuLink::SetUp();
        root.mkdirs("img");
        ASSERT_EQ(initMcuUpgradePipe(), 0);
        ctx.stop = source.token();
        ctx.readWaitMs = 100; // 30 empty reads take 3 s
        ctx.startRetryMs = 100;
        setMcuUpgradeContext(ctx);
        startLinks();
    }
    void TearDown() override
    {
        closeMcuUpgradePipe();
        setMcuUpgradeContext({});
        McuLink::TearDown();
    }
    void writeImage(const std::string &name, const Bytes &b) const
    {
        std::ofstream f(root / ("img/" + name), std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    int send(int port, const std::string &name)
    {
        return sendSocFileByYmodem(port, (root / "img").c_str(), name.c_str(), version, 0);
    }

    const uint8_t version[3] = {1, 2, 7};
    StopSource source;
    mcuUpgradeContext ctx;
};

TEST_F(Transfer, UnitsTakeImagesBlockByBlock)
{
    struct {
        int port;
        std::size_t size;
    } const cases[] = {
        {UART_MCU_CO, 400}, // one block
        {UART_MCU_CO, 401}, // a second block of one byte
        {UART_MCU_DLS, 401}, {UART_MCU_DLS, 1}, {UART_MCU_CO, 2001},
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " size " << c.size);
        mcuEmu *unit = c.port == UART_MCU_DLS ? dls : co;
        const Bytes image = randomImage(c.size, seed++);
        writeImage("fw.bin", image);
        const unsigned before = received(unit, API_CMD_UPGRADE_TRANSMIT);
        const unsigned asked = mcuEmuGetState(unit).sent[API_CMD_UPGRADE_TRANSMIT];
        ASSERT_EQ(send(c.port, "fw.bin"), 0);
        EXPECT_EQ(mcuEmuFirmware(unit), image);
        const uint32_t blocks = upgradeFrameTotal(static_cast<uint32_t>(c.size));
        // One frame per request of the unit (its last message is the success report): frame
        // zero and each block at least, more only when a loaded machine made the unit ask again.
        const unsigned frames = received(unit, API_CMD_UPGRADE_TRANSMIT) - before;
        EXPECT_EQ(frames, mcuEmuGetState(unit).sent[API_CMD_UPGRADE_TRANSMIT] - asked - 1);
        EXPECT_GE(frames, blocks + 1);
        EXPECT_EQ(mcuEmuGetState(unit).last[API_CMD_OPEN_UPGRADE], (Bytes {1, 2, 7}));
        const Bytes last = mcuEmuGetState(unit).last[API_CMD_UPGRADE_TRANSMIT];
        ASSERT_EQ(last.size(), UPGRADE_HEADER_LEN + (c.size - 1) % UPGRADE_BLOCK + 1);
        EXPECT_EQ(le32(last, 4), blocks);
    }
}

TEST_F(Transfer, UnitReportsAndSilenceEndTheTransfer)
{
    struct {
        const char *what;
        mcuEmuUpgradeFaults faults;
    } const cases[] = {
        {"failure report", {2, 17, -1}},
        {"failure report of 16 bytes", {1, 16, -1}},
        {"unit quiet after frame zero", {0, 17, 1}},
    };
    writeImage("fw.bin", randomImage(1000, 3));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mcuEmuSetUpgradeFaults(co, c.faults);
        EXPECT_EQ(send(UART_MCU_CO, "fw.bin"), -1);
        EXPECT_TRUE(mcuEmuFirmware(co).empty());
    }
    EXPECT_EQ(mcuEmuGetState(co).upgradeFailures, 2u);
}

TEST_F(Transfer, FilesThatCannotBeSentEndAtOnce)
{
    writeImage("empty.bin", {});
    writeImage("huge.bin", Bytes(UPGRADE_IMG_MAX + 1, 1));
    for (const char *name : {"missing.bin", "empty.bin", "huge.bin"}) {
        EXPECT_EQ(send(UART_MCU_CO, name), -1) << name;
    }
    EXPECT_EQ(received(co, API_CMD_OPEN_UPGRADE), 0u);
    EXPECT_EQ(sendSocFileByYmodem(2, (root / "img").c_str(), "empty.bin", version, 0), -1);
}

// Unit messages put on the line by hand while the unit itself stays quiet: only a plausible
// request for a block of the image is answered.
TEST_F(Transfer, OnlyPlausibleRequestsAreAnswered)
{
    writeImage("fw.bin", randomImage(801, 5)); // three blocks
    mcuEmuSetUpgradeFaults(co, {0, 17, 0});
    ctx.readWaitMs = 1000; // the test's messages come long before 30 empty reads
    setMcuUpgradeContext(ctx);
    int result = 0;
    std::thread run([&] { result = send(UART_MCU_CO, "fw.bin"); });
    ASSERT_TRUE(mcuEmuWaitFrames(co, API_CMD_OPEN_UPGRADE, 1, testBound(5s)));
    auto unitSends = [&](const Bytes &m) {
        mcuEmuSendFrame(co, API_CMD_UPGRADE_TRANSMIT, m.data(), static_cast<uint16_t>(m.size()), API_CO);
    };
    auto withLen = [](Bytes h, std::size_t total) {
        h.resize(total);
        return h;
    };
    unitSends(header(1, 4, 12));              // beyond the last block
    unitSends(withLen(header(1, 2, 13), 12)); // frameLen mismatch
    unitSends(header(5, 2, 12));              // unknown type
    unitSends(header(1, 3, 12));              // the last block: answered
    ASSERT_TRUE(mcuEmuWaitFrames(co, API_CMD_UPGRADE_TRANSMIT, 1, testBound(5s)));
    unitSends(withLen(header(4, 3, 29), 29)); // failure ends it
    run.join();
    EXPECT_EQ(result, -1);
    const mcuEmuState st = mcuEmuGetState(co);
    EXPECT_EQ(st.received[API_CMD_UPGRADE_TRANSMIT], 1u);
    const Bytes last = st.last[API_CMD_UPGRADE_TRANSMIT];
    ASSERT_EQ(last.size(), 12u + 1u);
    EXPECT_EQ(le32(last, 4), 3u);
}

TEST_F(Transfer, StopEndsAWaitingTransfer)
{
    writeImage("fw.bin", randomImage(100, 9));
    mcuEmuSetResult(co, API_CMD_OPEN_UPGRADE, 0); // the unit never accepts
    int result = 0;
    std::thread run([&] { result = send(UART_MCU_CO, "fw.bin"); });
    ASSERT_TRUE(mcuEmuWaitFrames(co, API_CMD_OPEN_UPGRADE, 3, testBound(5s)));
    source.requestStop();
    run.join();
    EXPECT_EQ(result, -1);
}

} // namespace
} // namespace mcutest
