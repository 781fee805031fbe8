// Co-processor links: channels and threads, heartbeat and supervision, requests and answer handlers.
#include "mcu_protocol.h"

#include "log.h"
#include "mcu_ports.h"
#include "rootpath.h"
#include "thread_util.h"
#include "uart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

// Each unit's request record holds one answered-flag bit and one result byte per request index,
// plus the magnetometer calibration state. The link threads' answer handlers write it and
// requesters poll it, always under its lock.
mcuProtocolSyncStatus coSyncStatus;
mcuProtocolSyncStatus dlsSyncStatus;
ApiProtocolHandle *coProtocolHandle = nullptr;
ApiProtocolHandle *dlsProtocolHandle = nullptr;
// Indexed by UART_MCU_CO and UART_MCU_DLS. The CO entry holds the serial descriptor while
// coUartListen runs. The DLS entry is set to 1 while the DLS link is started. Both are -1
// otherwise.
std::atomic<int> mcuUsartFd[2] = {-1, -1};
// A heartbeat answer sets this to 255, and each read through getCoMcuConnectStatus shifts it right
// by 3. Without new answers, reads return 255, 31, 3 and then 0.
std::atomic<uint8_t> coMcuConnectStatus{0};
std::atomic<uint8_t> dlsConnectStatus{0};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Size of each link's read buffer, and the most bytes one read() takes.
constexpr uint16_t MCU_RX_BUF = 1024;
// Fits the uint8_t length argument of lowSpeedDataSend.
constexpr uint16_t DLS_PIECE_MAX = 255;

// Serialises UART writes. It also guards the descriptor swap at thread start and end, so a send
// never uses a descriptor that is being closed.
std::mutex coSendLock;
std::mutex dlsSendLock;
// The DLS link's input: sendMcuCmdMsgToPipe writes to [1] and the DLS thread reads from [0].
std::atomic<int> mcuCmdPipeFd[2] = {-1, -1};
// Each buffer is used only by its own link thread.
uint8_t coUartRecBuf[MCU_RX_BUF];
uint8_t dlsCmdProcBuf[MCU_RX_BUF];

// Stopping (tests, hosts): one pipe whose readability ends both loops.
int stopPipe[2] = {-1, -1};
std::thread coThread;
std::thread dlsThread;

// Only getIMUMagCalbStatus changes this count, and stopMcuCommServer clears it.
int magCalbCallCount = 0; // getIMUMagCalbStatus calls since the step reached 2
std::mutex magCalbCountLock;

enum class unit { co, dls, none };

unit unitOf(uint8_t deviceType)
{
    if (deviceType == API_CO)
        return unit::co;
    if (deviceType == API_DLS)
        return unit::dls;
    return unit::none;
}

// Anything that is not co maps to the DLS record, so callers rule out unit::none first.
mcuProtocolSyncStatus *recordOf(unit u)
{
    return u == unit::co ? &coSyncStatus : &dlsSyncStatus;
}

// Null before the link is started and after stopMcuCommServer.
ApiProtocolHandle *channelOf(unit u)
{
    return u == unit::co ? coProtocolHandle : dlsProtocolHandle;
}

// Drops the request silently when the unit's channel is not open.
void sendRequest(unit u, uint8_t code, const uint8_t *payload, uint16_t len)
{
    ApiProtocolHandle *ch = channelOf(u);
    if (ch)
        ch->sendMcuProtocolCameraFrame(ch, code, payload, len);
}

// anyAnswer accepts any answer, including one that only set the flag (its result reads 0 after the
// reset). resultOne needs result byte 1.
enum class waitFor { anyAnswer, resultOne };

bool answered(mcuProtocolSyncStatus *s, int index, waitFor w)
{
    int r = checkMcuSyncStatus(s, index);
    return w == waitFor::anyAnswer ? r >= 0 : r == 1;
}

// Checks every MCU_POLL_MS, `polls` times at most.
bool pollFor(mcuProtocolSyncStatus *s, int index, int polls, waitFor w)
{
    for (int i = 0; i < polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(MCU_POLL_MS));
        if (answered(s, index, w))
            return true;
    }
    return false;
}

// Reset, send, poll; without an answer in time the request goes out once more unanswered.
int request(unit u, int index, uint8_t code, const uint8_t *payload, uint16_t len, int polls, waitFor w,
            bool resend)
{
    mcuProtocolSyncStatus *s = recordOf(u);
    resetMcuSyncStatus(s, index);
    sendRequest(u, code, payload, len);
    if (pollFor(s, index, polls, w))
        return 0;
    if (resend)
        sendRequest(u, code, payload, len);
    return -1;
}

// Copies the float's four bytes as they are stored in memory.
void storeLe(uint8_t *out, float v)
{
    std::memcpy(out, &v, sizeof v);
}

// memcpy reads the float from a byte offset in the frame without an aligned or type-punned access.
float loadFloat(const uint8_t *p)
{
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- answer handlers ----

void mcuProtocolSendHeartBeat(ApiProtocolHandle *channel)
{
    // The heartbeat carries the single byte 1. linkLoop sends it once a second through the table
    // entry.
    const uint8_t one = 1;
    channel->sendApiProtocolCameraFrame(channel, API_CMD_MCU_HEARTBEAT, &one, 1);
}

// Stores the one-byte result in the sender's MCU_UPGRADE entry.
void mcuProtocolOpenUpgradeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    if (n != 1) {
        lg_printf(LG_LOG_DEBUG, "MCU: open upgrade return data length error\n");
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_UPGRADE, unknown device\n");
        return;
    }
    consoleDebug("@@@ MCU: MCU_UPGRADE, result = %d\n", p[0]);
    updateMcuSyncStatus(recordOf(u), MCU_UPGRADE, &p[0]);
}

void mcuProtocolTransmit(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // The transfer receiver gets every answer, even one from an unknown device, before the flag is
    // set. Only the flag is set; no result is stored.
    if (auto fn = getMcuExternalPorts().upgradeTransmitReceive)
        fn(dev, p, n);
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_UPGRADE_TRANSMIT, unknown device\n");
        return;
    }
    updateMcuSyncStatus(recordOf(u), MCU_UPGRADE_TRANSMIT, nullptr);
}

// Any one-byte answer marks the unit as connected with 255. For the DLS the byte is also cached as
// dlsStatus.
void mcuProtocolHeartbeatResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    if (n != 1) {
        lg_printf(LG_LOG_DEBUG, "MCU: heartbeat data length error\n");
        return;
    }
    switch (unitOf(dev)) {
    case unit::co:
        coMcuConnectStatus = 255;
        break;
    case unit::dls: {
        dlsConnectStatus = 255;
        TiffLockGuard guard;
        peripheralCache.tiff_dls.dlsStatus = p[0];
        break;
    }
    case unit::none:
        lg_printf(LG_LOG_DEBUG, "MCU: heartbeat, unknown device\n");
        break;
    }
}

void mcuProtocolGetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Fifteen bytes: 12 of serial number, then the three version numbers. CO answers are accepted
    // but ignored and not flagged.
    if (n != 15) {
        lg_printf(LG_LOG_DEBUG, "MCU: SN and version data length error\n");
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_GET_SN, unknown device\n");
        return;
    }
    if (u == unit::co)
        return;
    char sn[12];
    std::memcpy(sn, p, 12);
    // The twelfth byte is replaced by the terminator.
    sn[11] = 0; // at most 11 characters
    char text[24];
    // Version bytes 1, 2, 3 give "V1.2.3". Bytes 10, 20, 30 give "V10.20.30", which is cut to its
    // first 8 characters without a terminator, hence the %.8s below.
    std::snprintf(text, sizeof text, "V%d.%d.%d", p[12], p[13], p[14]);
    char ver[8] = {};
    std::memcpy(ver, text, std::min<std::size_t>(std::strlen(text), sizeof ver));
    {
        TiffLockGuard guard;
        std::memcpy(peripheralCache.tiff_dls.dlsSN, sn, sizeof sn);
        std::memcpy(peripheralCache.tiff_dls.dlsVersion, ver, sizeof ver);
    }
    consoleDebug("MCU: DLS SN = %s, software version = %.8s\n", sn, ver);
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_SN, nullptr);
}

void mcuProtocolGetBaroDataResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Three floats: pressure, reference pressure and temperature. The altitude is derived from the
    // filtered pressure, and the relative altitude from the filtered pressure against the
    // reference.
    if (n != 12) {
        lg_printf(LG_LOG_DEBUG, "MCU: barometer data length error\n");
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_GET_BARO, unknown device\n");
        return;
    }
    const float pa = loadFloat(p);
    const float refPa = loadFloat(p + 4);
    const float temp = loadFloat(p + 8);
    const float filtered = baroFilter(pa);
    m_baro_info b{};
    b.imu_pa = pa;
    b.temperature = temp;
    b.bara_altitude = baroAltitude(filtered);
    b.agl_altitude = baroRelativeAltitude(filtered, refPa);
    // Read before the cache lock is taken; the GPS override below needs the DLS connected and a
    // fix type of 3.
    const bool dlsUp = dlsConnectStatus.load() != 0;
    {
        TiffLockGuard guard;
        m_dls_info &dls = peripheralCache.tiff_dls;
        (u == unit::co ? peripheralCache.tiff_comcu.mcu_baro : dls.mcu_baro) = b;
        // With a 3-D fix the DLS's GPS height is better than either barometer.
        if (dlsUp && dls.dls_gps.gps_fixType == 3) {
            // The GPS altitude field is divided by ten: 1234 becomes 123.4. It overwrites both
            // units' barometric altitude.
            float gpsAlt = static_cast<float>(dls.dls_gps.gps_altitude) / 10.0f;
            peripheralCache.tiff_comcu.mcu_baro.bara_altitude = gpsAlt;
            dls.mcu_baro.bara_altitude = gpsAlt;
        }
    }
    updateMcuSyncStatus(recordOf(u), MCU_GET_BARO, nullptr);
}

void mcuProtocolGetIrradianceResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // The payload must be exactly DLS_IRRADIANCE_NUM floats. CO answers are ignored and not
    // flagged.
    if (n != DLS_IRRADIANCE_NUM * sizeof(float)) {
        lg_printf(LG_LOG_DEBUG, "MCU: Irradiance data length error\n");
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_GET_IRRADIANCE, unknown device\n");
        return;
    }
    if (u == unit::co)
        return;
    float irr[DLS_IRRADIANCE_NUM];
    std::memcpy(irr, p, sizeof irr);
    {
        TiffLockGuard guard;
        std::memcpy(peripheralCache.tiff_dls.dls_irradiance, irr, sizeof irr);
    }
    // Works on the local copy, outside the cache lock.
    calcDLSAdaptIrradiance(irr);
    updateMcuSyncStatus(&dlsSyncStatus, MCU_GET_IRRADIANCE, nullptr);
}

void mcuProtocolGetLogResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Copies the payload and terminates it so it can be printed as text.
    char text[API_RX_PAYLOAD_MAX + 1];
    std::memcpy(text, p, n);
    text[n] = 0;
    switch (unitOf(dev)) {
    case unit::co: consoleDebug("CO Log: %s\n", text); break;
    case unit::dls: consoleDebug("DLS Log: %s\n", text); break;
    case unit::none: lg_printf(LG_LOG_DEBUG, "MCU: MCU_LOG, unknown device\n"); break;
    }
}

// One-byte result answers: which units may send them, their texts and their index.
struct resultAnswer {
    int index;
    bool fromCo;
    bool fromDls;
    const char *lengthError;
    const char *unknownDevice;
};

// Writes *u only once the length matches. It returns false without logging when the unit is known
// but not allowed for this answer.
bool checkResultAnswer(const resultAnswer &a, uint8_t dev, uint16_t n, uint16_t want, unit *u)
{
    if (n != want) {
        lg_printf(LG_LOG_DEBUG, "%s", a.lengthError);
        return false;
    }
    *u = unitOf(dev);
    if (*u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "%s", a.unknownDevice);
        return false;
    }
    return (*u == unit::co && a.fromCo) || (*u == unit::dls && a.fromDls);
}

void mcuProtocolSetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_SET_SN, false, true, "MCU: Set SN and version data length error\n",
                                "MCU: MCU_SET_SN, unknown device\n"};
    unit u;
    if (!checkResultAnswer(a, dev, n, 1, &u))
        return;
    consoleDebug("MCU: MCU_SET_SN, result = %d\n", p[0]);
    updateMcuSyncStatus(&dlsSyncStatus, a.index, &p[0]);
}

// Accepted from either unit; the result goes to the sender's record.
void mcuProtocolSetLedStatusResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_SET_LED, true, true, "MCU: Set Led Status data length error\n",
                                "MCU: MCU_SET_LED, unknown device\n"};
    unit u;
    if (checkResultAnswer(a, dev, n, 1, &u))
        updateMcuSyncStatus(recordOf(u), a.index, &p[0]);
}

void mcuProtocolMagCalibrationResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Five bytes: status, step and three bit rows. Bit i of row r sets quadrant[r][i]: a row byte
    // 0x05 sets sectors 0 and 2.
    if (n != 5) {
        lg_printf(LG_LOG_DEBUG, "MCU: Mag Calibration data length error\n");
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "MCU: MCU_MAG_CALIBRATION, unknown device\n");
        return;
    }
    lg_printf(LG_LOG_DEBUG, "MCU: device=%d, status=%d, step=%d, msg1=%d, msg2=%d, msg3=%d\n", dev, p[0], p[1], p[2],
              p[3], p[4]);
    // Sectors stay set until resetMcuMagCalibrationStatus or stopMcuCommServer clears them.
    mcuProtocolSyncStatus *s = recordOf(u);
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->mag_calb_status = p[0];
        s->mag_calb_step = p[1];
        for (int row = 0; row < 3; ++row)
            for (int bit = 0; bit < 8; ++bit)
                if (p[2 + row] & (1u << bit))
                    s->mag_calb_quadrant[row][bit] = 1; // sectors are only ever added
    }
    updateMcuSyncStatus(s, MCU_MAG_CALIBRATION, nullptr);
}

// 227 and 228 come with one byte (the result) or five (an echo without a result).
void syncOrTriggerAnswer(const resultAnswer &a, const char *resultLine, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // A five-byte echo sets the flag without a result, so the result stays 0 from the reset and a
    // resultOne wait is not satisfied by it. DLS answers are dropped without a log.
    if (n != 1 && n != 5) {
        lg_printf(LG_LOG_DEBUG, "%s", a.lengthError);
        return;
    }
    unit u = unitOf(dev);
    if (u == unit::none) {
        lg_printf(LG_LOG_DEBUG, "%s", a.unknownDevice);
        return;
    }
    if (u != unit::co)
        return;
    consoleDebug(resultLine, p[0]);
    updateMcuSyncStatus(&coSyncStatus, a.index, n == 1 ? &p[0] : nullptr);
}

void mcuProtocolSetSyncTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_SET_SYNC, true, false, "MCU: SyncType data length error\n",
                                "MCU: MCU_SET_SYNC, unknown device\n"};
    syncOrTriggerAnswer(a, "MCU: MCU_SET_SYNC, result = %d\n", dev, p, n);
}

void mcuProtocolSetTriggerTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_SET_TRIGGER_TYPE, true, false, "MCU: SetTriggerType data length error\n",
                                "MCU: MCU_SET_TRIGGER_TYPE, unknown device\n"};
    syncOrTriggerAnswer(a, "MCU: MCU_SET_TRIGGER_TYPE, result = %d\n", dev, p, n);
}

// Only CO answers are taken.
void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_PREVIEW_TRIGGER, true, false, "MCU: SetPreviewTrigger data length error\n",
                                "MCU: MCU_PREVIEW_TRIGGER, unknown device\n"};
    unit u;
    if (!checkResultAnswer(a, dev, n, 1, &u))
        return;
    lg_printf(LG_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", p[0]);
    updateMcuSyncStatus(&coSyncStatus, a.index, &p[0]);
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_DLS_SUBSCRIPTION, false, true, "MCU: dls subscription data length error\n",
                                "MCU: MCU_DLS_SUBSCRIPTION, unknown device\n"};
    unit u;
    if (!checkResultAnswer(a, dev, n, 1, &u))
        return;
    consoleDebug("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", p[0]);
    updateMcuSyncStatus(&dlsSyncStatus, a.index, &p[0]);
}

// The answer must be 15 bytes long; only its first byte is stored as the result.
void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_CO_SUBSCRIPTION, true, false, "MCU: SN and version data length error\n",
                                "MCU: MCU_CO_SUBSCRIPTION, unknown device\n"};
    unit u;
    if (!checkResultAnswer(a, dev, n, 15, &u))
        return;
    consoleDebug("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", p[0]);
    updateMcuSyncStatus(&coSyncStatus, a.index, &p[0]);
}

// Fifteen bytes from either unit; the first byte goes to the sender's record.
void mcuProtocolSetLpmResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a{MCU_SET_LPM, true, true, "MCU: SN and version data length error\n",
                                "MCU: MCU_SET_LPM, unknown device\n"};
    unit u;
    if (!checkResultAnswer(a, dev, n, 15, &u))
        return;
    consoleDebug("MCU: MCU_SET_LPM, result = %d\n", p[0]);
    updateMcuSyncStatus(recordOf(u), a.index, &p[0]);
}

// Slots are filled by the position the channel's dispatcher uses. Slots not set here stay null
// from the value-initialisation.
apisFunctionInfo makeMcuTable()
{
    apisFunctionInfo t{};
    t.protocolCameraHeart = mcuProtocolSendHeartBeat;
    t.protocolMcuUpgrade[0] = mcuProtocolOpenUpgradeResult;
    t.protocolMcuUpgrade[1] = mcuProtocolTransmit;
    t.protocolGetMcuInfo[0] = mcuProtocolHeartbeatResult;
    t.protocolGetMcuInfo[1] = mcuProtocolGetSNResult;
    t.protocolGetMcuInfo[2] = mcuProtocolGetBaroDataResult;
    t.protocolGetMcuInfo[4] = mcuProtocolGetIrradianceResult;
    t.protocolGetMcuInfo[6] = mcuProtocolGetLogResult;
    t.protocolSetMcuConfig[0] = mcuProtocolSetSNResult;
    t.protocolSetMcuConfig[1] = mcuProtocolSetLedStatusResult;
    t.protocolSetMcuConfig[2] = mcuProtocolMagCalibrationResult;
    t.protocolSetMcuConfig[3] = mcuProtocolSetSyncTypeResult;
    t.protocolSetMcuConfig[4] = mcuProtocolSetTriggerTypeResult;
    t.protocolSetMcuConfig[5] = mcuProtocolSetPreviewTriggerResult;
    t.protocolSetMcuConfig[6] = mcuProtocolSetDlsSubscriptionResult;
    t.protocolSetMcuConfig[7] = mcuProtocolSetCoSubscriptionResult;
    t.protocolSetMcuConfig[8] = mcuProtocolSetLpmResult;
    return t;
}

// Built during static initialisation; loadMcuProtocolFunction hands out its address to every
// channel.
const apisFunctionInfo mcuTable = makeMcuTable();

// ---- link threads ----

// Waits for input with a one-second heartbeat timer; returns when the stop pipe is readable.
void linkLoop(ApiProtocolHandle *ch, int fd, uint8_t *buf)
{
    auto nextBeat = Clock::now() + 1s;
    for (;;) {
        pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextBeat - Clock::now()).count();
        // With a negative descriptor only the stop pipe is polled, so the loop still sends
        // heartbeats.
        int r = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, left)));
        // A poll error other than EINTR gets a pause so the loop does not spin.
        if (r < 0 && errno != EINTR)
            std::this_thread::sleep_for(100ms);
        // The stop pipe is never drained, so one written byte ends both link loops.
        if (fds[0].revents)
            return;
        if (Clock::now() >= nextBeat) {
            if (ch->apisPort && ch->apisPort->protocolCameraHeart)
                ch->apisPort->protocolCameraHeart(ch);
            nextBeat = Clock::now() + 1s;
        }
        // At most MCU_RX_BUF bytes arrive, so the length fits uint16_t.
        if (r > 0 && fd >= 0 && fds[1].revents) {
            ssize_t n = ::read(fd, buf, MCU_RX_BUF);
            if (n > 0)
                ch->ApiFrameParse(ch, buf, static_cast<uint16_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                std::this_thread::sleep_for(100ms); // far end gone (a pty without master): do not spin
        }
    }
}

void coUartListen(ApiProtocolHandle *ch)
{
    threadStartup("coUartListen");
    const UART_InitTypeDef line{460800, 8, 1, 0, 0};
    // On failure -1 is published and the loop still runs; sendCoData then drops everything.
    int fd = UART_Init(boardPath("/dev/ttyS4").c_str(), &line);
    if (fd < 0)
        lg_printf(LG_LOG_ERROR, "coProcessor uart init error! \r");
    {
        std::lock_guard<std::mutex> guard(coSendLock);
        mcuUsartFd[UART_MCU_CO] = fd;
    }
    linkLoop(ch, fd, coUartRecBuf);
    // The descriptor is cleared under the send lock before it is released, so sendCoData cannot
    // write to it afterwards.
    std::lock_guard<std::mutex> guard(coSendLock);
    mcuUsartFd[UART_MCU_CO] = -1;
    UART_Deinit(fd);
}

void dlsCmdProcThread(ApiProtocolHandle *ch)
{
    threadStartup("dlsCmdProcThread");
    // The DLS link reads frames from the command pipe instead of a serial line.
    linkLoop(ch, mcuCmdPipeFd[0], dlsCmdProcBuf);
}

bool ensureStopPipe()
{
    // Made once and shared by both links. stopMcuCommServer closes it and resets it to -1, so the
    // next start makes a new one.
    return stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC) == 0;
}

// Both channels are registered the same way and differ only in their send function. The answer
// table is installed after the open.
ApiProtocolHandle *openMcuChannel(ApiProtocolSendPortFn send)
{
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = send;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = API_ZQ350V2;
    reg.openFlag = 0;
    ApiProtocolHandle *ch = openApiChannel(&reg);
    if (ch)
        ch->apisPort = loadMcuProtocolFunction();
    return ch;
}

void closeFd(std::atomic<int> &fd)
{
    // exchange clears the slot before closing, so a second call does nothing.
    int f = fd.exchange(-1);
    if (f >= 0)
        ::close(f);
}

} // namespace

// ---- request records ----

void resetMcuSyncStatus(mcuProtocolSyncStatus *s, int index)
{
    // Indexes outside 0..MCU_CMD_NUM-1 are ignored. Clears both the flag and the result.
    if (index < 0 || index >= MCU_CMD_NUM)
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->mcuCmdSyncFlag &= ~(1u << index);
    s->mcuCmdResult[index] = 0;
}

// A null result only sets the flag, leaving the result at the 0 from the reset.
void updateMcuSyncStatus(mcuProtocolSyncStatus *s, int index, const uint8_t *result)
{
    if (index < 0 || index >= MCU_CMD_NUM)
        return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->mcuCmdSyncFlag |= 1u << index;
    if (result)
        s->mcuCmdResult[index] = *result;
}

// -1 means no answer since the last reset (or a bad index); otherwise the stored result byte is
// returned.
int checkMcuSyncStatus(mcuProtocolSyncStatus *s, int index)
{
    if (index < 0 || index >= MCU_CMD_NUM)
        return -1;
    // Taken here too: the answer arrives on the link thread while the requester polls.
    std::lock_guard<std::mutex> guard(s->lock);
    return (s->mcuCmdSyncFlag & (1u << index)) ? s->mcuCmdResult[index] : -1;
}

void resetMcuMagCalibrationStatus(mcuProtocolSyncStatus *s)
{
    std::lock_guard<std::mutex> guard(s->lock);
    s->mag_calb_status = 0;
    s->mag_calb_step = 0;
    std::memset(s->mag_calb_quadrant, 0, sizeof s->mag_calb_quadrant);
}

const apisFunctionInfo *loadMcuProtocolFunction()
{
    return &mcuTable;
}

// ---- start and stop ----

int startCoCommServer()
{
    // Fails when the CO link is already started or the stop pipe cannot be made.
    if (coProtocolHandle || !ensureStopPipe())
        return -1;
    coProtocolHandle = openMcuChannel(sendCoData);
    if (!coProtocolHandle)
        return -1;
    coThread = std::thread(coUartListen, coProtocolHandle);
    return 0;
}

int startDlsCommServer()
{
    if (dlsProtocolHandle || !ensureStopPipe())
        return -1;
    int p[2];
    // The pipe comes before the channel; if the channel fails to open, the pipe is closed again.
    if (::pipe2(p, O_CLOEXEC) != 0)
        return -1;
    mcuCmdPipeFd[0] = p[0];
    mcuCmdPipeFd[1] = p[1];
    dlsProtocolHandle = openMcuChannel(sendDlsData);
    if (!dlsProtocolHandle) {
        closeFd(mcuCmdPipeFd[0]);
        closeFd(mcuCmdPipeFd[1]);
        return -1;
    }
    // Marks the DLS link as started. Its bytes go out through the low-speed channel and come in
    // through the pipe.
    mcuUsartFd[UART_MCU_DLS] = 1;
    dlsThread = std::thread(dlsCmdProcThread, dlsProtocolHandle);
    return 0;
}

// Tries both links even if the first fails, and returns -1 if either failed. After one second it
// subscribes both units. Subscription failures are only logged; a link that did not start just
// times out after 10 polls.
int startMcuCommServer()
{
    tiffLock(); // the cache mutex exists from static initialisation; this only proves it usable
    tiffUnLock();
    int r = startCoCommServer();
    if (startDlsCommServer() != 0)
        r = -1;
    std::this_thread::sleep_for(1s);
    if (coInfoSubscription(1) != 0)
        lg_printf(LG_LOG_ERROR, "coprocessor subscription failed\n");
    if (dlsInfoSubscription(1) != 0)
        lg_printf(LG_LOG_ERROR, "dls subscription failed\n");
    return r;
}

// Signals both threads and joins them before closing the pipes and channels they use. It then
// clears every record, connection state, counter and the cache, so a later start begins from zero.
void stopMcuCommServer()
{
    if (stopPipe[1] >= 0) {
        const char b = 1;
        ssize_t w = ::write(stopPipe[1], &b, 1);
        (void)w;
    }
    if (coThread.joinable())
        coThread.join();
    if (dlsThread.joinable())
        dlsThread.join();
    mcuUsartFd[UART_MCU_DLS] = -1;
    closeFd(mcuCmdPipeFd[1]);
    closeFd(mcuCmdPipeFd[0]);
    for (int &f : stopPipe) {
        if (f >= 0)
            ::close(f);
        f = -1;
    }
    closeApiChannel(coProtocolHandle);
    closeApiChannel(dlsProtocolHandle);
    coProtocolHandle = nullptr;
    dlsProtocolHandle = nullptr;
    for (mcuProtocolSyncStatus *s : {&coSyncStatus, &dlsSyncStatus}) {
        std::lock_guard<std::mutex> guard(s->lock);
        s->mcuCmdSyncFlag = 0;
        std::memset(s->mcuCmdResult, 0, sizeof s->mcuCmdResult);
        s->mag_calb_status = 0;
        s->mag_calb_step = 0;
        std::memset(s->mag_calb_quadrant, 0, sizeof s->mag_calb_quadrant);
    }
    coMcuConnectStatus = 0;
    dlsConnectStatus = 0;
    {
        std::lock_guard<std::mutex> guard(magCalbCountLock);
        magCalbCallCount = 0;
    }
    resetPeripheralCache();
}

// ---- transports ----

int sendCoData(const uint8_t *bytes, uint16_t len)
{
    // Returns 0 even when no descriptor is open.
    std::lock_guard<std::mutex> guard(coSendLock);
    int fd = mcuUsartFd[UART_MCU_CO];
    if (fd >= 0)
        UART_Transmit(fd, bytes, len);
    return 0;
}

// Returns -1 when the ports are missing or the data channel is not ready. The lock is held across
// all pieces so two frames never interleave. 600 bytes go out as 255, 255 and 90, with 100 ms
// after each piece, about 300 ms in all.
int sendDlsData(const uint8_t *bytes, uint16_t len)
{
    std::lock_guard<std::mutex> guard(dlsSendLock);
    mcuExternalPorts ports = getMcuExternalPorts();
    if (!ports.dataTransmitReady || ports.dataTransmitReady() <= 0 || !ports.lowSpeedDataSend)
        return -1;
    // The low-speed channel takes at most 255 bytes per call and needs time between them.
    while (len > 0) {
        uint8_t piece = static_cast<uint8_t>(len >= DLS_PIECE_MAX ? DLS_PIECE_MAX : len);
        ports.lowSpeedDataSend(bytes, piece);
        bytes += piece;
        len = static_cast<uint16_t>(len - piece);
        std::this_thread::sleep_for(100ms);
    }
    return 0;
}

// Feeds bytes to the DLS link's parser. A short write counts as failure.
int sendMcuCmdMsgToPipe(const uint8_t *bytes, uint16_t len)
{
    int fd = mcuCmdPipeFd[1];
    if (fd < 0 || !bytes)
        return -1;
    ssize_t n = ::write(fd, bytes, len);
    return n == len ? 0 : -1;
}

// ---- requests ----

int getDlsVerSn(int flush, char *ver, char *sn)
{
    // With flush, asks for the version with 0xFF, for six polls with one resend. The cache is
    // copied whatever the answer.
    int ret = 0;
    if (flush) {
        const uint8_t all = 0xFF;
        ret = request(unit::dls, MCU_GET_SN, API_CMD_GET_MCU_SN, &all, 1, 6, waitFor::anyAnswer, true);
    }
    TiffLockGuard guard;
    const m_dls_info &d = peripheralCache.tiff_dls;
    // ver receives the 8 version bytes unterminated. sn must hold sizeof dlsSN bytes and gets at
    // most one less, zero-filled.
    if (ver)
        std::memcpy(ver, d.dlsVersion, sizeof d.dlsVersion);
    if (sn) {
        std::memset(sn, 0, sizeof d.dlsSN);
        std::memcpy(sn, d.dlsSN, strnlen(d.dlsSN, sizeof d.dlsSN - 1));
    }
    return ret;
}

// Waits six polls for result 1, then resends once without waiting; the same holds for
// setOutTriMode and setSyncSignalType.
int setPreviewTriggerEvent(uint8_t type)
{
    return request(unit::co, MCU_PREVIEW_TRIGGER, API_CMD_SET_MCU_PREVIEW_TRIGGER, &type, 1, 6, waitFor::resultOne,
                   true);
}

int setOutTriMode(uint8_t type, float value)
{
    // Payload: the type byte followed by the float's four bytes.
    uint8_t p[5] = {type};
    storeLe(p + 1, value);
    return request(unit::co, MCU_SET_TRIGGER_TYPE, API_CMD_SET_MCU_TRIGGER_TYPE, p, 5, 6, waitFor::resultOne, true);
}

int setSyncSignalType(uint8_t type, float value)
{
    uint8_t p[5] = {type};
    storeLe(p + 1, value);
    return request(unit::co, MCU_SET_SYNC, API_CMD_SET_MCU_SYNC, p, 5, 6, waitFor::resultOne, true);
}

int setDlsVerSn(const char *sn, const uint8_t *ver)
{
    // sn needs 12 readable bytes and ver 3. The request is sent without waiting, and 0 is returned
    // even when no channel is open.
    if (!sn || !ver)
        return -1;
    uint8_t p[15];
    std::memcpy(p, sn, 12);
    std::memcpy(p + 12, ver, 3);
    sendRequest(unit::dls, API_CMD_SET_MCU_SN, p, sizeof p);
    return 0;
}

int setLedMode(uint16_t status)
{
    // Low byte first; both units get it, and no answer is awaited.
    const uint8_t p[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    sendRequest(unit::co, API_CMD_SET_MCU_LED, p, 2);
    sendRequest(unit::dls, API_CMD_SET_MCU_LED, p, 2);
    return 0;
}

int setIMUMagCalb(uint8_t en)
{
    // Enabling clears both units' calibration state first. The CO must answer within six polls,
    // with no resend.
    if (en) {
        resetMcuMagCalibrationStatus(&coSyncStatus);
        resetMcuMagCalibrationStatus(&dlsSyncStatus);
    }
    if (request(unit::co, MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, &en, 1, 6, waitFor::anyAnswer, false) != 0)
        return -1;
    // The DLS is asked only when connected. It gets ten half-polls, five polls' time in all.
    if (dlsConnectStatus.load() == 0)
        return 0;
    resetMcuSyncStatus(&dlsSyncStatus, MCU_MAG_CALIBRATION);
    sendRequest(unit::dls, API_CMD_MAG_CALIBRATION, &en, 1);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(MCU_POLL_MS / 2));
        if (answered(&dlsSyncStatus, MCU_MAG_CALIBRATION, waitFor::anyAnswer))
            return 0;
    }
    const uint8_t stop = 0; // the DLS did not follow: stop the CO's calibration too
    sendRequest(unit::co, API_CMD_MAG_CALIBRATION, &stop, 1);
    return -1;
}

int coInfoSubscription(uint8_t value)
{
    return request(unit::co, MCU_CO_SUBSCRIPTION, API_CMD_SET_CO_SUBSCRIPTION, &value, 1, 10, waitFor::resultOne,
                   false);
}

int dlsInfoSubscription(uint8_t value)
{
    return request(unit::dls, MCU_DLS_SUBSCRIPTION, API_CMD_SET_DLS_SUBSCRIPTION, &value, 1, 10,
                   waitFor::resultOne, false);
}

int notifyMcuPowerMode(uint8_t mode)
{
    resetMcuSyncStatus(&coSyncStatus, MCU_SET_LPM);
    sendRequest(unit::co, API_CMD_SET_MCU_LPM, &mode, 1);
    resetMcuSyncStatus(&dlsSyncStatus, MCU_SET_LPM);
    sendRequest(unit::dls, API_CMD_SET_MCU_LPM, &mode, 1);
    // Six polls for both units together: the DLS gets what the CO left, and one check at least.
    int polls = 0;
    bool coDone = false;
    while (polls < 6 && !coDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(MCU_POLL_MS));
        ++polls;
        coDone = answered(&coSyncStatus, MCU_SET_LPM, waitFor::resultOne);
    }
    if (!coDone)
        return -1;
    for (;;) {
        if (answered(&dlsSyncStatus, MCU_SET_LPM, waitFor::resultOne))
            return 0;
        if (polls >= 6)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(MCU_POLL_MS));
        ++polls;
    }
}

int mcuUpgradeSendMsg(int device, uint8_t cmdID, const uint8_t *bytes, uint16_t len)
{
    // Only the three upgrade-related commands reset their entry before sending. Any valid device
    // returns 0 whether or not the frame went out.
    if (device != UART_MCU_CO && device != UART_MCU_DLS)
        return -1;
    unit u = device == UART_MCU_CO ? unit::co : unit::dls;
    int index = -1;
    switch (cmdID) {
    case API_CMD_UPGRADE_TRANSMIT: index = MCU_UPGRADE_TRANSMIT; break;
    case API_CMD_SET_MCU_LED: index = MCU_SET_LED; break;
    case API_CMD_OPEN_UPGRADE: index = MCU_UPGRADE; break;
    default: break;
    }
    if (index >= 0)
        resetMcuSyncStatus(recordOf(u), index);
    sendRequest(u, cmdID, bytes, len);
    return 0;
}

int checkMcuUpgradeStatus(int device, int index)
{
    if (device == UART_MCU_CO)
        return checkMcuSyncStatus(&coSyncStatus, index);
    if (device == UART_MCU_DLS)
        return checkMcuSyncStatus(&dlsSyncStatus, index);
    return -1;
}

// ---- supervision ----

namespace {
// Returns the state and leaves it shifted right by 3 bits, unless an answer set it meanwhile.
uint8_t decayConnectStatus(std::atomic<uint8_t> &state)
{
    uint8_t cur = state.load();
    state.compare_exchange_strong(cur, static_cast<uint8_t>(cur >> 3));
    return cur;
}
} // namespace

uint8_t getCoMcuConnectStatus()
{
    return decayConnectStatus(coMcuConnectStatus);
}

uint8_t getDLSConnectStatus()
{
    // After a disconnect the cached version is cleared and the SN filled with '0' characters. A
    // reconnect with no version then fetches it again, blocking for up to six polls.
    uint8_t cur = decayConnectStatus(dlsConnectStatus);
    uint8_t now = dlsConnectStatus.load();
    bool haveVersion;
    {
        TiffLockGuard guard;
        haveVersion = peripheralCache.tiff_dls.dlsVersion[0] != 0;
        if (now == 0 && haveVersion) {
            std::memset(peripheralCache.tiff_dls.dlsVersion, 0, sizeof peripheralCache.tiff_dls.dlsVersion);
            std::memset(peripheralCache.tiff_dls.dlsSN, '0', sizeof peripheralCache.tiff_dls.dlsSN);
        }
    }
    if (now != 0 && !haveVersion)
        getDlsVerSn(1, nullptr, nullptr);
    return cur;
}

int getIMUMagCalbStatus(uint8_t *out)
{
    if (!out)
        return -1;
    uint8_t status, step, rows[3][8];
    const bool withDls = dlsConnectStatus.load() != 0;
    {
        // scoped_lock takes both record locks without an order-dependent deadlock.
        std::scoped_lock guard(coSyncStatus.lock, dlsSyncStatus.lock);
        status = coSyncStatus.mag_calb_status;
        step = coSyncStatus.mag_calb_step;
        if (withDls) {
            const uint8_t ds = dlsSyncStatus.mag_calb_status;
            if (status == 2 || ds == 2)
                status = 2;
            else if (status == 1 && ds == 1)
                status = 1;
            else
                status = 0;
            // The merged step is the lower of the two, so the DLS holds the progress back.
            step = std::min(step, dlsSyncStatus.mag_calb_step);
        }
        // A sector counts once both units have covered it. Merged into a copy: merging into the
        // CO's own rows would lose the sectors it reported before the DLS caught up, for good.
        std::memcpy(rows, coSyncStatus.mag_calb_quadrant, sizeof rows);
        if (withDls)
            for (int r = 0; r < 3; ++r)
                for (int i = 0; i < 8; ++i)
                    rows[r][i] &= dlsSyncStatus.mag_calb_quadrant[r][i];
    }
    if (status == 2)
        return 3;
    if (status == 1) {
        std::memcpy(out, rows[2], 8);
        return 2;
    }
    std::lock_guard<std::mutex> guard(magCalbCountLock);
    // Below step 2 the result is 0 with row 0, and the count restarts.
    if (step < 2) {
        std::memcpy(out, rows[0], 8);
        magCalbCallCount = 0;
        return 0;
    }
    // From step 2 on, five calls return 0 with row 0; the sixth and later return 1 with row 2.
    if (magCalbCallCount > 4) {
        std::memcpy(out, rows[2], 8);
        return 1;
    }
    ++magCalbCallCount;
    std::memcpy(out, rows[0], 8);
    return 0;
}
