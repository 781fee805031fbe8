// `zqsim run`: the scenario runner, in its steps from a fresh root to the summary.
#include "run.h"

#include "board.h"
#include "run_checks.h"
#include "standin.h"
#include "virtual_board.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BAND_FILES = 6;
constexpr auto CAMERA_READY_TIMEOUT = std::chrono::seconds(60);
constexpr auto CAPTURE_TIMEOUT = std::chrono::seconds(20);
constexpr auto CAMERA_POLL = std::chrono::milliseconds(50);
constexpr auto FILES_POLL = std::chrono::milliseconds(5);
const char *const INTERRUPTED = "interrupted";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A program of the build or the installation: the variable `env` when set, else beside this
// program in the build tree (`relFromSelf`) or in the same folder, else `name` on the PATH.
std::string findProgram(const char *env, const char *relFromSelf, const char *name)
{
    if (const char *e = std::getenv(env); e && *e)
        return e;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        fs::path dir = fs::path(self).parent_path();
        for (const fs::path &p : {dir / relFromSelf, dir / name})
            if (::access(p.c_str(), X_OK) == 0)
                return fs::weakly_canonical(p).string();
    }
    return name;
}

// A daemon of the board, with ZQCAM_ROOT set and its output in a log file in the root. It dies
// with this process, so an interrupted run leaves nothing behind.
class Child {
public:
    Child(std::string name, std::string program, std::string root)
        : name_(std::move(name)), program_(std::move(program)), root_(std::move(root))
    {
    }
    ~Child() { stop(); }

    bool start()
    {
        std::string log = logPath();
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            unblockSignalsForExec();
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setenv("ZQCAM_ROOT", root_.c_str(), 1);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            char *argv[] = {const_cast<char *>(program_.c_str()), nullptr};
            ::execvp(argv[0], argv);
            std::fprintf(stderr, "zqsim: cannot run %s: %s\n", program_.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        return true;
    }

    // False once the process has ended; `status` then tells how.
    bool alive(std::string &status)
    {
        if (pid_ <= 0)
            return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_)
            return true;
        pid_ = -1;
        status = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                               : std::string("signal ") + strsignal(WTERMSIG(st));
        return false;
    }

    // SIGTERM, then SIGKILL after `grace`; `hard` goes straight to SIGKILL (a board reset).
    void stop(bool hard = false, std::chrono::milliseconds grace = std::chrono::seconds(5))
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, hard ? SIGKILL : SIGTERM);
        auto deadline = Clock::now() + grace;
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    std::string logPath() const { return root_ + "/" + name_ + ".log"; }
    const std::string &program() const { return program_; }

private:
    std::string name_, program_, root_;
    pid_t pid_ = -1;
};

// External-signal mode, and the sensor bands forgotten so that the camera reads them from the
// sensors at start, as a freshly assembled camera does.
bool prepareSettings(const std::string &root, std::string &error)
{
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    const char *sql = "UPDATE trigger SET value='2' WHERE item='PhotoMode';"
                      "UPDATE trigger SET value='0' WHERE item='SignalTrigType';"
                      "UPDATE config SET value='0' WHERE item LIKE 'Cmos_Band';";
    char *msg = nullptr;
    bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok)
        error = std::string("cannot set the trigger mode in ") + path + ": " + (msg ? msg : "?");
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

std::string tail(const std::string &path, std::size_t lines)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);)
        all.push_back(l);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += "    " + all[i] + "\n";
    return out;
}

// ---- the run in its steps ----

// The run's stop: a thread waits for SIGTERM or SIGINT and requests it; every wait of the run
// watches its token, so a signal ends the run at once, cleanly.
class StopSignals {
public:
    StopSignals()
    {
        startStandInThread(thread_, "run-signals", [this](const StopToken &stop) {
            if (waitStopSignal(stop) != 0)
                signalled_.requestStop();
        });
    }
    ~StopSignals() { thread_.stop(); }
    StopToken token() const { return signalled_.token(); }

private:
    StopSource signalled_;
    ServiceThread thread_;
};

// Whole milliseconds from now until `t`, rounded up; 0 once it has passed.
std::chrono::milliseconds until(Clock::time_point t)
{
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()), std::chrono::milliseconds(0));
}

// A fresh root for the run (a new folder under /tmp unless one is given) with the factory files
// and the settings of an external-signal run. 0, or the exit status when it cannot be made.
int prepareRoot(const RunOptions &opts, RunResult &result)
{
    std::string root = opts.root;
    if (root.empty()) {
        char tmpl[] = "/tmp/zqsim-run-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::fprintf(stderr, "zqsim: cannot make a folder under /tmp: %s\n", std::strerror(errno));
            return 1;
        }
        root = tmpl;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    root = fs::weakly_canonical(root, ec).string();
    result.root = root;
    // The camera keeps a picture folder's name in 60 bytes and drops captures it cannot name.
    if (std::string folder = root + "/run/media/mmcblk0p1/IMG_SET_000"; folder.size() >= 60) {
        std::fprintf(stderr,
                     "zqsim: %s is too long a root: the camera's picture folders (%s) must stay under 60 "
                     "characters; choose a shorter --root\n",
                     root.c_str(), folder.c_str());
        return 2;
    }
    if (initBoardRoot(root, opts.force) != 0)
        return 1;
    std::string error;
    if (!prepareSettings(root, error)) {
        std::fprintf(stderr, "zqsim: %s\n", error.c_str());
        return 1;
    }
    result.picturesDir = root + "/run/media/mmcblk0p1";
    return 0;
}

// Waits until the camera has programmed the co-processor's external-signal input: then it is
// ready. "" when it is, else why not.
std::string waitCameraReady(VirtualBoard &board, Child &camera, const StopToken &stop)
{
    std::string status;
    auto waitStart = Clock::now();
    for (;;) {
        if (board.co().triggerType() == 0)
            return {};
        if (stop.stopRequested())
            return INTERRUPTED;
        if (!camera.alive(status))
            return "the camera daemon ended (" + status + ") before it was ready";
        if (Clock::now() - waitStart > CAMERA_READY_TIMEOUT)
            return "the camera did not program the external-signal input within 60 s";
        stop.sleepFor(CAMERA_POLL);
    }
}

// What the capture loop shares between its steps.
struct Capturing {
    VirtualBoard &board;
    Child &camera;
    fs::path card;
    const StopToken &stop;
    const std::atomic<int> &watchdogExpired;
    RunResult &result;
};

// Waits until capture `n` has all its band files on the card and the board has counted it; a
// watchdog that ran out meanwhile restarts the camera, as the board's reset would. Sets `files`;
// "" when the capture arrived, else why not.
std::string waitForCapture(Capturing &c, int n, uint64_t before, Clock::time_point t0, std::vector<fs::path> &files)
{
    std::string status;
    for (;;) {
        files = captureFiles(c.card, n);
        if (files.size() >= BAND_FILES && c.board.camera().stats().captures > before)
            return {};
        if (c.watchdogExpired.load() > c.result.watchdogResets) {
            // The real board resets here; the camera starts again from scratch.
            ++c.result.watchdogResets;
            std::printf("  watchdog ran out: the board resets the camera\n");
            c.camera.stop(true);
            c.camera.start();
        }
        if (c.stop.stopRequested())
            return INTERRUPTED;
        if (!c.camera.alive(status))
            return "the camera daemon ended (" + status + ")";
        if (Clock::now() - t0 > CAPTURE_TIMEOUT)
            return "capture " + std::to_string(n) + ": " + std::to_string(files.size()) + " of " +
                std::to_string(BAND_FILES) + " files after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CAPTURE_TIMEOUT).count()) + " s";
        c.stop.sleepFor(FILES_POLL);
    }
}

// Pulses the co-processor's external-signal input once per interval and waits for each capture's
// files. Fills `taken` (picture number, board capture number); "" when every capture arrived.
std::string takeCaptures(Capturing &c, const RunOptions &opts, std::vector<std::pair<int, uint64_t>> &taken)
{
    auto runStart = Clock::now();
    std::string error;
    for (int n = 1; n <= opts.captures && error.empty(); ++n) {
        auto pulseAt = runStart +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.intervalS * (n - 1)));
        if (c.stop.sleepFor(until(pulseAt))) {
            error = INTERRUPTED;
            break;
        }
        auto t0 = Clock::now();
        uint64_t before = c.board.camera().stats().captures;
        if (!c.board.co().externalSignal()) {
            error = "the co-processor did not pass the pulse to the trigger line";
            break;
        }
        std::vector<fs::path> files;
        error = waitForCapture(c, n, before, t0, files);
        if (!error.empty())
            break;
        taken.emplace_back(n, before + 1);
        c.result.captures = n;
        c.result.files += static_cast<int>(files.size());
        std::printf("  capture %d/%d: %zu files in %s (%.0f ms)\n", n, opts.captures, files.size(),
                    files.front().parent_path().filename().c_str(), secondsSince(t0) * 1000.0);
        std::fflush(stdout);
    }
    c.result.seconds = secondsSince(runStart);
    return error;
}

void printSummary(const RunOptions &opts, const RunResult &result, bool bandsOk, const std::string &fitted)
{
    std::printf("\nzqsim run: %d of %d captures, %d files (%.1f MB) in %.1f s\n", result.captures, opts.captures,
                result.files, result.bytes / 1e6, result.seconds);
    std::printf("  pictures: %s\n", result.picturesDir.c_str());
    if (result.watchdogResets)
        std::printf("  the watchdog reset the camera %d time(s)\n", result.watchdogResets);
    if (bandsOk)
        std::printf("  bands %s nm read from the sensors at start\n", fitted.c_str());
    if (result.badFiles == 0 && result.files > 0)
        std::printf("  every file passed the checks: a 1280x960 16-bit TIFF that libtiff reads without a warning,\n"
                    "  pixels equal to the frame the board rendered, band and capture number in its XMP\n");
    else if (result.badFiles)
        std::printf("  %d file(s) failed the checks\n", result.badFiles);
}

} // namespace

int runScenario(const RunOptions &opts, RunResult &result)
{
    result = RunResult {};
    if (int status = prepareRoot(opts, result); status != 0)
        return status;
    const std::string root = result.root;
    const fs::path card = result.picturesDir;
    const fs::path dumpDir = root + "/run/board/dump";
    StopSignals signals;
    const StopToken stop = signals.token();

    // Started in this order, stopped in the reverse: the board, the command server, the camera.
    std::atomic<int> watchdogExpired {0};
    VirtualBoardConfig cfg;
    if (!boardBands(root, opts.bands, cfg.bandCodes)) {
        std::fprintf(stderr, "zqsim: bad band list (six of 410..940 nm, 720hp for the wide filter)\n");
        return 2;
    }
    cfg.root = root;
    cfg.seed = opts.seed;
    cfg.onWatchdogExpired = [&](int) { ++watchdogExpired; };
    VirtualBoard board(cfg);
    if (!board.start()) {
        board.stop();
        return 1;
    }
    if (!board.camera().setDumpDir(dumpDir.string())) {
        std::fprintf(stderr, "zqsim: cannot make %s\n", dumpDir.c_str());
        return 1;
    }
    Child server("vtxsysd", findProgram("VTXSYSD", "../vtxsysd/vtxsysd", "vtxsysd"), root);
    Child camera("zqcamd", findProgram("ZQCAMD", "../../app/zqcamd", "zqcamd"), root);
    std::printf("zqsim run: virtual board at %s\n", root.c_str());
    std::printf("  camera %s, command server %s; their output in %s and %s\n", camera.program().c_str(),
                server.program().c_str(), camera.logPath().c_str(), server.logPath().c_str());
    std::fflush(stdout);
    if (!server.start() || !camera.start()) {
        std::fprintf(stderr, "zqsim: cannot start the daemons: %s\n", std::strerror(errno));
        return 1;
    }

    auto waitStart = Clock::now();
    std::string error = waitCameraReady(board, camera, stop);
    const bool cameraReady = error.empty();
    if (cameraReady)
        std::printf("  camera ready after %.1f s, external-signal trigger; %d captures, one every %.2f s\n",
                    secondsSince(waitStart), opts.captures, opts.intervalS);
    std::fflush(stdout);
    std::vector<std::pair<int, uint64_t>> taken; // picture number, board capture number
    if (cameraReady) {
        Capturing c {board, camera, card, stop, watchdogExpired, result};
        error = takeCaptures(c, opts, taken);
    }

    camera.stop();
    server.stop();
    board.stop();
    if (!error.empty())
        std::printf("  stopped: %s\n%s", error.c_str(), tail(camera.logPath(), 8).c_str());

    checkPictures(taken, card, dumpDir, result);
    // A run stopped by a signal before the camera was up has no bands to judge yet.
    const bool interrupted = error == INTERRUPTED;
    std::string fitted;
    bool bandsOk = interrupted && !cameraReady ? false : checkBands(root, board, fitted);
    if (!bandsOk && error.empty())
        error = "bands not read from the sensors";
    // The rendered frames were only needed for the checks.
    std::error_code ec;
    fs::remove_all(dumpDir, ec);

    printSummary(opts, result, bandsOk, fitted);
    // A run ended by SIGTERM or SIGINT is a clean stop: it passes when nothing it checked failed.
    bool passed = result.badFiles == 0 &&
        (interrupted ? bandsOk || !cameraReady : error.empty() && result.captures == opts.captures);
    std::printf("%s\n", !passed ? "  result: FAILED" : interrupted ? "  result: interrupted" : "  result: ok");
    return passed ? 0 : 1;
}
