// CO and DLS emulators: request answers, subscribed reports from the virtual world, unplugging,
// and the unit's side of a firmware transfer.
#include "coemu.h"

#include "api_protocol.h"
#include "standin.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A built frame waiting for its due time; `code` is kept so that tickLocked can count it in
// st.sent when it goes out.
struct pendingFrame {
    Clock::time_point due;
    uint8_t code;
    std::vector<uint8_t> bytes;
};

} // namespace

// All fields are guarded by `lock`. The exported functions lock before touching them, and the
// helpers in the unnamed namespace run with it already held.
struct mcuEmu {
    std::mutex lock;
    std::condition_variable changed; // a request read or a frame sent: the waits look again
    mcuEmuKind kind;
    uint8_t deviceType;
    // When set, emit hands every outgoing frame to this function and never writes to serveFd.
    mcuEmuOutputFn out;
    int serveFd = -1; // output descriptor while mcuEmuServeFd runs without an output function
    // Sequence number stamped into each frame; it wraps at 256.
    uint8_t seq = 0;
    std::deque<pendingFrame> pending;

    // world
    float altitude = 0;
    // Pressure at altitude zero, the reference for pressureAt and the second value in each
    // barometer report.
    float groundPa = 101325.0f;
    float boardTemp = 35.0f;
    // 18 channels of irradiance, sent as 72 bytes in each DLS irradiance report.
    float sky[18] = {};

    // unit
    bool connected = true;
    // Sent in heartbeat answers from a DLS unit only; a CO unit always answers 0.
    uint8_t status = 0;
    // Twelve bytes with no terminator; they go straight into the serial-number answer.
    char sn[12] = {};
    uint8_t version[3] = {1, 0, 0};
    int baroPeriodMs = 200;
    int irrPeriodMs = 1000;
    // Per-code tables indexed by the command byte, so every uint8_t value has an entry.
    int delayMs[256] = {};
    bool muted[256] = {};
    // First byte of each result answer; mcuEmuCreate sets every entry to 1. An open-upgrade
    // request starts a transfer only while its entry is 1.
    uint8_t result[256];
    // When set, a 5-byte sync or trigger-type request is echoed back instead of answered with a
    // result byte.
    bool longSync = false;
    int magStepMs = 300;
    bool magFails = false;
    // Next due times for the barometer and irradiance reports and the next calibration step.
    Clock::time_point nextBaro {}, nextIrr {}, nextMag {};
    // One entry per calibration row; advanceMag sets each to 0xFF in turn.
    uint8_t magRows[3] = {};

    // The unit's own frame reader: it takes the 412-byte data frames of a firmware transfer,
    // which the camera's receiver (200-byte payloads) would drop.
    std::vector<uint8_t> rx;

    // firmware transfer (unit side)
    mcuEmuUpgradeFaults faults;
    std::string firmwareFile;
    std::vector<uint8_t> firmware; // the image kept by the last transfer that succeeded
    bool upgrading = false;
    // Image length, expected checksum and block count, all taken from frame zero.
    uint32_t imgLen = 0, imgCRC = 0, frameTotal = 0;
    uint32_t wanted = 0; // the block asked for last (0: frame zero)
    std::vector<uint8_t> image;
    // When this passes with no progress, tickLocked repeats the request for `wanted`.
    Clock::time_point askAgainAt {};

    // Counters and status that mcuEmuGetState copies out and the wait functions watch.
    mcuEmuState st {};
};

namespace {

// With an output function the frame is handed over whole. Otherwise it is written to serveFd,
// which is set only while serve ticks. EAGAIN and EINTR are retried up to 100 times, 1 ms apart;
// after that, or on any other error, the rest of the frame is dropped.
void emit(mcuEmu *e, const uint8_t *bytes, std::size_t len)
{
    if (e->out) {
        e->out(bytes, len);
        return;
    }
    if (e->serveFd < 0)
        return;
    std::size_t done = 0;
    int waits = 0;
    while (done < len) {
        ssize_t n = ::write(e->serveFd, bytes + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && waits++ < 100) {
            ::usleep(1000);
        } else {
            return;
        }
    }
}

// Queues a frame to the camera, `delayMs` from now.
void queueFrame(mcuEmu *e, uint8_t cmdID, const uint8_t *payload, uint16_t len, uint8_t dev, int delayMs)
{
    // The buffer is sized for the largest possible frame, then cut to the length apiBuildFrame
    // reports.
    std::vector<uint8_t> f(len + API_FRAME_OVERHEAD);
    f.resize(apiBuildFrame(f.data(), e->seq++, 1, dev, cmdID, payload, len));
    auto due = Clock::now() + std::chrono::milliseconds(delayMs);
    // kept in due order so that a delayed answer does not hold back later undelayed ones
    auto at = std::upper_bound(e->pending.begin(), e->pending.end(), due,
                               [](Clock::time_point t, const pendingFrame &p) { return t < p.due; });
    e->pending.insert(at, pendingFrame {due, cmdID, std::move(f)});
}

void answer(mcuEmu *e, uint8_t code, const uint8_t *payload, uint16_t len)
{
    // A muted code drops the answer entirely; otherwise it waits out that code's configured delay.
    if (!e->muted[code])
        queueFrame(e, code, payload, len, e->deviceType, e->delayMs[code]);
}

void answerResult(mcuEmu *e, uint8_t code, std::size_t len = 1)
{
    // Zero-filled after the result byte, so a 15-byte answer is the result followed by 14 zeros.
    uint8_t p[15] = {e->result[code]};
    answer(e, code, p, static_cast<uint16_t>(len));
}

float pressureAt(const mcuEmu *e, float altitude)
{
    // Standard atmosphere from the take-off pressure.
    double ratio = 1.0 - 2.25577e-5 * altitude;
    return static_cast<float>(e->groundPa * std::pow(std::max(ratio, 0.0), 5.25588));
}

void sendBaro(mcuEmu *e)
{
    // Three floats copied in host byte order: pressure at the current altitude, ground pressure
    // and board temperature.
    float v[3] = {pressureAt(e, e->altitude), e->groundPa, e->boardTemp};
    uint8_t p[12];
    std::memcpy(p, v, sizeof p);
    queueFrame(e, API_CMD_GET_MCU_BARO_DATA, p, sizeof p, e->deviceType, 0);
}

void sendIrradiance(mcuEmu *e)
{
    uint8_t p[72];
    std::memcpy(p, e->sky, sizeof p);
    queueFrame(e, API_CMD_GET_MCU_IRRADIANCE, p, sizeof p, e->deviceType, 0);
}

void magReport(mcuEmu *e, uint8_t code)
{
    // Payload: status, step, then the three row bytes.
    uint8_t p[5] = {e->st.magStatus, e->st.magStep, e->magRows[0], e->magRows[1], e->magRows[2]};
    answer(e, code, p, 5);
}

// One calibration step: the drone is turned through the next sectors; three steps fill rows 0
// to 2, and the unit then reports done (or failed).
void advanceMag(mcuEmu *e)
{
    // Steps 0, 1 and 2 fill rows 0, 1 and 2. Step 2 also sets the status (1 done, 2 failed) and
    // ends calibration, so tickLocked stops advancing and magStep ends at 3.
    int row = std::min<int>(e->st.magStep, 2);
    e->magRows[row] = 0xFF;
    if (e->st.magStep >= 2) {
        e->st.magStatus = e->magFails ? 2 : 1;
        e->st.magCalibrating = false;
    }
    ++e->st.magStep;
    magReport(e, API_CMD_MAG_CALIBRATION);
}

void onRequest(mcuEmu *e, uint8_t code, const uint8_t *p, uint16_t n);

// ---- firmware transfer, unit side ----

constexpr uint32_t UP_ZERO = 0, UP_ASK = 1, UP_DATA = 2, UP_DONE = 3, UP_FAILED = 4;
// The header holds three little-endian 32-bit words: type, index and total message length.
constexpr uint32_t UP_HEADER = 12;
// Frame zero is exactly 56 bytes; the checksum, image length and block count sit at offsets 12, 16
// and 20.
constexpr uint32_t UP_ZERO_LEN = 56;
// Data bytes per block; with the header that makes the 412-byte frames the unit's own reader has
// to accept.
constexpr uint32_t UP_BLOCK = 400;
// Without the block it asked for, the unit asks again after this long.
constexpr auto UP_ASK_AGAIN = std::chrono::milliseconds(2000);

uint32_t rdLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void wrLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A unit message: the 12-byte header and what follows it.
void upgradeMessage(mcuEmu *e, uint32_t type, uint32_t idx, const uint8_t *tail, uint32_t tailLen)
{
    std::vector<uint8_t> m(UP_HEADER + tailLen);
    wrLe32(m.data(), type);
    wrLe32(m.data() + 4, idx);
    // The length field includes the header; upgradeFrame ignores any frame whose field differs
    // from its real size.
    wrLe32(m.data() + 8, static_cast<uint32_t>(m.size()));
    if (tailLen)
        std::memcpy(m.data() + UP_HEADER, tail, tailLen);
    // Unit messages go through answer, so muting or delaying the transmit code affects them as
    // well.
    answer(e, API_CMD_UPGRADE_TRANSMIT, m.data(), static_cast<uint16_t>(m.size()));
}

void askFor(mcuEmu *e, uint32_t idx)
{
    // wanted and the deadline change even when the unit stays silent, so tickLocked keeps calling
    // askFor every 2 s without sending anything.
    e->wanted = idx;
    e->askAgainAt = Clock::now() + UP_ASK_AGAIN;
    // A negative silentAfter turns this off. With silentAfter 3, requests 0, 1 and 2 are sent and
    // then the unit sends none.
    if (e->faults.silentAfter >= 0 && e->st.upgradeRequests >= static_cast<unsigned>(e->faults.silentAfter))
        return; // gone quiet
    ++e->st.upgradeRequests;
    upgradeMessage(e, UP_ASK, idx, nullptr, 0);
}

// The failure report: reason, the expected and the computed checksum, the block and the bytes
// received so far; a payload length other than 17 only when a test asks for it.
void upgradeFails(mcuEmu *e, uint8_t reason, uint32_t computed)
{
    // The fields fill 17 bytes. failPayloadLen is clamped to 0–32, so a shorter length cuts them
    // off and a longer one pads with zeros.
    uint8_t r[32] = {reason};
    wrLe32(r + 1, e->imgCRC);
    wrLe32(r + 5, computed);
    wrLe32(r + 9, e->wanted);
    wrLe32(r + 13, static_cast<uint32_t>(e->image.size()));
    const int len = std::clamp(e->faults.failPayloadLen, 0, static_cast<int>(sizeof r));
    upgradeMessage(e, UP_FAILED, e->wanted, r, static_cast<uint32_t>(len));
    // The transfer ends; later frames are ignored until the next open-upgrade request.
    e->upgrading = false;
    ++e->st.upgradeFailures;
}

void beginUpgrade(mcuEmu *e, const uint8_t *version)
{
    // The version is only recorded here; keepFirmware adopts it after the checksum passes.
    std::memcpy(e->st.upgradeVersion, version, MCU_EMU_VERSION_LEN);
    e->upgrading = true;
    e->st.upgradeRequests = 0;
    e->image.clear();
    e->imgLen = e->imgCRC = e->frameTotal = 0;
    askFor(e, 0);
}

void keepFirmware(mcuEmu *e)
{
    // The image and version are adopted even if the file below cannot be written.
    e->firmware = e->image;
    std::memcpy(e->version, e->st.upgradeVersion, sizeof e->version);
    if (e->firmwareFile.empty())
        return;
    // Whole or not at all, like a flash bank switched after its write.
    const std::string tmp = e->firmwareFile + ".part";
    if (std::FILE *f = std::fopen(tmp.c_str(), "wb")) {
        const bool ok = std::fwrite(e->firmware.data(), 1, e->firmware.size(), f) == e->firmware.size();
        if (std::fclose(f) == 0 && ok)
            std::rename(tmp.c_str(), e->firmwareFile.c_str());
    }
}

void upgradeFrame(mcuEmu *e, const uint8_t *p, uint16_t n)
{
    if (!e->upgrading || n < UP_HEADER || rdLe32(p + 8) != n)
        return;
    const uint32_t type = rdLe32(p), idx = rdLe32(p + 4);
    // Frame zero is accepted only while the unit is still waiting for it. A later copy has type
    // UP_ZERO, fails the data check below and is ignored.
    if (type == UP_ZERO && e->wanted == 0) {
        if (n != UP_ZERO_LEN || idx != 0)
            return;
        e->imgCRC = rdLe32(p + 12);
        e->imgLen = rdLe32(p + 16);
        e->frameTotal = rdLe32(p + 20);
        // The block count must equal ceil(imgLen/400): 1000 bytes gives 999/400 + 1 = 3 blocks. A
        // zero length is rejected first, because imgLen − 1 would wrap.
        if (e->imgLen == 0 || e->frameTotal != (e->imgLen - 1) / UP_BLOCK + 1) {
            upgradeFails(e, MCU_EMU_UPGRADE_BAD_SIZE, 0);
            return;
        }
        e->image.reserve(e->imgLen);
        askFor(e, 1);
        return;
    }
    // Blocks are numbered from 1. A duplicate, out-of-order or stray frame is dropped silently.
    if (type != UP_DATA || idx != e->wanted || idx == 0)
        return; // not what it asked for: it asks again in time
    // Block idx starts at byte 400·(idx − 1); only the last block can be short. With 1000 bytes,
    // block 3 starts at 800 and must carry 200 bytes.
    const uint32_t at = UP_BLOCK * (idx - 1);
    const uint32_t expected = std::min(UP_BLOCK, e->imgLen - at);
    if (n - UP_HEADER != expected) {
        upgradeFails(e, MCU_EMU_UPGRADE_BAD_BLOCK, 0);
        return;
    }
    if (e->faults.failAtBlock > 0 && idx == static_cast<uint32_t>(e->faults.failAtBlock)) {
        upgradeFails(e, MCU_EMU_UPGRADE_ON_PURPOSE, 0);
        return;
    }
    e->image.insert(e->image.end(), p + UP_HEADER, p + n);
    if (idx < e->frameTotal) {
        askFor(e, idx + 1);
        return;
    }
    // The checksum covers the whole assembled image and must match frame zero's; a failure report
    // carries the computed value.
    const uint32_t sum = mcuEmuChecksum(e->image.data(), e->image.size());
    if (sum != e->imgCRC) {
        upgradeFails(e, MCU_EMU_UPGRADE_BAD_CHECKSUM, sum);
        return;
    }
    keepFirmware(e);
    e->upgrading = false;
    ++e->st.upgradeSuccesses;
    // The done message carries the index of the last block.
    upgradeMessage(e, UP_DONE, idx, nullptr, 0);
}

// Takes whole frames off the received bytes and hands each request to onRequest.
void readFrames(mcuEmu *e)
{
    // Scanning skips to a head byte and stops at an incomplete frame. The 16-bit header CRC covers
    // bytes 0–8 and is stored at bytes 9–10. The length in bytes 1–2 counts the whole frame, and a
    // 32-bit CRC of everything before them fills its last four bytes. A bad frame advances the
    // scan by only one byte, so it can resync on a head byte inside it.
    std::size_t at = 0;
    const std::vector<uint8_t> &b = e->rx;
    while (at < b.size()) {
        if (b[at] != API_FRAME_HEAD) {
            ++at;
            continue;
        }
        if (b.size() - at < API_FRAME_HEADER_LEN)
            break;
        const uint8_t *f = b.data() + at;
        const uint16_t len = static_cast<uint16_t>(f[1] | f[2] << 8);
        if (data_stream_crc16_calc(f, 9) != static_cast<uint16_t>(f[9] | f[10] << 8) || len < API_FRAME_OVERHEAD ||
            len > MCU_EMU_RX_MAX) {
            ++at;
            continue;
        }
        if (b.size() - at < len)
            break;
        if (data_stream_crc32_calc(f, len - 4u) != rdLe32(f + len - 4)) {
            ++at;
            continue;
        }
        onRequest(e, f[6], f + API_FRAME_HEADER_LEN, static_cast<uint16_t>(len - API_FRAME_OVERHEAD));
        at += len;
    }
    // Bytes already consumed are dropped; a partial frame at the end stays for the next feed.
    e->rx.erase(e->rx.begin(), e->rx.begin() + static_cast<std::ptrdiff_t>(at));
}

// Codes that belong to one kind of unit go unanswered by the other kind; every other code is
// answered by both.
bool isOwnCode(const mcuEmu *e, uint8_t code)
{
    switch (code) {
    case API_CMD_SET_CO_SUBSCRIPTION:
    case API_CMD_SET_MCU_SYNC:
    case API_CMD_SET_MCU_TRIGGER_TYPE:
    case API_CMD_SET_MCU_PREVIEW_TRIGGER: return e->kind == MCU_EMU_CO;
    case API_CMD_SET_DLS_SUBSCRIPTION:
    case API_CMD_SET_MCU_SN:
    case API_CMD_GET_MCU_SN: return e->kind == MCU_EMU_DLS;
    default: return true;
    }
}

void onRequest(mcuEmu *e, uint8_t code, const uint8_t *p, uint16_t n)
{
    // Counted and stored before the kind check, so tests can see requests the unit ignores.
    ++e->st.received[code];
    e->st.last[code].assign(p, p + n);
    e->changed.notify_all();
    if (!isOwnCode(e, code))
        return;
    switch (code) {
    case API_CMD_MCU_HEARTBEAT: {
        uint8_t s = e->kind == MCU_EMU_DLS ? e->status : 0;
        answer(e, code, &s, 1);
        break;
    }
    case API_CMD_GET_MCU_SN: {
        uint8_t a[15];
        std::memcpy(a, e->sn, 12);
        std::memcpy(a + 12, e->version, 3);
        answer(e, code, a, sizeof a);
        break;
    }
    case API_CMD_SET_MCU_SN:
        // Only a 15-byte payload changes the identity, but a result is sent either way.
        if (n == 15) {
            std::memcpy(e->sn, p, 12);
            std::memcpy(e->version, p + 12, 3);
        }
        answerResult(e, code);
        break;
    case API_CMD_SET_MCU_LED:
        if (n >= 2)
            e->st.ledStatus = static_cast<uint16_t>(p[0] | (p[1] << 8));
        answerResult(e, code);
        break;
    case API_CMD_MAG_CALIBRATION:
        // A nonzero first byte restarts calibration from step 0 with empty rows; the first step
        // comes magStepMs later. The report below goes out at once in both cases.
        if (n >= 1 && p[0]) {
            e->st.magCalibrating = true;
            e->st.magStatus = 0;
            e->st.magStep = 0;
            std::memset(e->magRows, 0, sizeof e->magRows);
            e->nextMag = Clock::now() + std::chrono::milliseconds(e->magStepMs);
        } else {
            e->st.magCalibrating = false;
        }
        magReport(e, code);
        break;
    case API_CMD_SET_MCU_SYNC:
    case API_CMD_SET_MCU_TRIGGER_TYPE:
        if (e->longSync && n == 5)
            answer(e, code, p, 5);
        else
            answerResult(e, code);
        break;
    case API_CMD_SET_MCU_PREVIEW_TRIGGER: answerResult(e, code); break;
    case API_CMD_OPEN_UPGRADE:
        answerResult(e, code);
        // The three version bytes open a transfer; the unit then asks for frame zero.
        if (n == MCU_EMU_VERSION_LEN && e->result[code] == 1)
            beginUpgrade(e, p);
        break;
    case API_CMD_UPGRADE_TRANSMIT: upgradeFrame(e, p, n); break;
    case API_CMD_SET_DLS_SUBSCRIPTION:
    case API_CMD_SET_CO_SUBSCRIPTION:
        // A nonzero first byte subscribes. Both report times are reset to now, so the first
        // reports go out on the next tick.
        e->st.subscribed = n >= 1 && p[0] != 0;
        e->nextBaro = e->nextIrr = Clock::now();
        // CO units answer subscription with 15 bytes and DLS units with 1.
        answerResult(e, code, code == API_CMD_SET_CO_SUBSCRIPTION ? 15 : 1);
        break;
    case API_CMD_SET_MCU_LPM:
        if (n >= 1)
            e->st.powerMode = p[0];
        answerResult(e, code, 15);
        break;
    default: break;
    }
}

// Report times are rescheduled from `now`, not from their last due time, so a late tick sends one
// report rather than a burst. Due frames then go out in queue order, and each is counted and
// announced to waiters.
void tickLocked(mcuEmu *e)
{
    if (!e->connected)
        return;
    auto now = Clock::now();
    if (e->st.subscribed) {
        if (now >= e->nextBaro) {
            sendBaro(e);
            e->nextBaro = now + std::chrono::milliseconds(e->baroPeriodMs);
        }
        if (e->kind == MCU_EMU_DLS && now >= e->nextIrr) {
            sendIrradiance(e);
            e->nextIrr = now + std::chrono::milliseconds(e->irrPeriodMs);
        }
    }
    if (e->upgrading && now >= e->askAgainAt)
        askFor(e, e->wanted);
    if (e->st.magCalibrating && now >= e->nextMag) {
        advanceMag(e);
        e->nextMag = now + std::chrono::milliseconds(e->magStepMs);
    }
    while (!e->pending.empty() && e->pending.front().due <= now) {
        pendingFrame f = std::move(e->pending.front());
        e->pending.pop_front();
        emit(e, f.bytes.data(), f.bytes.size());
        ++e->st.sent[f.code];
        e->changed.notify_all();
    }
}

// Waits on fd (-1: just the time) until it is readable, the time runs out or `stop` is requested,
// feeds what arrived and ticks. Returns 1 when stopped, -1 when fd is closed or failed, else 0.
int serve(mcuEmu *e, int fd, const StopToken &stop, int timeoutMs)
{
    // waitReadable's -1 (stopped) becomes 1 and -2 (descriptor closed or failed) becomes -1; 1
    // means fd is readable.
    int r = stop.waitReadable(fd, timeoutMs);
    if (r == -1)
        return 1;
    if (r == -2)
        return -1;
    int rc = 0;
    if (fd >= 0 && r == 1) {
        uint8_t buf[1024];
        // Read before locking, because mcuEmuFeed takes the lock itself.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            mcuEmuFeed(e, buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            rc = -1;
    }
    std::lock_guard<std::mutex> guard(e->lock);
    // serveFd is set only for this tick, so with no output function, frames emitted by mcuEmuTick
    // elsewhere are dropped yet still counted as sent.
    e->serveFd = fd;
    tickLocked(e);
    e->serveFd = -1;
    return rc;
}

} // namespace

mcuEmu *mcuEmuCreate(mcuEmuKind kind)
{
    auto *e = new mcuEmu;
    e->kind = kind;
    e->deviceType = kind == MCU_EMU_CO ? API_CO : API_DLS;
    // Every code starts with result 1, and the sky starts as a clear 800 W/m² spectrum.
    std::fill(std::begin(e->result), std::end(e->result), uint8_t {1});
    std::memcpy(e->sn, kind == MCU_EMU_CO ? "ZQCO00000001" : "ZQDLS0000001", 12);
    mcuEmuClearSkySpectrum(800.0f, e->sky);
    return e;
}

void mcuEmuDestroy(mcuEmu *e)
{
    if (!e)
        return;
    delete e;
}

void mcuEmuSetOutput(mcuEmu *e, mcuEmuOutputFn out)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->out = std::move(out);
}

void mcuEmuFeed(mcuEmu *e, const uint8_t *bytes, std::size_t len)
{
    std::lock_guard<std::mutex> guard(e->lock);
    if (!e->connected)
        return;
    // Held bytes that can no longer start a frame are dropped before they grow without bound.
    if (e->rx.size() + len > 2 * MCU_EMU_RX_MAX)
        e->rx.clear();
    e->rx.insert(e->rx.end(), bytes, bytes + std::min<std::size_t>(len, 2 * MCU_EMU_RX_MAX));
    readFrames(e); // the unit sees every code, not only the camera's zones
}

void mcuEmuTick(mcuEmu *e)
{
    std::lock_guard<std::mutex> guard(e->lock);
    tickLocked(e);
}

// serve's stopped result (1) becomes 0; only a closed or failed descriptor gives -1.
int mcuEmuServeFd(mcuEmu *e, int fd, int timeoutMs) { return serve(e, fd, StopToken(), timeoutMs) < 0 ? -1 : 0; }

void mcuEmuSetAltitude(mcuEmu *e, float metres)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->altitude = metres;
}

void mcuEmuSetWeather(mcuEmu *e, float groundPressurePa)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->groundPa = groundPressurePa;
}

void mcuEmuSetBoardTemperature(mcuEmu *e, float celsius)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->boardTemp = celsius;
}

void mcuEmuClearSkySpectrum(float wattsPerM2, float channels18[18])
{
    // A gentle slope over the 18 channels.
    for (int i = 0; i < 18; ++i)
        channels18[i] = (1.20f - 0.03f * static_cast<float>(i)) * wattsPerM2 / 800.0f;
}

void mcuEmuSetSkyIrradiance(mcuEmu *e, const float *channels18)
{
    std::lock_guard<std::mutex> guard(e->lock);
    std::memcpy(e->sky, channels18, sizeof e->sky);
}

void mcuEmuSetConnected(mcuEmu *e, bool connected)
{
    std::lock_guard<std::mutex> guard(e->lock);
    if (e->connected == connected)
        return;
    e->connected = connected;
    // Queued frames are dropped on both plugging and unplugging.
    e->pending.clear();
    if (!connected) {
        // Pulling the plug resets the unit: it forgets its subscription and half-read bytes.
        e->st.subscribed = false;
        e->st.magCalibrating = false;
        e->rx.clear();
        // The transfer stops, but its partial image stays until the next transfer begins.
        e->upgrading = false;
    }
}

void mcuEmuSetStatus(mcuEmu *e, uint8_t status)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->status = status;
}

void mcuEmuSetIdentity(mcuEmu *e, const std::string &sn, uint8_t major, uint8_t minor, uint8_t patch)
{
    std::lock_guard<std::mutex> guard(e->lock);
    std::memset(e->sn, 0, sizeof e->sn);
    // A longer serial is cut to 12 bytes; a shorter one is padded with zeros.
    std::memcpy(e->sn, sn.data(), std::min(sn.size(), sizeof e->sn));
    e->version[0] = major;
    e->version[1] = minor;
    e->version[2] = patch;
}

void mcuEmuSetReportPeriods(mcuEmu *e, int baroMs, int irradianceMs)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->baroPeriodMs = std::max(baroMs, 1);
    e->irrPeriodMs = std::max(irradianceMs, 1);
}

void mcuEmuSetAnswerDelay(mcuEmu *e, uint8_t code, int ms)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->delayMs[code] = std::max(ms, 0);
}

void mcuEmuSetMuted(mcuEmu *e, uint8_t code, bool muted)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->muted[code] = muted;
}

void mcuEmuSetResult(mcuEmu *e, uint8_t code, uint8_t result)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->result[code] = result;
}

void mcuEmuSetLongSyncAnswers(mcuEmu *e, bool longForm)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->longSync = longForm;
}

void mcuEmuSetMagCalibration(mcuEmu *e, int stepMs, bool fails)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->magStepMs = std::max(stepMs, 1);
    e->magFails = fails;
}

void mcuEmuSendLog(mcuEmu *e, const std::string &text)
{
    std::lock_guard<std::mutex> guard(e->lock);
    if (!e->connected)
        return;
    // Longer text is cut to the camera's maximum payload.
    uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(text.size(), API_RX_PAYLOAD_MAX));
    queueFrame(e, API_CMD_GET_MCU_LOG, reinterpret_cast<const uint8_t *>(text.data()), n, e->deviceType, 0);
}

void mcuEmuSendFrame(mcuEmu *e, uint8_t cmdID, const uint8_t *payload, uint16_t len, uint8_t deviceType)
{
    std::lock_guard<std::mutex> guard(e->lock);
    // A payload that would make the frame longer than 1024 bytes is dropped without a report.
    if (!e->connected || len > 1024 - API_FRAME_OVERHEAD)
        return;
    queueFrame(e, cmdID, payload, len, deviceType, 0);
}

void mcuEmuSetUpgradeFaults(mcuEmu *e, const mcuEmuUpgradeFaults &faults)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->faults = faults;
}

void mcuEmuSetFirmwareFile(mcuEmu *e, const std::string &path)
{
    std::lock_guard<std::mutex> guard(e->lock);
    e->firmwareFile = path;
}

std::vector<uint8_t> mcuEmuFirmware(mcuEmu *e)
{
    std::lock_guard<std::mutex> guard(e->lock);
    return e->firmware;
}

// Sums little-endian 16-bit words and folds the carries back twice. An odd last byte is added
// after folding, and all 32 bits are complemented. Bytes {1, 2, 3}: 0x0201 + 3 = 0x0204, which
// returns 0xFFFFFDFB.
uint32_t mcuEmuChecksum(const uint8_t *image, std::size_t len)
{
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(image[i] | image[i + 1] << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (len % 2)
        sum += image[len - 1];
    return ~sum;
}

mcuEmuState mcuEmuGetState(mcuEmu *e)
{
    std::lock_guard<std::mutex> guard(e->lock);
    return e->st;
}

namespace {

// Waits on `changed` under the same lock that guards the counters. Returns false if the count is
// not reached within `limit`; a count of 0 or less returns true at once.
bool waitCount(mcuEmu *e, const unsigned (&counts)[256], uint8_t code, int count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(e->lock);
    return e->changed.wait_for(lk, limit, [&] { return static_cast<long long>(counts[code]) >= count; });
}

} // namespace

bool mcuEmuWaitFrames(mcuEmu *e, uint8_t code, int count, std::chrono::milliseconds limit)
{
    return waitCount(e, e->st.received, code, count, limit);
}

bool mcuEmuWaitSent(mcuEmu *e, uint8_t code, int count, std::chrono::milliseconds limit)
{
    return waitCount(e, e->st.sent, code, count, limit);
}

McuEmuRunner::McuEmuRunner(mcuEmu *e, int fd)
{
    // serve's 10 ms timeout keeps the emulator ticking even when no bytes arrive.
    startStandInThread(thread_, "mcu-emu", [e, fd](const StopToken &stop) {
        while (!stop.stopRequested())
            if (serve(e, fd, stop, 10) < 0)
                stop.sleepFor(std::chrono::milliseconds(10)); // descriptor gone: keep ticking slowly until stopped
    });
}

// Stops the serving thread through its stop token.
McuEmuRunner::~McuEmuRunner() { thread_.stop(); }
