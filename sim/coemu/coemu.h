// Emulators of the camera co-processor (CO) and the down-welling light sensor (DLS): the unit side
// of the command frame. An emulator is fed the bytes the camera sends, answers its requests and,
// once subscribed, reports barometer (both units) and irradiance (DLS) readings computed from the
// virtual world it is given (altitude, weather, board temperature, sky irradiance). It can be
// unplugged and plugged back, and its answers delayed, muted or given another form for tests.
// Transport-neutral: bytes leave through an output function; mcuEmuServeFd and McuEmuRunner drive
// it over a file descriptor such as a pseudo-terminal master. Tests wait on what crossed the line
// (mcuEmuWaitFrames, mcuEmuWaitSent) instead of sleeping.
#pragma once

#include "service_thread.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum mcuEmuKind {
    MCU_EMU_CO = 0,
    MCU_EMU_DLS = 1,
};

struct mcuEmu;

using mcuEmuOutputFn = std::function<void(const uint8_t *bytes, std::size_t len)>;

mcuEmu *mcuEmuCreate(mcuEmuKind kind);
void mcuEmuDestroy(mcuEmu *e);

// Where frames to the camera go. Without one they are dropped.
void mcuEmuSetOutput(mcuEmu *e, mcuEmuOutputFn out);
// Bytes from the camera.
void mcuEmuFeed(mcuEmu *e, const uint8_t *bytes, std::size_t len);
// Sends the answers and reports that are due. Call often (every 10 ms or so).
void mcuEmuTick(mcuEmu *e);
// One round on `fd`: wait up to timeoutMs for bytes, feed them, tick. Frames are written to `fd`
// unless an output function is set. Returns -1 when fd is closed or failed, else 0.
int mcuEmuServeFd(mcuEmu *e, int fd, int timeoutMs);

// ---- the virtual world ----
// Height above the take-off point, m.
void mcuEmuSetAltitude(mcuEmu *e, float metres);
// Pressure at the take-off point (the reference pressure the unit reports), Pa.
void mcuEmuSetWeather(mcuEmu *e, float groundPressurePa);
// Temperature the unit's barometer reports, degrees C.
void mcuEmuSetBoardTemperature(mcuEmu *e, float celsius);
// The 18 DLS channels, W/m^2/nm.
void mcuEmuSetSkyIrradiance(mcuEmu *e, const float *channels18);
// The units' clear-sky spectrum (their default) scaled to a sky of `wattsPerM2` (800: the default).
void mcuEmuClearSkySpectrum(float wattsPerM2, float channels18[18]);

// ---- the unit ----
// Unplugged: it reads nothing and sends nothing until plugged back.
void mcuEmuSetConnected(mcuEmu *e, bool connected);
// Status byte of the DLS heartbeat answer.
void mcuEmuSetStatus(mcuEmu *e, uint8_t status);
// Serial number (up to 12 bytes, copied as is) and version bytes of the answer to 209.
void mcuEmuSetIdentity(mcuEmu *e, const std::string &sn, uint8_t major, uint8_t minor, uint8_t patch);
// Report periods once subscribed, ms (defaults 200 and 1000).
void mcuEmuSetReportPeriods(mcuEmu *e, int baroMs, int irradianceMs);
// Answers to `code` leave `ms` later than they are due.
void mcuEmuSetAnswerDelay(mcuEmu *e, uint8_t code, int ms);
// `code` is read but not answered.
void mcuEmuSetMuted(mcuEmu *e, uint8_t code, bool muted);
// Result byte of the answers that carry one (default 1).
void mcuEmuSetResult(mcuEmu *e, uint8_t code, uint8_t result);
// Answer 227 and 228 with the 5-byte echo instead of the 1-byte result.
void mcuEmuSetLongSyncAnswers(mcuEmu *e, bool longForm);
// Magnetometer calibration: time per step (default 300 ms), and whether it ends failed.
void mcuEmuSetMagCalibration(mcuEmu *e, int stepMs, bool fails);
// Sends a log report (214) now.
void mcuEmuSendLog(mcuEmu *e, const std::string &text);
// Sends any frame now (tests of the camera's answer checks).
void mcuEmuSendFrame(mcuEmu *e, uint8_t cmdID, const uint8_t *payload, uint16_t len, uint8_t deviceType);

// ---- firmware transfer (unit side) ----
// 192 with the three version bytes puts the unit into upgrade mode (unless its result for 192 is
// set to something other than 1); it then asks for frame zero and block after block with code-193
// messages, asks again when a block does not come within 2 s, checks the image's checksum, keeps
// the image and its version, and reports success or failure (reason, expected and computed
// checksum, block, bytes received: 17 bytes).
constexpr std::size_t MCU_EMU_VERSION_LEN = 3;
constexpr std::size_t MCU_EMU_RX_MAX = 1024; // largest frame the unit reads
enum mcuEmuUpgradeReason : uint8_t {
    MCU_EMU_UPGRADE_BAD_CHECKSUM = 1,
    MCU_EMU_UPGRADE_BAD_SIZE = 2,  // frame zero's block count does not fit its image size
    MCU_EMU_UPGRADE_BAD_BLOCK = 3, // a block of the wrong length
    MCU_EMU_UPGRADE_ON_PURPOSE = 4,
};
struct mcuEmuUpgradeFaults {
    int failAtBlock = 0;     // report failure when this block arrives (0: never)
    int failPayloadLen = 17; // length of the failure report after its header
    int silentAfter = -1;    // requests the unit sends before it goes quiet (-1: never)
};
void mcuEmuSetUpgradeFaults(mcuEmu *e, const mcuEmuUpgradeFaults &faults);
// Where the unit also writes the image it keeps (its flash), replaced whole after each success.
void mcuEmuSetFirmwareFile(mcuEmu *e, const std::string &path);
// The image kept by the last transfer that succeeded (empty before).
std::vector<uint8_t> mcuEmuFirmware(mcuEmu *e);
// The image checksum as the unit checks it: 16-bit little-endian words summed, carries folded
// twice, an odd last byte added after, complemented.
uint32_t mcuEmuChecksum(const uint8_t *image, std::size_t len);

// ---- what crossed the line ----
struct mcuEmuState {
    unsigned received[256];         // requests per code (read while plugged)
    unsigned sent[256];             // frames the unit sent per code: answers, reports, mcuEmuSendFrame
    std::vector<uint8_t> last[256]; // payload of the last request per code
    bool subscribed;
    uint16_t ledStatus;
    uint8_t powerMode;
    bool magCalibrating;
    uint8_t magStatus, magStep;
    unsigned upgradeRequests;  // block requests of the current (or last) transfer
    unsigned upgradeSuccesses; // transfers that ended with a kept image
    unsigned upgradeFailures;  // failure reports sent
    uint8_t upgradeVersion[3]; // version bytes of the last 192 that opened a transfer
};
mcuEmuState mcuEmuGetState(mcuEmu *e);

// Waits until the unit has received `count` requests of `code` in all since it was made; false
// when `limit` passes first. Woken by each request, not by polling.
bool mcuEmuWaitFrames(mcuEmu *e, uint8_t code, int count, std::chrono::milliseconds limit);
// Waits until the unit has sent `count` frames of `code` in all since it was made; false when
// `limit` passes first. Someone must tick it (McuEmuRunner, mcuEmuServeFd or mcuEmuTick).
bool mcuEmuWaitSent(mcuEmu *e, uint8_t code, int count, std::chrono::milliseconds limit);

// Runs an emulator on a descriptor on its own service thread (fd -1: ticks only, for units whose
// bytes come through mcuEmuFeed). Stops and joins on destruction; does not close the descriptor.
class McuEmuRunner {
public:
    McuEmuRunner(mcuEmu *e, int fd);
    ~McuEmuRunner();
    McuEmuRunner(const McuEmuRunner &) = delete;
    McuEmuRunner &operator=(const McuEmuRunner &) = delete;

private:
    ServiceThread thread_;
};
