// The camera's command set as a controller sees it: the codes, the request payloads, and every
// answer decoded into a record, with a line for people and fields for JSON. Decoders take the
// answer's payload and return nothing when its length is not the layout's.
#pragma once

#include "controller.h"
#include "ctl_json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

enum CtlCode : uint8_t {
    CTL_CMD_HEART = 0,
    CTL_CMD_GET_SN = 1,
    CTL_CMD_GET_VERSION = 2,
    CTL_CMD_GET_STORAGE = 3,
    CTL_CMD_GET_BANDS = 4,
    CTL_CMD_GET_DLS_SN = 5,
    CTL_CMD_GET_DLS_VERSION = 6,
    CTL_CMD_SET_DEFAULTS = 16,
    CTL_CMD_FORMAT_STORAGE = 17,
    CTL_CMD_PICTURE_FORMAT = 19,
    CTL_CMD_SHOOT = 32,
    CTL_CMD_TRIGGER_MODE = 33,
    CTL_CMD_GREYBOARD = 34,
    CTL_CMD_GREYBOARD_REF = 43,
    CTL_CMD_ROUTE = 66,
    CTL_CMD_TRANSMIT = 80,
    CTL_CMD_SET_TAGS = 83,
    CTL_CMD_GET_TAGS = 84,
};

constexpr uint8_t CTL_QUERY = 0xFF; // a one-byte request of 0xFF asks for the current value
constexpr uint8_t CTL_DONE = 1;     // result byte of an action carried out; 0 is refused

// ---- requests ----

enum CtlTriggerMode : uint32_t {
    CTL_TRIGGER_OFF = 0,
    CTL_TRIGGER_TIMER = 1,
    CTL_TRIGGER_EXT = 2,
    CTL_TRIGGER_OVERLAP = 3,
    CTL_TRIGGER_TAIL = 4,
};
// External signal types (also the numbers the command line takes).
enum CtlSignalType : int32_t {
    CTL_SIGNAL_RISING = 0,
    CTL_SIGNAL_FALLING = 1,
    CTL_SIGNAL_PWM = 2,
    CTL_SIGNAL_OFF = 3,
    CTL_SIGNAL_INTERNAL = 4,
};

constexpr std::size_t CTL_TRIGGER_LEN = 20;
CtlBytes ctlTriggerOff();
// Seconds between captures; minimum height in m (0: none).
CtlBytes ctlTriggerTimer(float intervalS, float minAltitudeM);
// Signal type and PWM threshold (0 or below: the camera's 1.5).
CtlBytes ctlTriggerExt(int32_t signalType, float pwmThreshold);
// Planned flying height, m, and forward overlap, percent.
CtlBytes ctlTriggerOverlap(float altitudeM, float overlapPct);
// Six grey-board reflectances, bands 1 to 6.
CtlBytes ctlGreyboardRef(const std::array<float, 6> &reflectance);
// The four image-transmission tags in their stored order.
struct CtlTags {
    uint32_t setNum = 0;      // set folder number
    uint32_t setImageNum = 0; // capture number inside it
    uint32_t refNum = 0;      // reflectance folder number
    uint32_t refImageNum = 0;
};
CtlBytes ctlEncodeTags(const CtlTags &t);

// ---- answers ----

// A fixed-width text field: characters up to the first NUL; all NUL means not available.
std::optional<std::string> ctlFixedText(const CtlBytes &payload, std::size_t width);
// The text with anything unprintable shown as '?', for a terminal.
std::string ctlPrintable(const std::string &s);

constexpr std::size_t CTL_SN_LEN = 12;
constexpr std::size_t CTL_VERSION_LEN = 8;

struct CtlStorage {
    int32_t totalMiB = 0;
    int32_t freeMiB = 0;
    int32_t health = 0; // 1 = usable
};
std::optional<CtlStorage> ctlDecodeStorage(const CtlBytes &payload);
std::string ctlDescribe(const CtlStorage &s);
void ctlAddJson(CtlJson &j, const CtlStorage &s);

struct CtlBands {
    std::array<uint16_t, 6> nm {}; // CMOS 1 to 6
};
std::optional<CtlBands> ctlDecodeBands(const CtlBytes &payload);
std::string ctlDescribe(const CtlBands &b);
void ctlAddJson(CtlJson &j, const CtlBands &b);

// The trigger answer, with only the fields of its mode filled.
struct CtlTrigger {
    uint32_t mode = CTL_TRIGGER_OFF;
    float intervalS = 0, minAltitudeM = 0; // timer
    int32_t signalType = 0;                // external
    float pwmThreshold = 0;                // external
    float altitudeM = 0, overlapPct = 0;   // overlap
};
std::optional<CtlTrigger> ctlDecodeTrigger(const CtlBytes &payload);
const char *ctlTriggerModeName(uint32_t mode); // "off", "timer", "ext", "overlap", "tail", "unknown"
const char *ctlSignalName(int32_t type);       // "rising", ... "unknown"
std::string ctlDescribe(const CtlTrigger &t);
void ctlAddJson(CtlJson &j, const CtlTrigger &t);

std::optional<CtlTags> ctlDecodeTags(const CtlBytes &payload);
std::string ctlDescribe(const CtlTags &t);
void ctlAddJson(CtlJson &j, const CtlTags &t);

// Grey-board capture state as the status query reports it (0, 2 to 7).
struct CtlGreyboard {
    uint8_t code = 0;
};
std::optional<CtlGreyboard> ctlDecodeGreyboard(const CtlBytes &payload);
const char *ctlGreyboardName(uint8_t code); // "standby", "waiting", ... "unknown"
std::string ctlDescribe(const CtlGreyboard &g);
void ctlAddJson(CtlJson &j, const CtlGreyboard &g);

// The camera's heartbeat (code 0, 20 bytes).
struct CtlHeartbeat {
    std::string serial;
    uint16_t status = 0;  // camera status bits, a set bit reports a problem or an activity
    float boardTempC = 0; // from units of 0.01 degC
    uint32_t flags = 0;   // bit 0 JPEG pictures, bit 3 image transmission on
    bool jpeg() const { return flags & 1u; }
    bool transmitting() const { return flags & 8u; }
};
std::optional<CtlHeartbeat> ctlDecodeHeartbeat(const CtlBytes &payload);
// Names of the status bits that are set ("no_storage", "dls_not_connected", ...).
std::vector<std::string> ctlStatusBitNames(uint16_t status);
std::string ctlDescribe(const CtlHeartbeat &h);
void ctlAddJson(CtlJson &j, const CtlHeartbeat &h);

// One result or value byte.
std::optional<uint8_t> ctlDecodeByte(const CtlBytes &payload);

// Lower-case hex without separators.
std::string ctlHex(const CtlBytes &bytes);
// Hex digits in pairs, spaces and colons allowed between pairs; nothing when malformed.
std::optional<CtlBytes> ctlParseHex(const std::string &text);
