// vtxsysd as a running process: requests from the camera's own channel functions, replies read
// back, and the simulation profile acting on the virtual board only.
#include "board_applets.h"
#include "test_process.h"
#include "vtxexec.h"
#include "vtxsys_server.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Returns the whole file as a string. A missing file gives an empty string, because the failed
// stream yields no characters.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The suite shares one server process and one temporary root. Each test therefore puts the card
// back as it found it, removing its files and mounting the card again.
class VtxsysdTest : public ::testing::Test {
protected:
    static inline std::string root;
    static inline pid_t server = -1;

    // ZQCAM_ROOT is set before the spawn so that the server takes the simulation profile. The test
    // waits for the reply FIFO before the camera's channel functions are first set up.
    static void SetUpTestSuite()
    {
        // mkdtemp fills in the XXXXXX of the local array in place, and root keeps a copy of the
        // result.
        char tmpl[] = "/tmp/vtxsysd-test-XXXXXX";
        root = ::mkdtemp(tmpl);
        // The card folder and ROOT/opt/vtx/app exist before the server starts. The server's
        // commands run from ROOT/opt/vtx/app.
        fs::create_directories(root + "/run/media/mmcblk0p1");
        fs::create_directories(root + "/opt/vtx/app");
        ::setenv("ZQCAM_ROOT", root.c_str(), 1);
        server = spawnProcess({VTXSYSD_BIN}, root + "/vtxsysd.out");
        EXPECT_TRUE(eventually([] { return fs::exists(root + "/tmp/vtxSystemServerW"); }));
        vtxExecInit();
    }

    static void TearDownTestSuite()
    {
        // A result of 0 is the status main returns after a stop signal. On failure, the server's
        // log is shown.
        EXPECT_EQ(stopProcess(server), 0) << slurp(root + "/vtxsysd.out");
        fs::remove_all(root);
    }

    std::string card() const { return root + "/run/media/mmcblk0p1"; }
};

TEST_F(VtxsysdTest, RepliesCarryOutputLinesAndFailure)
{
    char rows[3][VTXEXEC_ROW];
    // vtxExec gives the number of rows filled: two echoed lines give 2, one per row.
    ASSERT_EQ(vtxExec("echo hello; echo world", 1, rows, 3, 1), 2);
    EXPECT_STREQ(rows[0], "hello");
    EXPECT_STREQ(rows[1], "world");
    EXPECT_EQ(executeManualCommand("true", 1), 0);
    // executeManualCommand maps exit 0 to 0 and a nonzero exit such as 3 to -1. vtxExec gives
    // EXEC_CMD_ERROR for a failing command and EXEC_CMD_SUC_NO_ACK for a successful one with no
    // output.
    EXPECT_EQ(executeManualCommand("exit 3", 1), -1);
    EXPECT_EQ(vtxExec("false", 1, rows, 3, 1), EXEC_CMD_ERROR);
    EXPECT_EQ(vtxExec("true", 1, rows, 3, 1), EXEC_CMD_SUC_NO_ACK);
}

TEST_F(VtxsysdTest, LongOutputIsSplitAndCutToElevenItems)
{
    char rows[11][VTXEXEC_ROW];
    // seq prints 20 lines. splitOutput keeps the first 11 and drops 9, so the rows run from "1" to
    // "11".
    ASSERT_EQ(vtxExec("seq 1 20", 1, rows, 11, 1), 11);
    EXPECT_STREQ(rows[0], "1");
    EXPECT_STREQ(rows[10], "11");

    // The shell's printf prints one 150-character line: 149 zeros and a 7. Cut at 96 characters,
    // this gives 96 zeros in the first item and 53 zeros plus "7" in the second (96 + 54 = 150).
    ASSERT_EQ(vtxExec("printf '%0150d\\n' 7", 1, rows, 11, 1), 2);
    EXPECT_EQ(std::string(rows[0]), std::string(95, '0') + "0");
    EXPECT_EQ(std::string(rows[1]), std::string(53, '0') + "7");
}

TEST_F(VtxsysdTest, BoardPathsAreTakenInsideTheRoot)
{
    for (int i = 0; i < 3; ++i)
        std::ofstream(card() + "/f" + std::to_string(i) + ".tif") << "x";
    // "/run/media/mmcblk0p1/" is rewritten into the root, so ls counts the three files written
    // under card(), not anything on this machine.
    EXPECT_EQ(getFileCount("ls -lR /run/media/mmcblk0p1/ | grep '.tif' |wc -l"), 3);
    // The mkdir path is confined the same way, so the folder appears under card().
    EXPECT_EQ(executeManualCommand("mkdir -p /run/media/mmcblk0p1/IMG_SET_001", 1), 0);
    EXPECT_TRUE(fs::is_directory(card() + "/IMG_SET_001"));
    fs::remove_all(card() + "/IMG_SET_001");
    for (int i = 0; i < 3; ++i)
        fs::remove(card() + "/f" + std::to_string(i) + ".tif");
}

TEST_F(VtxsysdTest, PowerCommandsAreActedOutOnTheVirtualBoard)
{
    // Still running after these is the proof that this machine was not rebooted.
    EXPECT_EQ(executeManualCommand("reboot -f", 1), 0);
    // The full path "/sbin/reboot" is reduced to the bare name, which the applet folder at the
    // front of PATH resolves.
    EXPECT_EQ(executeManualCommand("/sbin/reboot -f", 1), 0);
    std::string power = slurp(boardStateDir(root) + "/power");
    // Two reboots were acted out, so the file must start with "reboot" and also have a later line
    // that starts with it.
    EXPECT_EQ(power.find("reboot"), 0u);
    EXPECT_NE(power.find("\nreboot"), std::string::npos);
}

TEST_F(VtxsysdTest, NetworkSetUpChangesOnlyTheVirtualInterface)
{
    // The interface goes down, gets a new hardware address, comes up and gets an address. The
    // state file must hold all three results together.
    EXPECT_EQ(executeManualCommand("ifconfig eth1 down", 1), 0);
    EXPECT_EQ(executeManualCommand("ifconfig eth1 hw ether 00:1a:2b:3c:4d:5e", 1), 0);
    EXPECT_EQ(executeManualCommand("ifconfig eth1 up", 1), 0);
    EXPECT_EQ(executeManualCommand("/sbin/ifconfig eth1 192.168.5.3", 1), 0);
    // The applet rejects an address that is not a MAC, and its nonzero exit becomes -1. The check
    // at the hwaddr line shows the earlier address was kept.
    EXPECT_EQ(executeManualCommand("ifconfig eth1 hw ether not-a-mac", 1), -1);
    std::string state = slurp(boardStateDir(root) + "/net/eth1");
    EXPECT_NE(state.find("hwaddr=00:1a:2b:3c:4d:5e"), std::string::npos);
    EXPECT_NE(state.find("inet=192.168.5.3"), std::string::npos);
    EXPECT_NE(state.find("state=up"), std::string::npos);
}

TEST_F(VtxsysdTest, DateSetsTheVirtualClockNotThisMachines)
{
    // before and after bound how far the host clock moved across the call.
    std::time_t before = std::time(nullptr);
    // The argument reads MMDDhhmmYYYY.ss: 1 January 2031, 12:00:30. This matches the tm below,
    // where tm_year counts from 1900 (131) and tm_mon from 0.
    ASSERT_EQ(executeManualCommand("date 010112002031.30", 1), 0);
    std::time_t after = std::time(nullptr);
    EXPECT_LE(after - before, 5); // this machine's clock did not jump
    long long offset = virtualClockOffset(root);
    struct tm t {};
    t.tm_year = 131;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_min = 0;
    t.tm_sec = 30;
    long long wanted = static_cast<long long>(timegm(&t));
    // The host time plus the virtual offset must land within 5 seconds of the time that was set.
    EXPECT_NEAR(static_cast<double>(before + offset), static_cast<double>(wanted), 5.0);

    char rows[1][VTXEXEC_ROW];
    // date with a format runs as the applet and reads the virtual clock, so the year is 2031, not
    // the host's.
    ASSERT_EQ(vtxExec("date +%Y", 1, rows, 1, 1), 1);
    EXPECT_STREQ(rows[0], "2031");
    // Month 13 is refused.
    EXPECT_EQ(executeManualCommand("date 133112002031.30", 1), -1);
}

TEST_F(VtxsysdTest, FormatEmptiesTheVirtualCardOnly)
{
    fs::create_directories(card() + "/IMG_SET_000");
    std::ofstream(card() + "/IMG_SET_000/a.tif") << "data";
    // The card is mounted: formatting it is refused and nothing is lost.
    EXPECT_EQ(executeManualCommand("mkfs.fat /dev/mmcblk0p1", 1), -1);
    EXPECT_TRUE(fs::exists(card() + "/IMG_SET_000/a.tif"));

    // Unmounting empties the mount point, so the folder is no longer under card().
    EXPECT_EQ(executeManualCommand("umount /dev/mmcblk0p1", 1), 0);
    EXPECT_FALSE(fs::exists(card() + "/IMG_SET_000"));
    // Formatting succeeds only while the card is unmounted. After mounting again, the card is
    // empty, so the file that was set aside is gone.
    EXPECT_EQ(executeManualCommand("mkfs.fat /dev/mmcblk0p1", 1), 0);
    EXPECT_EQ(executeManualCommand("mount /dev/mmcblk0p1 /run/media/mmcblk0p1", 1), 0);
    EXPECT_TRUE(fs::is_empty(card()));
    // A device other than the card is refused.
    EXPECT_EQ(executeManualCommand("mkfs.fat /dev/sda1", 1), -1);
}

TEST_F(VtxsysdTest, UnmountKeepsTheFilesForTheNextMount)
{
    std::ofstream(card() + "/log1.txt") << "kept";
    ASSERT_EQ(executeManualCommand("umount /dev/mmcblk0p1", 1), 0);
    EXPECT_FALSE(fs::exists(card() + "/log1.txt"));
    // A second umount while already unmounted fails. Mounting again brings log1.txt back with its
    // content.
    EXPECT_EQ(executeManualCommand("umount /dev/mmcblk0p1", 1), -1);
    ASSERT_EQ(executeManualCommand("mount /dev/mmcblk0p1 /run/media/mmcblk0p1", 1), 0);
    EXPECT_EQ(slurp(card() + "/log1.txt"), "kept");
    fs::remove(card() + "/log1.txt");
}

// confineCommand is called directly with root "/R". /dev/null stays because it is a host device.
// "/sbin/rebooted" stays because the 'e' continues the name. "a/run" stays because its '/' does
// not start a path.
TEST(VtxsysServer, ConfinesBoardPathsAndTools)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"ls /run/media/mmcblk0p1/", "ls /R/run/media/mmcblk0p1/"},
        {"cat /opt/vtx/config/x", "cat /R/opt/vtx/config/x"},
        {"/sbin/reboot -f", "reboot -f"},
        {"/usr/sbin/mkfs.fat /dev/mmcblk0p1", "mkfs.fat /R/dev/mmcblk0p1"},
        {"echo x > /dev/null", "echo x > /dev/null"},
        {"/bin/echo /sbin/rebooted", "/bin/echo /sbin/rebooted"},
        {"ls a/run/media/x", "ls a/run/media/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(confineCommand(c.in, "/R"), c.out) << c.in;
}

TEST(VtxsysServer, ParsesOnlyWellFormedRequests)
{
    // buildReply also builds requests: the request is the same message, with the command in item 0
    // and the acknowledgement flag set.
    VtxSysMsg req = buildReply(7, false, {"echo hi"});
    req.flags = VTXSYS_FLAG_WANT_ACK;
    VtxSysMsg parsed;
    std::string cmd;
    ASSERT_TRUE(parseRequest(&req, sizeof req, parsed, cmd));
    EXPECT_EQ(cmd, "echo hi");
    EXPECT_EQ(parsed.seq, 7u);

    // All 96 text bytes are filled with no NUL, so the command is cut at 96 characters.
    std::memset(req.items[0].text, 'a', sizeof req.items[0].text); // 96 characters, no NUL
    ASSERT_TRUE(parseRequest(&req, sizeof req, parsed, cmd));
    EXPECT_EQ(cmd.size(), 96u);

    VtxSysMsg bad = req;
    // Each check is broken one at a time: the message magic, the first item's magic, a count of 0,
    // and a length other than the message size.
    bad.magic = 0;
    EXPECT_FALSE(parseRequest(&bad, sizeof bad, parsed, cmd));
    bad = req;
    bad.items[0].magic = 0;
    EXPECT_FALSE(parseRequest(&bad, sizeof bad, parsed, cmd));
    bad = req;
    bad.count = 0;
    EXPECT_FALSE(parseRequest(&bad, sizeof bad, parsed, cmd));
    EXPECT_FALSE(parseRequest(&req, 600, parsed, cmd));
}

// The program ends with status 0 on either stop signal, at once even while a command runs: the
// command is killed with it.
TEST(VtxsysdProgram, EndsCleanlyOnEachStopSignalEvenInTheMiddleOfACommand)
{
    // Each signal gets a fresh root and process. ZQCAM_ROOT is removed right after the spawn, so
    // later tests do not inherit it.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        char tmpl[] = "/tmp/vtxsysd-stop-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        fs::create_directories(dir + "/opt/vtx/app");
        ::setenv("ZQCAM_ROOT", dir.c_str(), 1);
        pid_t pid = spawnProcess({VTXSYSD_BIN}, dir + "/vtxsysd.out");
        ::unsetenv("ZQCAM_ROOT");
        ASSERT_TRUE(eventually([&] { return fs::exists(dir + VTXSYS_REPLY_FIFO); })) << slurp(dir + "/vtxsysd.out");

        // /tmp/started is confined into dir, which marks that the command has begun. The sleep
        // keeps it running. flags 0 means no reply is expected.
        VtxSysMsg req = buildReply(1, false, {"touch /tmp/started && sleep 600"});
        req.flags = 0;
        int fifo = ::open((dir + VTXSYS_REQUEST_FIFO).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(::write(fifo, &req, sizeof req), static_cast<ssize_t>(sizeof req));
        ::close(fifo);
        // Waiting for the marker makes the signal arrive while the command is running.
        ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/tmp/started"); })) << slurp(dir + "/vtxsysd.out");

        // The process must be gone and have exited cleanly. runCommand kills the command's process
        // group when the server stops.
        Ending end = signalAndReap(pid, sig);
        EXPECT_TRUE(end.ended) << "still serving after the signal";
        EXPECT_TRUE(end.cleanExit()) << "status " << end.status;
        fs::remove_all(dir);
    }
}

} // namespace

namespace {

// Requests written while no server ran are not carried out when one starts; those written after
// it started are.
TEST(VtxsysdProgram, DiscardsRequestsWrittenBeforeItStarted)
{
    char tmpl[] = "/tmp/vtxsysd-stale-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/opt/vtx/app");
    fs::create_directories(dir + "/run/media/mmcblk0p1");
    fs::create_directories(dir + "/tmp");
    ASSERT_EQ(::mkfifo((dir + VTXSYS_REQUEST_FIFO).c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((dir + VTXSYS_REPLY_FIFO).c_str(), 0666), 0);
    // Opening the FIFOs read-write before any server exists returns at once, and the two writes
    // below stay buffered in the FIFO.
    int request = ::open((dir + VTXSYS_REQUEST_FIFO).c_str(), O_RDWR | O_CLOEXEC);
    int reply = ::open((dir + VTXSYS_REPLY_FIFO).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(request, 0);
    ASSERT_GE(reply, 0);
    auto send = [&](uint32_t seq, const char *cmd, bool ack) {
        VtxSysMsg req = buildReply(seq, false, {cmd});
        req.flags = ack ? VTXSYS_FLAG_WANT_ACK : 0;
        return ::write(request, &req, sizeof req) == static_cast<ssize_t>(sizeof req);
    };
    // Both requests sit in the FIFO before the server starts, and one of them asks for a reply.
    ASSERT_TRUE(send(1, "touch /run/media/mmcblk0p1/stale1", false));
    ASSERT_TRUE(send(2, "touch /run/media/mmcblk0p1/stale2", true));

    ::setenv("ZQCAM_ROOT", dir.c_str(), 1);
    pid_t pid = spawnProcess({VTXSYSD_BIN}, dir + "/vtxsysd.out");
    ::unsetenv("ZQCAM_ROOT");
    // "serving" is printed only after the stale requests are drained, so request 3 is written
    // after the drain.
    ASSERT_TRUE(eventually([&] { return slurp(dir + "/vtxsysd.out").find("serving") != std::string::npos; }))
        << slurp(dir + "/vtxsysd.out");
    ASSERT_TRUE(send(3, "touch /run/media/mmcblk0p1/fresh", true));
    pollfd p {reply, POLLIN, 0};
    // Waits up to 30 seconds for a reply.
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no answer to the fresh request";
    VtxSysMsg answer {};
    ASSERT_GT(::read(reply, &answer, sizeof answer), 0);
    // stale2 asked for a reply but got none, so the only message is the one for seq 3.
    EXPECT_EQ(answer.seq, 3u) << "the only answer is the fresh request's";
    EXPECT_TRUE(fs::exists(dir + "/run/media/mmcblk0p1/fresh"));
    EXPECT_FALSE(fs::exists(dir + "/run/media/mmcblk0p1/stale1"));
    EXPECT_FALSE(fs::exists(dir + "/run/media/mmcblk0p1/stale2"));
    EXPECT_EQ(stopProcess(pid), 0);
    // The server's log reports both drained requests.
    EXPECT_NE(slurp(dir + "/vtxsysd.out").find("discarded 2 request(s)"), std::string::npos)
        << slurp(dir + "/vtxsysd.out");
    ::close(request);
    ::close(reply);
    fs::remove_all(dir);
}

} // namespace
