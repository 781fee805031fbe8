// zqsim from outside: `zqsim board` with its devices, control socket and trace files, and
// `zqsim ctl` with its answers and exit statuses; two boards with one seed render the same frames.
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Runs a shell command with all its output thrown away and returns its exit status, or -1 when the
// shell did not exit normally, for example when a signal ended it; the ctl tests compare this
// number with 0, 1 and 2.
int run(const std::string &cmd)
{
    int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Error output is folded into the returned text, so messages that zqsim writes to stderr can be
// matched as well.
std::string zqsim(const std::string &args) { return commandOutput(std::string(ZQSIM_BIN) + " " + args + " 2>&1"); }

// A board process on a freshly initialised root that lives for one scope; the destructor stops it
// and expects status 0, printing the board's own output from root + ".out", a file beside the root
// rather than inside it.
struct Board {
    pid_t pid = -1;
    std::string root;
    Board(const std::string &dir, const std::vector<std::string> &extra)
    {
        root = dir;
        EXPECT_EQ(run(std::string(ZQSIM_BIN) + " init " + root + " --force"), 0);
        std::vector<std::string> args = {ZQSIM_BIN, "board", root};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawnProcess(args, root + ".out");
        // The control socket is taken as the sign that the board is ready; ctl commands sent
        // before it exists would find no board.
        EXPECT_TRUE(eventually([&] { return fs::exists(root + "/run/board/ctl"); }));
    }
    ~Board() { EXPECT_EQ(stopProcess(pid), 0) << slurpFile(root + ".out"); }
};

TEST(ZqsimCtl, CommandsAnswerAndExitStatusesTellOkErrorAndNoBoard)
{
    TestRoot tmp;
    Board b(tmp / "board", {"--trace", tmp / "trace", "--seed", "3"});
    for (const char *dev : {"dev/fpga", "dev/video1", "dev/trigirq"})
        EXPECT_TRUE(fs::is_socket(b.root + "/" + dev)) << dev;
    EXPECT_TRUE(fs::is_symlink(b.root + "/dev/ttyS4"));
    EXPECT_TRUE(fs::exists(tmp / "trace/ttyS4.rx"));
    EXPECT_TRUE(fs::exists(tmp / "trace/ttyS4.tx"));

    std::string status = zqsim("ctl " + b.root + " status");
    EXPECT_NE(status.find("seed=3"), std::string::npos) << status;
    EXPECT_NE(status.find("sensor6 band=840"), std::string::npos) << status;
    // Exit statuses of ctl: 0 for an answered command, 1 for an unknown command or a bad argument,
    // and 2 when no board answers at the root.
    EXPECT_EQ(run(std::string(ZQSIM_BIN) + " ctl " + b.root + " status"), 0);
    EXPECT_EQ(run(std::string(ZQSIM_BIN) + " ctl " + b.root + " frobnicate"), 1);
    EXPECT_EQ(run(std::string(ZQSIM_BIN) + " ctl " + b.root + " sky -5"), 1);
    EXPECT_EQ(run(std::string(ZQSIM_BIN) + " ctl " + (tmp / "nowhere") + " status"), 2);
    EXPECT_NE(zqsim("--help").find("zqsim ctl ROOT COMMAND"), std::string::npos);

    // A relative dump folder is taken from where ctl runs.
    EXPECT_EQ(run("cd " + tmp.path() + " && " + ZQSIM_BIN + " ctl " + b.root + " dump frames"), 0);
    // The capture therefore lands in tmp/frames: six frame files numbered 0 to 5, each of 2457600
    // bytes, and no seventh.
    EXPECT_EQ(zqsim("ctl " + b.root + " trigger"), "ok capture 1 frames 6 delivered 0\n");
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(fs::file_size(tmp / ("frames/capture_0001_frame_" + std::to_string(k) + ".raw")), 2457600u) << k;
    EXPECT_FALSE(fs::exists(tmp / "frames/capture_0001_frame_6.raw"));
}

TEST(ZqsimCtl, OneSeedRendersTheSameFramesInAnotherProcess)
{
    TestRoot tmp;
    // The boards run one after another, and each one's destructor stops it at the end of its loop
    // pass; the frames are compared only after both boards have ended.
    for (const char *name : {"a", "b"}) {
        Board b(tmp / name, {"--seed", "42"});
        // Each board dumps to a folder beside its root, "a-frames" or "b-frames", which the
        // comparison below reads.
        ASSERT_EQ(zqsim("ctl " + b.root + " dump " + (tmp / name) + "-frames"), "ok\n");
        ASSERT_EQ(zqsim("ctl " + b.root + " trigger"), "ok capture 1 frames 6 delivered 0\n");
    }
    for (int k = 0; k < 6; ++k) {
        std::string f = "-frames/capture_0001_frame_" + std::to_string(k) + ".raw";
        EXPECT_TRUE(slurpFile(tmp / ("a" + f)) == slurpFile(tmp / ("b" + f))) << "frame " << k;
    }
}

// The board ends with status 0 on either stop signal and takes its sockets and links with it.
TEST(ZqsimBoard, EndsCleanlyOnEachStopSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        // A fresh root for each signal, so anything left behind by the first run cannot make the
        // second run's check pass or fail.
        TestRoot tmp;
        std::string root = tmp / "board";
        ASSERT_EQ(run(std::string(ZQSIM_BIN) + " init " + root), 0);
        pid_t pid = spawnProcess({ZQSIM_BIN, "board", root}, root + ".out");
        ASSERT_TRUE(eventually([&] { return fs::exists(root + "/run/board/ctl"); })) << slurpFile(root + ".out");
        Ending end = signalAndReap(pid, sig);
        EXPECT_TRUE(end.ended) << "still running after the signal";
        EXPECT_TRUE(end.cleanExit()) << "status " << end.status;
        // symlink_status does not follow links, so a dangling dev/ttyS4 link still counts as left
        // behind; fs::exists would follow it and report nothing there.
        for (const char *p : {"run/board/ctl", "dev/fpga", "dev/video1", "dev/trigirq", "dev/watchdog", "dev/ttyS4"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + p))) << p << " left behind";
    }
}

// Reads the whole file as raw bytes so copies can be compared exactly; a file that cannot be
// opened gives an empty string.
std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ZqsimInit, InstallsTheLibrariesTheCameraLoads)
{
#ifndef PANELSCAN_LIB
    GTEST_SKIP() << "libpanelscan is not part of this build";
#else
    TestRoot tmp;
    // From the build tree beside zqsim.
    std::string out = zqsim("init " + (tmp / "built"));
    const std::string panelscan = tmp / "built/opt/vtx/app/libpanelscan.so";
    ASSERT_TRUE(fs::exists(panelscan)) << out;
    EXPECT_EQ(fileBytes(panelscan), fileBytes(PANELSCAN_LIB)) << "a copy of the built library";
#ifdef GPUCALC_LIB
    EXPECT_EQ(fileBytes(tmp / "built/opt/vtx/app/libgpucalc.so"), fileBytes(GPUCALC_LIB)) << out;
#endif

    // Named by the variables; one that is missing is said and left out, and the root is still made.
    out = commandOutput("LIBPANELSCAN=" + (tmp / "nowhere.so") + " LIBGPUCALC=" + PANELSCAN_LIB + " " + ZQSIM_BIN +
                        " init " + (tmp / "named") + " 2>&1");
    EXPECT_NE(out.find("no libpanelscan.so"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(tmp / "named/opt/vtx/app/libpanelscan.so"));
    EXPECT_EQ(fileBytes(tmp / "named/opt/vtx/app/libgpucalc.so"), fileBytes(PANELSCAN_LIB)) << out;
    EXPECT_TRUE(fs::exists(tmp / "named/opt/vtx/config/calibrationData.ini"));
#endif
}

} // namespace
