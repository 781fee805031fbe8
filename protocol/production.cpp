// The production link: servers, command thread, handler table, identity writers, calibration
// sub-commands and ageing reports.
#include "production.h"

#include "capture.h"
#include "capture_state.h"
#include "command_set.h"
#include "config.h"
#include "config_db.h"
#include "file_transfer.h"
#include "fpga.h"
#include "health.h"
#include "image_transmit.h"
#include "log.h"
#include "mempool.h"
#include "msgbox.h"
#include "peripheral_cache.h"
#include "picture_make.h"
#include "rootpath.h"
#include "service_thread.h"
#include "storage.h"
#include "sysutils.h"
#include "trigger_mode.h"
#include "vtxexec.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t PRODUCT_CMD_PROTOCOL_MAX = 300; // also the read size of the command server
// Size of the channel's stream receive buffer, which each recv on the media server fills.
constexpr uint32_t PRODUCT_STREAM_RECV_MAX = 1024;
constexpr auto SERVER_RETRY = 6s;
constexpr auto MEDIA_RELISTEN_PAUSE = 1s;
// Counting the 1 s pause before the polls, a calibration picture gets about 1 + 11 × 0.3 = 4.3 s
// to finish.
constexpr int PICTURE_POLLS = 11; // of 300 ms after the trigger
constexpr auto PICTURE_POLL = 300ms;
// 151 polls of 100 ms give a format about 15 s.
constexpr int FORMAT_POLLS = 151; // of 100 ms
constexpr auto FORMAT_POLL = 100ms;
// 20 tries 0.5 s apart give the file count about 10 s.
constexpr int COUNT_TRIES = 20; // of 0.5 s
constexpr auto COUNT_PAUSE = 500ms;
constexpr uint32_t AGING_INTERVAL_MIN_S = 1; // the timed trigger refuses anything shorter
// The gap after the first ageing report is 500 ms longer than the interval.
constexpr auto AGING_FIRST_EXTRA = 500ms;
// applyTriggerMode waits up to 3 s and checks every 50 ms.
constexpr auto TRIGGER_APPLY_WAIT = 3s;
constexpr auto TRIGGER_APPLY_POLL = 50ms;
constexpr const char *TIF_COUNT_CMD = "ls -lR /run/media/mmcblk0p1/ | grep '.tif' |wc -l";
// Event codes carried by LINK_PRODUCT_EVT records. The command thread switches _productLink on or
// off by them.
constexpr uint32_t PRODUCT_EVT_LINK_ON = 1;
constexpr uint32_t PRODUCT_EVT_LINK_OFF = 2;

// ---- the service's state ----

ApiProtocolHandle *productChannel = nullptr; // productApiHandle points at it while in service
// tcpMain serves commands, cmdThread runs calibration and ageing, mediaThread takes the station's
// file commands, and fileThread sends files. The last two start only when the start mode is not 0.
ServiceThread tcpMain, cmdThread, mediaThread, fileThread;
// The command thread's box, which carries calibration requests and link events.
threadMsgBoxHandleInfo productThreadMsgBoxHandle;

std::mutex productionlock; // sends on the command client and its closing
// A client descriptor is -1 while no station is connected, and the send functions check it under
// the same lock.
int client_sock = -1;
int listen_sock = -1;
std::mutex mediaLock; // sends on the media client and its closing
int client_media_sock = -1;
int listen_media_sock = -1;

// Requested ports, read when a server thread starts listening. A value of 0 lets the system
// choose.
std::atomic<uint16_t> wantedCmdPort {PRODUCTION_CMD_PORT};
std::atomic<uint16_t> wantedMediaPort {PRODUCTION_MEDIA_PORT};
// Ports actually bound, or 0 while nothing is listening. They come from getsockname, so a
// requested port of 0 reports the port the system chose.
std::atomic<uint16_t> boundCmdPort {0};
std::atomic<uint16_t> boundMediaPort {0};

// Command thread only.
bool _productAging = false;
bool _productLink = false;
// Seconds between ageing reports. It is also the command thread's idle wait while a link is up.
uint32_t TimeInterval_test = 3; // s
// Kept between reports so that send_number keeps counting.
productionAgingMsgInfo aging_info {};

// Returns a fresh copy of the loaded configuration on each call.
CONFIGURATION settings()
{
    CONFIGURATION c {};
    getConfig(&c);
    return c;
}

// Without a channel the answer is dropped.
void answer(ApiProtocolHandle *channel, uint8_t cmdID, const void *payload, uint16_t len)
{
    if (channel)
        sendApiProtocolCameraFrame(channel, cmdID, static_cast<const uint8_t *>(payload), len);
}

void answerByte(ApiProtocolHandle *channel, uint8_t cmdID, uint8_t result) { answer(channel, cmdID, &result, 1); }

// Leaves the variable at -1, so closing it a second time does nothing.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// ---- servers ----

// A listening TCP socket on `addr`:`port` with the link's keep-alive timing, or -1.
int openServer(in_addr addr, uint16_t port, int keepInterval, const char *bindError, const char *listenError,
               std::atomic<uint16_t> &bound)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // Keep-alive settings: 5 s idle, then 3 probes keepInterval apart. For the command server that
    // is 5 + 3 × 2 = 11 s; for the media server, 5 + 3 × 3 = 14 s.
    int on = 1, idle = 5, count = 3;
    int reuse = ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // This line is printed only when listening on the default media port.
    if (port == PRODUCTION_MEDIA_PORT)
        std::printf("1-open api media TCP server setsockopt %d\n", reuse);
    // Accepted connections inherit these: a station that vanishes is noticed within about 11 s.
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &keepInterval, sizeof keepInterval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = addr;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::printf("%s", bindError);
        lg_printf(LG_LOG_ERROR, "production: cannot listen on %s:%u: %s\n", inet_ntoa(addr), port,
                  std::strerror(errno));
        ::close(s);
        return -1;
    }
    // A backlog of 1, matching the single client slot of each server.
    if (::listen(s, 1) != 0) {
        std::printf("%s", listenError);
        ::close(s);
        return -1;
    }
    // Reads back the bound port; it differs from `port` only when 0 was requested.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    bound = ntohs(a.sin_port);
    return s;
}

// Loopback on a virtual board (a non-empty board root); otherwise the configured factory address,
// when it is valid.
in_addr bindAddress()
{
    const CONFIGURATION c = settings();
    return productionBindAddress(c.factoryIP, !boardRoot().empty());
}

// Until a listening socket is made or the thread is stopped (-1).
int listenRetrying(const StopToken &stop, const char *attempt, uint16_t port, int keepInterval, const char *bindError,
                   const char *listenError, std::atomic<uint16_t> &bound)
{
    // The address is read again on each attempt, so a factory address set in the meantime takes
    // effect. Failures are retried every 6 s until a stop.
    for (;;) {
        std::printf("%s", attempt);
        int s = openServer(bindAddress(), port, keepInterval, bindError, listenError, bound);
        if (s >= 0)
            return s;
        if (stop.sleepFor(SERVER_RETRY))
            return -1;
    }
}

// One client at a time: -1 when stopped.
int acceptClient(int ls, const StopToken &stop)
{
    // -1 from waitReadable means stopped. Any other value except 1 is a poll problem and gets a
    // 100 ms pause.
    for (;;) {
        int r = stop.waitReadable(ls, -1);
        if (r == -1)
            return -1;
        if (r != 1) {
            if (stop.sleepFor(100ms))
                return -1;
            continue;
        }
        int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            return c;
        // Out of descriptors or the like: try again a little later rather than spin.
        if (stop.sleepFor(100ms))
            return -1;
    }
}

void productionTcpMain(const StopToken &stop)
{
    int ls = listenRetrying(stop, "production server start...\n", wantedCmdPort, 2, "bind error\n", "listen error\n",
                            boundCmdPort);
    if (ls < 0)
        return;
    {
        // Stored under the lock so that stopProductionServer can close it.
        std::lock_guard<std::mutex> g(productionlock);
        listen_sock = ls;
    }
    // The channel was opened before this thread started, and it is closed only after the thread
    // has been stopped.
    ApiProtocolHandle *ch = productChannel;
    uint8_t buf[PRODUCT_CMD_PROTOCOL_MAX];
    for (;;) {
        std::printf("productionTcpMain: wait client connect...\n");
        int c = acceptClient(ls, stop);
        if (c < 0)
            break;
        {
            std::lock_guard<std::mutex> g(productionlock);
            // Stored under the lock so that sendToProductionClient can answer on it.
            client_sock = c;
        }
        std::printf("productionTcpMain: client connect, client_sock = %d\n", c);
        bool stopped = false;
        for (;;) {
            int r = stop.waitReadable(c, -1);
            // -1 is a stop and ends both loops. A lost client instead leads on to accepting the
            // next one.
            if (r == -1) {
                stopped = true;
                break;
            }
            // A poll error counts as a lost connection, as a failed read does.
            ssize_t n = r == 1 ? ::recv(c, buf, sizeof buf, 0) : -1;
            if (n <= 0) {
                std::printf("client lost \n");
                break;
            }
            ch->ApiFrameParse(ch, buf, static_cast<uint16_t>(n));
        }
        {
            // Closed under the lock, so no send is running on it and none can start on the old
            // descriptor.
            std::lock_guard<std::mutex> g(productionlock);
            closeFd(client_sock);
        }
        if (stopped)
            break;
    }
}

// A peer's file command in `n` received bytes, handed to the channel's transmit loop.
bool handMediaCommand(ApiProtocolHandle *ch, ssize_t n)
{
    uint32_t cmd = 0, frameId = 0;
    // A zero from the parser means the bytes held no file command. A command the box cannot take
    // is logged, but the bytes still count as handled.
    if (ch->parseApiFileRecv(ch, ch->streamRecv, static_cast<uint16_t>(n), &cmd, &frameId) == 0)
        return false;
    if (!postApiFileCommand(ch, cmd, frameId))
        lg_printf(LG_LOG_ERROR, "production media: file command %u dropped, no file transfer\n", cmd);
    lg_printf(LG_LOG_DEBUG, "@@@[API Media]: cmd: 0x%02x, pkt len %d, frameId: %d\n", cmd, static_cast<int>(n),
              static_cast<int>(frameId));
    return true;
}

void ProductMediaCmdProcThread(const StopToken &stop)
{
    int ls = listenRetrying(stop, "openApiMediaServer1...\n", wantedMediaPort, 3, "api media TCP server bind error\n",
                            "api media TCP server listen error\n", boundMediaPort);
    if (ls < 0)
        return;
    {
        std::lock_guard<std::mutex> g(mediaLock);
        listen_media_sock = ls;
    }
    ApiProtocolHandle *ch = productChannel;
    for (;;) {
        std::printf("wait api media client...\n");
        int c = acceptClient(ls, stop);
        if (c < 0)
            return;
        {
            std::lock_guard<std::mutex> g(mediaLock);
            client_media_sock = c;
        }
        std::printf("api media client connect, client_media_sock = %d\n", c);
        bool stopped = false;
        for (;;) {
            int r = stop.waitReadable(c, -1);
            if (r == -1) {
                stopped = true;
                break;
            }
            // Each read goes straight into the channel's stream receive buffer, at most
            // streamRecvMax bytes.
            ssize_t n = r == 1 ? ::recv(c, ch->streamRecv, ch->streamRecvMax, 0) : -1;
            if (n <= 0) {
                std::printf("client lost \n");
                break;
            }
            lg_printf(LG_LOG_DEBUG, "apiMediaSocketTcpClientFd1\r\n");
            lg_printf(LG_LOG_DEBUG, "Production:TCP cmd data received length = %d\n", static_cast<int>(n));
            if (handMediaCommand(ch, n))
                lg_printf(LG_LOG_DEBUG, "client recvfrom take %d\n", static_cast<int>(n));
            else
                std::printf("@@@[API Media]: parseApiFileRecv error, recv_len: %d\n", static_cast<int>(n));
        }
        {
            std::lock_guard<std::mutex> g(mediaLock);
            closeFd(client_media_sock);
        }
        // After a lost media client there is a 1 s pause before the next accept; a stop during the
        // pause ends the thread.
        if (stopped || stop.sleepFor(MEDIA_RELISTEN_PAUSE))
            return;
    }
}

// ---- calibration and ageing (command thread) ----

void sleepUnlessStopped(const StopToken &stop, std::chrono::milliseconds d) { stop.sleepFor(d); }

// A manual exposure the sensors can take: every time above 0 and at most the manual ceiling,
// every gain from 1 to 128. Anything else (a NaN among them) would reach the register conversions.
bool manualExposureValid(const productionCalibMsgInfo &req)
{
    // One bad sensor refuses the whole request. Example: a time of 0 ms, or a gain of 0.5, on any
    // sensor.
    for (int i = 0; i < CMOS_NUM; ++i) {
        const float t = req.fExposureTime[i];
        const float g = req.fGain[i];
        if (!std::isfinite(t) || t <= 0.0f || t > PRODUCT_CALIB_CEILING_MS || !std::isfinite(g) || g < 1.0f ||
            g > PRODUCT_GAIN_MAX)
            return false;
    }
    return true;
}

// Validation comes first, so a refused request leaves the configuration and the FPGA untouched.
// Then manual mode is stored and enabled, the manual ceiling is set, and each sensor's gain and
// time are written.
bool setManualExposure(const productionCalibMsgInfo &req)
{
    if (!manualExposureValid(req)) {
        lg_printf(LG_LOG_ERROR,
                  "production: manual exposure refused: each time must be above 0 and at most %.1f ms, each gain "
                  "1 to %.0f\n",
                  static_cast<double>(PRODUCT_CALIB_CEILING_MS), static_cast<double>(PRODUCT_GAIN_MAX));
        return false;
    }
    updateConfiguration([](CONFIGURATION &c) { c.manuExposure = 1; });
    setFPGAManuExposureGain(true);
    float ceiling = PRODUCT_CALIB_CEILING_MS;
    setFPGAUpperIntegralTime(&ceiling);
    for (int i = 0; i < CMOS_NUM; ++i) {
        setFPGAOneChannelGain(i, req.fGain[i]);
        setFPGAOneChannelExpTime(i, req.fExposureTime[i]);
    }
    return true;
}

void setAutomaticExposure()
{
    // The automatic ceiling is set before manual mode is cleared in the configuration and in the
    // FPGA.
    float ceiling = PRODUCT_AUTO_CEILING_MS;
    setFPGAUpperIntegralTime(&ceiling);
    updateConfiguration([](CONFIGURATION &c) { c.manuExposure = 0; });
    setFPGAManuExposureGain(false);
}

// One saved picture: the capture is asked to be saved (on the ground every capture is otherwise a
// preview only), one trigger is fired and the capture must be routed to saving and finish.
int32_t takeCalibrationPicture(const productionCalibMsgInfo &req, const StopToken &stop)
{
    // Any ExposureMode other than 0 means manual. A refused manual exposure fails the picture
    // before any trigger fires.
    if (req.ExposureMode != 0) {
        if (!setManualExposure(req))
            return -1;
    } else {
        setAutomaticExposure();
    }
    // Waits 1 s after the exposure change, then clears the result, asks for the capture to be
    // saved and fires one trigger.
    sleepUnlessStopped(stop, 1s);
    setPreviewTriggerResult(false);
    setPreviewTriggerFlag(true);
    tri_capature_IO(TRI_IN, 0);
    sleepUnlessStopped(stop, 1s);
    for (int i = 0; i < PICTURE_POLLS && !stop.stopRequested(); ++i) {
        // Success needs both the trigger flag cleared and the preview result set; until then
        // polling goes on.
        if (!getTriggerFlag() && getPreviewTriggerResult())
            return 0;
        sleepUnlessStopped(stop, PICTURE_POLL);
    }
    // Not taken: the request must not turn a later capture into a saved one.
    setPreviewTriggerFlag(false);
    return -1;
}

int32_t formatCard(const StopToken &stop)
{
    // Formatting starts only when getSDFormatEnable answers 1.
    if (getSDFormatEnable() != 1) {
        std::printf("Production: format storage failed\n");
        return -1;
    }
    beginToFormatSDCard();
    int state = SD_FORMAT_RUNNING;
    // Polls while the state is still running, at most 151 times. A stop makes each pause return at
    // once, so the loop ends quickly with the last state read.
    for (int i = 0; i < FORMAT_POLLS && state == SD_FORMAT_RUNNING; ++i) {
        sleepUnlessStopped(stop, FORMAT_POLL);
        state = getFormatSDResult();
    }
    // Only SD_FORMAT_DONE counts as success. A state still running after the polls, or any other
    // state, gives -1.
    return state == SD_FORMAT_DONE ? 0 : -1;
}

// Asks the trigger thread to reload and gives it a few seconds to run `mode`. A request that comes
// while the thread is still applying an earlier one is cleared with it, unapplied: it is raised again.
void applyTriggerMode(int mode, const StopToken &stop)
{
    setConfigWriteOkFlag(true);
    const auto until = Clock::now() + TRIGGER_APPLY_WAIT;
    while (Clock::now() < until && !stop.stopRequested()) {
        // Done once the trigger thread reports the requested mode and has cleared the write flag.
        if (getModeSwitchStruct(nullptr) == mode && !getConfigWriteOkFlag())
            return;
        // A cleared flag without the requested mode means the request was taken together with an
        // earlier one, so it is raised again.
        if (!getConfigWriteOkFlag())
            setConfigWriteOkFlag(true);
        sleepUnlessStopped(stop, TRIGGER_APPLY_POLL);
    }
}

// Writes the timed-trigger settings: the interval as "%f" text (so 3 becomes "3.000000"), a
// minimum valid altitude of 0, and photo mode 1.
void setTimedAging(uint32_t interval)
{
    char text[32];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(interval));
    UpdateConfigDirect("trigger", "TimeInterval", text);
    std::snprintf(text, sizeof text, "%f", 0.0);
    UpdateConfigDirect("trigger", "MinValidAltitude", text);
    UpdateConfigDirect("trigger", "PhotoMode", "1");
}

uint32_t tifCount(const StopToken &stop)
{
    int n = -1;
    // Stops at the first count that is not negative. A negative count is a failed run and is tried
    // again after 0.5 s.
    for (int i = 0; i < COUNT_TRIES && n < 0 && !stop.stopRequested(); ++i) {
        n = getFileCount(TIF_COUNT_CMD);
        std::printf("tif pipenum = %d\n", n);
        if (n < 0)
            sleepUnlessStopped(stop, COUNT_PAUSE);
    }
    // A count that never came back is reported as 0.
    return n < 0 ? 0u : static_cast<uint32_t>(n);
}

// next is when the next ageing report is due. first marks the report after which the extra 500 ms
// is added.
struct AgingClock {
    Clock::time_point next;
    bool first = true;
};
AgingClock agingClock;

void runCalibration(ApiProtocolHandle *ch, const productionCalibMsgInfo &req, const StopToken &stop)
{
    std::printf("### recv calib pkt %d\n", req.iCmd);
    int32_t result = -1;
    // Each sub-command sets result to 0 on success or -1 on failure. An unknown sub-command leaves
    // it at -1.
    switch (req.iCmd) {
    case PRODUCT_CALIB_PICTURE: result = takeCalibrationPicture(req, stop); break;
    case PRODUCT_CALIB_FORMAT: result = formatCard(stop); break;
    case PRODUCT_CALIB_NOTHING:
    case PRODUCT_CALIB_NOTHING_TOO: result = 0; break;
    // TIFF: photo mode 0, TIFF format in both the parameter and the stored configuration, then a
    // trigger-thread reload into off.
    case PRODUCT_CALIB_TIFF:
        UpdateConfigDirect("trigger", "PhotoMode", "0");
        setPhotoFormatPara(PARA_PIC_TIFF);
        UpdateConfigDirect("config", "PhotoFormatType", "0");
        applyTriggerMode(TRI_MODE_OFF, stop); // the trigger thread leaves the stored mode only on a reload
        result = 0;
        break;
    case PRODUCT_CALIB_AGING_START: {
        const uint32_t interval = req.TimeInterval; // a copy: the record is packed
        // An interval of 0 becomes 1 s.
        TimeInterval_test = std::max(interval, AGING_INTERVAL_MIN_S);
        setTimedAging(TimeInterval_test);
        applyTriggerMode(TRI_MODE_TIME, stop);
        _productAging = true;
        // next is set to now, so the first report goes out on the command thread's next pass.
        agingClock = AgingClock {Clock::now(), true};
        lg_printf(LG_LOG_DEBUG, "start Aging ...\n");
        result = 0;
        break;
    }
    case PRODUCT_CALIB_AGING_STOP:
        // Photo mode 0 and trigger off end the timed captures, and clearing _productAging stops
        // the reports.
        UpdateConfigDirect("trigger", "PhotoMode", "0");
        applyTriggerMode(TRI_MODE_OFF, stop);
        _productAging = false;
        lg_printf(LG_LOG_DEBUG, "stop Aging ...\n");
        result = 0;
        break;
    case PRODUCT_CALIB_EXPOSURE: result = setManualExposure(req) ? 0 : -1; break;
    default: break; // 3 and unknown sub-commands: -1
    }

    // An answer is sent for every sub-command, failed ones included. It carries the serial number
    // and each sensor's present gain and exposure time.
    productionCalibResultMsgInfo ack {};
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    std::memcpy(ack.chSN, info.productID, sizeof ack.chSN);
    FPGAStatusData st {};
    getIntegralGain(&st);
    getIntegralTime(&st);
    for (int i = 0; i < CMOS_NUM; ++i) {
        ack.fGain[i] = static_cast<float>(st.integralGain[i]);
        ack.fExposureTime[i] = st.integralTime[i];
    }
    ack.iCmdRet = result;
    // Format and exposure answers leave iFileCount at 0 and skip the count, which can take up to
    // 10 s.
    if (req.iCmd != PRODUCT_CALIB_FORMAT && req.iCmd != PRODUCT_CALIB_EXPOSURE)
        ack.iFileCount = tifCount(stop);
    answer(ch, API_CMD_SET_CAM_CALIB, &ack, sizeof ack);
    lg_printf(LG_LOG_DEBUG, "pkt calib ack %d\n", result);
}

// Zero-fills out, then copies up to n bytes. An input that fills out completely leaves it
// unterminated.
void copySerial(char *out, std::size_t n, const char *in, std::size_t inLen)
{
    std::memset(out, 0, n);
    std::memcpy(out, in, std::min(n, inLen));
}

void ProductionAging(ApiProtocolHandle *ch)
{
    productionAgingMsgInfo &a = aging_info;
    // send_number goes up by one per report, starting from 0 after startProductionServer resets
    // aging_info.
    a.send_number = a.send_number + 1;
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    copySerial(a.camera_sn, sizeof a.camera_sn, info.productID, sizeof info.productID);
    a.trigger_number = getPicSaveIndex();
    TemperatureInfo temps {};
    getTemperatureInfo(&temps);
    a.cpu_temp = temps.cpuTemperature;
    float baro = 0;
    getBmp280Temp(&baro);
    a.board_temp = baro;
    const FPGAStatusData st = CaptureState::instance().fpgaStatus();
    // The record has 8 FPGA temperature slots; slots past CMOS_NUM are set to 0.
    for (int i = 0; i < 8; ++i)
        a.fpga_temp[i] = i < CMOS_NUM ? st.fpgaTemp[i] : 0.0f;
    SDStatus sd {};
    getcameraSdStatus(&sd);
    a.sd_free_capacity = sd.freeCapacity;
    a.camera_status = getCameraStatus();
    {
        // The MCU and DLS readings are copied while the TiffLockGuard is held.
        TiffLockGuard guard;
        const m_co_mcu_info &co = peripheralCache.tiff_comcu;
        a.mcu_imu_pa = co.mcu_baro.imu_pa;
        a.mcu_imu_height = co.mcu_baro.agl_altitude;
        a.mcu_imu_roll = co.mcu_imu.imu_roll;
        a.mcu_imu_pitch = co.mcu_imu.imu_pitch;
        a.mcu_imu_yaw = co.mcu_imu.imu_yaw;
        const m_dls_info &dls = peripheralCache.tiff_dls;
        copySerial(a.dls_sn, sizeof a.dls_sn, dls.dlsSN, sizeof dls.dlsSN);
        a.dls_imu_pa = dls.mcu_baro.imu_pa;
        a.dls_imu_height = dls.mcu_baro.agl_altitude;
        a.dls_imu_roll = dls.mcu_imu.imu_roll;
        a.dls_imu_pitch = dls.mcu_imu.imu_pitch;
        a.dls_imu_yaw = dls.mcu_imu.imu_yaw;
        std::memcpy(a.dls_irradiance, dls.dls_irradiance, sizeof a.dls_irradiance);
    }
    answer(ch, API_CMD_SET_CAM_AGING, &a, sizeof a);
}

// Only a calibration packet owns a 1K block. The pointer is cleared in every case, so a second
// call frees nothing.
void freeProductMsg(MsgBoxMsgInfo &msg)
{
    if (msg.msg_type == LINK_PRODUCT_PKT && msg.production)
        memp_free(MEMP_1K, msg.production);
    msg.production = nullptr;
}

// Waits on its box with a timeout that depends on the state. During ageing it waits until the next
// report is due; with a link and no ageing it waits TimeInterval_test seconds; otherwise it waits
// forever. Example with a 3 s interval: a report at the start, the next 3.5 s later, then one
// every 3 s.
void ProductionCmdProcessThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = productChannel;
    for (;;) {
        int waitMs = -1;
        if (_productAging) {
            const auto now = Clock::now();
            if (now >= agingClock.next) {
                ProductionAging(ch);
                // Counted from when this report went out, not from its due time.
                agingClock.next = now + std::chrono::seconds(TimeInterval_test) +
                    (agingClock.first ? std::chrono::milliseconds(AGING_FIRST_EXTRA) : 0ms);
                agingClock.first = false;
            }
            // Rounded up to whole milliseconds, so the thread does not wake just before the due
            // time. It is clamped at 0 when the report is already due.
            waitMs =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(agingClock.next - Clock::now()).count());
            waitMs = std::max(waitMs, 0);
        } else if (_productLink) {
            // With a link and no ageing, the thread only wakes every TimeInterval_test seconds; a
            // timeout does nothing more.
            waitMs = static_cast<int>(TimeInterval_test * 1000);
        }
        MsgBoxMsgInfo msg {};
        int r = fetchMsgUntilStop(&productThreadMsgBoxHandle, &msg, sizeof msg, waitMs, stop);
        if (r == MSGBOX_STOPPED)
            return;
        // Timeouts and short reads go straight back to working out the wait.
        if (r != static_cast<int>(sizeof msg))
            continue;
        std::printf("received product msg\n");
        std::printf("msg->msg_type = %d\n", static_cast<int>(msg.msg_type));
        if (msg.msg_type == LINK_PRODUCT_PKT && msg.production) {
            productionCalibMsgInfo req;
            // The request is copied out of its block, and the block is freed after handling.
            std::memcpy(&req, msg.production, sizeof req);
            runCalibration(ch, req, stop);
        } else if (msg.msg_type == LINK_PRODUCT_EVT) {
            // Any other event value is ignored.
            if (msg.productEvt == PRODUCT_EVT_LINK_ON)
                _productLink = true;
            else if (msg.productEvt == PRODUCT_EVT_LINK_OFF)
                _productLink = false;
        }
        freeProductMsg(msg);
    }
}

// ---- identity ----

int updateInfo(const char *key, const std::string &text) { return UpdateInfoDirect("info", key, text.c_str()); }

// One identity command: the check, the write, the two messages and the one-byte answer.
void identityCommand(ApiProtocolHandle *ch, uint8_t code, bool valid, const std::string &why, const char *what,
                     const std::function<int()> &store, const char *ok, const char *failed)
{
    // The result is 1 only when the value is valid and store returns 0. A refusal is logged with
    // its reason, and store is not called.
    uint8_t result = 0;
    if (!valid)
        lg_printf(LG_LOG_ERROR, "production: %s refused: %s\n", what, why.c_str());
    else
        result = store() == 0 ? 1 : 0;
    lg_printf(LG_LOG_ERROR, "%s", result ? ok : failed);
    answerByte(ch, code, result);
}

bool isTextByte(uint8_t c)
{
    // Only ASCII letters, digits, '-' and '_' pass.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// Reads the stored start mode; the loaded one when the database cannot tell.
uint8_t storedStartMode()
{
    SettingsDb db;
    char text[CONFIG_TEXT_BUF] = {};
    // The database value is used when it can be read and is not empty. Text that does not start
    // with digits gives 0.
    if (db.open(CONFIG_DB_PATH) == 0 && ReadDBItemByName(db.get(), "config", "AppType", text, sizeof text - 1) == 0 &&
        text[0] != 0)
        return static_cast<uint8_t>(std::strtoul(text, nullptr, 10));
    return settings().appType;
}

// A code's slot in the array of its zone, the zone given by its first code.
constexpr int slotOf(int code, int zoneFirst) { return code - zoneFirst; }

// Builds two constant tables. User mode gets only the start-mode handler; factory mode adds the
// identity, calibration, transmit, band and shell handlers. Every other slot stays null.
constexpr apisFunctionInfo makeProductionTable(bool factory)
{
    apisFunctionInfo t {};
    t.protocolProduction[slotOf(API_CMD_SET_CAM_START_MODE, API_CMD_SET_CAM_SN)] = protocolSetStartMode;
    if (!factory)
        return t;
    // The camera-info array is indexed by the code itself.
    t.protocolCameraInfo[API_CMD_GET_CAMERA_SN] = protocolGetCameraSn;
    t.protocolCameraInfo[API_CMD_GET_BAND_INFO] = protocolGetCameraWaveBand;
    t.protocolTransmitControl[slotOf(API_CMD_IMAGE_TRANSMIT, API_CMD_IMAGE_TRANSMIT)] = protocolSetImageTransmit;
    t.protocolTransmitControl[slotOf(API_CMD_SET_TRANSMIT_TAG, API_CMD_IMAGE_TRANSMIT)] = protocolSetImageTransmitTag;
    t.protocolTransmitControl[slotOf(API_CMD_GET_TRANSMIT_TAG, API_CMD_IMAGE_TRANSMIT)] = protocolGetImageTransmitTag;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_SN, API_CMD_SET_CAM_SN)] = protocolSetCameraSN;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_IP, API_CMD_SET_CAM_SN)] = protocolSetProductionIP;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_MAC, API_CMD_SET_CAM_SN)] = protocolSetNetMac;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_CALIB, API_CMD_SET_CAM_SN)] = protocolProductionCalibration;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_VER, API_CMD_SET_CAM_SN)] = protocolSetSoftwareVersion;
    t.protocolProduction[slotOf(API_CMD_SET_CAM_BAND_INFO, API_CMD_SET_CAM_SN)] = protocolSetBandInfo;
    t.protocolProduction[slotOf(API_CMD_SET_NET_TEST, API_CMD_SET_CAM_SN)] = protocolSetCameraNetTest;
    t.protocolExtendFunction[slotOf(API_CMD_SHELL_REBOOT, API_CMD_SHELL_REBOOT)] = protocolSetCameraReboot;
    t.protocolExtendFunction[slotOf(API_CMD_SHELL_SYNC, API_CMD_SHELL_REBOOT)] = protocolSetCameraSync;
    return t;
}
// Both tables are built at compile time, and loadProductionFunction points a channel at one of
// them.
constexpr apisFunctionInfo userModeTable = makeProductionTable(false);
constexpr apisFunctionInfo factoryModeTable = makeProductionTable(true);

} // namespace

// ---- identity checks ----

bool productionSerialText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why)
{
    // Expects exactly 12 bytes: 1 to 12 text bytes, then only NULs. Example: "AB-12" followed by
    // seven NULs gives "AB-12"; "AB", a NUL, then "C" fails at byte 3.
    if (!bytes || len != 12) {
        why = "a serial number request carries 12 bytes, not " + std::to_string(len);
        return false;
    }
    std::size_t n = 0;
    while (n < len && bytes[n] != 0)
        ++n;
    if (n == 0) {
        why = "the serial number is empty";
        return false;
    }
    for (std::size_t i = 0; i < len; ++i) {
        // Each byte before the first NUL must be a text byte, and each byte after it must be NUL.
        if (i < n ? !isTextByte(bytes[i]) : bytes[i] != 0) {
            why = "byte " + std::to_string(i) + " is not a letter, digit, '-' or '_' of a NUL-padded serial number";
            return false;
        }
    }
    text.assign(reinterpret_cast<const char *>(bytes), n);
    return true;
}

bool productionIpText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why)
{
    if (!bytes || len != 4) {
        why = "an address request carries 4 bytes, not " + std::to_string(len);
        return false;
    }
    if (bytes[0] == 0 || bytes[0] == 127 || bytes[0] >= 224 || bytes[3] == 0 || bytes[3] == 255) {
        why = "not a host address (0.x, 127.x, multicast, reserved, a network or a broadcast address)";
        return false;
    }
    char t[16];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    text = t;
    return true;
}

bool productionMacText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why)
{
    if (!bytes || len != 6) {
        why = "a MAC address request carries 6 bytes, not " + std::to_string(len);
        return false;
    }
    bool zero = true;
    for (std::size_t i = 0; i < len; ++i)
        zero = zero && bytes[i] == 0;
    if (zero) {
        why = "the MAC address is all zero";
        return false;
    }
    // The low bit of the first byte is the group bit, so 01:00:5e:… and ff:ff:… both fail.
    if (bytes[0] & 0x01) {
        why = "a multicast (or broadcast) MAC address cannot name one camera";
        return false;
    }
    char t[24];
    // Each byte is written in hex without leading zeros: 02 0A 35 … gives "2:a:35:…".
    std::snprintf(t, sizeof t, "%x:%x:%x:%x:%x:%x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    text = t;
    return true;
}

bool productionVersionText(const uint8_t *bytes, std::size_t len, std::string &text, std::string &why)
{
    if (!bytes || len != 3) {
        why = "a version request carries 3 bytes, not " + std::to_string(len);
        return false;
    }
    char t[16];
    // Example: 1 2 3 gives "V1.2.3" (6 characters) and is accepted; 10 20 30 gives "V10.20.30" (9)
    // and is refused. The longest text, "V255.255.255", is 12 characters and still fits t.
    int n = std::snprintf(t, sizeof t, "V%d.%d.%d", bytes[0], bytes[1], bytes[2]);
    // The camera keeps 8 characters of it; a longer text would come back cut at the next start.
    if (n > static_cast<int>(sizeof(CAMERA_PRODUCT_INFO::productSoftwareVer))) {
        why = std::string(t) + " is longer than the 8 characters of the version field";
        return false;
    }
    text = t;
    return true;
}

bool productionBandValue(uint16_t nm, std::string &why)
{
    // A value is accepted only when it equals the band of some entry in bandVal.
    for (const bandMsg &b : bandVal)
        if (b.band == nm)
            return true;
    why = std::to_string(nm) + " nm is not a band of the camera's band table";
    return false;
}

// ---- handlers ----

void protocolSetCameraSN(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::string text, why;
    // Each identity handler validates the payload, then identityCommand stores the text under its
    // info key and answers with one byte.
    bool valid = productionSerialText(payload, len, text, why);
    identityCommand(
        channel, API_CMD_SET_CAM_SN, valid, why, "serial number", [&] { return updateInfo("SN", text); },
        "Set camera SN OK\n", "Set camera SN failed\n");
}

void protocolSetProductionIP(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::string text, why;
    bool valid = productionIpText(payload, len, text, why);
    identityCommand(
        channel, API_CMD_SET_CAM_IP, valid, why, "production address", [&] { return updateInfo("ProLocalIP", text); },
        "Set production IP OK\n", "Set production IP failed\n");
}

void protocolSetNetMac(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::string text, why;
    bool valid = productionMacText(payload, len, text, why);
    identityCommand(
        channel, API_CMD_SET_CAM_MAC, valid, why, "MAC address", [&] { return updateInfo("Mac", text); },
        "Set net Mac OK\n", "Set net Mac failed\n");
}

void protocolSetSoftwareVersion(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::string text, why;
    bool valid = productionVersionText(payload, len, text, why);
    identityCommand(
        channel, API_CMD_SET_CAM_VER, valid, why, "software version",
        [&] { return updateInfo("SoftwareVersion", text); }, "Set software version OK\n",
        "Set software version failed\n");
}

void protocolSetBandInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::string why;
    uint16_t nm[CMOS_NUM] = {};
    // 12 bytes, one little-endian value per sensor. Example: 0x2A 0x02 gives 0x022A = 554.
    bool valid = payload && len == sizeof nm;
    if (!valid)
        why = "a band request carries six 16-bit values, not " + std::to_string(len) + " bytes";
    // Stops at the first value that is not in the band table.
    for (int i = 0; valid && i < CMOS_NUM; ++i) {
        nm[i] = static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
        valid = productionBandValue(nm[i], why);
    }
    identityCommand(
        channel, API_CMD_SET_CAM_BAND_INFO, valid, why, "band list",
        [&] {
            // Every sensor is written even after one write fails, and any failure answers 0.
            int failed = 0;
            for (int i = 0; i < CMOS_NUM; ++i) {
                char key[16];
                std::snprintf(key, sizeof key, "Cmos%dBand", i + 1);
                failed |= updateInfo(key, std::to_string(nm[i])) != 0;
            }
            return failed ? -1 : 0;
        },
        "Set band info OK\n", "Set band info failed\n");
}

void protocolSetStartMode(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Any payload other than exactly one byte is answered with 0.
    if (payload && len == 1) {
        // API_QUERY reads the mode instead of setting it; the answer is then the stored start mode
        // itself, not a success flag.
        if (payload[0] == API_QUERY) {
            result = storedStartMode();
        } else {
            char text[8];
            std::snprintf(text, sizeof text, "%d", payload[0]);
            // Only the database is written here; the channel's handler table is not changed.
            if (UpdateConfigDirect("config", "AppType", text) == 0) {
                lg_printf(LG_LOG_ERROR, "Set start mode OK\n");
                result = 1;
            } else {
                lg_printf(LG_LOG_ERROR, "production: start mode %d not stored\n", payload[0]);
            }
        }
    }
    answerByte(channel, API_CMD_SET_CAM_START_MODE, result);
}

void protocolSetCameraNetTest(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Only a first byte of 1 starts the test server. Any other value, or a failure to start,
    // answers 0.
    if (payload && len >= 1 && payload[0] == 1) {
        // Daemon mode: a missing or failing iperf3 is an error status, not a background job that
        // the shell reports as started.
        if (vtxExec("iperf3 -s -D", 1, nullptr, 0, 1) >= 0)
            result = 1;
        else
            lg_printf(LG_LOG_ERROR, "Failed to start iperf3 tools\n");
    }
    std::printf("set camera iperf3 tools, result = %d\n", result);
    answerByte(channel, API_CMD_SET_NET_TEST, result);
}

void protocolProductionCalibration(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    std::printf("reveced product clibration cmd\n");
    // The zero-filled 1K block belongs to the message from here on. The command thread frees it
    // after handling, stopProductionServer frees any left in the box, and a failed post frees it
    // below. The answer is sent later by runCalibration.
    void *block = memp_calloc(MEMP_1K);
    if (!block) {
        lg_printf(LG_LOG_ERROR, "production: calibration request dropped, no 1K block\n");
        return;
    }
    // A short request leaves the missing fields 0.
    std::memcpy(block, payload, std::min<std::size_t>(payload ? len : 0, sizeof(productionCalibMsgInfo)));
    MsgBoxMsgInfo msg {};
    msg.msg_type = LINK_PRODUCT_PKT;
    msg.production = block;
    if (postMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg) != static_cast<int>(sizeof msg)) {
        lg_printf(LG_LOG_ERROR, "production: calibration request dropped, the command thread does not run\n");
        memp_free(MEMP_1K, block);
    }
    (void)channel;
}

// ---- the service ----

int loadProductionFunction(ApiProtocolHandle *channel, uint8_t appType)
{
    if (!channel)
        return -1;
    // Start mode 0 selects the user table; any other value selects the factory table.
    channel->apisPort = appType == 0 ? &userModeTable : &factoryModeTable;
    return 0;
}

// Loopback unless a real board has a factory address that passes productionIpText; an invalid
// address keeps loopback.
in_addr productionBindAddress(const uint8_t factoryIP[4], bool virtualBoard)
{
    in_addr a {};
    a.s_addr = htonl(INADDR_LOOPBACK);
    if (virtualBoard)
        return a;
    std::string text, why;
    if (productionIpText(factoryIP, 4, text, why))
        ::inet_pton(AF_INET, text.c_str(), &a);
    return a;
}

// Enabled only by the exact text "1". An unreadable database or a missing key means disabled.
bool productionServerEnabled()
{
    SettingsDb db;
    char text[CONFIG_TEXT_BUF] = {};
    if (db.open(CONFIG_DB_PATH) != 0 ||
        ReadDBItemByName(db.get(), "config", PRODUCTION_SERVER_KEY, text, sizeof text - 1) != 0)
        return false;
    return std::strcmp(text, "1") == 0;
}

// Taken when a server thread next starts listening; a server already listening keeps its port.
void setProductionServerPorts(uint16_t cmdPort, uint16_t mediaPort)
{
    wantedCmdPort = cmdPort;
    wantedMediaPort = mediaPort;
}

// 0 until the server is listening.
uint16_t productionCmdPort() { return boundCmdPort; }
uint16_t productionMediaPort() { return boundMediaPort; }

int startProductionServer()
{
    // A second start is refused while the channel exists.
    if (productChannel)
        return -1;
    if (createMsgBox(&productThreadMsgBoxHandle) < 0) {
        lg_printf(LG_LOG_ERROR, "production: cannot make the command thread's box\n");
        return -1;
    }
    // Installed before the channel is opened, so that the channel gets a file object.
    installApiFileTransfer();
    ApiProtocolRegistHandleinfo reg {};
    reg.ApiProtocolSendPort = sendToProductionClient;
    reg.ApiStreamSendPort = sendProductMediaFile;
    reg.cmdProtocolMax = PRODUCT_CMD_PROTOCOL_MAX;
    reg.streamRecvMax = PRODUCT_STREAM_RECV_MAX;
    reg.deviceType = API_ZQ350V2;
    // 10 s without a pull restarts a file. Tries of a failed block send are 500 µs apart, which is
    // rounded up to 1 ms.
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 500;
    reg.openFlag = API_OPEN_FILE_STREAM | API_OPEN_DUP_FILTER;
    reg.fileTransferFlag = 1;
    // 100000 data bytes per block. The largest file, 2467840 bytes, cuts into 2467839 / 100000 + 2
    // = 26 blocks.
    reg.fileTransferBlock = 100000;
    productChannel = openApiChannel(&reg);
    if (!productChannel) {
        lg_printf(LG_LOG_ERROR, "production: cannot open the channel\n");
        stopProductionServer();
        return -1;
    }
    // The start mode is read once here. It chooses the handler table and whether the media and
    // file threads run.
    const uint8_t appType = settings().appType;
    loadProductionFunction(productChannel, appType);
    // The service state is reset before any thread can read it.
    _productAging = false;
    _productLink = false;
    TimeInterval_test = 3;
    aging_info = {};
    boundCmdPort = 0;
    boundMediaPort = 0;
    // Published once the channel is set up, before its threads start.
    productApiHandle = productChannel;
    startServiceThread(tcpMain, "productionTcpMain", productionTcpMain, __FUNCTION__, __LINE__);
    startServiceThread(cmdThread, "ProductionCmdProcessThread", ProductionCmdProcessThread, __FUNCTION__, __LINE__);
    if (appType != 0) {
        startServiceThread(mediaThread, "ProductMediaCmdProcThread", ProductMediaCmdProcThread, __FUNCTION__, __LINE__);
        if (productChannel->fileObj)
            startServiceThread(
                fileThread, "apiMediaFileTransmitThread",
                [](const StopToken &stop) { apiMediaFileTransmitThread(productChannel, stop); }, __FUNCTION__,
                __LINE__);
    }
    return 0;
}

void stopProductionServer()
{
    // productApiHandle is cleared only if it still points at this channel.
    ApiProtocolHandle *expected = productChannel;
    if (expected)
        productApiHandle.compare_exchange_strong(expected, nullptr);
    // The threads are stopped first, so none of them is using a socket, the box or the channel
    // when those are closed below.
    fileThread.stop();
    mediaThread.stop();
    cmdThread.stop();
    tcpMain.stop();
    {
        std::lock_guard<std::mutex> g(productionlock);
        closeFd(client_sock);
        closeFd(listen_sock);
    }
    {
        std::lock_guard<std::mutex> g(mediaLock);
        closeFd(client_media_sock);
        closeFd(listen_media_sock);
    }
    // Requests the command thread never took hand their blocks back.
    if (productThreadMsgBoxHandle.pipefd[0] > 0) {
        MsgBoxMsgInfo msg {};
        // Drains with a 0 ms wait until the box is empty.
        while (fetchMsgByWait(&productThreadMsgBoxHandle, &msg, sizeof msg, 0) == static_cast<int>(sizeof msg))
            freeProductMsg(msg);
    }
    for (int &fd : productThreadMsgBoxHandle.pipefd)
        closeFd(fd);
    // The channel is closed last, after its threads and sockets are gone.
    if (productChannel)
        closeApiChannel(productChannel);
    productChannel = nullptr;
    _productAging = false;
    boundCmdPort = 0;
    boundMediaPort = 0;
}

ApiProtocolHandle *productionChannel() { return productChannel; }

// Sends the whole buffer under the lock, so sends from different threads cannot interleave. EINTR
// is retried, and MSG_NOSIGNAL turns a closed peer into an error instead of a signal. Returns 0 on
// success, or -1 when there is no client or a send fails.
int sendToProductionClient(const uint8_t *buf, uint16_t len)
{
    std::lock_guard<std::mutex> g(productionlock);
    if (client_sock < 0)
        return -1;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(client_sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The same whole-buffer send on the media client, under mediaLock; on success it returns the byte
// count.
int sendProductMediaFile(const uint8_t *buf, uint32_t len)
{
    std::lock_guard<std::mutex> g(mediaLock);
    lg_printf(LG_LOG_DEBUG, "client_media_sock=%d\n", client_media_sock);
    if (client_media_sock < 0)
        return -1;
    // A block goes whole: a send cut short by a signal would leave the station a torn block.
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = ::send(client_media_sock, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int>(done);
}
