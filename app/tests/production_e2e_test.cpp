// The production link end to end: zqsim's board, vtxsysd and zqcamd as separate processes on a root
// laid out for the factory (zqsim init --production), and zqctl --production as the factory's test
// station: identity writes, a calibration picture with manual exposure and its file count, and
// ageing with its reports.
#include "board_processes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Reply = CtlReply;

bool loopbackPortTaken(uint16_t port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(s);
    return taken;
}

class ProductionOnBoard : public BoardProcesses {
protected:
    void SetUp() override
    {
        // The production ports are fixed: another camera serving them would answer in this one's place.
        ASSERT_FALSE(loopbackPortTaken(9333)) << "127.0.0.1:9333 is served by another process";
        ASSERT_EQ(
            std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force --production >/dev/null").c_str()),
            0);
        procs.push_back(spawnProcess({ZQSIM_BIN, "board", root.path()}, root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ports"); }, 20s)) << slurp("board.out");
        startCamera();
        ASSERT_TRUE(eventually([&] { return prod("start-mode").status == 0; }, 60s)) << slurp("zqcamd.out");
        // The trigger thread has loaded its mode (a timed mode found at its start is switched off).
        ASSERT_TRUE(eventually([&] { return slurp("zqcamd.out").find("mode_type = ") != std::string::npos; }, 60s));
    }

    CtlReply prod(const std::string &args) const { return zqctl("--production " + args); }

    std::string infoValue(const std::string &item) const
    {
        std::string out = commandOutput("sqlite3 " + (root / "opt/vtx/config/product_info.db") +
                                        " \"select value from info where item='" + item + "'\"");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The number after "key": in a JSON line; -1 when missing.
    static long jsonInt(const std::string &json, const std::string &key)
    {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9]+)")))
            return -1;
        return std::stol(m[1]);
    }

    long tifCount() const
    {
        CtlReply r = prod("--json calib count");
        return r.status == 0 ? jsonInt(r.out, "tif_files") : -1;
    }
};

TEST_F(ProductionOnBoard, IdentityIsWrittenWhenValidAndRefusedOtherwise)
{
    Reply mode = prod("--json start-mode");
    ASSERT_EQ(mode.status, 0) << mode.out;
    EXPECT_EQ(jsonInt(mode.out, "start_mode"), 1) << mode.out;

    const struct {
        const char *args;
        int status;
        const char *key;
        const char *stored;
    } cases[] = {
        {"sn ZC240100077", 0, "SN", "ZC240100077"},
        {"mac 0a:1b:2c:3d:4e:5f", 0, "Mac", "a:1b:2c:3d:4e:5f"},
        {"mac 00:00:00:00:00:00", 2, "Mac", "a:1b:2c:3d:4e:5f"},
        {"mac 01:00:5e:00:00:01", 2, "Mac", "a:1b:2c:3d:4e:5f"},
        {"version 1.2.3", 0, "SoftwareVersion", "V1.2.3"},
        {"version 100.100.100", 2, "SoftwareVersion", "V1.2.3"},
        {"ip 192.168.8.60", 0, "ProLocalIP", "192.168.8.60"},
        {"bands 450 555 660 720 840 940", 0, "Cmos6Band", "940"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Reply r = prod(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(infoValue(c.key), c.stored);
    }
    Reply sn = prod("--json sn");
    EXPECT_EQ(sn.status, 0) << sn.out;
}

TEST_F(ProductionOnBoard, CalibrationPictureWithManualExposureIsSavedAndCounted)
{
    const long before = tifCount();
    ASSERT_GE(before, 0);
    Reply pic = prod("--json calib picture 2.4 4");
    ASSERT_EQ(pic.status, 0) << pic.out << slurp("zqcamd.out");
    EXPECT_EQ(jsonInt(pic.out, "result"), 0) << pic.out;
    // The sensors' settings as the FPGA reports them back: 2.4 ms is register value 100.
    EXPECT_NE(pic.out.find("\"exposure_ms\":[2.4,2.4,2.4,2.4,2.4,2.4]"), std::string::npos) << pic.out;
    EXPECT_NE(pic.out.find("\"gains\":[4,4,4,4,4,4]"), std::string::npos) << pic.out;
    // One saved capture: six band TIFFs.
    EXPECT_TRUE(eventually([&] { return tifCount() >= before + 6; }, 60s)) << tifCount();
    std::size_t onCard = 0;
    for (const auto &e : fs::recursive_directory_iterator(root / "run/media/mmcblk0p1"))
        onCard += e.path().extension() == ".tif";
    EXPECT_GE(onCard, 6u);

    Reply bad = prod("--json calib picture 45 4");
    EXPECT_EQ(bad.status, 2) << "above the 30 ms ceiling: " << bad.out;
}

TEST_F(ProductionOnBoard, AgingCapturesOnTimeAndReportsEveryInterval)
{
    Reply start = prod("calib aging-start 2");
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_EQ(setting("trigger", "PhotoMode"), "1");
    EXPECT_EQ(setting("trigger", "TimeInterval"), "2.000000");
    EXPECT_EQ(setting("trigger", "MinValidAltitude"), "0.000000");

    Reply watch = prod("--json aging-watch 4");
    ASSERT_EQ(watch.status, 0) << watch.out << slurp("zqcamd.out");
    std::istringstream lines(watch.out);
    std::string line;
    std::vector<long> sent, captures;
    std::string last;
    while (std::getline(lines, line)) {
        if (line.find("\"send_number\"") == std::string::npos)
            continue;
        sent.push_back(jsonInt(line, "send_number"));
        captures.push_back(jsonInt(line, "capture_number"));
        EXPECT_NE(line.find("\"serial\":\"ZC240100001\""), std::string::npos) << line;
        last = line;
    }
    // The sensor temperatures of the last capture, read by the capture (0 before the first).
    EXPECT_TRUE(std::regex_search(last, std::regex("\"sensor_temp\":\\[[1-9][0-9.]*(,[1-9][0-9.]*){5}\\]"))) << last;
    ASSERT_EQ(sent.size(), 4u) << watch.out;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], sent[i - 1] + 1) << watch.out;
        EXPECT_GE(captures[i], captures[i - 1]) << watch.out;
    }
    // Timed capture runs beside the reports: pictures are taken while they come.
    EXPECT_GT(captures.back(), captures.front()) << watch.out;

    Reply stop = prod("calib aging-stop");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(setting("trigger", "PhotoMode"), "0");
}

} // namespace
