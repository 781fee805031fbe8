// The camera co-processor link end to end on the virtual board: zqsim, vtxsysd and zqcamd as
// separate processes. The link comes up, the barometer reports of the board's world reach the
// metadata of the captures, and unplugging the unit and plugging it back are seen by the health
// thread, in the daemon's output and in the status word the daemon sends to the unit's LED.
// What crosses the serial line is read from the board's trace files.
#include "api_protocol.h"
#include "health.h"
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const char *BANDS[] = {"450", "555", "660", "720", "750", "840"};

struct Frame {
    uint8_t device, cmd;
    std::string payload;
};

// The whole frames in a trace, in order; anything that is not a frame with a good header CRC is
// skipped (a frame still being written at the end, for instance).
std::vector<Frame> framesIn(const std::string &bytes)
{
    std::vector<Frame> frames;
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
    std::size_t i = 0;
    while (i + 15 <= bytes.size()) {
        const uint16_t len = static_cast<uint16_t>(b[i + 1] | b[i + 2] << 8);
        const uint16_t crc = static_cast<uint16_t>(b[i + 9] | b[i + 10] << 8);
        if (b[i] != 0xAA || len < 15 || i + len > bytes.size() || data_stream_crc16_calc(b + i, 9) != crc) {
            ++i;
            continue;
        }
        frames.push_back({b[i + 5], b[i + 6], bytes.substr(i + 11, len - 15)});
        i += len;
    }
    return frames;
}

float floatAt(const std::string &payload, std::size_t offset)
{
    float v;
    std::memcpy(&v, payload.data() + offset, sizeof v);
    return v;
}

std::size_t occurrences(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class CoLinkOnBoard : public ::testing::Test {
protected:
    TestRoot root;
    std::vector<pid_t> procs;

    void TearDown() override
    {
        for (auto it = procs.rbegin(); it != procs.rend(); ++it)
            stopProcess(*it);
    }

    std::string ctl(const std::string &command) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + command + " 2>&1");
    }
    std::string output() const { return slurpFile(root / "zqcamd.out"); }
    // From the unit (rx) or from the daemon (tx), as the board's trace has them.
    std::string received() const { return slurpFile(root / "trace/ttyS4.rx"); }
    std::string sent() const { return slurpFile(root / "trace/ttyS4.tx"); }

    // The status words the daemon sent to the unit's LED, from byte `from` of the tx trace on.
    std::vector<uint16_t> ledWords(std::size_t from) const
    {
        std::string tx = sent();
        std::vector<uint16_t> words;
        for (const Frame &f : framesIn(tx.substr(std::min(from, tx.size()))))
            if (f.cmd == API_CMD_SET_MCU_LED && f.payload.size() == 2)
                words.push_back(static_cast<uint16_t>(uint8_t(f.payload[0]) | uint8_t(f.payload[1]) << 8));
        return words;
    }

    // The board, the command server and the camera in external-signal mode; returns once the camera
    // has programmed the co-processor's input (the link is up and answering requests).
    void startCamera()
    {
        ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
        commandOutput("sqlite3 " + (root / "opt/vtx/config/config.db") +
                      " \"update trigger set value='2' where item='PhotoMode'; update trigger set value='0' "
                      "where item='SignalTrigType';\"");
        root.mkdirs("trace");
        // No aircraft: the DLS unit behind its extension port stays off this board.
        procs.push_back(spawnProcess({ZQSIM_BIN, "board", root.path(), "--trace", root / "trace", "--no-aircraft"},
                                     root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ctl"); }));
        procs.push_back(spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out"));
        ASSERT_TRUE(eventually([&] { return ctl("status").find("trigger_type=0") != std::string::npos; }, 30000))
            << output();
    }

    // The barometer reports in the rx trace; true once the last `n` carry temperature `celsius`.
    bool lastReportsCarry(float celsius, std::size_t n, Frame &last) const
    {
        std::vector<Frame> baro;
        for (Frame &f : framesIn(received()))
            if (f.cmd == API_CMD_GET_MCU_BARO_DATA && f.payload.size() == 12)
                baro.push_back(std::move(f));
        if (baro.size() < n)
            return false;
        for (std::size_t i = baro.size() - n; i < baro.size(); ++i)
            if (floatAt(baro[i].payload, 8) != celsius)
                return false;
        last = baro.back();
        return true;
    }

    bool captureWritten(int n) const
    {
        for (const char *b : BANDS)
            if (!fs::exists(bandFile(n, b)))
                return false;
        return true;
    }
    std::string bandFile(int n, const char *band) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "run/media/mmcblk0p1/IMG_SET_000/ZQ350_%04d_%snm.tif", n, band);
        return root / name;
    }
};

TEST_F(CoLinkOnBoard, LinkUpBarometerInTheCapturesAndUnplugSeenByTheHealthThread)
{
    startCamera();

    // Up: heartbeats go out and are answered, the subscription was accepted.
    std::string status = ctl("status");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(co plugged subscribed=1 .*heartbeats=(\d+))"))) << status;
    EXPECT_GE(std::stoi(m[1]), 1);
    bool answered = false;
    for (const Frame &f : framesIn(received()))
        answered |= f.cmd == API_CMD_MCU_HEARTBEAT && f.device == API_CO;
    EXPECT_TRUE(answered);
    EXPECT_EQ(output().find("coprocessor subscription failed"), std::string::npos) << output();

    // The barometer: the relative altitude is computed from the reported pressures, the board
    // temperature passes as reported, and each capture takes the values of its moment.
    struct {
        float altitude, groundPa, celsius;
    } worlds[] = {
        {120.0f, 101325.0f, 31.5f},
        {35.0f, 95000.0f, 12.0f},
    };
    for (int k = 1; k <= 2; ++k) {
        const auto &w = worlds[k - 1];
        std::ostringstream a, p, t;
        a << "altitude " << w.altitude;
        p << "pressure " << w.groundPa;
        t << "temperature " << w.celsius;
        for (const std::string &c : {a.str(), p.str(), t.str()}) // temperature last: it marks the new reports
            ASSERT_NE(ctl(c).find("ok"), std::string::npos) << c;
        // Ten reports fill the daemon's averaging window; two more for any still on the line.
        Frame last;
        ASSERT_TRUE(eventually([&] { return lastReportsCarry(w.celsius, 12, last); }, 15000)) << "world " << k;
        const double pa = floatAt(last.payload, 0), refPa = floatAt(last.payload, 4);
        const double expected = (std::pow(refPa, 0.190266) - std::pow(pa, 0.190266)) / 8.962262849890845 * 44330.77;

        ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
        ASSERT_TRUE(eventually([&] { return captureWritten(k); }, 15000)) << "capture " << k << "\n" << output();
        std::string files;
        for (const char *b : BANDS)
            files += " " + bandFile(k, b);
        std::istringstream table(
            commandOutput("exiftool -T -XMP-Camera:RelativeAltitude -XMP-Camera:Temperature" + files));
        std::string line;
        int rows = 0;
        while (std::getline(table, line)) {
            ++rows;
            double relAlt = 0, celsius = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lf\t%lf", &relAlt, &celsius), 2) << line;
            EXPECT_NEAR(relAlt, expected, 0.1) << "capture " << k;
            // The camera's formula is the board's standard atmosphere (scaled to sea-level pressure,
            // hence about 1 % low on a high plateau): it reads the board's height.
            EXPECT_NEAR(relAlt, w.altitude, 0.02 * w.altitude) << "capture " << k;
            EXPECT_NEAR(celsius, w.celsius, 0.05) << "capture " << k;
        }
        EXPECT_EQ(rows, 6) << "capture " << k;
    }
    // The link stayed up all along; the light sensor unit is not on this board and was lost once.
    EXPECT_EQ(occurrences(output(), "co-processor link lost"), 0u) << output();
    EXPECT_EQ(occurrences(output(), "DLS link lost"), 1u) << output();
    ASSERT_FALSE(ledWords(0).empty());
    EXPECT_EQ(ledWords(0).back() & CP_NC_BIT, 0);

    // Unplugged: the health thread reports the loss within a few seconds and the status word
    // carries CP_NC_BIT (the daemon keeps sending it down the line; the trace still sees it).
    std::size_t atUnplug = sent().size();
    ASSERT_NE(ctl("co unplug").find("ok"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return output().find("co-processor link lost") != std::string::npos; }, 12000))
        << output();
    // Each word waits for its answer, which an unplugged unit never gives: generous bounds.
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<uint16_t> words = ledWords(atUnplug);
            return !words.empty() && (words.back() & CP_NC_BIT);
        },
        15000));

    // Plugged back: the next heartbeat answer clears it.
    std::size_t atPlug = sent().size();
    ASSERT_NE(ctl("co plug").find("ok"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return output().find("co-processor link back") != std::string::npos; }, 12000))
        << output();
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<uint16_t> words = ledWords(atPlug);
            return !words.empty() && !(words.back() & CP_NC_BIT);
        },
        15000));

    // One line per change, however many checks ran in between.
    std::string out = output();
    EXPECT_EQ(occurrences(out, "co-processor link lost"), 1u) << out;
    EXPECT_EQ(occurrences(out, "co-processor link back"), 1u) << out;
    EXPECT_LT(out.find("co-processor link lost"), out.find("co-processor link back"));
    EXPECT_EQ(occurrences(out, "DLS link lost"), 1u) << out;
    EXPECT_EQ(occurrences(out, "DLS link back"), 0u) << out;
}

} // namespace
