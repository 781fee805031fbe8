// zqctl's options, its command table and what each command sends, checks and prints.
#include "cli.h"

#include "api_protocol.h"
#include "controller.h"
#include "ctl_commands.h"
#include "ctl_production.h"
#include "file_pull.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The camera takes the next controller about 3 s after the last one left; a loaded board adds more.
constexpr double kDefaultTimeoutS = 10.0;
// Used only by format, as the default it passes to ask(); a --timeout given on the line replaces
// it, as it replaces every command's default.
constexpr double kFormatTimeoutS = 20.0;   // the camera polls the format for up to 15 s before it answers
// The window heartbeat waits for an unsolicited frame; nothing is sent to make the camera beat.
constexpr double kHeartbeatTimeoutS = 3.0; // the standalone link beats every 2 s

// Idle window for pull when --idle is not given: the pull ends once no file has been offered for
// this long.
constexpr double kPullIdleS = 10.0;  // the camera looks for new pictures every 2 s
// Idle window for fetch when --idle is not given.
constexpr double kFetchIdleS = 60.0; // files queued before the wanted one are skipped first
// A calibration answer comes after the sub-command: a picture takes up to about 6 s, a card format
// up to 15 s, and the file count that follows up to 10 s more.
constexpr double kCalibTimeoutS = 60.0;
// Each ageing report gets this window afresh, so aging-watch N may wait up to N times this in all.
constexpr double kAgingTimeoutS = 30.0; // per report: intervals are seconds to tens of seconds

// Filled by parseOptions from the command line; runZqctl then fills the defaults it can (host,
// production port, progress bar) before a Session reads it.
struct Options {
    std::string root, host;
    // -1 means not given; on the production link runZqctl sets CTL_PRODUCTION_PORT in its place.
    long port = -1;
    bool json = false;
    double timeoutS = 0; // 0: the command's own default
    // pull and fetch
    std::string outDir = ".";
    double idleS = 0; // 0: the command's own default
    // 0 sets no limit: pullFiles only counts saved files against it when it is above 0.
    long maxFiles = 0;
    // -1 means not given; connectFiles fails with a usage status when --host is used without it,
    // since there is no root to read the port from.
    long filePort = -1;
    // runZqctl sets this only when the error stream is std::cerr on a terminal and --json is off.
    bool progressBar = false; // progress on a terminal
    bool production = false;  // the production link (commands 9333, files 23002) instead of the drone link
};

// Accepts a value only when strtof uses the whole string; for example "2.5x" stops at 'x' and
// gives nothing, while leading blanks are skipped by strtof and pass.
std::optional<float> parseFloat(const std::string &s)
{
    // Without this an empty string would pass as 0, because strtof leaves `end` at the terminating
    // zero.
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtof sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
    // reject valid input.
    errno = 0;
    float v = std::strtof(s.c_str(), &end);
    // strtof parses "inf" and "nan"; isfinite keeps them out, so every caller gets a finite
    // number.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Decimal, or hexadecimal with 0x.
std::optional<unsigned long> parseUnsigned(const std::string &s, unsigned long max)
{
    // strtoul accepts a sign and negates the result in unsigned arithmetic, so a signed word could
    // turn into a small valid number; signs are refused here instead.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // The caller's ceiling: parseUnsigned("300", 255) gives nothing, which is how codes and bytes
    // are held to their ranges.
    if (*end != '\0' || errno == ERANGE || v > max)
        return std::nullopt;
    return v;
}

// Carries one command: the options, the two output streams, one controller connection opened on
// the first request, and the status of the first reported failure, which the command then returns.
class Session {
public:
    // Only a reference to the options is kept, so they must outlive the session; runZqctl's local
    // Options does.
    Session(const Options &o, std::string command, std::ostream &out, std::ostream &err)
        : opt_(o), command_(std::move(command)), out_(out), err_(err)
    {
    }

    // A usage error returns its status without recording it in failure_ and without a JSON object,
    // unlike fail().
    int usage(const std::string &msg)
    {
        err_ << "zqctl: " << msg << " (zqctl --help lists the commands)\n";
        return CTL_EXIT_USAGE;
    }

    // The answer to one request, or nothing after the failure has been reported (failure() then
    // gives the exit status).
    std::optional<CtlBytes> ask(uint8_t code, const CtlBytes &payload, double defaultS = kDefaultTimeoutS)
    {
        // A failed connect has already been reported through fail(), so the caller only needs
        // failure().
        if (!connect())
            return std::nullopt;
        // --timeout, when above 0, wins over the command's default for every request of the
        // command.
        double s = timeoutS(defaultS);
        auto answer = ctl_.request(code, payload, toMs(s));
        // lost() decides between a timeout, a closed connection and any other failure from the
        // controller's last error.
        if (!answer)
            lost("no answer to code " + std::to_string(code) + " within " + seconds(s));
        return answer;
    }

    // Waits for a frame with `code` that the camera sends by itself, without sending a request;
    // heartbeat and aging-watch use it.
    std::optional<CtlFrame> awaitFrame(uint8_t code, double defaultS, const std::string &whatIfNone)
    {
        if (!connect())
            return std::nullopt;
        double s = timeoutS(defaultS);
        auto f = ctl_.waitFrame(code, toMs(s));
        if (!f)
            lost("no " + whatIfNone + " within " + seconds(s));
        return f;
    }

    // CTL_EXIT_OK until fail() has run; commands return it after ask() or awaitFrame() gave
    // nothing.
    int failure() const { return failure_; }
    const Options &options() const { return opt_; }
    // The progress bar goes to the error stream so that the result printed on `out` stays alone
    // there.
    std::ostream &progressOut() { return err_; }

    // The file channel of the same camera; false after a reported failure.
    bool connectFiles(FilePuller &p)
    {
        bool ok;
        // With a root the puller finds the port itself; with a host the port must come from
        // --file-port.
        if (opt_.root.empty()) {
            if (opt_.filePort < 0) {
                // Reported through fail() rather than usage(), so --json still gets its object and
                // failure() holds the status.
                fail(CTL_EXIT_USAGE, "usage", "with --host the file channel needs --file-port");
                return false;
            }
            ok = p.connect(opt_.host, static_cast<uint16_t>(opt_.filePort));
        } else {
            ok = p.connectRoot(opt_.root);
        }
        if (!ok)
            fail(CTL_EXIT_UNREACHABLE, "unreachable", p.lastError());
        return ok;
    }
    // For a transfer that ran but did not deliver: exit status failed, error kind "failed".
    int failFiles(const std::string &msg) { return fail(CTL_EXIT_FAILED, "failed", msg); }

    int refused(const std::string &msg) { return fail(CTL_EXIT_FAILED, "refused", "the camera refused: " + msg); }

    // `expected` is the byte count as text; the message carries the actual count and the answer in
    // hex, so a wrong answer can be read from the error alone.
    int malformed(uint8_t code, const CtlBytes &answer, const std::string &expected)
    {
        return fail(CTL_EXIT_FAILED, "malformed",
                    "answer to code " + std::to_string(code) + " has " + std::to_string(answer.size()) +
                        " bytes where " + expected + " were expected (" + ctlHex(answer) + ")");
    }

    // A warning that does not fail the command.
    void note(const std::string &msg) { err_ << "zqctl: " << command_ << ": " << msg << "\n"; }

    // The success object, to which a command adds its fields before print().
    CtlJson json() const
    {
        CtlJson j;
        j.addStr("command", command_).addBool("ok", true);
        return j;
    }

    // Prints either the JSON object or the text, never both, and returns the success status so a
    // command can return it directly.
    int print(const CtlJson &j, const std::string &text)
    {
        out_ << (opt_.json ? j.str() : text) << "\n";
        return CTL_EXIT_OK;
    }

    // A one-byte result of an action: 1 done, anything else refused.
    int expectDone(uint8_t code, const CtlBytes &answer, const std::string &doneText, const std::string &refusedText)
    {
        auto b = ctlDecodeByte(answer);
        if (!b)
            return malformed(code, answer, "1");
        if (*b != CTL_DONE)
            return refused(refusedText + " (result " + std::to_string(*b) + ")");
        // The raw result byte goes into the JSON object as "result".
        return print(json().addInt("result", *b), doneText);
    }

private:
    // Rounds up so that a short timeout never becomes 0 ms: 2.5 s gives 2500 ms, 0.0004 s gives 1
    // ms.
    static std::chrono::milliseconds toMs(double s)
    {
        return std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000.0)));
    }
    // The timeout as shown in messages, formatted like the camera's numbers.
    static std::string seconds(double s) { return ctlNumberText(static_cast<float>(s)) + " s"; }
    // For example --timeout 5 makes format wait 5 s instead of 20, and heartbeat 5 s instead of 3.
    double timeoutS(double defaultS) const { return opt_.timeoutS > 0 ? opt_.timeoutS : defaultS; }

    // Connects once per session; later requests of the same command reuse the connection.
    bool connect()
    {
        if (ctl_.connected())
            return true;
        if (failure_ != CTL_EXIT_OK)
            return false; // the connection of an earlier request of this command ended
        // The production link always goes by host and port, which runZqctl has filled even when a
        // root was given; otherwise a root wins, since runZqctl refuses a root together with
        // --host or --port.
        bool ok = opt_.production ? ctl_.connect(opt_.host, static_cast<uint16_t>(opt_.port))
            : opt_.root.empty()   ? ctl_.connect(opt_.host, static_cast<uint16_t>(opt_.port))
                                  : ctl_.connectRoot(opt_.root);
        if (!ok)
            fail(CTL_EXIT_UNREACHABLE, "unreachable", ctl_.lastErrorText());
        return ok;
    }

    // Only a timeout uses the caller's text (which names the code or what was awaited); other
    // errors use the controller's own text, kind "closed" or "failed".
    void lost(const std::string &timeoutText)
    {
        if (ctl_.lastError() == CtlError::timeout)
            fail(CTL_EXIT_FAILED, "timeout", timeoutText);
        else
            fail(CTL_EXIT_FAILED, ctl_.lastError() == CtlError::closed ? "closed" : "failed", ctl_.lastErrorText());
    }

    // The message always goes to the error stream; with --json a failure object with the error
    // kind also goes to `out`. The status is recorded so failure() returns it; a later failure
    // replaces it.
    int fail(int status, const char *kind, const std::string &msg)
    {
        err_ << "zqctl: " << command_ << ": " << msg << "\n";
        if (opt_.json) {
            CtlJson j;
            j.addStr("command", command_).addBool("ok", false).addStr("error", kind).addStr("message", msg);
            out_ << j.str() << "\n";
        }
        failure_ = status;
        return status;
    }

    // Held by reference: see the constructor.
    const Options &opt_;
    std::string command_;
    std::ostream &out_;
    std::ostream &err_;
    Controller ctl_;
    // Stays CTL_EXIT_OK until fail() runs; connect() reads it to refuse a second connection within
    // one command.
    int failure_ = CTL_EXIT_OK;
};

// ---- the commands ----

// A fixed-width text answer; false after a reported failure.
bool askText(Session &s, uint8_t code, std::size_t width, std::optional<std::string> &text)
{
    auto a = s.ask(code, {CTL_QUERY});
    if (!a)
        return false;
    if (a->size() != width) {
        s.malformed(code, *a, std::to_string(width));
        return false;
    }
    // A text that ctlFixedText cannot make also comes out empty here and is shown as not
    // available, not as a failure.
    text = ctlFixedText(*a, width);
    if (text && text->empty())
        text.reset(); // all zeros: not available
    return true;
}

// Missing texts become JSON null, so the key is always present.
void addText(CtlJson &j, const char *key, const std::optional<std::string> &t)
{
    if (t)
        j.addStr(key, *t);
    else
        j.addNull(key);
}

// Callers pad the labels to one width so the values line up in the text output.
std::string line(const char *label, const std::optional<std::string> &t)
{
    return std::string(label) + (t ? ctlPrintable(*t) : "not available");
}

// Appends the light sensor unit's two texts to the caller's JSON object and text; returns 0, or
// the failure status after a reported failure.
int dlsLines(Session &s, CtlJson &j, std::string &text)
{
    std::optional<std::string> sn, ver;
    // The version is only asked when the serial number came back, so one failure ends the command
    // after one report.
    if (!askText(s, CTL_CMD_GET_DLS_SN, CTL_SN_LEN, sn) || !askText(s, CTL_CMD_GET_DLS_VERSION, CTL_VERSION_LEN, ver))
        return s.failure();
    addText(j, "dls_serial", sn);
    addText(j, "dls_version", ver);
    // No trailing line feed here; print() adds the last one.
    text += line("DLS serial number  ", sn) + "\n" + line("DLS version        ", ver);
    return CTL_EXIT_OK;
}

// Asks four texts in order (serial, version, DLS serial, DLS version) and prints only once all
// four have answered.
int cmdInfo(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("info takes no arguments");
    std::optional<std::string> sn, ver;
    if (!askText(s, CTL_CMD_GET_SN, CTL_SN_LEN, sn) || !askText(s, CTL_CMD_GET_VERSION, CTL_VERSION_LEN, ver))
        return s.failure();
    CtlJson j = s.json();
    addText(j, "serial", sn);
    addText(j, "version", ver);
    std::string text = line("serial number      ", sn) + "\n" + line("software version   ", ver) + "\n";
    // A nonzero status means a request failed and was reported already; nothing is printed for the
    // texts asked before it.
    if (int rc = dlsLines(s, j, text))
        return rc;
    return s.print(j, text);
}

int cmdDls(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("dls takes no arguments");
    CtlJson j = s.json();
    std::string text;
    if (int rc = dlsLines(s, j, text))
        return rc;
    return s.print(j, text);
}

int cmdBands(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("bands takes no arguments");
    auto ans = s.ask(CTL_CMD_GET_BANDS, {CTL_QUERY});
    if (!ans)
        return s.failure();
    // ctlDecodeBands gives nothing for an answer it cannot read; the message states 12 bytes as
    // the expected size.
    auto b = ctlDecodeBands(*ans);
    if (!b)
        return s.malformed(CTL_CMD_GET_BANDS, *ans, "12");
    CtlJson j = s.json();
    ctlAddJson(j, *b);
    return s.print(j, ctlDescribe(*b));
}

int cmdStorage(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("storage takes no arguments");
    auto ans = s.ask(CTL_CMD_GET_STORAGE, {CTL_QUERY});
    if (!ans)
        return s.failure();
    auto st = ctlDecodeStorage(*ans);
    if (!st)
        return s.malformed(CTL_CMD_GET_STORAGE, *ans, "12");
    CtlJson j = s.json();
    ctlAddJson(j, *st);
    return s.print(j, ctlDescribe(*st));
}

// Takes the name ctlSignalName gives for each value from CTL_SIGNAL_RISING to CTL_SIGNAL_INTERNAL,
// or a number from 0 up to CTL_SIGNAL_INTERNAL.
std::optional<int32_t> parseSignal(const std::string &s)
{
    for (int32_t t = CTL_SIGNAL_RISING; t <= CTL_SIGNAL_INTERNAL; ++t) {
        if (s == ctlSignalName(t))
            return t;
    }
    if (auto n = parseUnsigned(s, CTL_SIGNAL_INTERNAL))
        return static_cast<int32_t>(*n);
    return std::nullopt;
}

// Without arguments the command only asks; with a mode it sends the new setting and remembers
// which mode it asked for, to compare with the answer.
int cmdTrigger(Session &s, const Args &a)
{
    const char *form = "trigger [off | timer S [MINALT] | ext TYPE [THRESHOLD] | overlap ALT PCT]";
    // The query payload is the default, used when no mode word follows.
    CtlBytes req {CTL_QUERY};
    std::optional<uint32_t> wanted;
    if (!a.empty()) {
        const std::string &mode = a[0];
        if (mode == "off" && a.size() == 1) {
            req = ctlTriggerOff();
            wanted = CTL_TRIGGER_OFF;
        } else if (mode == "timer" && (a.size() == 2 || a.size() == 3)) {
            auto interval = parseFloat(a[1]);
            // A missing minimum height is sent as 0.
            auto minAlt = a.size() == 3 ? parseFloat(a[2]) : std::optional<float>(0.0f);
            // For example "timer 0" or "timer 2 -1" is refused before anything is sent.
            if (!interval || *interval <= 0 || !minAlt || *minAlt < 0)
                return s.usage("trigger timer takes seconds above 0 and a minimum height of 0 or more");
            req = ctlTriggerTimer(*interval, *minAlt);
            wanted = CTL_TRIGGER_TIMER;
        } else if (mode == "ext" && (a.size() == 2 || a.size() == 3)) {
            auto type = parseSignal(a[1]);
            // A missing threshold is sent as 0; the threshold is not range-checked here.
            auto threshold = a.size() == 3 ? parseFloat(a[2]) : std::optional<float>(0.0f);
            if (!type || !threshold)
                return s.usage("trigger ext takes rising, falling, pwm, off, internal or 0-4, and a PWM threshold");
            req = ctlTriggerExt(*type, *threshold);
            wanted = CTL_TRIGGER_EXT;
        } else if (mode == "overlap" && a.size() == 3) {
            auto alt = parseFloat(a[1]);
            auto pct = parseFloat(a[2]);
            // An overlap of 100 or more is refused; 0 is allowed.
            if (!alt || *alt <= 0 || !pct || *pct < 0 || *pct >= 100)
                return s.usage("trigger overlap takes a flying height above 0 m and an overlap of 0 to below 100 %");
            req = ctlTriggerOverlap(*alt, *pct);
            wanted = CTL_TRIGGER_OVERLAP;
        } else {
            return s.usage(std::string("usage: ") + form);
        }
    }
    // The query and the setting share one code and one 20-byte answer, the trigger state after the
    // request.
    auto ans = s.ask(CTL_CMD_TRIGGER_MODE, req);
    if (!ans)
        return s.failure();
    auto t = ctlDecodeTrigger(*ans);
    if (!t)
        return s.malformed(CTL_CMD_TRIGGER_MODE, *ans, "20");
    CtlJson j = s.json();
    ctlAddJson(j, *t);
    // Only a setting is checked; a plain query has nothing to compare.
    if (wanted) {
        // The settings are stored before the answer, but the live mode changes at the trigger
        // thread's next pass, which a long timer interval can delay past the camera's answer.
        j.addBool("applied", t->mode == *wanted);
        if (t->mode != *wanted)
            s.note(std::string("stored; the camera still runs mode ") + ctlTriggerModeName(t->mode) +
                   " and changes at its trigger thread's next pass");
    }
    return s.print(j, ctlDescribe(*t));
}

int cmdShoot(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("shoot takes no arguments");
    // The request's single payload byte is CTL_DONE.
    auto ans = s.ask(CTL_CMD_SHOOT, {CTL_DONE});
    return ans ? s.expectDone(CTL_CMD_SHOOT, *ans, "capture requested", "no capture") : s.failure();
}

int cmdFormat(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("format takes no arguments");
    // The only command with a longer default wait; see kFormatTimeoutS.
    auto ans = s.ask(CTL_CMD_FORMAT_STORAGE, {CTL_DONE}, kFormatTimeoutS);
    return ans ? s.expectDone(CTL_CMD_FORMAT_STORAGE, *ans, "SD card formatted", "the SD card was not formatted")
               : s.failure();
}

// A one-byte setting that answers its current value: picture format, image transmission.
int valueSetting(Session &s, const Args &a, uint8_t code, const char *name, const char *key, const char *off,
                 const char *on)
{
    // For example "transmit maybe" or "transmit on off" is refused; only the two words given by
    // the caller are accepted.
    if (a.size() > 1 || (a.size() == 1 && a[0] != off && a[0] != on))
        return s.usage(std::string(name) + " takes " + off + " or " + on + ", or nothing to ask");
    std::optional<uint8_t> wanted;
    if (!a.empty())
        wanted = a[0] == on ? 1 : 0;
    // The one payload byte is either the wanted value or the query byte.
    auto ans = s.ask(code, {wanted ? *wanted : CTL_QUERY});
    if (!ans)
        return s.failure();
    auto v = ctlDecodeByte(*ans);
    if (!v)
        return s.malformed(code, *ans, "1");
    // Values other than 0 and 1 are shown as unknown with their number.
    std::string word = *v == 0 ? off : *v == 1 ? on : "unknown (" + std::to_string(*v) + ")";
    // A setting the camera did not take is refused: asking "transmit on" and getting 0 back
    // reports "image transmission is off after asking for on".
    if (wanted && *v != *wanted)
        return s.refused(std::string(name) + " is " + word + " after asking for " + a[0]);
    CtlJson j = s.json();
    j.addStr(key, word).addInt("code", *v);
    return s.print(j, std::string(name) + ": " + word);
}

int cmdPictureFormat(Session &s, const Args &a)
{
    return valueSetting(s, a, CTL_CMD_PICTURE_FORMAT, "picture format", "picture_format", "tiff", "jpeg");
}

int cmdTransmit(Session &s, const Args &a)
{
    return valueSetting(s, a, CTL_CMD_TRANSMIT, "image transmission", "transmit", "off", "on");
}

int cmdGreyboard(Session &s, const Args &a)
{
    if (a.size() != 1 || (a[0] != "start" && a[0] != "stop" && a[0] != "status"))
        return s.usage("greyboard takes start, stop or status");
    // Status is a query with its own one-byte answer format; start and stop are actions answered
    // with done or not.
    if (a[0] == "status") {
        auto ans = s.ask(CTL_CMD_GREYBOARD, {CTL_QUERY});
        if (!ans)
            return s.failure();
        auto g = ctlDecodeGreyboard(*ans);
        if (!g)
            return s.malformed(CTL_CMD_GREYBOARD, *ans, "1");
        CtlJson j = s.json();
        ctlAddJson(j, *g);
        return s.print(j, ctlDescribe(*g));
    }
    bool start = a[0] == "start";
    auto ans = s.ask(CTL_CMD_GREYBOARD, {static_cast<uint8_t>(start ? 1 : 0)});
    if (!ans)
        return s.failure();
    return s.expectDone(CTL_CMD_GREYBOARD, *ans, start ? "grey-board capture started" : "grey-board capture stopped",
                        start ? "grey-board capture not started" : "grey-board capture not stopped");
}

// Needs exactly six numbers, one per band in order; any unreadable one refuses the whole line.
int cmdGreyboardRef(Session &s, const Args &a)
{
    std::array<float, 6> f {};
    bool ok = a.size() == 6;
    // The loop stops at the first bad number, which leaves `ok` false.
    for (std::size_t i = 0; ok && i < 6; ++i) {
        auto v = parseFloat(a[i]);
        ok = v.has_value();
        f[i] = v.value_or(0);
    }
    if (!ok)
        return s.usage("greyboard-ref takes six reflectances, bands 1 to 6");
    auto ans = s.ask(CTL_CMD_GREYBOARD_REF, ctlGreyboardRef(f));
    return ans ? s.expectDone(CTL_CMD_GREYBOARD_REF, *ans, "grey-board reflectances accepted",
                              "grey-board reflectances not taken")
               : s.failure();
}

int cmdTags(Session &s, const Args &a)
{
    // Without arguments the tags are read with one code; with four numbers they are written with
    // another.
    if (a.empty()) {
        auto ans = s.ask(CTL_CMD_GET_TAGS, {CTL_QUERY});
        if (!ans)
            return s.failure();
        auto t = ctlDecodeTags(*ans);
        if (!t)
            return s.malformed(CTL_CMD_GET_TAGS, *ans, "16");
        CtlJson j = s.json();
        ctlAddJson(j, *t);
        return s.print(j, ctlDescribe(*t));
    }
    uint32_t v[4] = {};
    bool ok = a.size() == 4;
    for (std::size_t i = 0; ok && i < 4; ++i) {
        // Each tag is any 32-bit unsigned number, decimal or 0x hexadecimal.
        auto n = parseUnsigned(a[i], 0xFFFFFFFFul);
        ok = n.has_value();
        v[i] = static_cast<uint32_t>(n.value_or(0));
    }
    if (!ok)
        return s.usage("tags takes four numbers (SET IMG REF REFIMG), or nothing to ask");
    auto ans = s.ask(CTL_CMD_SET_TAGS, ctlEncodeTags(CtlTags {v[0], v[1], v[2], v[3]}));
    return ans ? s.expectDone(CTL_CMD_SET_TAGS, *ans, "transmit tags stored", "transmit tags not stored") : s.failure();
}

int cmdResetDefaults(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("reset-defaults takes no arguments");
    auto ans = s.ask(CTL_CMD_SET_DEFAULTS, {CTL_DONE});
    return ans ? s.expectDone(CTL_CMD_SET_DEFAULTS, *ans, "defaults restored", "defaults not restored") : s.failure();
}

int cmdRoute(Session &s, const Args &a)
{
    if (a.size() != 1 || (a[0] != "on" && a[0] != "off"))
        return s.usage("route takes on or off");
    bool on = a[0] == "on";
    // The payload byte is 1 for on and 0 for off.
    auto ans = s.ask(CTL_CMD_ROUTE, {static_cast<uint8_t>(on ? 1 : 0)});
    return ans
        ? s.expectDone(CTL_CMD_ROUTE, *ans, on ? "on the survey route" : "off the survey route", "route flag not set")
        : s.failure();
}

// Sends nothing: it waits for the next heartbeat frame and decodes its 20-byte payload.
int cmdHeartbeat(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("heartbeat takes no arguments");
    auto f = s.awaitFrame(CTL_CMD_HEART, kHeartbeatTimeoutS,
                          "heartbeat from the camera (the drone link carries none; the standalone link beats "
                          "every 2 s)");
    if (!f)
        return s.failure();
    auto h = ctlDecodeHeartbeat(f->payload);
    if (!h)
        return s.malformed(CTL_CMD_HEART, f->payload, "20");
    CtlJson j = s.json();
    ctlAddJson(j, *h);
    return s.print(j, ctlDescribe(*h));
}

// The calibration and ageing codes, used by the production commands calib and aging-watch.
constexpr uint8_t API_CMD_SET_CAM_CALIB_CODE = 100;
constexpr uint8_t API_CMD_AGING_CODE = 101;

// Sends any code with any payload and shows the answer as hex without interpreting it.
int cmdRaw(Session &s, const Args &a)
{
    auto number = a.empty() ? std::nullopt : parseUnsigned(a[0], 255);
    std::string hex;
    // The words after the code are joined with spaces before parsing, so "raw 3 01 02" parses "01
    // 02".
    for (std::size_t i = 1; i < a.size(); ++i)
        hex += (i > 1 ? " " : "") + a[i];
    auto payload = ctlParseHex(hex);
    if (!number || !payload)
        return s.usage("raw takes a code 0-255 and the payload as hex pairs");
    // Checked here so that an oversized payload fails as usage instead of being sent.
    if (payload->size() > API_RX_PAYLOAD_MAX)
        return s.usage("raw payloads stop at " + std::to_string(API_RX_PAYLOAD_MAX) +
                       " bytes, the most the camera takes");
    const auto code = static_cast<uint8_t>(*number);
    // Unlike the other commands, no answer length is checked: every answer is printed as it came.
    auto ans = s.ask(code, *payload);
    if (!ans)
        return s.failure();
    CtlJson j = s.json();
    j.addInt("code", code).addInt("length", static_cast<int64_t>(ans->size())).addStr("payload", ctlHex(*ans));
    return s.print(
        j, "answer to code " + std::to_string(code) + " (" + std::to_string(ans->size()) + " bytes): " + ctlHex(*ans));
}

// ---- file transfer ----

struct PullSummary {
    // Names of the saved files, each only once even if a file is saved again.
    std::vector<std::string> saved;
    std::vector<std::string> errors;
    // Sum of the offered sizes of every saved file, counted again when a name repeats.
    uint64_t bytes = 0;
    // Files skipped, whether or not they came with an error.
    unsigned skipped = 0;
    double seconds = 0;
};

// Decimal megabytes per second: 12,000,000 bytes in 4 s gives "3.0 MB/s"; 0 seconds gives 0.0.
std::string rateText(uint64_t bytes, double seconds)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    return t;
}

// One line redrawn in place: the file, a bar, percent and throughput.
void drawBar(std::ostream &o, const CtlOffer &offer, uint64_t bytes, double seconds, bool last)
{
    const int width = 24;
    // A file offered with size 0 shows as complete. Example: 1,228,800 of 2,457,600 bytes gives
    // part 0.5, 12 '#' and 50%.
    const double part = offer.size ? static_cast<double>(bytes) / offer.size : 1.0;
    const int filled = static_cast<int>(part * width);
    o << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
      << std::string(static_cast<std::size_t>(width - filled), '.') << "] " << static_cast<int>(part * 100) << "% "
      << offer.name << "  " << rateText(bytes, seconds) << (last ? "\n" : "") << std::flush;
}

// Pulls offered files until none comes for the idle time, `max` files are saved, or `wanted` has
// been saved. A connection that ends (the camera restarted) is made again within the idle time.
PullSummary pullFiles(Session &s, FilePuller &puller, const std::string &wanted, double idleS, long max)
{
    using Clock = std::chrono::steady_clock;
    const Options &o = s.options();
    PullSummary sum;
    const auto start = Clock::now();
    // The idle deadline: the loop ends once it passes, and it moves forward after each result from
    // pullNext.
    auto idleUntil = Clock::now() + std::chrono::milliseconds(static_cast<long long>(idleS * 1000));
    // Keeps a file saved twice from appearing twice in the list or counting twice toward `max`.
    std::set<std::string> seen;
    for (;;) {
        // A lost file connection is tried again every 200 ms until the idle deadline passes.
        if (!puller.connected()) {
            if (Clock::now() >= idleUntil)
                break;
            std::this_thread::sleep_for(200ms);
            if (!(o.root.empty() ? puller.connect(o.host, static_cast<uint16_t>(o.filePort))
                                 : puller.connectRoot(o.root)))
                continue;
        }
        // The time left until the idle deadline is what pullNext may wait for the next offer.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil - Clock::now());
        if (left.count() <= 0)
            break;
        const auto fileStart = Clock::now();
        // Left empty unless a progress bar was asked for, so pullNext gets no callback for scripts
        // and tests.
        CtlProgressFn progress;
        if (o.progressBar)
            progress = [&](const CtlOffer &offer, uint64_t bytes) {
                drawBar(s.progressOut(), offer, bytes, std::chrono::duration<double>(Clock::now() - fileStart).count(),
                        false);
            };
        auto got = puller.pullNext(o.outDir, left, wanted, progress);
        if (!got)
            continue; // idle or the connection ended: both checked above
        // Any result, whether saved, skipped or an error, counts as activity and starts a new idle
        // window.
        idleUntil = Clock::now() + std::chrono::milliseconds(static_cast<long long>(idleS * 1000));
        if (got->saved) {
            if (o.progressBar)
                drawBar(s.progressOut(), got->offer, got->offer.size,
                        std::chrono::duration<double>(Clock::now() - fileStart).count(), true);
            sum.bytes += got->offer.size;
            if (seen.insert(got->offer.name).second)
                sum.saved.push_back(got->offer.name);
            // With a wanted name the first saved file ends the pull; otherwise the loop ends once
            // `max` distinct names are saved.
            if (!wanted.empty() || (max > 0 && static_cast<long>(sum.saved.size()) >= max))
                break;
        } else if (got->skipped && got->error.empty()) {
            ++sum.skipped;
        } else {
            if (got->skipped)
                ++sum.skipped;
            s.note(got->error);
            sum.errors.push_back(got->error);
        }
    }
    sum.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return sum;
}

// Sends one byte and decodes a one-byte answer; gives nothing after any reported failure,
// including a malformed answer.
std::optional<uint8_t> askByte(Session &s, uint8_t code, uint8_t value)
{
    auto ans = s.ask(code, {value});
    if (!ans)
        return std::nullopt;
    auto b = ctlDecodeByte(*ans);
    if (!b)
        s.malformed(code, *ans, "1");
    return b;
}

// Transmission on for the pull; the camera's switch goes back as it was afterwards.
struct TransmissionOn {
    Session &s;
    std::optional<uint8_t> before;
    explicit TransmissionOn(Session &session) : s(session)
    {
        // Any failure leaves `before` empty, so ok() is false and the destructor sends nothing.
        before = askByte(s, CTL_CMD_TRANSMIT, CTL_QUERY);
        // Any nonzero value counts as on and is left alone; a failed switch-on clears `before`.
        if (before && *before == 0 && !askByte(s, CTL_CMD_TRANSMIT, 1))
            before.reset();
    }
    ~TransmissionOn()
    {
        // A failure to switch back is reported through the session like any other request.
        if (before && *before == 0)
            askByte(s, CTL_CMD_TRANSMIT, 0);
    }
    bool ok() const { return before.has_value(); }
};

// The summary in JSON or as one line; skips and problems are added to the text only when there are
// any.
int reportPull(Session &s, const PullSummary &sum)
{
    CtlJson j = s.json();
    j.addInt("files", static_cast<int64_t>(sum.saved.size()))
        .addInt("bytes", static_cast<int64_t>(sum.bytes))
        .addNum("seconds", static_cast<float>(sum.seconds))
        .addInt("skipped", sum.skipped)
        .addStrs("saved", sum.saved)
        .addStrs("errors", sum.errors);
    std::string text = std::to_string(sum.saved.size()) + " files, " + std::to_string(sum.bytes) + " bytes in " +
        ctlNumberText(static_cast<float>(sum.seconds)) + " s (" + rateText(sum.bytes, sum.seconds) + ") into " +
        s.options().outDir;
    if (sum.skipped)
        text += ", " + std::to_string(sum.skipped) + " skipped";
    if (!sum.errors.empty())
        text += ", " + std::to_string(sum.errors.size()) + " problems";
    return s.print(j, text);
}

// Connects the file channel before touching transmission, so a failed connection leaves the
// camera's switch as it was.
int cmdPull(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("pull takes no arguments (options: --out DIR, --idle SECONDS, --max FILES)");
    FilePuller puller;
    if (!s.connectFiles(puller))
        return s.failure();
    TransmissionOn on(s);
    if (!on.ok())
        return s.failure();
    const Options &o = s.options();
    // With maxFiles still 0 the pull ends only when no file comes for the idle window.
    PullSummary sum = pullFiles(s, puller, {}, o.idleS > 0 ? o.idleS : kPullIdleS, o.maxFiles);
    return reportPull(s, sum);
}

// IMG_SET_001/ZQ350_1002_555nm.tif or IMG_REF_001/ZQ350_REF_1002_555nm.jpg: the folder, and the
// capture's place inside it (numbers go on across folders, 1000 per folder).
struct FetchPlace {
    bool reflectance = false;
    uint32_t folder = 0;
    uint32_t image = 0;
};
// Parses a card path into folder and place; SET paths must have no REF_ prefix and end in .tif,
// REF paths must have REF_ and end in .jpg.
std::optional<FetchPlace> fetchPlace(const std::string &path)
{
    static const std::regex form(R"(IMG_(SET|REF)_(\d{3})/ZQ350_(REF_)?(\d{4})_\d{3}nm\.(tif|jpg))");
    std::smatch m;
    // The REF folder kind must agree both with the REF_ prefix and with the jpg extension, else
    // the path is refused.
    if (!std::regex_match(path, m, form) || (m[1] == "REF") != m[3].matched || (m[1] == "REF") != (m[5] == "jpg"))
        return std::nullopt;
    const uint32_t number = static_cast<uint32_t>(std::stoul(m[4]));
    // Number 0 is refused, since the place below subtracts 1 from it.
    if (number == 0)
        return std::nullopt;
    // The place runs 1 to 1000 within a folder: 1002 gives 2, 1000 gives 1000, 1 gives 1.
    return FetchPlace {m[1] == "REF", static_cast<uint32_t>(std::stoul(m[2])), (number - 1) % 1000 + 1};
}

// Checks that the camera's picture format matches the path's kind, points the transmit tags at the
// picture, pulls until it is saved or the idle window passes, then puts the old tags back.
int cmdFetch(Session &s, const Args &a)
{
    if (a.size() != 1)
        return s.usage("fetch takes one picture path, for example IMG_SET_000/ZQ350_0001_450nm.tif");
    auto place = fetchPlace(a[0]);
    if (!place)
        return s.usage("fetch takes a band picture as the camera names it: IMG_SET_NNN/ZQ350_NNNN_NNNnm.tif or "
                       "IMG_REF_NNN/ZQ350_REF_NNNN_NNNnm.jpg");
    // The camera sends band TIFFs or reflectance JPEGs, as its picture format says.
    auto format = s.ask(CTL_CMD_PICTURE_FORMAT, {CTL_QUERY});
    if (!format)
        return s.failure();
    auto jpeg = ctlDecodeByte(*format);
    if (!jpeg)
        return s.malformed(CTL_CMD_PICTURE_FORMAT, *format, "1");
    // Picture format 1 means JPEG here; the path's kind must agree with it or the camera would
    // offer the other kind of file.
    if ((*jpeg == 1) != place->reflectance)
        return s.refused(std::string("the camera sends ") + (*jpeg == 1 ? "reflectance JPEGs" : "band TIFFs") +
                         " in its picture format; set picture-format " + (place->reflectance ? "jpeg" : "tiff") +
                         " first");
    auto tagAnswer = s.ask(CTL_CMD_GET_TAGS, {CTL_QUERY});
    if (!tagAnswer)
        return s.failure();
    auto before = ctlDecodeTags(*tagAnswer);
    if (!before)
        return s.malformed(CTL_CMD_GET_TAGS, *tagAnswer, "16");
    // Only the pair of tags for the path's kind changes; the other pair is sent back unchanged.
    CtlTags at = *before;
    if (place->reflectance) {
        at.refNum = place->folder;
        at.refImageNum = place->image;
    } else {
        at.setNum = place->folder;
        at.setImageNum = place->image;
    }
    // The file channel is connected before any tag is written, so a connection failure leaves the
    // tags untouched.
    FilePuller puller;
    if (!s.connectFiles(puller))
        return s.failure();
    // True only for a one-byte answer equal to CTL_DONE; a malformed answer counts as not stored
    // without a report.
    auto setTags = [&s](const CtlTags &t) {
        auto ans = s.ask(CTL_CMD_SET_TAGS, ctlEncodeTags(t));
        return ans && ctlDecodeByte(*ans) == std::optional<uint8_t>(CTL_DONE);
    };
    // failure() is nonzero when the request itself failed and was reported; otherwise the camera's
    // refusal is reported here.
    if (!setTags(at))
        return s.failure() ? s.failure() : s.refused("the transmit tags were not stored");
    PullSummary sum;
    {
        TransmissionOn on(s);
        if (!on.ok())
            return s.failure();
        const Options &o = s.options();
        // One file at most, and only the wanted name ends the pull early.
        sum = pullFiles(s, puller, a[0], o.idleS > 0 ? o.idleS : kFetchIdleS, 1);
    }
    // The walk goes on where it stood before the fetch.
    if (!setTags(*before))
        s.note("the transmit tags could not be put back; tags shows where transmission stands");
    // The last error, when any, is added to say why the picture did not come.
    if (sum.saved.empty())
        return s.failFiles(a[0] + " did not arrive" + (sum.errors.empty() ? "" : ": " + sum.errors.back()));
    return reportPull(s, sum);
}

// One row of a command table: the word matched in runZqctl, the synopsis and summary listed by the
// help, and the function run with the remaining words.
struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    int (*run)(Session &, const Args &);
};

// runZqctl finds the command by its name here; the help lists the rows in this order.
const Command commands[] = {
    {"info", "info", "serial number, software version, DLS serial number and version", cmdInfo},
    {"bands", "bands", "the six band centres in nm, CMOS 1 to 6", cmdBands},
    {"storage", "storage", "SD card total and free MiB and whether it is usable", cmdStorage},
    {"dls", "dls", "the light sensor unit's serial number and version", cmdDls},
    {"trigger", "trigger [off | timer S [MINALT] | ext TYPE [THRESHOLD] | overlap ALT PCT]",
     "show or set the trigger mode: S seconds, MINALT and ALT metres, PCT forward overlap in %, TYPE "
     "rising|falling|pwm|off|internal or 0-4, THRESHOLD the PWM level",
     cmdTrigger},
    {"shoot", "shoot", "take one capture", cmdShoot},
    {"format", "format", "format the SD card (waits up to 20 s)", cmdFormat},
    {"picture-format", "picture-format [tiff|jpeg]", "show or set the picture format", cmdPictureFormat},
    {"greyboard", "greyboard start|stop|status", "automatic grey-board capture: start, stop, or its state",
     cmdGreyboard},
    {"greyboard-ref", "greyboard-ref F1 F2 F3 F4 F5 F6", "the grey board's reflectance in bands 1 to 6",
     cmdGreyboardRef},
    {"transmit", "transmit [on|off]", "show or switch image transmission", cmdTransmit},
    {"tags", "tags [SET IMG REF REFIMG]", "show or set the image transmission tags", cmdTags},
    {"reset-defaults", "reset-defaults", "restore the camera's default settings", cmdResetDefaults},
    {"route", "route on|off", "tell the camera whether the aircraft is on its survey route", cmdRoute},
    {"heartbeat", "heartbeat", "wait for the camera's heartbeat and show it (waits up to 3 s)", cmdHeartbeat},
    {"pull", "pull [--out DIR] [--idle S] [--max N]",
     "receive the pictures the camera offers on its file channel (transmission is switched on for it) "
     "until none comes for S seconds (default 10) or N are saved; files keep the camera's names under DIR",
     cmdPull},
    {"fetch", "fetch PATH [--out DIR]", "receive one picture, named as on the card (IMG_SET_000/ZQ350_0001_450nm.tif)",
     cmdFetch},
    {"raw", "raw CODE [HEX]", "send any code with a hex payload; print the answer's payload in hex", cmdRaw},
};

// ---- the production link ----

int prodExpectDone(Session &s, uint8_t code, const CtlBytes &payload, const std::string &done, const std::string &no)
{
    // Shared by the production actions that are answered with one done byte.
    auto ans = s.ask(code, payload);
    return ans ? s.expectDone(code, *ans, done, no) : s.failure();
}

// Without an argument it asks; with one it stores a new serial number of 1 to CTL_SN_LEN
// characters.
int prodSerial(Session &s, const Args &a)
{
    if (a.size() > 1 || (a.size() == 1 && (a[0].empty() || a[0].size() > CTL_SN_LEN)))
        return s.usage("sn takes a serial number of 1 to 12 characters, or nothing to ask");
    if (a.empty()) {
        std::optional<std::string> sn;
        if (!askText(s, CTL_CMD_GET_SN, CTL_SN_LEN, sn))
            return s.failure();
        CtlJson j = s.json();
        addText(j, "serial", sn);
        return s.print(j, line("serial number      ", sn));
    }
    // The serial is sent as a fixed field of CTL_SN_LEN bytes, zero-padded: "AB" becomes 'A', 'B'
    // and zeros.
    CtlBytes req(CTL_SN_LEN, 0);
    std::copy(a[0].begin(), a[0].end(), req.begin());
    return prodExpectDone(s, 96, req, "serial number stored", "serial number " + a[0] + " not stored");
}

// Numbers separated by `sep`, each at most `max`; nothing when malformed or not `count` of them.
std::optional<CtlBytes> byteList(const std::string &text, char sep, int base, std::size_t count)
{
    CtlBytes out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        char *end = nullptr;
        errno = 0;
        // An empty part gets an out-of-range value so it is refused without calling strtoul.
        unsigned long v = part.empty() ? 256 : std::strtoul(part.c_str(), &end, base);
        // strtoul would accept a sign, so signs are refused after the conversion.
        if (part.empty() || *end != '\0' || errno == ERANGE || v > 255 || part[0] == '-' || part[0] == '+')
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(v));
    }
    // getline yields no empty last part for a trailing separator, so "1.2.3.4." is caught by the
    // last-character test.
    if (out.size() != count || (!text.empty() && text.back() == sep))
        return std::nullopt;
    return out;
}

int prodIp(Session &s, const Args &a)
{
    // Four decimal bytes separated by dots, sent in written order.
    auto b = a.size() == 1 ? byteList(a[0], '.', 10, 4) : std::nullopt;
    if (!b)
        return s.usage("ip takes the production address A.B.C.D");
    return prodExpectDone(s, 97, *b, "production address stored", "production address " + a[0] + " not stored");
}

int prodMac(Session &s, const Args &a)
{
    // Six hexadecimal bytes separated by colons: "AA:BB:CC:00:11:22" gives 0xAA, 0xBB, 0xCC, 0x00,
    // 0x11, 0x22.
    auto b = a.size() == 1 ? byteList(a[0], ':', 16, 6) : std::nullopt;
    if (!b)
        return s.usage("mac takes the MAC address as six hex bytes XX:XX:XX:XX:XX:XX");
    return prodExpectDone(s, 98, *b, "MAC address stored", "MAC address " + a[0] + " not stored");
}

int prodVersion(Session &s, const Args &a)
{
    // A leading V or v is dropped, so "V1.2.3" and "1.2.3" both send the bytes 1, 2, 3.
    std::string v = a.size() == 1 ? a[0] : "";
    if (!v.empty() && (v[0] == 'V' || v[0] == 'v'))
        v.erase(0, 1);
    auto b = a.size() == 1 ? byteList(v, '.', 10, 3) : std::nullopt;
    if (!b)
        return s.usage("version takes the software version X.Y.Z, each 0-255");
    return prodExpectDone(s, 102, *b, "software version stored", "software version " + a[0] + " not stored");
}

int prodBands(Session &s, const Args &a)
{
    // Without arguments this is the ordinary bands query.
    if (a.empty())
        return cmdBands(s, a);
    CtlBytes req;
    for (const std::string &w : a) {
        auto nm = parseUnsigned(w, 65535);
        // The count is checked inside the loop, so a wrong number of words is refused at its first
        // word.
        if (!nm || a.size() != 6)
            return s.usage("bands takes six band centres in nm, CMOS 1 to 6, or nothing to ask");
        // Each centre goes as two bytes, low byte first: 450 nm becomes 0xC2, 0x01.
        req.push_back(static_cast<uint8_t>(*nm));
        req.push_back(static_cast<uint8_t>(*nm >> 8));
    }
    return prodExpectDone(s, 103, req, "band list stored", "band list not stored");
}

// With a mode from 0 to 254 it stores it; with nothing it asks for the stored mode.
int prodStartMode(Session &s, const Args &a)
{
    auto mode = a.size() == 1 ? parseUnsigned(a[0], 254) : std::nullopt;
    if (a.size() > 1 || (a.size() == 1 && !mode))
        return s.usage("start-mode takes a mode 0-254 (0 user, 1 factory), or nothing to ask");
    if (mode)
        return prodExpectDone(s, 99, {static_cast<uint8_t>(*mode)}, "start mode stored for the next start",
                              "start mode not stored");
    auto ans = s.ask(99, {CTL_QUERY});
    if (!ans)
        return s.failure();
    auto b = ctlDecodeByte(*ans);
    if (!b)
        return s.malformed(99, *ans, "1");
    CtlJson j = s.json();
    j.addInt("start_mode", *b);
    // Any stored value other than 0 is labelled factory.
    return s.print(j, "start mode " + std::to_string(*b) + (*b == 0 ? " (user)" : " (factory)"));
}

int prodNetTest(Session &s, const Args &a)
{
    if (!a.empty())
        return s.usage("net-test takes no arguments");
    // The payload is the single byte 1.
    return prodExpectDone(s, 107, {1}, "iperf3 server started", "iperf3 server not started");
}

// For actions without arguments: the query byte is sent and a done byte is expected back.
int prodShell(Session &s, const Args &a, uint8_t code, const char *name, const char *done)
{
    if (!a.empty())
        return s.usage(std::string(name) + " takes no arguments");
    return prodExpectDone(s, code, {CTL_QUERY}, done, std::string(name) + " refused");
}
int prodReboot(Session &s, const Args &a) { return prodShell(s, a, 144, "reboot", "the camera reboots"); }
int prodSync(Session &s, const Args &a) { return prodShell(s, a, 145, "sync", "the card is synced"); }

// One value for all six sensors, or six separated by commas.
std::optional<std::array<float, 6>> sixFloats(const std::string &text)
{
    std::array<float, 6> out {};
    std::vector<float> got;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        auto v = parseFloat(part);
        if (!v)
            return std::nullopt;
        got.push_back(*v);
    }
    if (got.size() == 1)
        out.fill(got[0]);
    else if (got.size() == 6)
        std::copy(got.begin(), got.end(), out.begin());
    else
        return std::nullopt;
    return out;
}

// Maps each word to the sub-command number handed to ctlCalibRequest: picture 0, format 1, count
// 2, tif 4, aging-start 6, aging-stop 7, exposure 8, and any number with sub.
int prodCalib(Session &s, const Args &a)
{
    const char *form = "calib picture [TIMES GAINS] | exposure TIMES GAINS | format | tif | count | aging-start "
                       "SECONDS | aging-stop | sub N";
    if (a.empty())
        return s.usage(std::string("usage: ") + form);
    const std::string &what = a[0];
    CtlBytes req;
    std::optional<std::array<float, 6>> times, gains;
    // picture takes either no values or both times and gains; exposure always needs both.
    if ((what == "picture" && (a.size() == 1 || a.size() == 3)) || (what == "exposure" && a.size() == 3)) {
        if (a.size() == 3) {
            times = sixFloats(a[1]);
            gains = sixFloats(a[2]);
            if (!times || !gains)
                return s.usage("exposure times (ms) and gains: one value for every sensor or six separated by commas");
        }
        // Without values picture passes null pointers, so no manual times or gains go with the
        // request.
        req = ctlCalibRequest(what == "picture" ? 0 : 8, times ? &*times : nullptr, gains ? &*gains : nullptr);
    } else if (what == "format" && a.size() == 1) {
        req = ctlCalibRequest(1);
    } else if (what == "count" && a.size() == 1) {
        req = ctlCalibRequest(2);
    } else if (what == "tif" && a.size() == 1) {
        req = ctlCalibRequest(4);
    } else if (what == "aging-start" && a.size() == 2) {
        // The capture interval is held to 1 to 86400 seconds.
        auto secs = parseUnsigned(a[1], 86400);
        if (!secs || *secs == 0)
            return s.usage("aging-start takes the seconds between captures, 1 or more");
        req = ctlCalibRequest(6, nullptr, nullptr, static_cast<uint32_t>(*secs));
    } else if (what == "aging-stop" && a.size() == 1) {
        req = ctlCalibRequest(7);
    } else if (what == "sub" && a.size() == 2) {
        // Any number up to 0x7FFFFFFF fits the signed sub-command it is cast to.
        auto n = parseUnsigned(a[1], 0x7FFFFFFF);
        if (!n)
            return s.usage("calib sub takes a sub-command number");
        req = ctlCalibRequest(static_cast<int32_t>(*n));
    } else {
        return s.usage(std::string("usage: ") + form);
    }
    // The long wait is needed because the answer comes only after the sub-command has run; see
    // kCalibTimeoutS.
    auto ans = s.ask(API_CMD_SET_CAM_CALIB_CODE, req, kCalibTimeoutS);
    if (!ans)
        return s.failure();
    auto r = ctlDecodeCalib(*ans);
    if (!r)
        return s.malformed(API_CMD_SET_CAM_CALIB_CODE, *ans, "85");
    // A decoded answer with a nonzero result is reported as refused, with the result number.
    if (r->result != 0)
        return s.refused("calib " + what + " failed (result " + std::to_string(r->result) + ")");
    CtlJson j = s.json();
    ctlAddJson(j, *r);
    return s.print(j, ctlDescribe(*r));
}

// Waits for N ageing reports one after another and prints each as it comes; a missed report ends
// the command, leaving earlier reports printed.
int prodAgingWatch(Session &s, const Args &a)
{
    auto n = a.size() == 1 ? parseUnsigned(a[0], 1000000) : std::nullopt;
    if (!n || *n == 0)
        return s.usage("aging-watch takes the number of reports to wait for");
    for (unsigned long i = 0; i < *n; ++i) {
        auto f = s.awaitFrame(API_CMD_AGING_CODE, kAgingTimeoutS, "ageing report (is the ageing test running?)");
        if (!f)
            return s.failure();
        auto r = ctlDecodeAging(f->payload);
        if (!r)
            return s.malformed(API_CMD_AGING_CODE, f->payload, "188");
        CtlJson j = s.json();
        ctlAddJson(j, *r);
        // print() always returns success, so its status is not needed inside the loop.
        s.print(j, ctlDescribe(*r));
    }
    return CTL_EXIT_OK;
}

// Looked up instead of the drone-link table when --production is given; the same name may mean
// another function here, as bands does.
const Command productionCommands[] = {
    {"sn", "sn [SERIAL]", "show the serial number, or store a new one (1-12 letters, digits, '-', '_')", prodSerial},
    {"ip", "ip A.B.C.D", "store the production (factory network) address", prodIp},
    {"mac", "mac XX:XX:XX:XX:XX:XX", "store the MAC address (not zero, not multicast)", prodMac},
    {"version", "version X.Y.Z", "store the software version (at most 8 characters as VX.Y.Z)", prodVersion},
    {"bands", "bands [N1 N2 N3 N4 N5 N6]", "show the band centres in nm, or store six (bands of the band table)",
     prodBands},
    {"start-mode", "start-mode [MODE]",
     "show the stored start mode, or store one for the next start (0 user, 1 "
     "factory; the identity and calibration commands need 1)",
     prodStartMode},
    {"net-test", "net-test", "start the iperf3 throughput server", prodNetTest},
    {"calib", "calib picture [TIMES GAINS] | exposure TIMES GAINS | format | tif | count | aging-start S | aging-stop",
     "calibration: one saved picture (manual exposure with TIMES ms and GAINS, one value or six comma-separated; "
     "automatic without), manual exposure only, card format, TIFF and trigger off, the .tif count, ageing "
     "(timed capture every S seconds with reports) start and stop; prints the sensors' exposure and the file count",
     prodCalib},
    {"aging-watch", "aging-watch N", "print the next N ageing reports as they arrive (--json: one object a line)",
     prodAgingWatch},
    {"transmit", "transmit [on|off]", "show or switch image transmission (files go to the media port)", cmdTransmit},
    {"sync", "sync", "flush the card", prodSync},
    {"reboot", "reboot", "reboot the camera", prodReboot},
};

// Options may stand anywhere on the line; a value follows as the next word or after '='.
// Returns an empty string when all went well, else the usage message.
std::string parseOptions(const Args &args, Options &o, Args &words, bool &help)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // Help is noted and parsing goes on, so a bad option elsewhere on the line still wins over
        // --help.
        if (a == "-h" || a == "--help") {
            help = true;
            continue;
        }
        // Words not starting with "--", and "--" alone, go to the command; a single-dash word such
        // as "-1" is therefore an argument, not an option.
        if (a.rfind("--", 0) != 0 || a == "--") {
            words.push_back(a);
            continue;
        }
        std::string value;
        bool inlineValue = false;
        // "--port=9333" is split into the option "--port" and the value "9333".
        if (auto eq = a.find('='); eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            inlineValue = true;
        }
        // Flags take no value, so "--json=1" is refused.
        if (a == "--json" || a == "--production") {
            if (inlineValue)
                return a + " takes no value";
            (a == "--json" ? o.json : o.production) = true;
            continue;
        }
        if (a != "--root" && a != "--host" && a != "--port" && a != "--timeout" && a != "--out" && a != "--idle" &&
            a != "--max" && a != "--file-port")
            return "unknown option " + a;
        if (!inlineValue) {
            if (i + 1 >= args.size())
                return a + " needs a value";
            // The next word is taken as the value even when it starts with "--".
            value = args[++i];
        }
        if (a == "--root") {
            o.root = value;
        } else if (a == "--host") {
            o.host = value;
        } else if (a == "--port" || a == "--file-port") {
            auto p = parseUnsigned(value, 65535);
            // Port 0 is refused along with values above 65535.
            if (!p || *p == 0)
                return a + " takes a TCP port, 1-65535";
            (a == "--port" ? o.port : o.filePort) = static_cast<long>(*p);
        } else if (a == "--out") {
            if (value.empty())
                return "--out takes a folder";
            o.outDir = value;
        } else if (a == "--idle") {
            auto t = parseFloat(value);
            if (!t || *t <= 0)
                return "--idle takes seconds above 0";
            o.idleS = *t;
        } else if (a == "--max") {
            auto n = parseUnsigned(value, 1000000);
            if (!n || *n == 0)
                return "--max takes a number of files above 0";
            o.maxFiles = static_cast<long>(*n);
        } else {
            auto t = parseFloat(value);
            if (!t || *t <= 0)
                return "--timeout takes seconds above 0";
            o.timeoutS = *t;
        }
    }
    return {};
}

} // namespace

// Builds the help text: the options, then both command tables with their synopses aligned in one
// column.
std::string zqctlHelp()
{
    std::ostringstream h;
    h << "usage: zqctl [--root ROOT | --host HOST --port PORT] [--json] [--timeout SECONDS] COMMAND [ARGS]\n"
         "The controller application: sends one command of the camera's command protocol on its command\n"
         "channel and prints the camera's answer.\n"
         "  --root ROOT        a virtual board's root: the command port is read from ROOT/run/board/ports\n"
         "                     (default: $ZQCAM_ROOT when neither --root nor --host/--port is given)\n"
         "  --host HOST        the command channel's address (default 127.0.0.1 with --port)\n"
         "  --port PORT        the command channel's TCP port\n"
         "  --json             print the answer as one JSON object (also on failure, with \"ok\": false)\n"
         "  --timeout SECONDS  wait this long for each answer (default 10; format 20; heartbeat 3)\n"
         "  --out DIR          pull, fetch: where received files go (default: the current folder)\n"
         "  --idle SECONDS     pull, fetch: stop when no file was offered for this long (default 10; fetch 60)\n"
         "  --max FILES        pull: stop after this many files\n"
         "  --file-port PORT   pull, fetch with --host: the file channel's TCP port\n"
         "commands:\n";
    // Synopses shorter than 34 characters are padded to it; longer ones get their own line and the
    // summary starts under the column, at 36 characters.
    auto list = [&h](const auto &table) {
        for (const Command &c : table) {
            std::string syn = c.synopsis;
            if (syn.size() < 34)
                syn.resize(34, ' ');
            else
                syn += "\n" + std::string(36, ' ');
            h << "  " << syn << c.summary << "\n";
        }
    };
    list(commands);
    h << "production link: zqctl --production [--root ROOT | --host HOST [--port PORT]] [--json] COMMAND\n"
         "  the factory's link (commands on TCP 9333, files on 23002; on a virtual board the root means the\n"
         "  loopback address); the camera serves it when its setting \"ProductionServer\" is 1\n"
         "  (zqsim init ROOT --production), and the identity and calibration commands when its start\n"
         "  mode is 1 (start-mode 1, then a restart)\n";
    list(productionCommands);
    h << "exit status: 0 done; 1 the camera cannot be reached; 2 refused, no answer in time, connection\n"
         "closed or malformed answer; 64 bad usage.\n";
    return h.str();
}

// Parses the options, picks the command from the table of the chosen link, checks and completes
// where the camera is, and runs the command with the words after its name; returns the exit
// status.
int runZqctl(const Args &args, const std::string &envRoot, std::ostream &out, std::ostream &err)
{
    Options o;
    Args words;
    bool help = false;
    std::string bad = parseOptions(args, o, words, help);
    auto usage = [&](const std::string &msg) {
        err << "zqctl: " << msg << " (zqctl --help lists the commands)\n";
        return CTL_EXIT_USAGE;
    };
    // An option error is reported before help, and before any command is looked up.
    if (!bad.empty())
        return usage(bad);
    if (help) {
        out << zqctlHelp();
        return CTL_EXIT_OK;
    }
    if (words.empty())
        return usage("no command");
    const Command *cmd = nullptr;
    if (o.production) {
        for (const Command &c : productionCommands) {
            if (words[0] == c.name)
                cmd = &c;
        }
    } else {
        for (const Command &c : commands) {
            if (words[0] == c.name)
                cmd = &c;
        }
    }
    if (!cmd)
        return usage("unknown command '" + words[0] + "'" + (o.production ? " on the production link" : ""));
    if (o.production) {
        // The root only says which machine: the virtual board's servers are on the loopback address.
        if (!o.root.empty() && !o.host.empty())
            return usage("--root and --host name the camera twice; give one");
        // A port alone is enough here, since the host defaults to 127.0.0.1.
        if (o.root.empty() && o.host.empty() && envRoot.empty() && o.port < 0)
            return usage("where is the camera? give --root ROOT or --host HOST, or set ZQCAM_ROOT");
        if (o.host.empty())
            o.host = "127.0.0.1";
        if (o.port < 0)
            o.port = CTL_PRODUCTION_PORT;
        // Decided the same way as on the drone link below.
        o.progressBar = &err == &std::cerr && ::isatty(STDERR_FILENO) && !o.json;
        Session s(o, cmd->name, out, err);
        return cmd->run(s, Args(words.begin() + 1, words.end()));
    }
    // A root together with --host or --port is refused, so connect() never has two places to
    // choose from.
    if (!o.root.empty() && (!o.host.empty() || o.port >= 0))
        return usage("--root and --host/--port name the camera twice; give one");
    if (!o.host.empty() && o.port < 0)
        return usage("--host needs --port");
    // The environment's root is used only when neither --root nor --port was given.
    if (o.root.empty() && o.port < 0) {
        if (envRoot.empty())
            return usage("where is the camera? give --root ROOT, --host HOST --port PORT, or set ZQCAM_ROOT");
        o.root = envRoot;
    }
    // Only connections by port use this host, since a root wins in connect().
    if (o.host.empty())
        o.host = "127.0.0.1";
    // The progress bar only on a terminal; scripts and tests get the summary alone.
    o.progressBar = &err == &std::cerr && ::isatty(STDERR_FILENO) && !o.json;
    // The session is created only after every usage check, so usage errors never produce a JSON
    // failure object.
    Session s(o, cmd->name, out, err);
    return cmd->run(s, Args(words.begin() + 1, words.end()));
}
