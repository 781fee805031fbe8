// Request payloads and answer records of the camera's command set.
#include "ctl_commands.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Writes `v` little-endian into the four bytes from `at`. It indexes rather than appends, so `b`
// must already hold at least at+4 bytes. Example: 0x01020304 at 0 gives 04 03 02 01.
void put32(CtlBytes &b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// memcpy takes the float's bit pattern without breaking aliasing rules, and put32 then stores it
// in the same little-endian order as any other word.
void putFloat(CtlBytes &b, std::size_t at, float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put32(b, at, u);
}

// Inverse of put32, low byte first. Every decoder below checks the exact payload size before
// calling it, so the four bytes are always there.
uint32_t get32(const CtlBytes &b, std::size_t at)
{
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
        (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Reinterprets the stored 32 bits as a float, mirroring putFloat.
float getFloat(const CtlBytes &b, std::size_t at)
{
    uint32_t u = get32(b, at);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

// Two bytes, low first: 0x2c followed by 0x01 reads as 300.
uint16_t get16(const CtlBytes &b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Starts every trigger request as a zero-filled CTL_TRIGGER_LEN buffer with the mode in the first
// word. Fields the chosen mode does not use stay zero.
CtlBytes triggerRequest(uint32_t mode)
{
    CtlBytes b(CTL_TRIGGER_LEN, 0);
    put32(b, 0, mode);
    return b;
}

// Camera status bits, bit 0 first: JSON name and words for people.
struct StatusBit {
    const char *name;
    const char *words;
};
// Indexed by bit number: entry 0 is bit 0. Bits 14 and 15 have no entry, and the callers name them
// by number.
constexpr StatusBit statusBits[] = {
    {"overheat", "over-temperature"},
    {"no_storage", "no usable SD card"},
    {"storage_write_protect", "card write-protected"},
    {"storage_format", "formatting"},
    {"storage_low", "less than 500 MiB free"},
    {"storage_write", "writing pictures"},
    {"dls_not_connected", "DLS not connected"},
    {"co_not_connected", "co-processor not connected"},
    {"gps_ng", "DLS reports a GPS fault"},
    {"gps_no_fix", "no 3-D GPS fix"},
    {"upgrade_failed", "upgrade failed"},
    {"upgrading", "upgrading"},
    {"normal", "normal"},
    {"upgrade_success", "upgrade done"},
};

} // namespace

CtlBytes ctlTriggerOff() { return triggerRequest(CTL_TRIGGER_OFF); }

// The timer's interval and minimum height go at offsets 12 and 16, leaving 4 and 8 zero.
// ctlDecodeTrigger reads the timer fields back from the same offsets.
CtlBytes ctlTriggerTimer(float intervalS, float minAltitudeM)
{
    CtlBytes b = triggerRequest(CTL_TRIGGER_TIMER);
    putFloat(b, 12, intervalS);
    putFloat(b, 16, minAltitudeM);
    return b;
}

// The signed signal type is stored as its 32-bit two's-complement word at offset 4, so -1 becomes
// ff ff ff ff.
CtlBytes ctlTriggerExt(int32_t signalType, float pwmThreshold)
{
    CtlBytes b = triggerRequest(CTL_TRIGGER_EXT);
    put32(b, 4, static_cast<uint32_t>(signalType));
    putFloat(b, 8, pwmThreshold);
    return b;
}

CtlBytes ctlTriggerOverlap(float altitudeM, float overlapPct)
{
    CtlBytes b = triggerRequest(CTL_TRIGGER_OVERLAP);
    putFloat(b, 4, altitudeM);
    putFloat(b, 8, overlapPct);
    return b;
}

// The six reflectances go in order at offsets 0, 4, …, 20, making 24 bytes.
CtlBytes ctlGreyboardRef(const std::array<float, 6> &reflectance)
{
    CtlBytes b(24, 0);
    for (std::size_t i = 0; i < 6; ++i)
        putFloat(b, 4 * i, reflectance[i]);
    return b;
}

// The four counters are written in field order; ctlDecodeTags reads the same layout back.
CtlBytes ctlEncodeTags(const CtlTags &t)
{
    CtlBytes b(16, 0);
    put32(b, 0, t.setNum);
    put32(b, 4, t.setImageNum);
    put32(b, 8, t.refNum);
    put32(b, 12, t.refImageNum);
    return b;
}

// Only a payload of exactly `width` bytes is accepted. The text ends at the first NUL, or runs the
// full width when there is none: "ABC\0\0" with width 5 gives "ABC".
std::optional<std::string> ctlFixedText(const CtlBytes &payload, std::size_t width)
{
    if (payload.size() != width)
        return std::nullopt;
    std::string s(payload.begin(), payload.end());
    return s.substr(0, s.find('\0'));
}

// The length is kept, and each byte isprint rejects becomes '?'. The cast to unsigned char matters
// because isprint is undefined for negative char values.
std::string ctlPrintable(const std::string &s)
{
    std::string out = s;
    for (char &c : out) {
        if (!std::isprint(static_cast<unsigned char>(c)))
            c = '?';
    }
    return out;
}

// Exactly 12 bytes: total, free and health, each a signed 32-bit word.
std::optional<CtlStorage> ctlDecodeStorage(const CtlBytes &p)
{
    if (p.size() != 12)
        return std::nullopt;
    return CtlStorage {static_cast<int32_t>(get32(p, 0)), static_cast<int32_t>(get32(p, 4)),
                       static_cast<int32_t>(get32(p, 8))};
}

std::string ctlDescribe(const CtlStorage &s)
{
    // Only health 1 counts as a usable card; every other value, including 0 and negatives, reads
    // as no usable card.
    return "storage: " + std::to_string(s.totalMiB) + " MiB total, " + std::to_string(s.freeMiB) + " MiB free, " +
        (s.health == 1 ? "card usable" : "no usable card");
}

void ctlAddJson(CtlJson &j, const CtlStorage &s)
{
    j.addInt("total_mib", s.totalMiB).addInt("free_mib", s.freeMiB).addInt("health", s.health);
    j.addBool("usable", s.health == 1);
}

// Six 16-bit wavelengths at even offsets 0 to 10, in CMOS order.
std::optional<CtlBands> ctlDecodeBands(const CtlBytes &p)
{
    if (p.size() != 12)
        return std::nullopt;
    CtlBands b;
    for (std::size_t i = 0; i < 6; ++i)
        b.nm[i] = get16(p, 2 * i);
    return b;
}

std::string ctlDescribe(const CtlBands &b)
{
    std::string s = "bands (nm, CMOS 1 to 6):";
    for (uint16_t nm : b.nm)
        s += " " + std::to_string(nm);
    return s;
}

void ctlAddJson(CtlJson &j, const CtlBands &b) { j.addInts("bands_nm", {b.nm.begin(), b.nm.end()}); }

// The payload must be exactly CTL_TRIGGER_LEN bytes. Only the fields of the decoded mode are
// filled and the rest keep CtlTrigger's defaults. An unknown mode still decodes, so the describer
// can report its number.
std::optional<CtlTrigger> ctlDecodeTrigger(const CtlBytes &p)
{
    if (p.size() != CTL_TRIGGER_LEN)
        return std::nullopt;
    CtlTrigger t;
    t.mode = get32(p, 0);
    switch (t.mode) {
    case CTL_TRIGGER_TIMER: // fields 4 and 8 echo the request
        t.intervalS = getFloat(p, 12);
        t.minAltitudeM = getFloat(p, 16);
        break;
    case CTL_TRIGGER_EXT:
        t.signalType = static_cast<int32_t>(get32(p, 4));
        t.pwmThreshold = getFloat(p, 8);
        break;
    case CTL_TRIGGER_OVERLAP:
        t.altitudeM = getFloat(p, 4);
        t.overlapPct = getFloat(p, 8);
        break;
    default: break;
    }
    return t;
}

const char *ctlTriggerModeName(uint32_t mode)
{
    // The table is indexed by the mode number, so any value of 5 or more is reported as "unknown".
    static const char *const names[] = {"off", "timer", "ext", "overlap", "tail"};
    return mode < 5 ? names[mode] : "unknown";
}

const char *ctlSignalName(int32_t type)
{
    // Negative types and types of 5 or more fall outside the table and give "unknown".
    static const char *const names[] = {"rising", "falling", "pwm", "off", "internal"};
    return type >= 0 && type < 5 ? names[type] : "unknown";
}

std::string ctlDescribe(const CtlTrigger &t)
{
    switch (t.mode) {
    case CTL_TRIGGER_OFF: return "trigger: off";
    case CTL_TRIGGER_TIMER:
        // A minimum height of zero or below is described as no minimum height.
        return "trigger: timer, every " + ctlNumberText(t.intervalS) + " s, " +
            (t.minAltitudeM > 0 ? "minimum height " + ctlNumberText(t.minAltitudeM) + " m" : "no minimum height");
    case CTL_TRIGGER_EXT: {
        static const char *const words[] = {"rising edge", "falling edge", "PWM", "input off", "internal"};
        std::string signal =
            t.signalType >= 0 && t.signalType < 5 ? words[t.signalType] : "signal type " + std::to_string(t.signalType);
        return "trigger: external signal, " + signal + ", PWM threshold " + ctlNumberText(t.pwmThreshold);
    }
    case CTL_TRIGGER_OVERLAP:
        return "trigger: overlap, flying height " + ctlNumberText(t.altitudeM) + " m, overlap " +
            ctlNumberText(t.overlapPct) + " %";
    case CTL_TRIGGER_TAIL: return "trigger: tail";
    default: return "trigger: unknown mode " + std::to_string(t.mode);
    }
}

void ctlAddJson(CtlJson &j, const CtlTrigger &t)
{
    // The raw mode code goes out next to its name, so an unknown mode still carries its number in
    // JSON.
    j.addStr("mode", ctlTriggerModeName(t.mode)).addInt("mode_code", t.mode);
    switch (t.mode) {
    case CTL_TRIGGER_TIMER: j.addNum("interval_s", t.intervalS).addNum("min_altitude_m", t.minAltitudeM); break;
    case CTL_TRIGGER_EXT:
        j.addStr("signal", ctlSignalName(t.signalType)).addInt("signal_code", t.signalType);
        j.addNum("pwm_threshold", t.pwmThreshold);
        break;
    case CTL_TRIGGER_OVERLAP: j.addNum("altitude_m", t.altitudeM).addNum("overlap_pct", t.overlapPct); break;
    default: break;
    }
}

// Exactly 16 bytes, the same layout ctlEncodeTags writes.
std::optional<CtlTags> ctlDecodeTags(const CtlBytes &p)
{
    if (p.size() != 16)
        return std::nullopt;
    return CtlTags {get32(p, 0), get32(p, 4), get32(p, 8), get32(p, 12)};
}

std::string ctlDescribe(const CtlTags &t)
{
    return "transmit tags: set " + std::to_string(t.setNum) + " image " + std::to_string(t.setImageNum) +
        ", reflectance " + std::to_string(t.refNum) + " image " + std::to_string(t.refImageNum);
}

void ctlAddJson(CtlJson &j, const CtlTags &t)
{
    j.addInt("set", t.setNum).addInt("set_image", t.setImageNum);
    j.addInt("ref", t.refNum).addInt("ref_image", t.refImageNum);
}

std::optional<CtlGreyboard> ctlDecodeGreyboard(const CtlBytes &p)
{
    // One byte holding the state code.
    if (p.size() != 1)
        return std::nullopt;
    return CtlGreyboard {p[0]};
}

const char *ctlGreyboardName(uint8_t code)
{
    // Code 1 has no name here and falls to "unknown", as do codes above 7.
    switch (code) {
    case 0: return "standby";
    case 2: return "waiting";
    case 3: return "success";
    case 4: return "qr1_failed";
    case 5: return "qr2_failed";
    case 6: return "positioning_failed";
    case 7: return "timeout";
    default: return "unknown";
    }
}

std::string ctlDescribe(const CtlGreyboard &g)
{
    switch (g.code) {
    case 0: return "grey-board capture: standby";
    case 2: return "grey-board capture: waiting for the board";
    case 3: return "grey-board capture: board measured";
    case 4: return "grey-board capture: failed, no code found";
    case 5: return "grey-board capture: failed, the code is not a grey board's";
    case 6: return "grey-board capture: failed, board not located";
    case 7: return "grey-board capture: failed, timed out";
    default: return "grey-board capture: unknown state " + std::to_string(g.code);
    }
}

void ctlAddJson(CtlJson &j, const CtlGreyboard &g)
{
    j.addStr("state", ctlGreyboardName(g.code)).addInt("state_code", g.code);
}

// Exactly 20 bytes: the serial in the first CTL_SN_LEN bytes, status at 12, board temperature at
// 14 and flags at 16.
std::optional<CtlHeartbeat> ctlDecodeHeartbeat(const CtlBytes &p)
{
    if (p.size() != 20)
        return std::nullopt;
    CtlHeartbeat h;
    std::string sn(p.begin(), p.begin() + CTL_SN_LEN);
    // The serial stops at its first NUL, or uses every byte when there is none.
    h.serial = sn.substr(0, sn.find('\0'));
    h.status = get16(p, 12);
    // The temperature is signed hundredths of a degree: 0x0a28 (2600) gives 26.00, and 0xf830
    // reads as -2000, giving -20.00.
    h.boardTempC = static_cast<float>(static_cast<int16_t>(get16(p, 14))) / 100.0f;
    h.flags = get32(p, 16);
    return h;
}

// Yields one name per set bit, lowest bit first. Status 0x0005 gives overheat and
// storage_write_protect.
std::vector<std::string> ctlStatusBitNames(uint16_t status)
{
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 16; ++bit) {
        if (status & (1u << bit))
            names.push_back(bit < std::size(statusBits) ? statusBits[bit].name : "bit" + std::to_string(bit));
    }
    return names;
}

std::string ctlDescribe(const CtlHeartbeat &h)
{
    char hex[8];
    // The status is 16 bits wide, so "0x" plus four digits plus the terminator fit in the eight
    // bytes.
    std::snprintf(hex, sizeof hex, "0x%04x", h.status);
    std::string words;
    for (unsigned bit = 0; bit < 16; ++bit) {
        if (!(h.status & (1u << bit)))
            continue;
        // The separator goes only between entries, never before the first.
        words += words.empty() ? "" : ", ";
        words += bit < std::size(statusBits) ? statusBits[bit].words : "bit " + std::to_string(bit);
    }
    // The serial passes through ctlPrintable for people. A status with no bits set reads "ok";
    // status 0x0001 reads "0x0001 (over-temperature)".
    return "heartbeat: serial " + ctlPrintable(h.serial) + ", status " + hex + " (" + (words.empty() ? "ok" : words) +
        "), board " + ctlNumberText(h.boardTempC) + " degC, pictures " + (h.jpeg() ? "jpeg" : "tiff") +
        ", transmission " + (h.transmitting() ? "on" : "off");
}

void ctlAddJson(CtlJson &j, const CtlHeartbeat &h)
{
    // The JSON keeps the serial as decoded and gives the status both as a number and as bit names.
    j.addStr("serial", h.serial).addInt("status", h.status).addStrs("status_bits", ctlStatusBitNames(h.status));
    j.addNum("board_temp_c", h.boardTempC).addInt("flags", h.flags);
    j.addStr("picture_format", h.jpeg() ? "jpeg" : "tiff").addBool("transmit", h.transmitting());
}

// Exactly one byte; any other length gives nothing.
std::optional<uint8_t> ctlDecodeByte(const CtlBytes &p)
{
    if (p.size() != 1)
        return std::nullopt;
    return p[0];
}

// Two lowercase digits per byte with no separators: {0x0a, 0xff} gives "0aff".
std::string ctlHex(const CtlBytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Digits come in pairs, and spaces or colons are allowed only between pairs. "0a:ff" and "0a ff"
// both give {0x0a, 0xff}, and empty text gives an empty result.
std::optional<CtlBytes> ctlParseHex(const std::string &text)
{
    CtlBytes out;
    // -1 while no half-byte is pending; otherwise it holds the first digit of the current pair.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            if (high >= 0)
                return std::nullopt; // a separator inside a pair
            continue;
        }
        // Any character that is not a hex digit or a separator rejects the whole text.
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                        ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                        ? c - 'A' + 10
                                                            : -1;
        if (v < 0)
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A lone final digit, as in "0a f", leaves an incomplete pair and rejects the text.
    if (high >= 0)
        return std::nullopt;
    return out;
}
