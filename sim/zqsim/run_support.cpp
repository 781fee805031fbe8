// The shared pieces of `zqsim run`: root, daemons, stop signals.
#include "run_support.h"

#include "board.h"
#include "standin.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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
using Clock = RunClock;

namespace {

// Runs `sql` on the root's settings database, opened read-write and never created, so the root
// must already hold it; false with the path and SQLite's message in `error` otherwise.
bool applySettings(const std::string &root, const std::string &sql, std::string &error)
{
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed sqlite3_open_v2 can still hand back a handle, so its message is read before
        // closing it; a null handle means SQLite could not allocate one.
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    char *msg = nullptr;
    // sqlite3_exec runs every statement of `sql` in turn, stops at the first error and needs no
    // row callback here.
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok)
        error = std::string("cannot set the run's settings in ") + path + ": " + (msg ? msg : "?");
    // sqlite3_free takes null, so this also runs when there was no message.
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

} // namespace

// On the steady clock, so changes to the wall clock never move it; 1250 ms gives 1.25.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string findProgram(const char *env, const char *relFromSelf, const char *name)
{
    if (const char *e = std::getenv(env); e && *e)
        return e;
    char self[PATH_MAX];
    // readlink writes no terminator, hence one byte held back and the '\0' put at `n`.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        fs::path dir = fs::path(self).parent_path();
        // The build-tree path is tried before this program's own folder, and only an executable
        // file counts.
        for (const fs::path &p : {dir / relFromSelf, dir / name})
            if (::access(p.c_str(), X_OK) == 0)
                return fs::weakly_canonical(p).string();
    }
    // A bare name, which execvp then looks up on the PATH.
    return name;
}

namespace {

// A library of the build: the variable `env` when set, else `relFromSelf` beside this program;
// "" when there is none.
std::string findLibrary(const char *env, const char *relFromSelf)
{
    // A set variable naming an unreadable file gives "" rather than falling back to the build
    // tree.
    if (const char *e = std::getenv(env); e && *e)
        return ::access(e, R_OK) == 0 ? e : "";
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    fs::path p = fs::path(self).parent_path() / relFromSelf;
    return ::access(p.c_str(), R_OK) == 0 ? fs::weakly_canonical(p).string() : "";
}

} // namespace

int installBoardLibraries(const std::string &root)
{
    struct Library {
        const char *env, *relFromSelf, *name, *without;
    };
    static const Library libraries[] = {
        {"LIBPANELSCAN", "../../panelscan/libpanelscan.so", "libpanelscan.so",
         "the camera cannot identify grey boards"},
        {"LIBGPUCALC", "../../gpucalc/libgpucalc.so", "libgpucalc.so", "the camera makes no reflectance pictures"},
    };
    // Stays 0 when libraries are merely not found; only a failed copy or rename sets -1.
    int result = 0;
    for (const Library &lib : libraries) {
        const std::string from = findLibrary(lib.env, lib.relFromSelf);
        const fs::path to = fs::path(root) / "opt/vtx/app" / lib.name;
        if (from.empty()) {
            std::printf("zqsim: no %s built (or set %s): %s\n", lib.name, lib.env, lib.without);
            continue;
        }
        // Through a temporary, so that a camera starting meanwhile never loads half a library.
        const fs::path tmp = to.string() + ".tmp";
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        // A failed copy skips the rename; either failure removes the temporary and moves on to the
        // next library.
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::rename(tmp, to, ec);
        if (ec) {
            std::fprintf(stderr, "zqsim: cannot install %s as %s: %s\n", from.c_str(), to.c_str(),
                         ec.message().c_str());
            fs::remove(tmp, ec);
            result = -1;
            continue;
        }
        std::printf("zqsim: %s installed from %s\n", lib.name, from.c_str());
    }
    return result;
}

Child::Child(std::string name, std::string program, std::string root)
    : name_(std::move(name)), program_(std::move(program)), root_(std::move(root))
{
}

bool Child::start()
{
    std::string log = logPath();
    pid_ = ::fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        unblockSignalsForExec();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setenv("ZQCAM_ROOT", root_.c_str(), 1);
        // Appended, so a restarted daemon adds to the same log; if it cannot be opened the child
        // keeps this process's output.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        char *argv[] = {const_cast<char *>(program_.c_str()), nullptr};
        ::execvp(argv[0], argv);
        // Reached only when execvp failed; it lands in the log, and _exit skips this process's
        // exit handlers and stdio buffers inherited through fork.
        std::fprintf(stderr, "zqsim: cannot run %s: %s\n", program_.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    return true;
}

int runTool(const std::string &program, const std::vector<std::string> &args, std::string &output)
{
    int out[2];
    // dup2 clears close-on-exec on the child's 1 and 2, so the tool keeps them while both original
    // pipe ends close at exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    if (pid == 0) {
        unblockSignalsForExec();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char *> argv {const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "zqsim: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    // Cleared only once the fork succeeded; on -1 `output` keeps what it held.
    output.clear();
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which comes when every holder of the write end has closed it; EINTR
    // retries the read.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A shell's convention: a tool ended by SIGTERM (15) returns 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool Child::alive(std::string &status)
{
    if (pid_ <= 0)
        return false;
    int st = 0;
    // WNOHANG gives 0 while the process runs; only a return equal to `pid_` reaps it.
    if (::waitpid(pid_, &st, WNOHANG) != pid_)
        return true;
    // Cleared so later calls return false at once, without touching `status`.
    pid_ = -1;
    status = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                           : std::string("signal ") + strsignal(WTERMSIG(st));
    return false;
}

void Child::stop(bool hard, std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, hard ? SIGKILL : SIGTERM);
    auto deadline = Clock::now() + grace;
    int st = 0;
    // Polled every 20 ms; a return of the pid or an error ends the wait.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reset so the destructor's own stop after RunRig::stop does nothing.
    pid_ = -1;
}

std::string tail(const std::string &path, std::size_t lines)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);)
        all.push_back(l);
    std::string out;
    // Keeps only the last `lines`: 20 lines read with `lines` 8 start at index 12; a missing file
    // gives "".
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += "    " + all[i] + "\n";
    return out;
}

StopSignals::StopSignals()
{
    // The stop is requested only when waitStopSignal returns nonzero; the destructor's
    // thread_.stop() ends the wait otherwise.
    startStandInThread(thread_, "run-signals", [this](const StopToken &stop) {
        if (waitStopSignal(stop) != 0)
            signalled_.requestStop();
    });
}

StopSignals::~StopSignals() { thread_.stop(); }

std::chrono::milliseconds until(Clock::time_point t)
{
    // Rounded up, so a sleep for it never wakes before `t`; 1.2 ms left gives 2 ms.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()), std::chrono::milliseconds(0));
}

int prepareRoot(const RunOptions &opts, const std::string &settingsSql, RunResult &result)
{
    std::string root = opts.root;
    if (root.empty()) {
        // mkdtemp rewrites the XXXXXX in place, hence a writable array rather than a literal.
        char tmpl[] = "/tmp/zqsim-run-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::fprintf(stderr, "zqsim: cannot make a folder under /tmp: %s\n", std::strerror(errno));
            return 1;
        }
        root = tmpl;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    // Errors are ignored here; a root that could not be made shows up in the steps below.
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
    // The settings are applied only after the root's files and libraries are in place.
    if (initBoardRoot(root, opts.force) != 0 || installBoardLibraries(root) != 0)
        return 1;
    std::string error;
    if (!applySettings(root, settingsSql, error)) {
        std::fprintf(stderr, "zqsim: %s\n", error.c_str());
        return 1;
    }
    // Set only on success, while `result.root` is set earlier so a failed run still reports its
    // root.
    result.picturesDir = root + "/run/media/mmcblk0p1";
    return 0;
}

bool runBoardConfig(const RunOptions &opts, const std::string &root, VirtualBoardConfig &cfg)
{
    if (!boardBands(root, opts.bands, cfg.bandCodes)) {
        std::fprintf(stderr, "zqsim: bad band list (six of 410..940 nm, 720hp for the wide filter)\n");
        return false;
    }
    // The root and seed are set only once the bands were accepted.
    cfg.root = root;
    cfg.seed = opts.seed;
    return true;
}

// Members are built in declaration order: board, server, camera, then dumpDir; a daemon not found
// falls back to its bare name and fails only at exec.
RunRig::RunRig(const VirtualBoardConfig &cfg, const std::string &root)
    : board(cfg),
      server("vtxsysd", findProgram("VTXSYSD", "../vtxsysd/vtxsysd", "vtxsysd"), root),
      camera("zqcamd", findProgram("ZQCAMD", "../../app/zqcamd", "zqcamd"), root),
      dumpDir(root + "/run/board/dump")
{
}

int RunRig::start(const std::string &title, const std::string &details)
{
    if (!board.start()) {
        // The board is stopped after a failed start before returning.
        board.stop();
        return 1;
    }
    if (!board.camera().setDumpDir(dumpDir, false)) {
        std::fprintf(stderr, "zqsim: cannot make %s\n", dumpDir.c_str());
        return 1;
    }
    std::printf("%s\n", title.c_str());
    if (!details.empty())
        std::printf("  %s\n", details.c_str());
    std::printf("  camera %s, command server %s; their output in %s and %s\n", camera.program().c_str(),
                server.program().c_str(), camera.logPath().c_str(), server.logPath().c_str());
    std::fflush(stdout);
    // The camera is started only once the server started; errno there tells why a fork failed.
    if (!server.start() || !camera.start()) {
        std::fprintf(stderr, "zqsim: cannot start the daemons: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

void RunRig::stop()
{
    // The reverse of start: camera, then server, then board.
    camera.stop();
    server.stop();
    board.stop();
}
