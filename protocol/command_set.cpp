// The camera command handlers, the heartbeat and the table that installs them.
#include "command_set.h"

#include "config.h"
#include "config_db.h"
#include "fpga.h"
#include "greyboard_state.h"
#include "health.h"
#include "log.h"
#include "mcu_requests.h"
#include "storage.h"
#include "sysutils.h"
#include "trigger_mode.h"
#include "vtxexec.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One float per band; the code 43 request must be exactly this long.
constexpr uint16_t GREYBOARD_REF_LEN = GREY_REF_BANDS * sizeof(float); // code 43
constexpr uint16_t TRANSMIT_TAG_LEN = 16;                              // codes 83 and 84
constexpr int FORMAT_POLLS = 150;                                      // of 100 ms: about 15 s
constexpr auto FORMAT_POLL = 100ms;
constexpr auto TRIGGER_RELOAD_WAIT = 1s;
constexpr auto TRIGGER_RELOAD_POLL = 10ms;

// Settings keys in the order of the four 32-bit words of the code 83 and 84 payloads: word i sits
// at offset 4 x i.
const char *const TRANSMIT_TAG_KEYS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};

// Stored by setGrayBoardInfoHandler and loaded by protocolGetGreyBoardInfo, which may run on
// different threads; null makes code 44 answer 0.
std::atomic<grayBoardInfoHandlerFn> grayBoardInfoHandler {nullptr};

// ---- wire fields (little-endian) ----

void putU16(uint8_t *p, uint16_t v)
{
    // Byte by byte, so the target needs no alignment: 0x1234 goes out as 34 12.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void putU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The float's bit pattern is copied out with memcpy and sent as a little-endian word.
void putF32(uint8_t *p, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putU32(p, bits);
}

// Reads from unaligned payload bytes: 01 02 03 04 gives 0x04030201.
uint32_t getU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

float asF32(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A null channel gets nothing; a channel's own send hook, when set, is used in place of this
// module's sender.
void answer(ApiProtocolHandle *channel, uint8_t cmdID, const uint8_t *payload, uint16_t len)
{
    if (!channel)
        return;
    if (channel->sendApiProtocolCameraFrame)
        channel->sendApiProtocolCameraFrame(channel, cmdID, payload, len);
    else
        sendApiProtocolCameraFrame(channel, cmdID, payload, len);
}

void answerByte(ApiProtocolHandle *channel, uint8_t cmdID, uint8_t result) { answer(channel, cmdID, &result, 1); }

// Single-byte commands accept exactly one byte; their handlers answer 0 for any other length.
bool oneByte(const uint8_t *payload, uint16_t len) { return payload && len == 1; }

// Console lines of the table ("prints"), as opposed to the logged ones.
__attribute__((format(printf, 1, 2))) void print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushed so each console line shows at once even when stdout is piped and fully buffered.
    std::fflush(stdout);
}

// One settings key from a formatted number; UpdateConfigDirect's result.
__attribute__((format(printf, 3, 4))) int updateConfigText(const char *table, const char *key, const char *format, ...)
{
    char text[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return UpdateConfigDirect(table, key, text);
}

// Board temperature in 0.01 degC for the 16-bit heartbeat field: truncated, and held inside the
// field rather than wrapped.
int16_t centiDegrees(float celsius)
{
    // Example: 36.789 gives 3678.9, truncated to 3678; 400 gives 40000, held at 32767; an infinity
    // also hits a limit, and only NaN becomes 0.
    double v = std::trunc(static_cast<double>(celsius) * 100.0);
    if (std::isnan(v))
        return 0;
    if (v > INT16_MAX)
        return INT16_MAX;
    if (v < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(v);
}

// ---- trigger mode (code 33) ----

// Fields of a trigger-mode request: the mode, then the four mode-dependent words.
struct triModeRequest {
    // Filled from the request at offsets 0, 4, 8, 12 and 16; a one-byte query leaves every word
    // zero.
    uint32_t word[5];
};

// Stores the request's trigger settings, the mode last so that a reload in between never finds the
// new mode with the old parameters. A float the mode uses that is not a finite number would reach
// the trigger thread's timing and distance arithmetic; such a request stores nothing (false).
bool storeTriggerMode(const triModeRequest &r)
{
    // Read as signed; any value not handled below is stored as TRI_MODE_OFF with no parameters.
    int32_t mode = static_cast<int32_t>(r.word[0]);
    switch (mode) {
    // Time mode uses words 3 and 4 only; words 1 and 2 are just echoed back in the answer.
    case TRI_MODE_TIME: {
        float interval = asF32(r.word[3]);
        float minAltitude = asF32(r.word[4]);
        if (!std::isfinite(interval) || !std::isfinite(minAltitude))
            return false;
        // The finite check comes first because a NaN compares false here and would pass unclamped.
        // Example: 0.2 is stored as 1.000000.
        if (interval < 1.0f)
            interval = 1.0f;
        updateConfigText("trigger", "TimeInterval", "%f", static_cast<double>(interval));
        updateConfigText("trigger", "MinValidAltitude", "%f", static_cast<double>(minAltitude));
        break;
    }
    case TRI_MODE_EXT: {
        int32_t signalType = static_cast<int32_t>(r.word[1]);
        float threshold = asF32(r.word[2]);
        if (!std::isfinite(threshold))
            return false;
        updateConfigText("trigger", "SignalTrigType", "%d", signalType);
        // A zero or negative threshold is replaced by 1.5 before storing.
        if (threshold <= 0.0f)
            threshold = 1.5f;
        updateConfigText("trigger", "PwmThreshold", "%f", static_cast<double>(threshold));
        break;
    }
    case TRI_MODE_OVLP: {
        float altitude = asF32(r.word[1]);
        float overlap = asF32(r.word[2]);
        if (!std::isfinite(altitude) || !std::isfinite(overlap))
            return false;
        updateConfigText("trigger", "Overlap", "%f", static_cast<double>(overlap));
        print("API set: altitude: %f ovlp: %f\n", static_cast<double>(altitude), static_cast<double>(overlap));
        // The overlap is stored as sent; only the altitude gets a floor of 1.
        if (altitude <= 0.0f)
            altitude = 1.0f;
        updateConfigText("trigger", "FlyAltitude", "%f", static_cast<double>(altitude));
        break;
    }
    default: mode = TRI_MODE_OFF; break;
    }
    updateConfigText("trigger", "PhotoMode", "%d", mode);
    return true;
}

// Raises the reload flag and gives the trigger thread up to a second to take it, so that the
// answer reports the new mode; the thread clears the flag once it has reloaded.
void awaitTriggerReload()
{
    // Polls every 10 ms until the trigger thread clears the flag, about 100 polls at most; if it
    // never does, the answer after one second shows whatever mode is then live.
    setConfigWriteOkFlag(true);
    const auto until = std::chrono::steady_clock::now() + TRIGGER_RELOAD_WAIT;
    while (getConfigWriteOkFlag() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(TRIGGER_RELOAD_POLL);
}

// The live mode with its parameters; request words the answer echoes come from `r`.
void fillTriModeAnswer(uint8_t *out, const triModeRequest &r)
{
    MODE_DATA d {};
    // The mode reported is the live one, which after a timed-out reload can differ from the one
    // requested.
    int mode = getModeSwitchStruct(&d);
    putU32(out, static_cast<uint32_t>(mode));
    switch (mode) {
    case TRI_MODE_TIME:
        putU32(out + 4, r.word[1]);
        putU32(out + 8, r.word[2]);
        putF32(out + 12, d.time_mode.fTime);
        putF32(out + 16, d.time_mode.fLowLtdHeight);
        break;
    case TRI_MODE_EXT:
        putU32(out + 4, static_cast<uint32_t>(static_cast<int32_t>(d.out_mode.cSignalTrigType)));
        putF32(out + 8, d.out_mode.fPwmThreshold);
        putU32(out + 12, r.word[3]);
        putU32(out + 16, r.word[4]);
        break;
    case TRI_MODE_OVLP:
        putF32(out + 4, d.ovlp_mode.fAltitude);
        // The live rate is scaled by 100 in the answer: 0.75 is sent as 75.0.
        putF32(out + 8, d.ovlp_mode.fOverlapRate * 100.0f);
        putU32(out + 12, r.word[3]);
        putU32(out + 16, r.word[4]);
        break;
    // Other modes leave bytes 4 to 19 as the caller's zeros.
    default: break;
    }
}

// ---- grey board (codes 34 and 44) ----

uint8_t greyStateAnswer(int state)
{
    // Wait maps to 2, success to 3, each failure to its state value plus 2, and every other state,
    // standby included, to 0.
    switch (state) {
    case GREY_WAIT: return 2;
    case GREY_SUCCESS: return 3;
    case GREY_QR1_FAILED:
    case GREY_QR2_FAILED:
    case GREY_POSITIONING_FAILED:
    case GREY_TIMEOUT_FAILED: return static_cast<uint8_t>(state + 2);
    default: return 0;
    }
}

// A picture path from the peer goes on to file opens: it must end inside its field and hold only
// path characters, with no ".." step out of the folder it names.
bool acceptablePicturePath(const char *name)
{
    // A name filling the whole field with no NUL is refused rather than read past its end.
    std::size_t n = strnlen(name, GRAY_PIC_NAME_LEN);
    if (n == GRAY_PIC_NAME_LEN)
        return false;
    std::string_view path(name, n);
    // Only letters, digits and / _ - . pass; an empty name passes this check.
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
            c == '-' || c == '.';
        if (!ok)
            return false;
    }
    // Splits on '/': "a/../b" gives the steps "a", "..", "b" and is refused, while "a..b" is one
    // step and passes. The loop runs while start <= size, so the step after a final '/' is checked
    // too.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// ---- the table ----

// A code's slot in the array of its zone, the zone given by its first code.
constexpr int slotOf(int code, int zoneFirst) { return code - zoneFirst; }

// Value-initialised, so every slot not assigned here stays null. Slots are code minus zone start:
// code 32 is slot 0 and code 44 slot 12, the last of 13.
constexpr apisFunctionInfo makeCameraTable()
{
    apisFunctionInfo t {};
    t.protocolCameraHeart = protocolSendHeartBeat;
    // The info zone starts at code 0, so these codes index their array directly.
    t.protocolCameraInfo[API_CMD_HEART] = protocolHandleHeartBeat;
    t.protocolCameraInfo[API_CMD_GET_CAMERA_SN] = protocolGetCameraSn;
    t.protocolCameraInfo[API_CMD_GET_CAMERA_VER] = protocolGetCameraVer;
    t.protocolCameraInfo[API_CMD_GET_STORAGE_INFO] = protocolGetCameraSD;
    t.protocolCameraInfo[API_CMD_GET_BAND_INFO] = protocolGetCameraWaveBand;
    t.protocolCameraInfo[API_CMD_GET_DLS_SN] = protocolGetDlsSn;
    t.protocolCameraInfo[API_CMD_GET_DLS_VER] = protocolGetDlsVersion;
    t.protocolCameraPara[slotOf(API_CMD_SET_CAM_DEF, API_CMD_SET_CAM_DEF)] = protocolSetCameraDef;
    t.protocolCameraPara[slotOf(API_CMD_FORMAT_STORAGE, API_CMD_SET_CAM_DEF)] = protocolCameraStorageFormat;
    t.protocolCameraPara[slotOf(API_CMD_SET_PIC_FORMAT, API_CMD_SET_CAM_DEF)] = protocolSetCameraImageFormat;
    t.protocolCapturePara[slotOf(API_CMD_CAM_TAKEPIC, API_CMD_CAM_TAKEPIC)] = protocolCameraShoot;
    t.protocolCapturePara[slotOf(API_CMD_SET_CAPTURE_MODE, API_CMD_CAM_TAKEPIC)] = protocolSetCameraTriMode;
    t.protocolCapturePara[slotOf(API_CMD_SET_SHOOTING_GRAY, API_CMD_CAM_TAKEPIC)] = protocolSetShootingGray;
    t.protocolCapturePara[slotOf(API_CMD_SET_GREYBOARD_REF, API_CMD_CAM_TAKEPIC)] = protocolSetGreyBoardRef;
    t.protocolCapturePara[slotOf(API_CMD_GET_GREYBOARD_INFO, API_CMD_CAM_TAKEPIC)] = protocolGetGreyBoardInfo;
    // Position setting is placed relative to code 64, the first code of the external-data zone.
    t.protocolExternalData[slotOf(API_CMD_SET_POSITION, API_CMD_SET_GPS_MODE)] = protocolSetPositionInfo;
    t.protocolTransmitControl[slotOf(API_CMD_IMAGE_TRANSMIT, API_CMD_IMAGE_TRANSMIT)] = protocolSetImageTransmit;
    t.protocolTransmitControl[slotOf(API_CMD_SET_TRANSMIT_TAG, API_CMD_IMAGE_TRANSMIT)] = protocolSetImageTransmitTag;
    t.protocolTransmitControl[slotOf(API_CMD_GET_TRANSMIT_TAG, API_CMD_IMAGE_TRANSMIT)] = protocolGetImageTransmitTag;
    return t;
}

// One constant table for every channel: nothing to allocate, so nothing to fail or to free.
constexpr apisFunctionInfo cameraTable = makeCameraTable();

} // namespace

// Points the channel at the one static table, so the pointer stays valid for the whole process; -1
// only for a null channel.
int loadApisProtocolFunction(ApiProtocolHandle *channel)
{
    if (!channel)
        return -1;
    channel->apisPort = &cameraTable;
    return 0;
}

// Null turns code 44 into a refusal that logs the missing pipeline.
void setGrayBoardInfoHandler(grayBoardInfoHandlerFn handler) { grayBoardInfoHandler = handler; }

void protocolSendHeartBeat(ApiProtocolHandle *channel)
{
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    CONFIGURATION cfg {};
    getConfig(&cfg);
    TemperatureInfo temps {};
    getTemperatureInfo(&temps);

    apiHeartBeatPayload hb {};
    // Copied raw: the serial is not NUL-terminated in the heartbeat.
    std::memcpy(hb.sn, info.productID, sizeof hb.sn);
    hb.status = getCameraStatus();
    hb.pcbTemp = centiDegrees(temps.pcbTemperature);
    // The JPEG bit is set only for the JPEG format; the picture-transmission bit follows the
    // linkPicTrans switch.
    hb.flags = (cfg.photoFormat == PARA_PIC_JPEG ? API_HEART_FLAG_JPEG : 0u) |
        (cfg.linkPicTrans ? API_HEART_FLAG_PIC_TRANS : 0u);
    answer(channel, API_CMD_HEART, reinterpret_cast<const uint8_t *>(&hb), sizeof hb);
}

// The peer's heartbeat (0xEE, 0xFF or 0xDD first) needs neither action nor answer.
void protocolHandleHeartBeat(ApiProtocolHandle *, const uint8_t *, uint16_t) {}

void protocolGetCameraSn(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    // One byte longer and zero-filled, so the log gets a terminated string even when productID
    // fills its field; the answer sends the raw field.
    char text[sizeof info.productID + 1] = {};
    std::memcpy(text, info.productID, sizeof info.productID);
    lg_printf(LG_LOG_DEBUG, "API: get SN, result: %s\n", text);
    answer(channel, API_CMD_GET_CAMERA_SN, reinterpret_cast<const uint8_t *>(info.productID), sizeof info.productID);
}

void protocolGetCameraVer(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    // Same one-byte-longer copy as the serial, only for the log line.
    char text[sizeof info.productSoftwareVer + 1] = {};
    std::memcpy(text, info.productSoftwareVer, sizeof info.productSoftwareVer);
    lg_printf(LG_LOG_DEBUG, "API: get software version, result: %s\n", text);
    answer(channel, API_CMD_GET_CAMERA_VER, reinterpret_cast<const uint8_t *>(info.productSoftwareVer),
           sizeof info.productSoftwareVer);
}

// Card capacities in MiB and the card's health as the health thread last found them.
void protocolGetCameraSD(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    SDStatus sd {};
    getcameraSdStatus(&sd);
    // Capacities go out as 32-bit words: total, free, then the health value, 12 bytes in all.
    const int32_t total = static_cast<int32_t>(sd.totalCapacity);
    const int32_t freeMiB = static_cast<int32_t>(sd.freeCapacity);
    print("[API] SD: total:%d,free:%d,%d\n", total, freeMiB, sd.sdCardHealth);
    uint8_t out[12];
    putU32(out, static_cast<uint32_t>(total));
    putU32(out + 4, static_cast<uint32_t>(freeMiB));
    putU32(out + 8, static_cast<uint32_t>(sd.sdCardHealth));
    answer(channel, API_CMD_GET_STORAGE_INFO, out, sizeof out);
}

void protocolGetCameraWaveBand(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    // Two bytes per sensor, little-endian, in sensor order.
    uint8_t out[2 * CONFIG_CMOS_NUM];
    for (int i = 0; i < CONFIG_CMOS_NUM; ++i)
        putU16(out + 2 * i, cfg.cmosBand[i]);
    answer(channel, API_CMD_GET_BAND_INFO, out, sizeof out);
}

// The light-sensor unit is asked afresh; without an answer the identity last reported stands
// (zeros when it never reported).
void protocolGetDlsSn(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    char ver[8] = {};
    char sn[12] = {};
    // Both the serial and version handlers query the unit again; each answers only its own field,
    // 12 or 8 bytes.
    getDlsVerSn(1, ver, sn);
    answer(channel, API_CMD_GET_DLS_SN, reinterpret_cast<const uint8_t *>(sn), sizeof sn);
}

void protocolGetDlsVersion(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    char ver[8] = {};
    char sn[12] = {};
    getDlsVerSn(1, ver, sn);
    answer(channel, API_CMD_GET_DLS_VER, reinterpret_cast<const uint8_t *>(ver), sizeof ver);
}

void protocolSetCameraDef(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    // Trigger mode off goes to the database; the reload flag raised at the end makes the trigger
    // thread pick it up.
    UpdateConfigDirect("trigger", "PhotoMode", "0");

    setPhotoFormatPara(PARA_PIC_TIFF);
    UpdateConfigDirect("config", "PhotoFormat", "0");

    // Live configuration, database and hardware are all changed, so the change holds now and after
    // a restart.
    updateConfiguration([](CONFIGURATION &c) { c.channel = FPGA_ALL_CHANNELS; });
    UpdateConfigDirect("config", "Channel", "3F");
    setFPGAChannel(FPGA_ALL_CHANNELS);

    updateConfiguration([](CONFIGURATION &c) { c.syncSignalType = 2; });
    UpdateConfigDirect("config", "SyncSignalType", "2");

    // Manual exposure is turned off in the live configuration and in the hardware only; no
    // database key is written for it.
    updateConfiguration([](CONFIGURATION &c) { c.manuExposure = 0; });
    setFPGAManuExposureGain(false);

    const uint8_t productIP[4] = {192, 168, 1, 54};
    const uint8_t userServerIP[4] = {192, 168, 1, 234};
    updateConfiguration([&](CONFIGURATION &c) {
        std::memcpy(c.productIP, productIP, sizeof c.productIP);
        std::memcpy(c.userServerIP, userServerIP, sizeof c.userServerIP);
        c.apiCmdPort = 23001;
        c.apiMediaPort = 23002;
        c.h264SendPort = 23008;
    });
    // Large enough for any dotted quad, 15 characters at most.
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", productIP[0], productIP[1], productIP[2], productIP[3]);
    UpdateInfoDirect("info", "LocalIP", text);
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", userServerIP[0], userServerIP[1], userServerIP[2], userServerIP[3]);
    UpdateInfoDirect("info", "Info1", text);
    // Port texts match the apiCmdPort and apiMediaPort values set just above.
    UpdateInfoDirect("info", "Info2", "23001");
    UpdateInfoDirect("info", "Info3", "23002");

    // Only raises the reload flag; unlike code 33 it does not wait, and the answer is 1 whatever
    // the writes returned.
    setConfigWriteOkFlag(true);
    const uint8_t result = 1;
    answerByte(channel, API_CMD_SET_CAM_DEF, result);
    lg_printf(LG_LOG_DEBUG, "API: reset camera, result = %d\n", result);
}

void protocolCameraStorageFormat(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    uint8_t result = 0;
    // Formatting starts only when enabled; otherwise the answer is 0 at once.
    if (getSDFormatEnable() == 1) {
        beginToFormatSDCard();
        int state = SD_FORMAT_RUNNING;
        // Polls every 100 ms while the state stays running; 1 only if SD_FORMAT_DONE is seen, so
        // still running after about 15 s or any other end state gives 0. No answer goes out before
        // then.
        for (int poll = 0; poll < FORMAT_POLLS && state == SD_FORMAT_RUNNING; ++poll) {
            std::this_thread::sleep_for(FORMAT_POLL);
            state = getFormatSDResult();
        }
        result = state == SD_FORMAT_DONE ? 1 : 0;
    }
    answerByte(channel, API_CMD_FORMAT_STORAGE, result);
    lg_printf(LG_LOG_DEBUG, "API: format storage, result = %d\n", result);
}

void protocolSetCameraImageFormat(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    if (oneByte(payload, len)) {
        CONFIGURATION cfg {};
        getConfig(&cfg);
        const uint8_t value = payload[0];
        // Starts as the kept format, so a query or a refused value answers with the current one; a
        // wrong length answers 0.
        result = static_cast<uint8_t>(cfg.photoFormat);
        if (value == PARA_PIC_TIFF || value == PARA_PIC_JPEG) {
            setPhotoFormatPara(static_cast<PARA_PIC_TYPE>(value));
            updateConfigText("config", "PhotoFormat", "%d", value);
            result = value;
        } else if (value != API_QUERY) {
            // Picture making knows TIFF and JPEG only; the answer shows the format kept.
            lg_printf(LG_LOG_WARNIG, "API: picture format %d refused\n", value);
        }
    }
    answerByte(channel, API_CMD_SET_PIC_FORMAT, result);
}

void protocolCameraShoot(ApiProtocolHandle *channel, const uint8_t *, uint16_t)
{
    tri_capature_IO_ARB(PRO_UAV_SINGLE);
    // The answer is 1 as soon as the capture is requested; nothing from the call is checked.
    answerByte(channel, API_CMD_CAM_TAKEPIC, 1);
}

void protocolSetCameraTriMode(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    // Zero-filled, so every refusal answers all zeros at full length.
    uint8_t out[API_TRI_MODE_LEN] = {};
    // Any one-byte request is a query whatever its value; only the full record can change the
    // mode.
    if (!payload || (len != 1 && len != API_TRI_MODE_LEN)) {
        lg_printf(LG_LOG_WARNIG, "API: trigger mode request of %u bytes refused\n", len);
        answer(channel, API_CMD_SET_CAPTURE_MODE, out, sizeof out);
        return;
    }
    triModeRequest r {};
    if (len == API_TRI_MODE_LEN) {
        for (int i = 0; i < 5; ++i)
            r.word[i] = getU32(payload + 4 * i);
    }
    // A full record whose first byte is API_QUERY is a query too: nothing is stored, and words 1
    // to 4 are still echoed from it.
    if (len == API_TRI_MODE_LEN && payload[0] != API_QUERY) {
        if (!storeTriggerMode(r)) {
            lg_printf(LG_LOG_WARNIG, "API: trigger mode %d refused: a value is not a number\n",
                      static_cast<int32_t>(r.word[0]));
            answer(channel, API_CMD_SET_CAPTURE_MODE, out, sizeof out);
            return;
        }
        awaitTriggerReload();
    }
    fillTriModeAnswer(out, r);
    answer(channel, API_CMD_SET_CAPTURE_MODE, out, sizeof out);
}

void protocolSetShootingGray(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    if (oneByte(payload, len)) {
        // 1 starts, 0 stops, API_QUERY reports the state; any other value answers 0 and changes
        // nothing.
        switch (payload[0]) {
        case 1:
            // Start time and state first: whoever sees the mode on finds them already set.
            initGreyBoardStartTime();
            setGreyBoardDimmingState(GREY_WAIT);
            setGrayBoardDimmingMode(true);
            result = 1;
            break;
        case 0:
            // Stop turns the mode off before the state goes to standby, the reverse of the start
            // order.
            setGrayBoardDimmingMode(false);
            setGreyBoardDimmingState(GREY_STANDBY);
            result = 1;
            break;
        case API_QUERY: result = greyStateAnswer(getGreyBoardDimmingState()); break;
        default: break;
        }
        print("protocolSetShootingGray value = %d,  result = %d\n", payload[0], result);
    }
    answerByte(channel, API_CMD_SET_SHOOTING_GRAY, result);
}

void protocolSetGreyBoardRef(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Each band is checked before any is stored, so one bad value stores nothing: 0.5 passes, 0,
    // 1.2 and NaN do not. The answer is 1 only when setGreyboardRef returns 0.
    if (payload && len == GREYBOARD_REF_LEN) {
        float values[GREY_REF_BANDS];
        bool valid = true;
        for (int i = 0; i < GREY_REF_BANDS; ++i) {
            values[i] = asF32(getU32(payload + 4 * i));
            // A board reflects some light and never more than falls on it; anything else would
            // turn every reflectance picture into nonsense.
            valid = valid && std::isfinite(values[i]) && values[i] > 0.0f && values[i] <= 1.0f;
        }
        if (!valid)
            lg_printf(LG_LOG_WARNIG, "API: grey-board reflectances refused: each must be above 0 and at most 1\n");
        else
            result = setGreyboardRef(values) == 0 ? 1 : 0;
    } else {
        lg_printf(LG_LOG_WARNIG, "API: grey-board reflectances of %u bytes refused\n", len);
    }
    answerByte(channel, API_CMD_SET_GREYBOARD_REF, result);
}

void protocolGetGreyBoardInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Exactly one record is accepted; a shorter or longer payload answers 0.
    if (!payload || len != sizeof(GRAYPICTURESINFO)) {
        lg_printf(LG_LOG_WARNIG, "API: grey-board pictures of %u bytes refused\n", len);
        answerByte(channel, API_CMD_GET_GREYBOARD_INFO, result);
        return;
    }
    // The request buffer belongs to the channel's dispatch; the pipeline gets a copy.
    GRAYPICTURESINFO info;
    std::memcpy(&info, payload, sizeof info);
    // Every path is checked before any is printed or used, so one bad path refuses the whole
    // request.
    for (int i = 0; i < GRAY_PIC_COUNT; ++i) {
        if (!acceptablePicturePath(grayPicture(info, i).name)) {
            lg_printf(LG_LOG_WARNIG, "API: grey-board picture %d refused: bad path\n", i + 1);
            answerByte(channel, API_CMD_GET_GREYBOARD_INFO, result);
            return;
        }
    }
    for (int i = 0; i < GRAY_PIC_COUNT; ++i) {
        const grayPictureRef pic = grayPicture(info, i);
        print("pic%d path:%s\n", i + 1, pic.name);
        print("pic%d x:%d\n", i + 1, pic.x);
        print("pic%d y:%d\n", i + 1, pic.y);
    }
    // Loaded once, so the handler tested is the one called; its int result is cut to a byte.
    if (grayBoardInfoHandlerFn handler = grayBoardInfoHandler.load())
        result = static_cast<uint8_t>(handler(info));
    else
        lg_printf(LG_LOG_WARNIG, "API: grey-board pictures not taken: no reflectance pipeline to take them\n");
    answerByte(channel, API_CMD_GET_GREYBOARD_INFO, result);
}

void protocolSetPositionInfo(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    if (oneByte(payload, len)) {
        print("set route position value=%x\n", payload[0]);
        // Exactly 1 sets the flag; any other byte clears it, and the answer is 1 either way.
        setAircraftTriggerFlag(payload[0] == 1 ? 1 : 0);
        result = 1;
    }
    answerByte(channel, API_CMD_SET_POSITION, result);
    lg_printf(LG_LOG_DEBUG, "API: set route position information, result = %d\n", result);
}

void protocolSetImageTransmit(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    if (oneByte(payload, len)) {
        // A query leaves the switch; any other nonzero byte turns it on, so 5 is answered as 1.
        // The answer reads the stored switch back.
        if (payload[0] != API_QUERY) {
            const uint8_t on = payload[0] ? 1 : 0; // the image sender reads a switch
            updateConfiguration([on](CONFIGURATION &c) { c.linkPicTrans = on; });
        }
        CONFIGURATION cfg {};
        getConfig(&cfg);
        result = cfg.linkPicTrans;
    }
    answerByte(channel, API_CMD_IMAGE_TRANSMIT, result);
    lg_printf(LG_LOG_DEBUG, "API: image transmit, result = %d\n", result);
}

void protocolSetImageTransmitTag(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    if (payload && len == TRANSMIT_TAG_LEN) {
        bool stored = true;
        for (int i = 0; i < 4; ++i)
            stored = updateConfigText("config", TRANSMIT_TAG_KEYS[i], "%u", getU32(payload + 4 * i)) == 0 && stored;
        // A tag that did not reach the database is not reported as set.
        result = stored ? 1 : 0;
    }
    answerByte(channel, API_CMD_SET_TRANSMIT_TAG, result);
    lg_printf(LG_LOG_DEBUG, "API: set image transmit tag, result = %d\n", result);
}

void protocolGetImageTransmitTag(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint32_t tags[4] = {};
    if (oneByte(payload, len)) {
        // Each key is read on its own; a missing or unreadable key leaves its word 0.
        SettingsDb db; // logs "can't open database:%s\n" when it cannot open; the tags stay 0
        if (db.open(CONFIG_DB_PATH) == 0) {
            for (int i = 0; i < 4; ++i) {
                char text[CONFIG_TEXT_BUF] = {};
                if (ReadDBItemByName(db.get(), "config", TRANSMIT_TAG_KEYS[i], text, sizeof text - 1) != 0)
                    continue;
                // Held inside 32 bits: "-5" gives 0, "5000000000" gives 4294967295, and text with
                // no number gives 0.
                long long v = std::strtoll(text, nullptr, 10);
                tags[i] = v < 0 ? 0u : (v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v));
            }
        }
    }
    uint8_t out[TRANSMIT_TAG_LEN];
    for (int i = 0; i < 4; ++i)
        putU32(out + 4 * i, tags[i]);
    // Always 16 bytes; a request of the wrong length gets all zeros.
    answer(channel, API_CMD_GET_TRANSMIT_TAG, out, sizeof out);
    lg_printf(LG_LOG_DEBUG, "API: HDMI control, result = %d, %d, %d, %d\n", static_cast<int>(tags[0]),
              static_cast<int>(tags[1]), static_cast<int>(tags[2]), static_cast<int>(tags[3]));
}

void protocolSetCameraReboot(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Runs only when the single byte is API_QUERY; any other request answers 0 without rebooting.
    if (oneByte(payload, len) && payload[0] == API_QUERY)
        result = vtxExec("reboot -f", 0, nullptr, 0, 0) == 0 ? 1 : 0; // the board goes down: no reply to wait for
    answerByte(channel, API_CMD_SHELL_REBOOT, result);
    lg_printf(LG_LOG_DEBUG, "API: set camera reboot, result = %d\n", result);
}

void protocolSetCameraSync(ApiProtocolHandle *channel, const uint8_t *payload, uint16_t len)
{
    uint8_t result = 0;
    // Runs only for a single API_QUERY byte; the answer is 1 when the command returns 0.
    if (oneByte(payload, len) && payload[0] == API_QUERY)
        result = executeManualCommand("sync", 1) == 0 ? 1 : 0;
    answerByte(channel, API_CMD_SHELL_SYNC, result);
    lg_printf(LG_LOG_DEBUG, "API: set camera sync, result = %d\n", result);
}
