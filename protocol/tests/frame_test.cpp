// Channel behaviour: reassembly and resynchronisation, validation results, the duplicate filter,
// the payload limit, zone dispatch and frame building from the pool.
#include "api_protocol.h"

#include "log.h"
#include "mempool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Dispatched {
    uint8_t dev;
    uint8_t cmd;
    Bytes payload;
};

// Globals, so the plain callback functions can record into them. Each Channel constructor clears
// both, so only the latest channel's calls are seen.
std::vector<Dispatched> dispatched;
std::vector<Bytes> sent;

void recordCmd(ApiProtocolHandle *, uint8_t dev, uint8_t cmd, const uint8_t *p, uint16_t n)
{
    dispatched.push_back({dev, cmd, Bytes(p, p + n)});
}

int recordSend(const uint8_t *p, uint16_t n)
{
    sent.emplace_back(p, p + n);
    return 0;
}

// Builds a frame and trims it to apiBuildFrame's length. That is an 11-byte header, the payload
// and a 4-byte CRC32, so 3 payload bytes make 18 and 1 makes 16.
Bytes frame(uint8_t seq, uint8_t cmd, const Bytes &payload, uint8_t dev = API_CO, uint8_t ack = 1)
{
    Bytes f(payload.size() + API_FRAME_OVERHEAD);
    uint16_t n = apiBuildFrame(f.data(), seq, ack, dev, cmd, payload.data(), static_cast<uint16_t>(payload.size()));
    f.resize(n);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A channel whose dispatcher records every frame handed to it.
struct Channel {
    // The receive buffer comes out at twice cmdProtocolMax (64 gives 128, 512 gives 1024). The
    // transmit maximum equals it.
    explicit Channel(uint8_t openFlag = 0, uint32_t max = 1024)
    {
        dispatched.clear();
        sent.clear();
        ApiProtocolRegistHandleinfo reg {};
        reg.ApiProtocolSendPort = recordSend;
        reg.cmdProtocolMax = max;
        reg.streamRecvMax = 1024;
        reg.deviceType = API_ZQ350V2;
        reg.openFlag = openFlag;
        ch = openApiChannel(&reg);
        // Replaced after opening, so parsed frames are recorded instead of going to the zone
        // tables.
        ch->apiCmdParseCallBack = recordCmd;
    }
    ~Channel() { closeApiChannel(ch); }
    // Returns how many whole frames this read consumed, dispatched or not.
    int feed(const Bytes &b) { return processProtocolStream(ch, b.data(), static_cast<uint16_t>(b.size())); }
    ApiProtocolHandle *ch;
};

// Client sequences start at 255. Under the duplicate filter, a first frame numbered 255 is
// therefore dropped as a repeat.
TEST(ApiChannel, OpensWithStartState)
{
    Channel c(API_OPEN_DUP_FILTER, 512);
    EXPECT_EQ(c.ch->cmdRxBufMax, 1024u);
    EXPECT_EQ(c.ch->cmdTxBufMax, 512u);
    EXPECT_EQ(c.ch->cmdClientSeq, 255);
    EXPECT_EQ(c.ch->cmdMasterSeq.load(), 0);
    EXPECT_EQ(c.ch->deviceType, API_ZQ350V2);
    EXPECT_EQ(c.ch->streamRecv, nullptr);
    EXPECT_EQ(c.ch->ApiFrameParse, processProtocolStream);

    Channel s(API_OPEN_FILE_STREAM | API_OPEN_DUP_FILTER);
    EXPECT_NE(s.ch->streamRecv, nullptr);
    EXPECT_EQ(s.ch->streamClientSeq, 255);
    EXPECT_EQ(s.ch->streamMasterSeq, 1);
}

ApiFileTransferControl *failingCreate(ApiProtocolHandle *, const ApiProtocolRegistHandleinfo *) { return nullptr; }

TEST(ApiChannel, FileObjectFailureFailsTheOpen)
{
    // The ops are reset to null at the end so later tests open channels normally.
    static const apiFileStreamOps ops {failingCreate, nullptr};
    setApiFileStreamOps(&ops);
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.openFlag = API_OPEN_FILE_STREAM;
    EXPECT_EQ(openApiChannel(&reg), nullptr);
    reg.openFlag = 0; // no file stream, no file object asked for
    ApiProtocolHandle *ch = openApiChannel(&reg);
    EXPECT_NE(ch, nullptr);
    closeApiChannel(ch);
    setApiFileStreamOps(nullptr);
}

// Each cut must hold the first part undispatched. The second part then completes one frame and
// leaves the receive offset at 0.
TEST(ApiParser, FrameSplitAcrossReadsIsDispatchedWithTheLastPiece)
{
    Channel c;
    Bytes f = frame(1, API_CMD_MCU_HEARTBEAT, {1, 2, 3});
    // every cut point, including inside the 11-byte header
    for (std::size_t cut = 1; cut < f.size(); ++cut) {
        SCOPED_TRACE(cut);
        dispatched.clear();
        EXPECT_EQ(c.feed(Bytes(f.begin(), f.begin() + cut)), 0);
        EXPECT_TRUE(dispatched.empty());
        EXPECT_EQ(c.feed(Bytes(f.begin() + cut, f.end())), 1);
        ASSERT_EQ(dispatched.size(), 1u);
        EXPECT_EQ(dispatched[0].payload, (Bytes {1, 2, 3}));
        EXPECT_EQ(c.ch->cmdRxBufOffset, 0);
    }
}

TEST(ApiParser, ByteByByteFeed)
{
    Channel c;
    Bytes s = cat({frame(1, 1, {9}), frame(2, 2, {8, 7})});
    int total = 0;
    for (uint8_t b : s)
        total += c.feed({b});
    EXPECT_EQ(total, 2);
    ASSERT_EQ(dispatched.size(), 2u);
    EXPECT_EQ(dispatched[1].cmd, 2);
}

TEST(ApiParser, TwoFramesInOneReadAreBothCounted)
{
    Channel c;
    EXPECT_EQ(c.feed(cat({frame(1, 5, {1}), frame(2, 6, {2})})), 2);
    ASSERT_EQ(dispatched.size(), 2u);
    EXPECT_EQ(dispatched[0].cmd, 5);
    EXPECT_EQ(dispatched[1].cmd, 6);
}

// The garbage holds 0xAA 0x0B 0x00, a head announcing 11 bytes, which the parser must reject and
// scan past. Byte 9 is in the header CRC16. The payload of 0xAA bytes puts false heads inside a
// frame that fails its CRC32.
TEST(ApiParser, ResynchronisesAfterGarbageAndCorruptFrames)
{
    Bytes good = frame(3, 7, {0x55, 0xAA});
    Bytes badCrc32 = frame(1, 7, {1, 2});
    badCrc32.back() ^= 1;
    Bytes badCrc16 = frame(2, 7, {1, 2});
    badCrc16[9] ^= 1;
    Bytes badPayload = frame(4, 7, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
    badPayload[12] ^= 0x40; // payload full of head bytes, CRC32 now wrong
    struct {
        const char *name;
        Bytes before;
    } const cases[] = {
        {"garbage", {0x00, 0xAA, 0xFF, 0xAA, 0x0B, 0x00, 0xAA}},
        {"crc32 error", badCrc32},
        {"crc16 error", badCrc16},
        {"head bytes in a corrupt payload", badPayload},
        {"all of them", cat({{0xAA, 0xAA}, badCrc16, badCrc32, badPayload, {0x13}})},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Channel c;
        EXPECT_EQ(c.feed(cat({tc.before, good})), 1);
        ASSERT_EQ(dispatched.size(), 1u);
        EXPECT_EQ(dispatched[0].payload, (Bytes {0x55, 0xAA}));
        EXPECT_EQ(c.ch->cmdRxBufOffset, 0);
    }
}

// A header whose CRC16 matches but whose len is below 15 cannot carry a CRC32: it is skipped.
TEST(ApiParser, LengthBelowFifteenIsSkipped)
{
    for (uint16_t len : {0, 11, 14}) {
        SCOPED_TRACE(len);
        // A header with a valid CRC16 over bytes 0..8, placed at 9..10, but a len of 0, 11 or 14.
        Bytes h = {0xAA, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0, 3, API_CO, 208, 0, 0, 0, 0};
        uint16_t c16 = data_stream_crc16_calc(h.data(), 9);
        h[9] = static_cast<uint8_t>(c16);
        h[10] = static_cast<uint8_t>(c16 >> 8);
        Bytes tail(8, 0);
        Channel c;
        // Nineteen bytes are enough for any of these lengths to be checked. It is still reported
        // as a CRC16 error, not as incomplete.
        EXPECT_EQ(processProtocolKernelPkt(c.ch, cat({h, tail}).data(), 19), API_PKT_CRC16_ERR);
        EXPECT_EQ(c.feed(cat({h, frame(1, 9, {4})})), 1);
        ASSERT_EQ(dispatched.size(), 1u);
        EXPECT_EQ(dispatched[0].cmd, 9);
    }
}

// A full frame returns its size, and one byte short gives INCOMPLETE. A flipped payload bit fails
// the CRC32, and a flipped seq fails the CRC16.
TEST(ApiParser, ValidationResults)
{
    Channel c;
    Bytes f = frame(0, 1, {1, 2, 3, 4});
    EXPECT_EQ(processProtocolKernelPkt(c.ch, f.data(), static_cast<uint16_t>(f.size())), static_cast<int>(f.size()));
    EXPECT_EQ(processProtocolKernelPkt(c.ch, f.data(), static_cast<uint16_t>(f.size() - 1)), API_PKT_INCOMPLETE);
    Bytes b = f;
    b[12] ^= 0x80;
    EXPECT_EQ(processProtocolKernelPkt(c.ch, b.data(), static_cast<uint16_t>(b.size())), API_PKT_CRC32_ERR);
    b = f;
    b[3] ^= 0x01; // seq is under the header CRC
    EXPECT_EQ(processProtocolKernelPkt(c.ch, b.data(), static_cast<uint16_t>(b.size())), API_PKT_CRC16_ERR);
}

// Two garbage bytes followed by five bytes of a head. The garbage is dropped and the five bytes
// move to the front, so the offset is 5.
TEST(ApiParser, ShortHeadIsKeptUntilMoreArrives)
{
    Channel c;
    Bytes f = frame(1, 3, {1});
    EXPECT_EQ(c.feed(cat({{0x01, 0x02}, Bytes(f.begin(), f.begin() + 5)})), 0);
    EXPECT_EQ(c.ch->cmdRxBufOffset, 5); // leading garbage gone, the partial head moved to the start
    EXPECT_EQ(c.feed(Bytes(f.begin() + 5, f.end())), 1);
}

// A header announcing a frame longer than the receive buffer never completes; once the buffer
// overflows it is dropped and frames after it are found again.
TEST(ApiParser, OverlongFrameIsDroppedOnOverflow)
{
    // With 150 payload bytes the frame is 165 bytes, more than the 128-byte buffer. The first 100
    // bytes are held, and the next 65 would overflow, so everything held is dropped.
    Channel c(0, 64); // 128-byte receive buffer
    Bytes big = frame(1, 3, Bytes(150, 0x11));
    EXPECT_EQ(c.feed(Bytes(big.begin(), big.begin() + 100)), 0);
    EXPECT_EQ(c.feed(Bytes(big.begin() + 100, big.end())), 0); // would overflow: held bytes dropped
    EXPECT_TRUE(dispatched.empty());
    EXPECT_EQ(c.feed(frame(2, 4, {5})), 1);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].cmd, 4);
}

// Twenty 16-byte frames make 320 bytes. They are taken in 128-byte pieces of exactly eight frames
// each.
TEST(ApiParser, ReadLargerThanTheBufferIsTakenInPieces)
{
    Channel c(0, 64);
    Bytes s;
    for (uint8_t i = 0; i < 20; ++i)
        s = cat({s, frame(i, 3, {i})});
    ASSERT_GT(s.size(), 2u * 128);
    EXPECT_EQ(c.feed(s), 20); // 16-byte frames: no frame straddles a 128-byte piece
}

// The filter drops a frame only when its seq equals the last one accepted. So 7,7,8,7 passes
// 7,8,7, and a first 255 matches the start value and is dropped.
TEST(ApiDispatch, DuplicateFilter)
{
    struct {
        uint8_t openFlag;
        std::vector<uint8_t> seqs;
        std::vector<uint8_t> expected;
    } const cases[] = {
        {API_OPEN_DUP_FILTER, {255, 0, 0, 1, 1, 255, 255}, {0, 1, 255}},
        {API_OPEN_DUP_FILTER, {7, 7, 8, 7}, {7, 8, 7}},
        {0, {255, 255, 0}, {255, 255, 0}},
    };
    for (const auto &tc : cases) {
        Channel c(tc.openFlag);
        std::vector<uint8_t> got;
        for (uint8_t s : tc.seqs) {
            Bytes f = frame(s, 1, {s});
            c.feed(f);
        }
        for (const auto &d : dispatched)
            got.push_back(d.payload[0]);
        EXPECT_EQ(got, tc.expected);
    }
}

// A 201-byte payload is refused before the client sequence is updated, so it stays at the 200-byte
// frame's seq 1.
TEST(ApiDispatch, PayloadLimit)
{
    Channel c;
    Bytes f200 = frame(1, 2, Bytes(200, 0xAB));
    Bytes f201 = frame(2, 2, Bytes(201, 0xAB));
    EXPECT_EQ(dispatchProtocolPacket(c.ch, f201.data()), API_DISPATCH_TOO_LONG);
    EXPECT_EQ(dispatchProtocolPacket(c.ch, f200.data()), 1);
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(dispatched[0].payload.size(), 200u);
    EXPECT_EQ(c.ch->cmdClientSeq, 1);
    // Through the parser a dropped frame is still consumed, so the next one is found.
    EXPECT_EQ(c.feed(cat({f201, frame(3, 2, {1})})), 2);
    EXPECT_EQ(dispatched.size(), 2u);
}

// Code 44 carries the 264-byte grey-board picture record; every other code keeps the 200 limit.
TEST(ApiDispatch, PayloadLimitPerCode)
{
    const struct {
        uint8_t cmd;
        uint16_t len;
        bool dispatched;
    } cases[] = {
        {44, 264, true}, {44, 265, false}, {43, 201, false}, {45, 201, false}, {12, 264, false}, {44, 200, true},
    };
    Channel c;
    uint8_t seq = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(tc.cmd) << ", " << tc.len << " bytes");
        dispatched.clear();
        Bytes f = frame(seq++, tc.cmd, Bytes(tc.len, 0x5A));
        // Each frame counts 1 whether or not its payload was dispatched.
        EXPECT_EQ(c.feed(f), 1); // consumed either way
        ASSERT_EQ(dispatched.size(), tc.dispatched ? 1u : 0u);
        if (tc.dispatched) {
            EXPECT_EQ(dispatched[0].payload, Bytes(tc.len, 0x5A));
        }
    }
}

// --- zone dispatch ---

struct Call {
    int zone;
    int slot;
    int dev;
};
std::vector<Call> calls;

// Command handlers record dev -1, and the MCU handlers record the device they were given.
template <int Zone, int Slot> void cmdHandler(ApiProtocolHandle *, const uint8_t *, uint16_t)
{
    calls.push_back({Zone, Slot, -1});
}
template <int Zone, int Slot> void mcuHandler(ApiProtocolHandle *, uint8_t dev, const uint8_t *, uint16_t)
{
    calls.push_back({Zone, Slot, dev});
}

// Each zone starts at a fixed code and the slot is the offset within it. For example, 87 is zone
// 4's start 80 plus slot 7, and 232 is zone 10's start 224 plus 8.
TEST(ApiDispatch, ZonesPickTheirSlot)
{
    apisFunctionInfo t {};
    t.protocolCameraInfo[0] = cmdHandler<0, 0>;
    t.protocolCameraInfo[8] = cmdHandler<0, 8>;
    t.protocolCameraPara[5] = cmdHandler<1, 5>;
    t.protocolCapturePara[12] = cmdHandler<2, 12>;
    t.protocolExternalData[0] = cmdHandler<3, 0>;
    t.protocolTransmitControl[7] = cmdHandler<4, 7>;
    t.protocolProduction[11] = cmdHandler<5, 11>;
    t.protocolNetPara[3] = cmdHandler<6, 3>;
    t.protocolExtendFunction[4] = cmdHandler<7, 4>;
    t.protocolMcuUpgrade[1] = mcuHandler<8, 1>;
    t.protocolGetMcuInfo[0] = mcuHandler<9, 0>;
    t.protocolSetMcuConfig[8] = mcuHandler<10, 8>;
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    ApiProtocolHandle *ch = openApiChannel(&reg);
    ch->apisPort = &t;

    struct {
        uint8_t code;
        int zone, slot, dev;
    } const hits[] = {
        {0, 0, 0, -1},   {8, 0, 8, -1},        {21, 1, 5, -1},       {44, 2, 12, -1},
        {64, 3, 0, -1},  {87, 4, 7, -1},       {107, 5, 11, -1},     {131, 6, 3, -1},
        {148, 7, 4, -1}, {193, 8, 1, API_DLS}, {208, 9, 0, API_DLS}, {232, 10, 8, API_DLS},
    };
    for (const auto &h : hits) {
        calls.clear();
        // The device is always API_DLS, but only the MCU zones 8 to 10 pass it on.
        apiCmdMsgHandle(ch, API_DLS, h.code, nullptr, 0);
        ASSERT_EQ(calls.size(), 1u) << int(h.code);
        EXPECT_EQ(calls[0].zone, h.zone) << int(h.code);
        EXPECT_EQ(calls[0].slot, h.slot) << int(h.code);
        EXPECT_EQ(calls[0].dev, h.dev) << int(h.code);
    }
    // End markers, gaps between zones and empty slots do nothing.
    for (int code : {9, 15, 22, 45, 63, 68, 88, 108, 132, 149, 191, 194, 215, 223, 233, 255, 1, 209, 224}) {
        calls.clear();
        apiCmdMsgHandle(ch, API_CO, static_cast<uint8_t>(code), nullptr, 0);
        EXPECT_TRUE(calls.empty()) << code;
    }
    // With no function table attached, a code is dropped without a call.
    ch->apisPort = nullptr;
    apiCmdMsgHandle(ch, API_CO, 0, nullptr, 0);
    EXPECT_TRUE(calls.empty());
    closeApiChannel(ch);
}

// --- building ---

class ApiBuild : public ::testing::Test {
protected:
    // The pool is set up once for the suite, since frames are built in its 1K blocks.
    static void SetUpTestSuite() { memp_init(); }
};

// The master sequence starts at 254 and wraps from 255 to 0 and then 1. Camera frames carry 0x03
// at byte 4 and MCU frames 0x02. Each sent frame must pass the channel's own validation.
TEST_F(ApiBuild, FrameLayoutAndSequence)
{
    Channel c;
    c.ch->cmdMasterSeq = 254;
    const Bytes payload = {0x10, 0x20, 0x30};
    for (int i = 0; i < 3; ++i)
        sendApiProtocolCameraFrame(c.ch, API_CMD_SET_MCU_LED, payload.data(), 3);
    sendMcuProtocolCameraFrame(c.ch, API_CMD_SET_MCU_LPM, payload.data(), 1);
    ASSERT_EQ(sent.size(), 4u);
    const uint8_t seqs[] = {254, 255, 0, 1};
    for (int i = 0; i < 4; ++i) {
        const Bytes &f = sent[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f[0], 0xAA);
        EXPECT_EQ(f[1] | (f[2] << 8), static_cast<int>(f.size()));
        EXPECT_EQ(f[3], seqs[i]);
        EXPECT_EQ(f[4], i < 3 ? 0x03 : 0x02);
        EXPECT_EQ(f[5], API_ZQ350V2);
        EXPECT_EQ(f[6], i < 3 ? API_CMD_SET_MCU_LED : API_CMD_SET_MCU_LPM);
        EXPECT_EQ(f[7] | f[8], 0);
        EXPECT_EQ(processProtocolKernelPkt(c.ch, f.data(), static_cast<uint16_t>(f.size())),
                  static_cast<int>(f.size()));
    }
    EXPECT_EQ(sent[0].size(), 18u);
    EXPECT_EQ(Bytes(sent[0].begin() + 11, sent[0].begin() + 14), payload);
    EXPECT_EQ(sent[3].size(), 16u);
    // Each built frame's block goes back to the pool after sending.
    EXPECT_EQ(memp_free_count(MEMP_1K), mempClasses[MEMP_1K].count); // every block returned
}

// The header is copied with its length set to 11, header only. Each append adds to that length
// (11+2 gives 13) and returns 0. The append flagged 1 returns the finished length, 11+5+4 = 20,
// which equals the one-step frame.
TEST_F(ApiBuild, AppendingInStepsEqualsOneStep)
{
    Bytes whole = frame(9, 33, {1, 2, 3, 4, 5});
    Bytes buf(64);
    Bytes head = frame(9, 33, {});
    std::memcpy(buf.data(), head.data(), 11);
    buf[1] = 11;
    buf[2] = 0;
    const uint8_t a[] = {1, 2}, b[] = {3, 4, 5};
    EXPECT_EQ(fillQportPacketDataField(buf.data(), a, 2, 0), 0);
    EXPECT_EQ(buf[1], 13);
    EXPECT_EQ(fillQportPacketDataField(buf.data(), b, 3, 1), whole.size());
    buf.resize(whole.size());
    EXPECT_EQ(buf, whole);
}

// With every 1K block held, building returns 0 and prints the error. Sending then sends nothing
// and uses no sequence number.
TEST_F(ApiBuild, RefusedWhenThePoolIsEmptyOrTheBufferTooLarge)
{
    Channel c;
    std::vector<void *> held;
    while (void *b = memp_malloc(MEMP_1K))
        held.push_back(b);
    uint8_t *f = nullptr;
    const uint8_t p = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(getQportTransfetPacket(c.ch, &f, 1, 1, &p, 1), 0);
    sendApiProtocolCameraFrame(c.ch, 1, &p, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("getQportTransfetPacket malloc err"), std::string::npos);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(c.ch->cmdMasterSeq.load(), 0); // nothing built, no sequence number used
    for (void *b : held)
        memp_free(MEMP_1K, b);

    // A 2048 maximum makes the build return 0 even with blocks free. The ordinary channel builds a
    // 16-byte frame.
    Channel big(0, 2048);
    EXPECT_EQ(getQportTransfetPacket(big.ch, &f, 1, 1, &p, 1), 0);
    EXPECT_EQ(getQportTransfetPacket(c.ch, &f, 1, 1, &p, 1), 16);
    // The caller owns the returned block and gives it back to the 1K pool.
    memp_free(MEMP_1K, f);
}

} // namespace
