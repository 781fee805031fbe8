// The emulators as the camera sees them: answers to each request, subscribed reports from the
// virtual world, calibration steps, delays, and unplugging.
#include "coemu.h"

#include "api_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Frame {
    uint8_t dev;
    uint8_t cmd;
    Bytes payload;
};

// The camera's side: a channel that collects every frame the emulator sends.
struct Camera {
    Camera()
    {
        ApiProtocolRegistHandleinfo reg{};
        reg.cmdProtocolMax = 1024;
        reg.deviceType = API_ZQ350V2;
        ch = openApiChannel(&reg);
        ch->owner = this;
        ch->apiCmdParseCallBack = [](ApiProtocolHandle *c, uint8_t dev, uint8_t cmd, const uint8_t *p, uint16_t n) {
            auto *self = static_cast<Camera *>(c->owner);
            std::lock_guard<std::mutex> g(self->lock);
            self->frames.push_back({dev, cmd, Bytes(p, p + n)});
        };
    }
    ~Camera() { closeApiChannel(ch); }
    void feed(const uint8_t *b, std::size_t n)
    {
        processProtocolStream(ch, b, static_cast<uint16_t>(n));
    }
    // Request bytes as the camera would send them.
    static Bytes request(uint8_t cmd, const Bytes &payload)
    {
        static uint8_t seq = 0;
        Bytes f(payload.size() + API_FRAME_OVERHEAD);
        f.resize(apiBuildFrame(f.data(), seq++, 0, API_ZQ350V2, cmd, payload.data(), static_cast<uint16_t>(payload.size())));
        return f;
    }
    std::vector<Frame> take(uint8_t cmd)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Frame> out;
        for (const Frame &f : frames)
            if (f.cmd == cmd)
                out.push_back(f);
        return out;
    }
    ApiProtocolHandle *ch;
    std::mutex lock;
    std::vector<Frame> frames;
};

struct Emu {
    explicit Emu(mcuEmuKind kind) : e(mcuEmuCreate(kind))
    {
        mcuEmuSetOutput(e, [this](const uint8_t *b, std::size_t n) { cam.feed(b, n); });
    }
    ~Emu() { mcuEmuDestroy(e); }
    void send(uint8_t cmd, const Bytes &payload)
    {
        Bytes f = Camera::request(cmd, payload);
        mcuEmuFeed(e, f.data(), f.size());
        mcuEmuTick(e);
    }
    // Ticks for `d`, as a host loop would.
    void run(std::chrono::milliseconds d)
    {
        auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            mcuEmuTick(e);
            std::this_thread::sleep_for(5ms);
        }
    }
    Camera cam;
    mcuEmu *e;
};

float f32(const Bytes &b, std::size_t at)
{
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(CoEmu, AnswersEveryRequestInItsForm)
{
    struct {
        mcuEmuKind kind;
        uint8_t cmd;
        Bytes payload;
        std::size_t answerLen;
        uint8_t firstByte;
    } const cases[] = {
        {MCU_EMU_CO, API_CMD_MCU_HEARTBEAT, {1}, 1, 0},
        {MCU_EMU_DLS, API_CMD_MCU_HEARTBEAT, {1}, 1, 0x08}, // the status byte
        {MCU_EMU_CO, API_CMD_SET_CO_SUBSCRIPTION, {1}, 15, 1},
        {MCU_EMU_DLS, API_CMD_SET_DLS_SUBSCRIPTION, {1}, 1, 1},
        {MCU_EMU_CO, API_CMD_SET_MCU_LED, {0x80, 0x00}, 1, 1},
        {MCU_EMU_CO, API_CMD_SET_MCU_SYNC, {2, 0, 0, 0x80, 0x3F}, 1, 1},
        {MCU_EMU_CO, API_CMD_SET_MCU_TRIGGER_TYPE, {1, 0, 0, 0, 0}, 1, 1},
        {MCU_EMU_CO, API_CMD_SET_MCU_PREVIEW_TRIGGER, {1}, 1, 1},
        {MCU_EMU_CO, API_CMD_SET_MCU_LPM, {2}, 15, 1},
        {MCU_EMU_DLS, API_CMD_SET_MCU_LPM, {2}, 15, 1},
        {MCU_EMU_DLS, API_CMD_GET_MCU_SN, {0xFF}, 15, 'Z'},
        {MCU_EMU_DLS, API_CMD_SET_MCU_SN, Bytes(15, '7'), 1, 1},
        {MCU_EMU_CO, API_CMD_MAG_CALIBRATION, {1}, 5, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << tc.kind << " code " << int(tc.cmd));
        Emu u(tc.kind);
        mcuEmuSetStatus(u.e, 0x08);
        u.send(tc.cmd, tc.payload);
        auto got = u.cam.take(tc.cmd);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dev, tc.kind == MCU_EMU_CO ? API_CO : API_DLS);
        ASSERT_EQ(got[0].payload.size(), tc.answerLen);
        EXPECT_EQ(got[0].payload[0], tc.firstByte);
        EXPECT_EQ(mcuEmuGetState(u.e).last[tc.cmd], tc.payload);
    }
}

TEST(CoEmu, OtherUnitsCodesAreNotAnswered)
{
    Emu co(MCU_EMU_CO);
    co.send(API_CMD_SET_DLS_SUBSCRIPTION, {1});
    co.send(API_CMD_GET_MCU_SN, {0xFF});
    Emu dls(MCU_EMU_DLS);
    dls.send(API_CMD_SET_MCU_TRIGGER_TYPE, {1, 0, 0, 0, 0});
    dls.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    EXPECT_TRUE(co.cam.frames.empty());
    EXPECT_TRUE(dls.cam.frames.empty());
    EXPECT_EQ(mcuEmuGetState(co.e).received[API_CMD_SET_DLS_SUBSCRIPTION], 1u);
}

TEST(CoEmu, IdentityAndStatePassedOn)
{
    Emu u(MCU_EMU_DLS);
    mcuEmuSetIdentity(u.e, "DLS123456789", 2, 10, 3);
    u.send(API_CMD_GET_MCU_SN, {0xFF});
    auto sn = u.cam.take(API_CMD_GET_MCU_SN);
    ASSERT_EQ(sn.size(), 1u);
    EXPECT_EQ(std::string(sn[0].payload.begin(), sn[0].payload.begin() + 12), "DLS123456789");
    EXPECT_EQ(Bytes(sn[0].payload.begin() + 12, sn[0].payload.end()), (Bytes{2, 10, 3}));

    u.send(API_CMD_SET_MCU_LED, {0xC0, 0x02});
    u.send(API_CMD_SET_MCU_LPM, {3});
    mcuEmuState s = mcuEmuGetState(u.e);
    EXPECT_EQ(s.ledStatus, 0x02C0);
    EXPECT_EQ(s.powerMode, 3);
}

TEST(CoEmu, LongSyncAnswersEchoTheRequest)
{
    Emu u(MCU_EMU_CO);
    mcuEmuSetLongSyncAnswers(u.e, true);
    const Bytes req = {4, 0x00, 0x00, 0x20, 0x41};
    u.send(API_CMD_SET_MCU_TRIGGER_TYPE, req);
    auto got = u.cam.take(API_CMD_SET_MCU_TRIGGER_TYPE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, req);
}

TEST(CoEmu, BarometerReportsFollowTheWorld)
{
    Emu u(MCU_EMU_CO);
    mcuEmuSetReportPeriods(u.e, 50, 1000);
    mcuEmuSetWeather(u.e, 100000.0f);
    mcuEmuSetAltitude(u.e, 120.0f);
    mcuEmuSetBoardTemperature(u.e, 41.5f);
    u.run(200ms);
    EXPECT_TRUE(u.cam.take(API_CMD_GET_MCU_BARO_DATA).empty()); // nothing before the subscription
    u.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    u.run(300ms);
    auto baro = u.cam.take(API_CMD_GET_MCU_BARO_DATA);
    ASSERT_GE(baro.size(), 2u); // one at once, then every 50 ms
    ASSERT_LE(baro.size(), 8u);
    ASSERT_EQ(baro[0].payload.size(), 12u);
    // Standard atmosphere: about 12 Pa per metre near the ground.
    EXPECT_NEAR(f32(baro[0].payload, 0), 100000.0f - 120 * 11.9f, 30.0f);
    EXPECT_FLOAT_EQ(f32(baro[0].payload, 4), 100000.0f);
    EXPECT_FLOAT_EQ(f32(baro[0].payload, 8), 41.5f);
    EXPECT_TRUE(u.cam.take(API_CMD_GET_MCU_IRRADIANCE).empty()); // the CO has no light sensor
}

TEST(CoEmu, DlsReportsTheSky)
{
    Emu u(MCU_EMU_DLS);
    mcuEmuSetReportPeriods(u.e, 1000, 50);
    float sky[18];
    for (int i = 0; i < 18; ++i)
        sky[i] = 0.5f + 0.01f * static_cast<float>(i);
    mcuEmuSetSkyIrradiance(u.e, sky);
    u.send(API_CMD_SET_DLS_SUBSCRIPTION, {1});
    u.run(200ms);
    auto irr = u.cam.take(API_CMD_GET_MCU_IRRADIANCE);
    ASSERT_GE(irr.size(), 2u);
    ASSERT_EQ(irr[0].payload.size(), 72u);
    for (int i = 0; i < 18; ++i)
        EXPECT_FLOAT_EQ(f32(irr.back().payload, 4 * i), sky[i]);
    EXPECT_FALSE(u.cam.take(API_CMD_GET_MCU_BARO_DATA).empty());
}

TEST(CoEmu, MagCalibrationStepsThroughTheSectors)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Emu u(MCU_EMU_CO);
        mcuEmuSetMagCalibration(u.e, 20, fails);
        u.send(API_CMD_MAG_CALIBRATION, {1});
        u.run(150ms);
        auto rep = u.cam.take(API_CMD_MAG_CALIBRATION);
        ASSERT_EQ(rep.size(), 4u); // the answer, then one report per step
        EXPECT_EQ(rep[0].payload, (Bytes{0, 0, 0, 0, 0}));
        EXPECT_EQ(rep[1].payload, (Bytes{0, 1, 0xFF, 0, 0}));
        EXPECT_EQ(rep[2].payload, (Bytes{0, 2, 0xFF, 0xFF, 0}));
        EXPECT_EQ(rep[3].payload, (Bytes{static_cast<uint8_t>(fails ? 2 : 1), 3, 0xFF, 0xFF, 0xFF}));
        EXPECT_FALSE(mcuEmuGetState(u.e).magCalibrating);
    }
}

TEST(CoEmu, DelayedMutedAndResult)
{
    Emu u(MCU_EMU_CO);
    mcuEmuSetAnswerDelay(u.e, API_CMD_SET_MCU_SYNC, 80);
    mcuEmuSetMuted(u.e, API_CMD_SET_MCU_LED, true);
    mcuEmuSetResult(u.e, API_CMD_SET_MCU_PREVIEW_TRIGGER, 0);
    u.send(API_CMD_SET_MCU_SYNC, {1, 0, 0, 0, 0});
    u.send(API_CMD_SET_MCU_LED, {0, 0});
    u.send(API_CMD_SET_MCU_PREVIEW_TRIGGER, {1});
    EXPECT_TRUE(u.cam.take(API_CMD_SET_MCU_SYNC).empty());
    auto preview = u.cam.take(API_CMD_SET_MCU_PREVIEW_TRIGGER);
    ASSERT_EQ(preview.size(), 1u); // not held back behind the delayed answer
    EXPECT_EQ(preview[0].payload, Bytes{0});
    u.run(150ms);
    EXPECT_EQ(u.cam.take(API_CMD_SET_MCU_SYNC).size(), 1u);
    EXPECT_TRUE(u.cam.take(API_CMD_SET_MCU_LED).empty());
    EXPECT_EQ(mcuEmuGetState(u.e).received[API_CMD_SET_MCU_LED], 1u);
}

TEST(CoEmu, UnpluggedUnitIsSilentUntilPluggedBack)
{
    Emu u(MCU_EMU_CO);
    mcuEmuSetReportPeriods(u.e, 20, 1000);
    u.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    mcuEmuSetConnected(u.e, false);
    u.cam.frames.clear();
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    mcuEmuSendLog(u.e, "lost");
    u.run(100ms);
    EXPECT_TRUE(u.cam.frames.empty());
    mcuEmuSetConnected(u.e, true);
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    EXPECT_EQ(u.cam.take(API_CMD_MCU_HEARTBEAT).size(), 1u);
    u.run(100ms);
    EXPECT_TRUE(u.cam.take(API_CMD_GET_MCU_BARO_DATA).empty()); // the plug reset its subscription
}

// Over a descriptor, as the virtual board runs it on a pseudo-terminal master.
TEST(CoEmu, RunnerServesADescriptor)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    mcuEmu *e = mcuEmuCreate(MCU_EMU_CO);
    Camera cam;
    {
        McuEmuRunner run(e, sv[0]);
        // The request in two writes, split inside the header.
        Bytes req = Camera::request(API_CMD_MCU_HEARTBEAT, {1});
        ASSERT_EQ(::write(sv[1], req.data(), 5), 5);
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(::write(sv[1], req.data() + 5, req.size() - 5), static_cast<ssize_t>(req.size() - 5));
        uint8_t buf[64];
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        ASSERT_GT(n, 0);
        cam.feed(buf, static_cast<std::size_t>(n));
    }
    auto hb = cam.take(API_CMD_MCU_HEARTBEAT);
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].dev, API_CO);
    mcuEmuDestroy(e);
    ::close(sv[0]);
    ::close(sv[1]);
}

} // namespace
