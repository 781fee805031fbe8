// The drone link from outside: `zqsim board` with its aircraft on dev/ttyS0, vtxsysd and zqcamd as
// separate processes. The camera's SDK start-up reaches the aircraft, its flight-data subscriptions
// arrive, the DLS unit answers through the aircraft's extension port, and once the mission flies
// the pictures carry the flown position.
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

class DroneLink : public ::testing::Test {
protected:
    TestRoot root;
    std::vector<std::pair<std::string, pid_t>> procs;

    std::string ctl(const std::string &command) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + command + " 2>&1");
    }
    std::string camera() const { return slurpFile(root / "zqcamd.out"); }

    // A value of the aircraft's status line, e.g. flightValue("height").
    double flightValue(const std::string &key) const
    {
        std::smatch m;
        std::string line = ctl("flight");
        return std::regex_search(line, m, std::regex(" " + key + "=([-0-9.]+)")) ? std::stod(m[1]) : -1;
    }

    void startAll(const std::vector<std::string> &boardArgs)
    {
        ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
        // External-signal mode: `ctl signal` takes a picture.
        commandOutput("sqlite3 " + (root / "opt/vtx/config/config.db") +
                      " \"update trigger set value='2' where item='PhotoMode'; update trigger set value='0' where "
                      "item='SignalTrigType';\"");
        std::vector<std::string> board = {ZQSIM_BIN, "board", root.path(), "--trace", root / "trace"};
        board.insert(board.end(), boardArgs.begin(), boardArgs.end());
        procs.push_back({"zqsim board", spawnProcess(board, root / "board.out")});
        procs.push_back({"vtxsysd", spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out")});
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ctl"); })) << slurpFile(root / "board.out");
        procs.push_back({"zqcamd", spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out")});
    }

    // The GPS tags of the first band file of picture `n`, once it is written.
    std::string gpsOfCapture(int n) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "run/media/mmcblk0p1/IMG_SET_000/ZQ350_%04d_450nm.tif", n);
        std::string file = root / name;
        if (!eventually([&] { return fs::exists(file) && fs::file_size(file) > 2457600; }, 20000))
            return "";
        return commandOutput("exiftool -n -s -GPSLatitude -GPSLongitude -GPSAltitude " + file);
    }

    static double tag(const std::string &exif, const std::string &name)
    {
        std::smatch m;
        return std::regex_search(exif, m, std::regex(name + R"(\s+: ([-0-9.]+))")) ? std::stod(m[1]) : -9999;
    }

    // Every program ends with status 0 on SIGTERM, the camera first.
    void TearDown() override
    {
        for (auto it = procs.rbegin(); it != procs.rend(); ++it) {
            Ending e = signalAndReap(it->second, SIGTERM, std::chrono::seconds(20));
            EXPECT_TRUE(e.cleanExit()) << it->first << " status " << e.status << "\n" << camera();
        }
        EXPECT_EQ(camera().find("Sanitizer"), std::string::npos) << camera();
    }
};

TEST_F(DroneLink, TheCameraStartsTheSdkAndTakesTheFlownPosition)
{
    startAll({"--aircraft", "67"});
    // The SDK start-up: handshake, identity, application start, and the flight-data topics
    // subscribed (fused position 4 and flight status 9 among them).
    ASSERT_TRUE(eventually(
        [&] {
            std::string f = ctl("flight");
            return f.find("identified=1 app_started=1") != std::string::npos &&
                std::regex_search(f, std::regex(R"(subscribed=.*\b4:[1-9])")) &&
                std::regex_search(f, std::regex(R"(subscribed=.*\b9:[1-9])"));
        },
        30000))
        << ctl("flight") << "\n"
        << camera();
    ASSERT_TRUE(eventually([&] { return ctl("status").find("trigger_type=0") != std::string::npos; }, 30000))
        << camera();
    EXPECT_EQ(camera().find("PSDK init error"), std::string::npos) << camera();
    EXPECT_NE(ctl("flight").find("phase=parked"), std::string::npos);
    EXPECT_NE(ctl("flight").find("aircraft=67"), std::string::npos);

    // On the ground at the mission's home.
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    std::string ground = gpsOfCapture(1);
    ASSERT_FALSE(ground.empty()) << camera();
    EXPECT_NEAR(tag(ground, "GPSLatitude"), 47.397742, 1e-4) << ground;
    EXPECT_NEAR(tag(ground, "GPSLongitude"), 8.545594, 1e-4) << ground;

    // Flying: once the aircraft has climbed, a picture carries the higher altitude.
    ASSERT_NE(ctl("fly").find("ok flying"), std::string::npos);
    EXPECT_NE(ctl("fly").find("error"), std::string::npos) << "a flight starts once";
    ASSERT_TRUE(eventually([&] { return flightValue("height") > 30; }, 60000)) << ctl("flight");
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    std::string air = gpsOfCapture(2);
    ASSERT_FALSE(air.empty()) << camera();
    EXPECT_GT(tag(air, "GPSAltitude"), tag(ground, "GPSAltitude") + 20) << ground << air;

    // The DLS unit behind the extension port answered the camera all along.
    EXPECT_GT(flightValue("channel_in"), 0) << ctl("flight");
    EXPECT_EQ(camera().find("DLS link lost"), std::string::npos) << camera();

    // Both directions of the line were traced.
    EXPECT_GT(fs::file_size(root / "trace/ttyS0.rx"), 0u);
    EXPECT_GT(fs::file_size(root / "trace/ttyS0.tx"), 0u);
}

// The camera's status word as the co-processor's LED last received it.
int ledWord(const std::string &status)
{
    std::smatch m;
    return std::regex_search(status, m, std::regex(R"( led=(\d+))")) ? std::stoi(m[1]) : -1;
}

// The light sensor behind the aircraft's extension port comes and goes, and the SDK line takes a
// burst of noise: the camera's status word follows the sensor, the camera keeps running and the
// drone link keeps delivering flight data.
TEST_F(DroneLink, ALightSensorUnpluggedAndBackAndLineNoiseLeaveTheLinkWorking)
{
    constexpr int DLS_NC_BIT = 0x0040, GPS_SIG_BIT = 0x0200;
    startAll({"--aircraft", "60"});
    auto led = [&] { return ledWord(ctl("status")); };
    ASSERT_TRUE(eventually(
        [&] {
            int w = led();
            return w >= 0 && !(w & DLS_NC_BIT) && !(w & GPS_SIG_BIT);
        },
        30000))
        << ctl("status") << camera();

    ASSERT_NE(ctl("dls unplug").find("ok"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return (led() & DLS_NC_BIT) != 0; }, 30000)) << ctl("status");
    ASSERT_NE(ctl("dls plug").find("ok"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return (led() & DLS_NC_BIT) == 0; }, 30000)) << ctl("status") << camera();

    // 64 KiB of noise between the aircraft's frames.
    ASSERT_NE(ctl("garbage 65536").find("ok 65536"), std::string::npos);
    ASSERT_NE(ctl("fly").find("ok flying"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return flightValue("height") > 30; }, 60000)) << ctl("flight");
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos) << ctl("status");
    std::string air = gpsOfCapture(1);
    ASSERT_FALSE(air.empty()) << camera();
    EXPECT_GT(tag(air, "GPSAltitude"), 488.0 + 25) << "the fused position still arrives after the noise\n" << air;
    EXPECT_EQ(led() & (DLS_NC_BIT | GPS_SIG_BIT), 0) << ctl("status");
}

TEST(DroneLinkOptions, RefusesAnUnknownAircraftAndABadMission)
{
    TestRoot root;
    std::string bin = ZQSIM_BIN;
    std::string bad = root / "bad.mission";
    std::FILE *f = std::fopen(bad.c_str(), "w");
    std::fputs("home 47 8 400\nspeed\n", f);
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--aircraft", "61"}, 2, "--aircraft takes 46, 60, 67 or 89"},
        {{"--mission", bad}, 1, "line 2"},
        {{"--mission", root / "missing.mission"}, 1, "missing.mission"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {bin, "board", root.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t p = spawnProcess(args, root / "board.out");
        int status = 0;
        ::waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[1] << " status " << status;
        EXPECT_NE(slurpFile(root / "board.out").find(c.says), std::string::npos) << slurpFile(root / "board.out");
    }
}

} // namespace
