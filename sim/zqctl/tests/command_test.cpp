// zqctl's commands in-process against the fake camera: what each command line sends, how each
// answer is printed for people and as JSON, and the exit statuses of refusals, silences, hang-ups,
// malformed answers and bad usage.
#include "cli.h"
#include "ctl_commands.h"
#include "fake_camera.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using Bytes = FakeCamera::Bytes;
using Args = std::vector<std::string>;

// One run of runZqctl: its exit status and everything it wrote to standard output and to standard
// error, captured as strings.
struct Result {
    int status;
    std::string out, err;
};

// Puts "--port" and the fake camera's port ahead of the caller's arguments, so every run reaches
// this camera. Passes an empty environment root, so the endpoint comes only from the command line.
Result zqctl(const FakeCamera &cam, Args args)
{
    args.insert(args.begin(), {"--port", std::to_string(cam.port())});
    std::ostringstream out, err;
    int status = runZqctl(args, "", out, err);
    return {status, out.str(), err.str()};
}

// Joins the words with single spaces so that a failing case names its command line; {"trigger",
// "timer", "2"} gives "trigger timer 2", and no words give "".
std::string joined(const Args &a)
{
    std::string s;
    for (const auto &w : a)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// Little-endian words and floats for the expected payloads.
Bytes le32(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words) {
        // Each word becomes four bytes, low byte first; 42 becomes 2a 00 00 00, and 0xFFFFFFFF
        // becomes four ff bytes.
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return b;
}

// Copies the float's storage into a word so that float fields can be listed in le32 as their bit
// patterns; memcpy avoids reading one type through a pointer to another.
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Each case is a command line, the code it must send and the exact payload of the last request the
// camera saw. A bare query command sends the single byte 0xFF. The timer interval sits in the
// fourth word, so "timer 2" leaves the second and third words zero. "raw" takes the code in
// decimal or 0x-hex and payload bytes as hex with or without colons; "raw 4" alone sends an empty
// payload.
TEST(ZqctlCommands, EachCommandLineSendsItsCodeAndPayload)
{
    struct Case {
        Args args;
        uint8_t code;
        Bytes payload;
    };
    const Case cases[] = {
        {{"info"}, CTL_CMD_GET_DLS_VERSION, {0xFF}}, // the last of its four questions
        {{"bands"}, CTL_CMD_GET_BANDS, {0xFF}},
        {{"storage"}, CTL_CMD_GET_STORAGE, {0xFF}},
        {{"dls"}, CTL_CMD_GET_DLS_VERSION, {0xFF}},
        {{"trigger"}, CTL_CMD_TRIGGER_MODE, {0xFF}},
        {{"trigger", "off"}, CTL_CMD_TRIGGER_MODE, Bytes(20, 0)},
        {{"trigger", "timer", "2"}, CTL_CMD_TRIGGER_MODE, le32({1, 0, 0, bits(2.0f), 0})},
        {{"trigger", "timer", "0.5", "30"}, CTL_CMD_TRIGGER_MODE, le32({1, 0, 0, bits(0.5f), bits(30.0f)})},
        {{"trigger", "ext", "falling", "2.5"}, CTL_CMD_TRIGGER_MODE, le32({2, 1, bits(2.5f), 0, 0})},
        {{"trigger", "ext", "pwm"}, CTL_CMD_TRIGGER_MODE, le32({2, 2, 0, 0, 0})},
        {{"trigger", "ext", "3"}, CTL_CMD_TRIGGER_MODE, le32({2, 3, 0, 0, 0})},
        {{"trigger", "overlap", "100", "80"}, CTL_CMD_TRIGGER_MODE, le32({3, bits(100.0f), bits(80.0f), 0, 0})},
        {{"shoot"}, CTL_CMD_SHOOT, {1}},
        {{"format"}, CTL_CMD_FORMAT_STORAGE, {1}},
        {{"picture-format"}, CTL_CMD_PICTURE_FORMAT, {0xFF}},
        {{"picture-format", "jpeg"}, CTL_CMD_PICTURE_FORMAT, {1}},
        {{"picture-format", "tiff"}, CTL_CMD_PICTURE_FORMAT, {0}},
        {{"greyboard", "start"}, CTL_CMD_GREYBOARD, {1}},
        {{"greyboard", "stop"}, CTL_CMD_GREYBOARD, {0}},
        {{"greyboard", "status"}, CTL_CMD_GREYBOARD, {0xFF}},
        {{"greyboard-ref", "0.5", "0.25", "1", "0", "0.125", "2"},
         CTL_CMD_GREYBOARD_REF,
         le32({bits(0.5f), bits(0.25f), bits(1.0f), 0, bits(0.125f), bits(2.0f)})},
        {{"transmit"}, CTL_CMD_TRANSMIT, {0xFF}},
        {{"transmit", "on"}, CTL_CMD_TRANSMIT, {1}},
        {{"transmit", "off"}, CTL_CMD_TRANSMIT, {0}},
        {{"tags"}, CTL_CMD_GET_TAGS, {0xFF}},
        {{"tags", "3", "120", "0x10", "4294967295"}, CTL_CMD_SET_TAGS, le32({3, 120, 16, 0xFFFFFFFFu})},
        {{"reset-defaults"}, CTL_CMD_SET_DEFAULTS, {1}},
        {{"route", "on"}, CTL_CMD_ROUTE, {1}},
        {{"route", "off"}, CTL_CMD_ROUTE, {0}},
        {{"raw", "0x2a", "01:02", "ff"}, 42, {1, 2, 0xFF}},
        {{"raw", "4"}, CTL_CMD_GET_BANDS, {}},
    };
    // One camera serves every case, so each case connects afresh to the same listener and sees
    // whatever state earlier cases left.
    FakeCamera cam;
    cam.setAnswer(42, {7}); // a code the camera's table leaves empty
    cam.setAnswer(CTL_CMD_GET_BANDS, Bytes(12, 0));
    for (const Case &c : cases) {
        Result r = zqctl(cam, c.args);
        EXPECT_EQ(r.status, 0) << joined(c.args) << ": " << r.err;
        // Only the last request is checked: "info" sends several questions and its last one is
        // checked, and any frame the controller sends ahead of the command's own request is passed
        // over.
        auto seen = cam.requests();
        ASSERT_FALSE(seen.empty()) << joined(c.args);
        EXPECT_EQ(seen.back().cmdID, c.code) << joined(c.args);
        EXPECT_EQ(seen.back().payload, c.payload) << joined(c.args);
    }
}

// Each answer is canned on a new camera, and the same camera then serves both the run for people
// and the --json run, so both print the same answer. Fields the printout does not use, such as the
// trailing words of the external-signal answer, may hold anything.
TEST(ZqctlCommands, AnswersArePrintedForPeopleAndAsJson)
{
    struct Case {
        Args args;
        uint8_t code;
        Bytes answer;
        const char *text;
        const char *json;
    };
    // The bands answer is six 16-bit values, low byte first; 450 is 0x01C2 and goes out as c2 01,
    // the bytes the "raw 4" case below prints undecoded.
    Bytes bands;
    for (uint16_t nm : {450, 555, 660, 720, 750, 840}) {
        bands.push_back(static_cast<uint8_t>(nm));
        bands.push_back(static_cast<uint8_t>(nm >> 8));
    }
    const Case cases[] = {
        {{"storage"},
         CTL_CMD_GET_STORAGE,
         le32({29812, 27603, 1}),
         "storage: 29812 MiB total, 27603 MiB free, card usable",
         R"({"command":"storage","ok":true,"total_mib":29812,"free_mib":27603,"health":1,"usable":true})"},
        {{"storage"},
         CTL_CMD_GET_STORAGE,
         le32({0, 0, 0}),
         "storage: 0 MiB total, 0 MiB free, no usable card",
         R"({"command":"storage","ok":true,"total_mib":0,"free_mib":0,"health":0,"usable":false})"},
        {{"bands"},
         CTL_CMD_GET_BANDS,
         bands,
         "bands (nm, CMOS 1 to 6): 450 555 660 720 750 840",
         R"({"command":"bands","ok":true,"bands_nm":[450,555,660,720,750,840]})"},
        // Timer: the fields at 4 and 8 echo the request and are not shown.
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         le32({1, 0xDEAD, 0xBEEF, bits(2.5f), bits(30.0f)}),
         "trigger: timer, every 2.5 s, minimum height 30 m",
         R"({"command":"trigger","ok":true,"mode":"timer","mode_code":1,"interval_s":2.5,"min_altitude_m":30})"},
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         le32({1, 0, 0, bits(1.0f), 0}),
         "trigger: timer, every 1 s, no minimum height",
         R"({"command":"trigger","ok":true,"mode":"timer","mode_code":1,"interval_s":1,"min_altitude_m":0})"},
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         le32({2, 2, bits(1.5f), 7, 7}),
         "trigger: external signal, PWM, PWM threshold 1.5",
         R"({"command":"trigger","ok":true,"mode":"ext","mode_code":2,"signal":"pwm","signal_code":2,)"
         R"("pwm_threshold":1.5})"},
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         le32({3, bits(100.0f), bits(80.0f), 0, 0}),
         "trigger: overlap, flying height 100 m, overlap 80 %",
         R"({"command":"trigger","ok":true,"mode":"overlap","mode_code":3,"altitude_m":100,"overlap_pct":80})"},
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         Bytes(20, 0),
         "trigger: off",
         R"({"command":"trigger","ok":true,"mode":"off","mode_code":0})"},
        {{"trigger"},
         CTL_CMD_TRIGGER_MODE,
         le32({9, 0, 0, 0, 0}),
         "trigger: unknown mode 9",
         R"({"command":"trigger","ok":true,"mode":"unknown","mode_code":9})"},
        {{"picture-format"},
         CTL_CMD_PICTURE_FORMAT,
         {1},
         "picture format: jpeg",
         R"({"command":"picture-format","ok":true,"picture_format":"jpeg","code":1})"},
        {{"transmit"},
         CTL_CMD_TRANSMIT,
         {0},
         "image transmission: off",
         R"({"command":"transmit","ok":true,"transmit":"off","code":0})"},
        {{"greyboard", "status"},
         CTL_CMD_GREYBOARD,
         {0},
         "grey-board capture: standby",
         R"({"command":"greyboard","ok":true,"state":"standby","state_code":0})"},
        {{"greyboard", "status"},
         CTL_CMD_GREYBOARD,
         {3},
         "grey-board capture: board measured",
         R"({"command":"greyboard","ok":true,"state":"success","state_code":3})"},
        {{"greyboard", "status"},
         CTL_CMD_GREYBOARD,
         {5},
         "grey-board capture: failed, the code is not a grey board's",
         R"({"command":"greyboard","ok":true,"state":"qr2_failed","state_code":5})"},
        {{"tags"},
         CTL_CMD_GET_TAGS,
         le32({3, 120, 1, 6}),
         "transmit tags: set 3 image 120, reflectance 1 image 6",
         R"({"command":"tags","ok":true,"set":3,"set_image":120,"ref":1,"ref_image":6})"},
        {{"shoot"}, CTL_CMD_SHOOT, {1}, "capture requested", R"({"command":"shoot","ok":true,"result":1})"},
        {{"raw", "4"},
         CTL_CMD_GET_BANDS,
         {0xC2, 0x01, 0x00},
         "answer to code 4 (3 bytes): c20100",
         R"({"command":"raw","ok":true,"code":4,"length":3,"payload":"c20100"})"},
    };
    // A fresh camera per case keeps one case's canned answer from answering the next.
    for (const Case &c : cases) {
        FakeCamera cam;
        cam.setAnswer(c.code, c.answer);
        Result people = zqctl(cam, c.args);
        EXPECT_EQ(people.status, 0) << joined(c.args) << ": " << people.err;
        EXPECT_EQ(people.out, std::string(c.text) + "\n") << joined(c.args);
        // The --json flag goes ahead of the command words, where the global options are parsed.
        Args json = c.args;
        json.insert(json.begin(), "--json");
        Result script = zqctl(cam, json);
        EXPECT_EQ(script.status, 0) << joined(c.args) << ": " << script.err;
        EXPECT_EQ(script.out, std::string(c.json) + "\n") << joined(c.args);
    }
}

// An empty DLS serial or version from the camera is printed as "not available" rather than as an
// empty field.
TEST(ZqctlCommands, IdentityTextsAndAMissingLightSensor)
{
    FakeCamera cam;
    cam.setIdentity("ZQ3502400017", "V1.4.2", "", "");
    Result r = zqctl(cam, {"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "serial number      ZQ3502400017\n"
              "software version   V1.4.2\n"
              "DLS serial number  not available\n"
              "DLS version        not available\n");
    cam.setIdentity("ZQ3502400017", "V1.4.2", "ZQDLS0000001", "V1.0.3");
    r = zqctl(cam, {"--json", "dls"});
    EXPECT_EQ(r.out,
              R"({"command":"dls","ok":true,"dls_serial":"ZQDLS0000001","dls_version":"V1.0.3"})"
              "\n");
    // Bytes no terminal or JSON reader should see raw.
    cam.setAnswer(CTL_CMD_GET_SN, {'Z', 'Q', '"', 0x01, 0xE9, 0, 0, 0, 0, 0, 0, 0});
    r = zqctl(cam, {"--json", "info"});
    EXPECT_NE(r.out.find(R"("serial":"ZQ\"\u0001\u00e9")"), std::string::npos) << r.out;
    r = zqctl(cam, {"info"});
    // The first 25 characters are the 19-character label column, "ZQ", the quote, one '?' for each
    // unprintable byte, and the newline.
    EXPECT_EQ(r.out.substr(0, 25), "serial number      ZQ\"??\n");
}

TEST(ZqctlCommands, TheHeartbeatIsAwaitedAndDecoded)
{
    FakeCamera cam;
    // The two set commands that follow make the camera's heartbeat flags word 1 (jpeg) plus 8
    // (transmission on), which gives the 9 expected below.
    cam.setHealth(0x0240, -512); // DLS not connected, no GPS fix; -5.12 degC
    ASSERT_EQ(zqctl(cam, {"picture-format", "jpeg"}).status, 0);
    ASSERT_EQ(zqctl(cam, {"transmit", "on"}).status, 0);
    // The count of requests already seen, so that the comparison at the end counts only what the
    // heartbeat run sends.
    const std::size_t asked = cam.requests().size();
    // The third connection is the heartbeat's.
    std::thread beat([&] {
        if (cam.waitConnections(3, testBound(std::chrono::seconds(10))))
            cam.sendHeartbeat();
    });
    // A generous timeout, so a slow helper thread ends the wait with a heartbeat and not a
    // time-out.
    Result r = zqctl(cam, {"--json", "--timeout", "20", "heartbeat"});
    // The thread is joined before the checks so the camera is not destroyed while the thread still
    // uses it.
    beat.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"command":"heartbeat","ok":true,"serial":"ZQ3502400017","status":576,)"
              R"("status_bits":["dls_not_connected","gps_no_fix"],"board_temp_c":-5.12,"flags":9,)"
              R"("picture_format":"jpeg","transmit":true})"
              "\n");
    EXPECT_EQ(cam.requests().size(), asked) << "waiting for a heartbeat sends nothing";
}

// Each case runs twice, each time on a fresh camera set up the same way: once for people, where
// nothing may reach standard output and standard error carries exactly one line containing says,
// and once with --json, where standard output must begin with the error object for that command
// and kind.
TEST(ZqctlCommands, RefusalsSilencesHangUpsAndMalformedAnswersExitWithTwo)
{
    struct Case {
        const char *name;
        Args args;
        void (*setUp)(FakeCamera &);
        const char *error; // the JSON error kind
        const char *says;  // on standard error
    };
    // A set command whose echo differs from what was asked, such as tiff after asking for jpeg,
    // counts as refused. "info" asks four questions in turn, so muting code 5 stops it at the
    // third.
    const Case cases[] = {
        {"shoot refused", {"shoot"}, [](FakeCamera &c) { c.setResult(CTL_CMD_SHOOT, 0); }, "refused", "no capture"},
        {"format refused",
         {"format"},
         [](FakeCamera &c) { c.setResult(CTL_CMD_FORMAT_STORAGE, 0); },
         "refused",
         "not formatted"},
        {"reflectances refused",
         {"greyboard-ref", "1", "1", "1", "1", "1", "1"},
         [](FakeCamera &c) { c.setResult(CTL_CMD_GREYBOARD_REF, 0); },
         "refused",
         "result 0"},
        {"tags refused",
         {"tags", "1", "2", "3", "4"},
         [](FakeCamera &c) { c.setResult(CTL_CMD_SET_TAGS, 0); },
         "refused",
         "not stored"},
        {"greyboard start refused",
         {"greyboard", "start"},
         [](FakeCamera &c) { c.setResult(CTL_CMD_GREYBOARD, 0); },
         "refused",
         "not started"},
        {"jpeg asked, tiff kept",
         {"picture-format", "jpeg"},
         [](FakeCamera &c) { c.setAnswer(CTL_CMD_PICTURE_FORMAT, {0}); },
         "refused",
         "tiff after asking for jpeg"},
        {"transmission stays off",
         {"transmit", "on"},
         [](FakeCamera &c) { c.setAnswer(CTL_CMD_TRANSMIT, {0}); },
         "refused",
         "off after asking for on"},
        {"silence",
         {"--timeout", "0.2", "bands"},
         [](FakeCamera &c) { c.setMuted(CTL_CMD_GET_BANDS, true); },
         "timeout",
         "no answer to code 4 within 0.2 s"},
        {"silence in the third of four",
         {"--timeout", "0.2", "info"},
         [](FakeCamera &c) { c.setMuted(CTL_CMD_GET_DLS_SN, true); },
         "timeout",
         "no answer to code 5"},
        {"no heartbeat", {"--timeout", "0.2", "heartbeat"}, [](FakeCamera &) {}, "timeout", "no heartbeat"},
        {"hang-up",
         {"reset-defaults"},
         [](FakeCamera &c) { c.setCloseOn(CTL_CMD_SET_DEFAULTS); },
         "closed",
         "closed the connection"},
        {"short answer",
         {"storage"},
         [](FakeCamera &c) {
             // The storage answer is decoded from 12 bytes, so three bytes are malformed rather
             // than short-read.
             c.setAnswer(CTL_CMD_GET_STORAGE, {1, 2, 3});
         },
         "malformed",
         "3 bytes where 12 were expected"},
        {"long result",
         {"shoot"},
         [](FakeCamera &c) {
             // A result answer must be exactly one byte; a second byte makes it malformed.
             c.setAnswer(CTL_CMD_SHOOT, {1, 1});
         },
         "malformed",
         "2 bytes where 1 were expected"},
    };
    for (const Case &c : cases) {
        FakeCamera cam;
        c.setUp(cam);
        Result r = zqctl(cam, c.args);
        EXPECT_EQ(r.status, CTL_EXIT_FAILED) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;

        FakeCamera again;
        c.setUp(again);
        Args json = c.args;
        json.insert(json.begin(), "--json");
        r = zqctl(again, json);
        EXPECT_EQ(r.status, CTL_EXIT_FAILED) << c.name;
        // The command name is the first word, or the third when the case begins with "--timeout"
        // and its value; {"--timeout", "0.2", "bands"} gives "bands".
        std::string head = std::string(R"({"command":")") + c.args[c.args[0] == "--timeout" ? 2 : 0] +
            R"(","ok":false,"error":")" + c.error + R"(","message":")";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << c.name << ": " << r.out;
    }
}

TEST(ZqctlCommands, ATriggerChangeTheCameraHasNotAppliedYetIsSaidButNotAFailure)
{
    FakeCamera cam;
    // A canned answer ignores the request, so the camera's echo still reports the 10-second timer
    // after being asked for overlap.
    cam.setAnswer(CTL_CMD_TRIGGER_MODE, le32({1, 0, 0, bits(10.0f), 0})); // still the long timer
    // The run still exits with 0; the difference appears as "applied":false in the JSON and as a
    // warning on standard error.
    Result r = zqctl(cam, {"--json", "trigger", "overlap", "80", "75"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("applied":false)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("still runs mode timer"), std::string::npos) << r.err;
    // A camera without a canned answer applies the request, its echo matches, "applied" is true
    // and nothing is written to standard error.
    FakeCamera direct;
    r = zqctl(direct, {"--json", "trigger", "overlap", "80", "75"});
    EXPECT_NE(r.out.find(R"("mode":"overlap","mode_code":3,"altitude_m":80,"overlap_pct":75,"applied":true)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

// Every line here must exit with the usage status, print nothing on standard output and print one
// line on standard error pointing to "zqctl --help". The camera must see no connection at all, so
// all checking happens before any connection is made.
TEST(ZqctlUsage, BadCommandLinesExitWith64BeforeTalkingToTheCamera)
{
    FakeCamera cam;
    const std::string port = std::to_string(cam.port());
    // Cases cover a missing command, unknown words, --root together with --port, --host, a port
    // above 65535, a zero or unreadable timeout, missing or extra operands, an overlap of 100 %
    // where 80 is accepted, a raw code of 256 and raw payloads that are not hex or are too long.
    const Args cases[] = {
        {"--port", port},
        {"--port", port, "frobnicate"},
        {"--port", port, "--verbose", "bands"},
        {"--port", port, "--timeout", "0", "bands"},
        {"--port", port, "--timeout", "soon", "bands"},
        {"--port", "70000", "bands"},
        {"--port", port, "--timeout"},
        {"--port", port, "--json=yes", "bands"},
        {"--root", "/tmp", "--port", port, "bands"},
        {"--host", "127.0.0.1", "bands"},
        {"bands"}, // nowhere to go: no --root, --port or ZQCAM_ROOT
        {"--port", port, "bands", "extra"},
        {"--port", port, "trigger", "sometimes"},
        {"--port", port, "trigger", "timer"},
        {"--port", port, "trigger", "timer", "0"},
        {"--port", port, "trigger", "timer", "2", "-5"},
        {"--port", port, "trigger", "ext", "sideways"},
        {"--port", port, "trigger", "ext", "5"},
        {"--port", port, "trigger", "overlap", "100"},
        {"--port", port, "trigger", "overlap", "100", "100"},
        {"--port", port, "trigger", "overlap", "nan", "80"},
        {"--port", port, "picture-format", "png"},
        {"--port", port, "greyboard"},
        {"--port", port, "greyboard", "pause"},
        {"--port", port, "greyboard-ref", "1", "2", "3", "4", "5"},
        {"--port", port, "greyboard-ref", "1", "2", "3", "4", "5", "x"},
        {"--port", port, "transmit", "maybe"},
        {"--port", port, "tags", "1", "2"},
        {"--port", port, "tags", "1", "2", "3", "-4"},
        {"--port", port, "route"},
        {"--port", port, "raw"},
        {"--port", port, "raw", "256"},
        {"--port", port, "raw", "4", "abc"},
        {"--port", port, "raw", "4", std::string(402, 'a')},
    };
    for (const Args &a : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(runZqctl(a, "", out, err), CTL_EXIT_USAGE) << joined(a);
        EXPECT_EQ(out.str(), "") << joined(a);
        const std::string e = err.str();
        EXPECT_NE(e.find("zqctl --help"), std::string::npos) << joined(a) << ": " << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << joined(a) << ": " << e;
    }
    EXPECT_EQ(cam.connections(), 0);
}

TEST(ZqctlUsage, TheEndpointComesFromTheRootOrTheEnvironment)
{
    FakeCamera cam;
    char tmpl[] = "/tmp/zqctl-root-XXXXXX";
    // mkdtemp replaces the X's, giving a new empty directory for this test's ports file.
    const std::string root = ::mkdtemp(tmpl);
    cam.writePortsFile(root);
    std::ostringstream out, err;
    // With no --root option, the root passed in as the environment value is used.
    EXPECT_EQ(runZqctl({"shoot"}, root, out, err), 0) << err.str();
    // An explicit --root wins over the environment value "/nowhere".
    EXPECT_EQ(runZqctl({"--root", root, "shoot"}, "/nowhere", out, err), 0) << err.str();
    // No board there: not reachable, which is not a usage error nor a refusal.
    std::ostringstream out2, err2;
    // A root with no ports file exits with the unreachable status, distinct from both usage errors
    // and refusals, and in JSON still writes an error object naming the command.
    EXPECT_EQ(runZqctl({"--json", "shoot"}, root + "/missing", out2, err2), CTL_EXIT_UNREACHABLE);
    EXPECT_NE(err2.str().find("no ports file"), std::string::npos) << err2.str();
    EXPECT_EQ(out2.str().rfind(R"({"command":"shoot","ok":false,"error":"unreachable")", 0), 0u) << out2.str();
    std::filesystem::remove_all(root);
    // The two successful shoots connected; the run with no ports file never did.
    EXPECT_EQ(cam.connections(), 2);
}

TEST(ZqctlUsage, HelpListsEveryCommandOnItsOwnLine)
{
    std::ostringstream out, err;
    EXPECT_EQ(runZqctl({"--help"}, "", out, err), 0);
    const std::string help = out.str();
    for (const char *name :
         {"info", "bands", "storage", "dls", "trigger", "shoot", "format", "picture-format", "greyboard",
          "greyboard-ref", "transmit", "tags", "reset-defaults", "route", "heartbeat", "raw"}) {
        // The search includes the newline, the two-space indent and a trailing space, so
        // "greyboard" is not matched by the "greyboard-ref" line.
        EXPECT_NE(help.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    }
    EXPECT_NE(help.find("--root ROOT"), std::string::npos);
    EXPECT_NE(help.find("exit status"), std::string::npos);
}

} // namespace
