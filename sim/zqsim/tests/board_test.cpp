// The virtual board from outside: `zqsim init` lays out a root, and a camera started on it with
// `zqsim board` and `vtxsysd` writes the sensors' bands into its configuration database.
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

std::string configValue(const TestRoot &root, const char *key)
{
    std::string out = commandOutput("sqlite3 " + (root / "opt/vtx/config/config.db") +
                                    " \"select value from config where item='" + key + "';\"");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Runs the board, the command server and the camera until the trigger-mode thread is up.
bool startCamera(const TestRoot &root, const std::vector<std::string> &boardArgs)
{
    for (const char *out : {"board.out", "vtxsysd.out", "zqcamd.out"})
        fs::remove(root / out); // a previous run's lines must not pass for this one's
    std::vector<std::string> board = {ZQSIM_BIN, "board", root.path()};
    board.insert(board.end(), boardArgs.begin(), boardArgs.end());
    pid_t boardPid = spawnProcess(board, root / "board.out");
    pid_t server = spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out");
    bool devUp = eventually([&] { return fs::exists(root / "dev/fpga"); });
    pid_t camera = spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out");
    bool up =
        devUp &&
        eventually(
            [&] {
                return slurpFile(root / "zqcamd.out").find("@new thread startup TriModeThread") != std::string::npos;
            },
            20000);
    stopProcess(camera);
    stopProcess(server);
    EXPECT_EQ(stopProcess(boardPid), 0) << slurpFile(root / "board.out");
    return up;
}

TEST(ZqsimInit, LaysOutTheBoardAndRefusesAUsedFolder)
{
    TestRoot root;
    std::string dir = root / "board";
    ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + dir + " >/dev/null").c_str()), 0);
    for (const char *p : {"dev", "tmp", "opt/vtx/app", "run/media/mmcblk0p1", "opt/vtx/config/config.db",
                          "opt/vtx/config/product_info.db", "opt/vtx/config/calibrationData.ini",
                          "sys/devices/virtual/thermal/thermal_zone0/temp"})
        EXPECT_TRUE(fs::exists(dir + "/" + p)) << p;
    EXPECT_NE(std::system((std::string(ZQSIM_BIN) + " init " + dir + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + dir + " --force >/dev/null").c_str()), 0);
}

TEST(ZqsimBoard, CameraStartRewritesTheBandsFromTheSensors)
{
    TestRoot root;
    ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
    ASSERT_TRUE(startCamera(root, {})) << slurpFile(root / "zqcamd.out");
    const char *factory[] = {"450", "555", "660", "720", "750", "840"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(configValue(root, ("Cmos" + std::to_string(i + 1) + "Band").c_str()), factory[i]);

    // Another filter in the sixth sensor and the wide 720 nm filter in the fourth.
    ASSERT_TRUE(startCamera(root, {"--bands", "450,555,660,720hp,750,900"}));
    EXPECT_EQ(configValue(root, "Cmos6Band"), "900");
    EXPECT_EQ(configValue(root, "Cmos4Band"), "720");
    EXPECT_NE(slurpFile(root / "zqcamd.out").find("use720Hp = 1"), std::string::npos);
}

TEST(ZqsimBoard, RefusesABadBandList)
{
    TestRoot root;
    ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
    pid_t board = spawnProcess({ZQSIM_BIN, "board", root.path(), "--bands", "450,555"}, root / "board.out");
    int status = 0;
    ::waitpid(board, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(slurpFile(root / "board.out").find("bad band list"), std::string::npos);
}

} // namespace

namespace {

// The main job in one command: every pulse a capture, every file checked, the pictures kept.
TEST(ZqsimRun, CapturesAtTheIntervalAndChecksEveryFile)
{
    TestRoot root;
    std::string cmd = std::string("ZQCAMD=") + ZQCAMD_BIN + " VTXSYSD=" + VTXSYSD_BIN + " " + ZQSIM_BIN +
        " run --root " + root.path() + " --force --captures 3 --interval 0.3 2>&1; echo status=$?";
    std::string out = commandOutput(cmd);
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_NE(out.find("3 of 3 captures, 18 files"), std::string::npos) << out;
    EXPECT_NE(out.find("every file passed the checks"), std::string::npos) << out;
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(
            fs::exists(root / ("run/media/mmcblk0p1/IMG_SET_000/ZQ350_000" + std::to_string(n) + "_840nm.tif")));
    EXPECT_FALSE(fs::exists(root / "run/board/dump")) << "the rendered frames are only kept for the checks";
}

// A camera that cannot start fails the run with the reason, instead of waiting for captures.
TEST(ZqsimRun, ACameraThatEndsFailsTheRun)
{
    TestRoot root;
    std::string cmd = std::string("ZQCAMD=/bin/false VTXSYSD=") + VTXSYSD_BIN + " " + ZQSIM_BIN + " run --root " +
        root.path() + " --force --captures 1 2>&1; echo status=$?";
    std::string out = commandOutput(cmd);
    EXPECT_NE(out.find("the camera daemon ended (exit status 1) before it was ready"), std::string::npos) << out;
    EXPECT_NE(out.find("result: FAILED"), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

// SIGTERM in the middle of a run: everything stops in order, what was taken is checked, and a run
// stopped this way with nothing failed ends with status 0.
TEST(ZqsimRun, ATermSignalStopsTheRunCleanly)
{
    TestRoot root;
    ::setenv("ZQCAMD", ZQCAMD_BIN, 1);
    ::setenv("VTXSYSD", VTXSYSD_BIN, 1);
    std::string out = root / "run.out";
    pid_t run = spawnProcess({ZQSIM_BIN, "run", "--root", root / "r", "--captures", "1000", "--interval", "0.2"}, out);
    ::unsetenv("ZQCAMD");
    ::unsetenv("VTXSYSD");
    bool capturing = eventually([&] { return slurpFile(out).find("capture 1/1000") != std::string::npos; }, 60000);
    Ending end = signalAndReap(run, SIGTERM, std::chrono::seconds(30));
    std::string text = slurpFile(out);
    ASSERT_TRUE(capturing) << text;
    ASSERT_TRUE(end.ended) << "still running after SIGTERM\n" << text;
    EXPECT_TRUE(end.cleanExit()) << "status " << end.status << "\n" << text;
    EXPECT_NE(text.find("stopped: interrupted"), std::string::npos) << text;
    EXPECT_NE(text.find("every file passed the checks"), std::string::npos) << text;
    EXPECT_NE(text.find("result: interrupted"), std::string::npos) << text;
}

} // namespace
