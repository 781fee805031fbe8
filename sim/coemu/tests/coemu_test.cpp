// The emulators as the camera sees them: answers to each request, subscribed reports from the
// virtual world, calibration steps, delays, unplugging, the waits on what crossed the line, and
// the coemu program on its pseudo-terminal.
#include "coemu.h"

#include "api_protocol.h"
#include "test_process.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// One frame as the camera channel decoded it: device type, code, and a copy of the payload.
struct Frame {
    uint8_t dev;
    uint8_t cmd;
    Bytes payload;
};

// The camera's side: a channel that collects every frame the emulator sends.
struct Camera {
    // Each Camera opens its own channel, so frames of different tests or emulators never mix.
    Camera()
    {
        ApiProtocolRegistHandleinfo reg {};
        reg.cmdProtocolMax = 1024;
        reg.deviceType = API_ZQ350V2;
        ch = openApiChannel(&reg);
        ch->owner = this;
        // The callback is a captureless lambda, so the Camera is found again through the channel's
        // owner pointer. The lock matters because frames may arrive on a runner thread while the
        // test reads them.
        ch->apiCmdParseCallBack = [](ApiProtocolHandle *c, uint8_t dev, uint8_t cmd, const uint8_t *p, uint16_t n) {
            auto *self = static_cast<Camera *>(c->owner);
            std::lock_guard<std::mutex> g(self->lock);
            self->frames.push_back({dev, cmd, Bytes(p, p + n)});
        };
    }
    ~Camera() { closeApiChannel(ch); }
    // The length is narrowed to 16 bits; every chunk fed here is far smaller than 64 KiB.
    void feed(const uint8_t *b, std::size_t n) { processProtocolStream(ch, b, static_cast<uint16_t>(n)); }
    // Request bytes as the camera would send them.
    static Bytes request(uint8_t cmd, const Bytes &payload)
    {
        // One counter for all requests in the process. It wraps after 256 frames.
        static uint8_t seq = 0;
        // Sized for the largest frame, then cut to the length apiBuildFrame reports it wrote.
        Bytes f(payload.size() + API_FRAME_OVERHEAD);
        f.resize(
            apiBuildFrame(f.data(), seq++, 0, API_ZQ350V2, cmd, payload.data(), static_cast<uint16_t>(payload.size())));
        return f;
    }
    // Copies without removing, so later calls see the same frames plus any new ones. Counts taken
    // from it are totals since the Camera was made.
    std::vector<Frame> take(uint8_t cmd)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Frame> out;
        for (const Frame &f : frames)
            if (f.cmd == cmd)
                out.push_back(f);
        return out;
    }
    // The codes of every frame so far, in the order they arrived.
    std::vector<uint8_t> codes()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint8_t> out;
        for (const Frame &f : frames)
            out.push_back(f.cmd);
        return out;
    }
    ApiProtocolHandle *ch;
    std::mutex lock;
    std::vector<Frame> frames;
};

// One emulator whose output goes straight to a Camera. Requests are fed and ticked once on the
// test's thread, so what is due at once has left when send() returns; what falls due later needs
// a host loop (startTicking) and is waited for with waitSent.
struct Emu {
    // The output lambda holds this. The emulator therefore feeds the Camera member directly, on
    // whichever thread ticks it.
    explicit Emu(mcuEmuKind kind) : e(mcuEmuCreate(kind))
    {
        mcuEmuSetOutput(e, [this](const uint8_t *b, std::size_t n) { cam.feed(b, n); });
    }
    // The runner goes first so no thread ticks the emulator while it is destroyed. cam is
    // destroyed after mcuEmuDestroy, so the output function still has a live target during
    // destruction.
    ~Emu()
    {
        runner.reset();
        mcuEmuDestroy(e);
    }
    // One tick right after the feed sends whatever is due at once before send returns. Delayed
    // answers and reports wait for a later tick.
    void send(uint8_t cmd, const Bytes &payload)
    {
        Bytes f = Camera::request(cmd, payload);
        mcuEmuFeed(e, f.data(), f.size());
        mcuEmuTick(e);
    }
    // With fd -1 the runner only ticks. Requests still come through send on the test's thread.
    void startTicking() { runner = std::make_unique<McuEmuRunner>(e, -1); }
    bool waitSent(uint8_t cmd, int count) { return mcuEmuWaitSent(e, cmd, count, testBound(5s)); }

    Camera cam;
    mcuEmu *e;
    std::unique_ptr<McuEmuRunner> runner;
};

// Copies four payload bytes into a float. memcpy avoids an unaligned read at any offset.
float f32(const Bytes &b, std::size_t at)
{
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Every case builds a fresh unit, so each count starts at zero. The status 0x08 is set for all
// cases, but only the DLS heartbeat answer carries it.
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
    // answerLen 15 for the serial-number answer is 12 serial bytes plus 3 version bytes. 'Z' is
    // the first byte of the unit's default serial.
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
        mcuEmuState st = mcuEmuGetState(u.e);
        // The unit keeps the whole request payload, not just its first byte.
        EXPECT_EQ(st.last[tc.cmd], tc.payload);
        EXPECT_EQ(st.received[tc.cmd], 1u);
        EXPECT_EQ(st.sent[tc.cmd], 1u);
    }
}

// A unit that gets another unit's code still counts it as received, as the last check shows, but
// sends nothing back.
TEST(CoEmu, OtherUnitsCodesAreNotAnswered)
{
    Emu co(MCU_EMU_CO);
    co.send(API_CMD_SET_DLS_SUBSCRIPTION, {1});
    co.send(API_CMD_GET_MCU_SN, {0xFF});
    Emu dls(MCU_EMU_DLS);
    dls.send(API_CMD_SET_MCU_TRIGGER_TYPE, {1, 0, 0, 0, 0});
    dls.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    EXPECT_TRUE(co.cam.codes().empty());
    EXPECT_TRUE(dls.cam.codes().empty());
    EXPECT_EQ(mcuEmuGetState(co.e).received[API_CMD_SET_DLS_SUBSCRIPTION], 1u);
}

TEST(CoEmu, IdentityAndStatePassedOn)
{
    Emu u(MCU_EMU_DLS);
    // The serial is exactly 12 bytes and fills the field; the three version bytes follow at offset
    // 12.
    mcuEmuSetIdentity(u.e, "DLS123456789", 2, 10, 3);
    u.send(API_CMD_GET_MCU_SN, {0xFF});
    auto sn = u.cam.take(API_CMD_GET_MCU_SN);
    ASSERT_EQ(sn.size(), 1u);
    EXPECT_EQ(std::string(sn[0].payload.begin(), sn[0].payload.begin() + 12), "DLS123456789");
    EXPECT_EQ(Bytes(sn[0].payload.begin() + 12, sn[0].payload.end()), (Bytes {2, 10, 3}));

    u.send(API_CMD_SET_MCU_LED, {0xC0, 0x02});
    u.send(API_CMD_SET_MCU_LPM, {3});
    mcuEmuState s = mcuEmuGetState(u.e);
    // The two LED bytes are taken little-endian: 0xC0, 0x02 gives 0x02C0.
    EXPECT_EQ(s.ledStatus, 0x02C0);
    EXPECT_EQ(s.powerMode, 3);
}

TEST(CoEmu, LongSyncAnswersEchoTheRequest)
{
    Emu u(MCU_EMU_CO);
    mcuEmuSetLongSyncAnswers(u.e, true);
    // In the long form, the 5-byte trigger request comes back unchanged as the answer.
    const Bytes req = {4, 0x00, 0x00, 0x20, 0x41};
    u.send(API_CMD_SET_MCU_TRIGGER_TYPE, req);
    auto got = u.cam.take(API_CMD_SET_MCU_TRIGGER_TYPE);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, req);
}

TEST(CoEmu, BarometerReportsFollowTheWorld)
{
    Emu u(MCU_EMU_CO);
    const auto period = 50ms;
    mcuEmuSetReportPeriods(u.e, static_cast<int>(period.count()), 1000);
    mcuEmuSetWeather(u.e, 100000.0f);
    mcuEmuSetAltitude(u.e, 120.0f);
    mcuEmuSetBoardTemperature(u.e, 41.5f);
    // A tick before any subscription proves reports are gated on it, not merely on time.
    mcuEmuTick(u.e);
    EXPECT_TRUE(u.cam.take(API_CMD_GET_MCU_BARO_DATA).empty()); // nothing before the subscription

    // Ticking starts before the subscription, so the reports that follow the first answer keep
    // being sent.
    u.startTicking();
    const auto subscribed = Clock::now();
    u.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    ASSERT_TRUE(u.waitSent(API_CMD_GET_MCU_BARO_DATA, 4));
    // One at once, then one per period: the fourth cannot come before three periods have passed.
    EXPECT_GE(Clock::now() - subscribed, 3 * period);
    auto baro = u.cam.take(API_CMD_GET_MCU_BARO_DATA);
    ASSERT_GE(baro.size(), 4u);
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
    // Irradiance every 50 ms, barometer every 1000 ms. The barometer wait below shows the DLS also
    // reports pressure once subscribed.
    mcuEmuSetReportPeriods(u.e, 1000, 50);
    float sky[18];
    for (int i = 0; i < 18; ++i)
        sky[i] = 0.5f + 0.01f * static_cast<float>(i);
    mcuEmuSetSkyIrradiance(u.e, sky);
    u.startTicking();
    u.send(API_CMD_SET_DLS_SUBSCRIPTION, {1});
    ASSERT_TRUE(u.waitSent(API_CMD_GET_MCU_IRRADIANCE, 2));
    EXPECT_TRUE(u.waitSent(API_CMD_GET_MCU_BARO_DATA, 1));
    auto irr = u.cam.take(API_CMD_GET_MCU_IRRADIANCE);
    ASSERT_GE(irr.size(), 2u);
    // 72 bytes are the 18 channels as 4-byte floats. The last report is checked, since it was
    // surely computed after the sky was set.
    ASSERT_EQ(irr[0].payload.size(), 72u);
    for (int i = 0; i < 18; ++i)
        EXPECT_FLOAT_EQ(f32(irr.back().payload, 4 * i), sky[i]);
}

TEST(CoEmu, MagCalibrationStepsThroughTheSectors)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Emu u(MCU_EMU_CO);
        // Steps of 20 ms keep the three steps short.
        mcuEmuSetMagCalibration(u.e, 20, fails);
        u.startTicking();
        u.send(API_CMD_MAG_CALIBRATION, {1});
        ASSERT_TRUE(u.waitSent(API_CMD_MAG_CALIBRATION, 4)); // the answer, then one report per step
        // By the time the fourth frame is counted, the step that sent it has already ended the
        // calibration.
        EXPECT_FALSE(mcuEmuGetState(u.e).magCalibrating);    // and no step after the last
        auto rep = u.cam.take(API_CMD_MAG_CALIBRATION);
        ASSERT_EQ(rep.size(), 4u);
        // In the expected payloads, byte 1 counts the steps and each step sets one more of bytes 2
        // to 4 to 0xFF. Byte 0 stays 0 until the last report, where it is 1 on success and 2 on
        // failure.
        EXPECT_EQ(rep[0].payload, (Bytes {0, 0, 0, 0, 0}));
        EXPECT_EQ(rep[1].payload, (Bytes {0, 1, 0xFF, 0, 0}));
        EXPECT_EQ(rep[2].payload, (Bytes {0, 2, 0xFF, 0xFF, 0}));
        EXPECT_EQ(rep[3].payload, (Bytes {static_cast<uint8_t>(fails ? 2 : 1), 3, 0xFF, 0xFF, 0xFF}));
    }
}

TEST(CoEmu, DelayedMutedAndResult)
{
    // Three controls on three codes in one unit: one answer delayed 300 ms, one muted, and one
    // with result 0.
    Emu u(MCU_EMU_CO);
    const auto delay = 300ms;
    mcuEmuSetAnswerDelay(u.e, API_CMD_SET_MCU_SYNC, static_cast<int>(delay.count()));
    mcuEmuSetMuted(u.e, API_CMD_SET_MCU_LED, true);
    mcuEmuSetResult(u.e, API_CMD_SET_MCU_PREVIEW_TRIGGER, 0);
    const auto first = Clock::now();
    u.send(API_CMD_SET_MCU_SYNC, {1, 0, 0, 0, 0});
    u.send(API_CMD_SET_MCU_LED, {0, 0});
    u.send(API_CMD_SET_MCU_PREVIEW_TRIGGER, {1});
    const auto sent = Clock::now();
    auto preview = u.cam.take(API_CMD_SET_MCU_PREVIEW_TRIGGER);
    // No runner runs yet, so this answer left in send's own tick while the delayed answer was
    // still held.
    ASSERT_EQ(preview.size(), 1u); // answered at once
    EXPECT_EQ(preview[0].payload, Bytes {0});

    u.startTicking();
    ASSERT_TRUE(u.waitSent(API_CMD_SET_MCU_SYNC, 1));
    EXPECT_GE(Clock::now() - first, delay);
    EXPECT_EQ(u.cam.take(API_CMD_SET_MCU_SYNC).size(), 1u);
    std::vector<uint8_t> order = u.cam.codes();
    auto at = [&](uint8_t code) { return std::find(order.begin(), order.end(), code) - order.begin(); };
    // If the three sends took 300 ms or more, a tick inside the last send may already have
    // released the sync answer before the preview answer, so the order is checked only when they
    // were quicker.
    if (sent - first < delay) { // else the delayed answer was due before the preview request came
        EXPECT_LT(at(API_CMD_SET_MCU_PREVIEW_TRIGGER), at(API_CMD_SET_MCU_SYNC)) << "held back behind the delay";
    }
    // The muted request was read; its answer, due at once, never left.
    mcuEmuState st = mcuEmuGetState(u.e);
    EXPECT_EQ(st.received[API_CMD_SET_MCU_LED], 1u);
    EXPECT_EQ(st.sent[API_CMD_SET_MCU_LED], 0u);
}

TEST(CoEmu, UnpluggedUnitIsSilentUntilPluggedBack)
{
    Emu u(MCU_EMU_CO);
    // Reports every 20 ms, but without a runner the unit ticks only inside send and the explicit
    // tick below.
    mcuEmuSetReportPeriods(u.e, 20, 1000);
    u.send(API_CMD_SET_CO_SUBSCRIPTION, {1});
    const std::size_t plugged = u.cam.codes().size();
    ASSERT_GE(plugged, 1u); // the answer

    mcuEmuSetConnected(u.e, false);
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    // A log sent while unplugged is dropped, not queued: the check after plugging back finds none.
    mcuEmuSendLog(u.e, "lost");
    mcuEmuTick(u.e);
    EXPECT_EQ(u.cam.codes().size(), plugged) << "an unplugged unit sent something";
    mcuEmuState st = mcuEmuGetState(u.e);
    EXPECT_EQ(st.received[API_CMD_MCU_HEARTBEAT], 0u) << "an unplugged unit reads nothing";
    EXPECT_FALSE(st.subscribed) << "pulling the plug resets the unit";

    mcuEmuSetConnected(u.e, true);
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    EXPECT_EQ(u.cam.take(API_CMD_MCU_HEARTBEAT).size(), 1u);
    EXPECT_TRUE(u.cam.take(API_CMD_GET_MCU_LOG).empty());
    EXPECT_FALSE(mcuEmuGetState(u.e).subscribed); // no reports until the camera subscribes again
}

// Each wait returns as soon as its count is reached, and false once its limit has passed.
TEST(CoEmu, WaitsEndOnTheCountOrTheLimit)
{
    // Both heartbeats are answered during send, so received and sent already stand at 2 before any
    // wait.
    Emu u(MCU_EMU_CO);
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    u.send(API_CMD_MCU_HEARTBEAT, {1});
    struct {
        const char *what;
        bool (*wait)(mcuEmu *, uint8_t, int, std::chrono::milliseconds);
        int count;
        bool reached;
    } const cases[] = {
        {"received", mcuEmuWaitFrames, 2, true},
        {"sent", mcuEmuWaitSent, 2, true},
        {"received", mcuEmuWaitFrames, 3, false},
        {"sent", mcuEmuWaitSent, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " " << c.count);
        // A reached count returns at once under the long bound. Count 3 never comes, so the 20 ms
        // limit lapses and the wait returns false.
        EXPECT_EQ(c.wait(u.e, API_CMD_MCU_HEARTBEAT, c.count, c.reached ? testBound(5s) : 20ms), c.reached);
    }
}

// Reads from `fd` into `cam` until it holds `count` frames of `cmd`; false when none come in time.
bool readUntil(int fd, Camera &cam, uint8_t cmd, std::size_t count)
{
    // Each poll waits only for the time left until the shared deadline. A timeout, an error, or
    // end of stream (read returning 0) ends with false.
    const auto until = Clock::now() + testBound(5s);
    while (cam.take(cmd).size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        uint8_t buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        // Bytes go to the Camera as they come; its channel joins frames that arrive split across
        // reads.
        cam.feed(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Over a descriptor, as the virtual board runs it on a pseudo-terminal master.
TEST(CoEmu, RunnerServesADescriptor)
{
    // The runner serves sv[0]; the test plays the camera on sv[1].
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    mcuEmu *e = mcuEmuCreate(MCU_EMU_CO);
    Camera cam;
    {
        McuEmuRunner run(e, sv[0]);
        // A whole request and the start of the next, cut inside its header: the first answer
        // shows the runner has read them; the rest of the second request follows.
        Bytes first = Camera::request(API_CMD_MCU_HEARTBEAT, {1});
        Bytes second = Camera::request(API_CMD_MCU_HEARTBEAT, {1});
        Bytes chunk = first;
        chunk.insert(chunk.end(), second.begin(), second.begin() + 5);
        ASSERT_EQ(::write(sv[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        ASSERT_TRUE(readUntil(sv[1], cam, API_CMD_MCU_HEARTBEAT, 1));
        ASSERT_EQ(::write(sv[1], second.data() + 5, second.size() - 5), static_cast<ssize_t>(second.size() - 5));
        // A second received heartbeat shows the unit rejoined the header bytes from the first
        // write with the rest from the second.
        EXPECT_TRUE(mcuEmuWaitFrames(e, API_CMD_MCU_HEARTBEAT, 2, testBound(5s)));
        ASSERT_TRUE(readUntil(sv[1], cam, API_CMD_MCU_HEARTBEAT, 2));
    }
    // The Camera outlives the runner's scope, so the frames are inspected after the runner has
    // joined.
    auto hb = cam.take(API_CMD_MCU_HEARTBEAT);
    ASSERT_EQ(hb.size(), 2u);
    EXPECT_EQ(hb[0].dev, API_CO);
    // The runner does not close its descriptor, so the test closes both ends after destroying the
    // emulator.
    mcuEmuDestroy(e);
    ::close(sv[0]);
    ::close(sv[1]);
}

// ---- firmware transfer, unit side ----

Bytes le32s(std::initializer_list<uint32_t> v)
{
    // Each value becomes four little-endian bytes, appended in order.
    Bytes b;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return b;
}

uint32_t le32At(const Bytes &b, std::size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// What the camera sends: frame zero and data frames as laid out on the wire.
Bytes frameZero(uint32_t crc, uint32_t len, uint32_t total)
{
    // The header is type 0, index 0, length 56, then checksum, image length and block count. That
    // makes 24 bytes, padded with 'N' to 56 and ended with a 0 byte.
    Bytes z = le32s({0, 0, 56, crc, len, total});
    z.resize(56, 'N');
    z[55] = 0;
    return z;
}

Bytes dataFrame(uint32_t idx, const Bytes &image)
{
    // Block idx counts from 1 and covers up to 400 image bytes from 400 * (idx - 1). For a
    // 1203-byte image, block 4 starts at 1200, carries 3 bytes, and its length field is 15.
    const std::size_t at = 400 * (idx - 1);
    const std::size_t n = std::min<std::size_t>(400, image.size() - at);
    Bytes f = le32s({2, idx, static_cast<uint32_t>(12 + n)});
    f.insert(f.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
             image.begin() + static_cast<std::ptrdiff_t>(at + n));
    return f;
}

// The unit's code-193 messages so far: type, index and what follows the header.
struct UnitMsg {
    uint32_t type, idx;
    Bytes tail;
};
// Each message's length field at offset 8 must equal its payload size. The tail is what follows
// the 12-byte header.
std::vector<UnitMsg> unitMessages(Camera &cam)
{
    std::vector<UnitMsg> out;
    for (const Frame &f : cam.take(API_CMD_UPGRADE_TRANSMIT)) {
        EXPECT_EQ(le32At(f.payload, 8), f.payload.size());
        out.push_back({le32At(f.payload, 0), le32At(f.payload, 4), Bytes(f.payload.begin() + 12, f.payload.end())});
    }
    return out;
}

TEST(CoEmuUpgrade, AsksBlockByBlockAndKeepsAGoodImage)
{
    // The sizes give 1, 1, 2 and 4 blocks: one short block, one exact block, a single byte
    // spilling into a second block, and three full blocks plus a short one.
    const std::size_t sizes[] = {1, 400, 401, 1203};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes image(size);
        for (std::size_t i = 0; i < size; ++i)
            image[i] = static_cast<uint8_t>(i * 7 + size);
        const uint32_t total = static_cast<uint32_t>((size - 1) / 400 + 1);
        Emu u(MCU_EMU_DLS);
        const std::string flash = std::string(::testing::TempDir()) + "/coemu-flash.bin";
        // Removed first, so a file left by an earlier size cannot make the flash check pass.
        std::remove(flash.c_str());
        mcuEmuSetFirmwareFile(u.e, flash);
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        ASSERT_EQ(u.cam.take(API_CMD_OPEN_UPGRADE).at(0).payload, Bytes {1});
        u.send(API_CMD_UPGRADE_TRANSMIT,
               frameZero(mcuEmuChecksum(image.data(), size), static_cast<uint32_t>(size), total));
        for (uint32_t idx = 1; idx <= total; ++idx)
            u.send(API_CMD_UPGRADE_TRANSMIT, dataFrame(idx, image));
        const std::vector<UnitMsg> m = unitMessages(u.cam);
        // Messages 0 to total are requests (type 1) for frame zero and each block in turn; the
        // last one, type 3, reports success.
        ASSERT_EQ(m.size(), total + 2); // frame zero, each block, then the report
        for (uint32_t i = 0; i <= total; ++i) {
            EXPECT_EQ(m[i].type, 1u);
            EXPECT_EQ(m[i].idx, i);
        }
        EXPECT_EQ(m.back().type, 3u);
        EXPECT_EQ(mcuEmuFirmware(u.e), image);
        EXPECT_EQ(slurpFile(flash), std::string(image.begin(), image.end()));
        const mcuEmuState st = mcuEmuGetState(u.e);
        EXPECT_EQ(st.upgradeSuccesses, 1u);
        // the new version is what the unit now reports as its own
        u.send(API_CMD_GET_MCU_SN, {0xFF});
        const Bytes id = u.cam.take(API_CMD_GET_MCU_SN).at(0).payload;
        // The version bytes sent with the upgrade request now follow the serial in the identity
        // answer.
        EXPECT_EQ(Bytes(id.begin() + 12, id.end()), (Bytes {1, 2, 7}));
        std::remove(flash.c_str());
    }
}

TEST(CoEmuUpgrade, FailsWithItsSeventeenBytes)
{
    // 900 bytes make three blocks of 400, 400 and 100.
    const Bytes image(900, 0x42);
    const uint32_t good = mcuEmuChecksum(image.data(), image.size());
    struct {
        const char *what;
        uint32_t crc;   // in frame zero
        uint32_t total; // in frame zero
        mcuEmuUpgradeFaults faults;
        uint8_t reason;
        std::size_t tailLen;
    } const cases[] = {
        {"checksum", good ^ 1, 3, {}, MCU_EMU_UPGRADE_BAD_CHECKSUM, 17},
        {"block count", good, 2, {}, MCU_EMU_UPGRADE_BAD_SIZE, 17},
        {"on purpose", good, 3, {2, 17, -1}, MCU_EMU_UPGRADE_ON_PURPOSE, 17},
        {"short report", good, 3, {2, 16, -1}, MCU_EMU_UPGRADE_ON_PURPOSE, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Emu u(MCU_EMU_CO);
        mcuEmuSetUpgradeFaults(u.e, c.faults);
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        u.send(API_CMD_UPGRADE_TRANSMIT, frameZero(c.crc, 900, c.total));
        for (uint32_t idx = 1; idx <= 3; ++idx)
            u.send(API_CMD_UPGRADE_TRANSMIT, dataFrame(idx, image));
        const std::vector<UnitMsg> m = unitMessages(u.cam);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().type, 4u);
        ASSERT_EQ(m.back().tail.size(), c.tailLen);
        // The report's tail starts with the reason byte, followed by the checksum frame zero
        // declared as a little-endian 32-bit value.
        EXPECT_EQ(m.back().tail[0], c.reason);
        EXPECT_EQ(le32At(m.back().tail, 1), c.crc);
        EXPECT_TRUE(mcuEmuFirmware(u.e).empty());
        EXPECT_EQ(mcuEmuGetState(u.e).upgradeFailures, 1u);
    }
}

TEST(CoEmuUpgrade, RefusesIgnoresAndGoesQuiet)
{
    const Bytes image(500, 0x11);
    {
        SCOPED_TRACE("refused");
        Emu u(MCU_EMU_CO);
        mcuEmuSetResult(u.e, API_CMD_OPEN_UPGRADE, 0);
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        EXPECT_EQ(u.cam.take(API_CMD_OPEN_UPGRADE).at(0).payload, Bytes {0});
        EXPECT_TRUE(unitMessages(u.cam).empty());
    }
    {
        SCOPED_TRACE("frames it did not ask for");
        Emu u(MCU_EMU_CO);
        // The unit is not yet in upgrade mode, so this frame zero draws no answer.
        u.send(API_CMD_UPGRADE_TRANSMIT, frameZero(0, 500, 2)); // not in upgrade mode
        EXPECT_TRUE(unitMessages(u.cam).empty());
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        u.send(API_CMD_UPGRADE_TRANSMIT, dataFrame(1, image)); // it asked for frame zero
        Bytes badLen = frameZero(mcuEmuChecksum(image.data(), 500), 500, 2);
        // Byte 8 is the low byte of the length field, so 57 no longer matches the 56-byte frame,
        // and the unit ignores it.
        badLen[8] = 57; // frameLen mismatch
        u.send(API_CMD_UPGRADE_TRANSMIT, badLen);
        const std::vector<UnitMsg> m = unitMessages(u.cam);
        ASSERT_EQ(m.size(), 1u); // only its request for frame zero
        EXPECT_EQ(m[0].idx, 0u);
        EXPECT_TRUE(mcuEmuFirmware(u.e).empty());
    }
    {
        SCOPED_TRACE("quiet after two requests, then asking again in time");
        Emu u(MCU_EMU_CO);
        // silentAfter 2: the requests for frame zero and block 1 go out, and then no request for
        // block 2 follows.
        mcuEmuSetUpgradeFaults(u.e, {0, 17, 2});
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        u.send(API_CMD_UPGRADE_TRANSMIT, frameZero(mcuEmuChecksum(image.data(), 500), 500, 2));
        u.send(API_CMD_UPGRADE_TRANSMIT, dataFrame(1, image));
        EXPECT_EQ(unitMessages(u.cam).size(), 2u);
        EXPECT_EQ(mcuEmuGetState(u.e).upgradeRequests, 2u);
    }
    {
        SCOPED_TRACE("asks again when the block does not come");
        Emu u(MCU_EMU_CO);
        // No frame zero is ever sent, so the unit asks again after its 2 s wait. The 10 s bound
        // covers that.
        u.startTicking();
        u.send(API_CMD_OPEN_UPGRADE, {1, 2, 7});
        ASSERT_TRUE(u.waitSent(API_CMD_UPGRADE_TRANSMIT, 1));
        EXPECT_TRUE(mcuEmuWaitSent(u.e, API_CMD_UPGRADE_TRANSMIT, 2, testBound(10s)));
        const std::vector<UnitMsg> m = unitMessages(u.cam);
        ASSERT_GE(m.size(), 2u);
        EXPECT_EQ(m[1].type, 1u);
        EXPECT_EQ(m[1].idx, 0u);
    }
}

// The coemu program: a pseudo-terminal whose path it prints, a heartbeat answered on it, and a
// clean end with status 0 on either stop signal.
TEST(CoemuProgram, AnswersOnItsTerminalAndEndsCleanlyOnEachStopSignal)
{
    // Both stop signals are tried, each against a fresh program in its own directory.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TestRoot root;
        std::string out = root / "coemu.out";
        struct Child {
            pid_t pid;
            // If an assertion returns early, the child is killed and reaped so it does not outlive
            // the test.
            ~Child()
            {
                if (pid > 0) { // a failed case leaves nothing running
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } child {spawnProcess({COEMU_BIN}, out)};
        const pid_t pid = child.pid;
        ASSERT_GT(pid, 0);
        std::string path;
        // Polls the output file until its first line is complete; that line is the slave path the
        // program printed.
        ASSERT_TRUE(eventually([&] {
            std::string text = slurpFile(out);
            if (text.find('\n') == std::string::npos)
                return false;
            path = text.substr(0, text.find('\n'));
            return true;
        }));
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        // Raw mode on the slave too, so the request bytes reach the master unaltered.
        termios tio {};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::cfmakeraw(&tio);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
        Camera cam;
        Bytes req = Camera::request(API_CMD_MCU_HEARTBEAT, {1});
        ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        EXPECT_TRUE(readUntil(fd, cam, API_CMD_MCU_HEARTBEAT, 1));
        ::close(fd);

        Ending end = signalAndReap(pid, sig);
        // Already reaped by signalAndReap, so the destructor must not kill or wait again.
        child.pid = -1;
        ASSERT_TRUE(end.ended) << slurpFile(out);
        EXPECT_TRUE(end.cleanExit()) << "status " << end.status << "\n" << slurpFile(out);
    }
}

} // namespace
