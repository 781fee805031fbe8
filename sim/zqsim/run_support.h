// What both scenarios of `zqsim run` share: a fresh root with the run's settings, the board's
// daemons as child processes, the run's stop on SIGTERM/SIGINT, and small time helpers.
#pragma once

#include "run.h"
#include "service_thread.h"
#include "virtual_board.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

using RunClock = std::chrono::steady_clock;

double secondsSince(RunClock::time_point t0);
// Whole milliseconds from now until `t`, rounded up; 0 once it has passed.
std::chrono::milliseconds until(RunClock::time_point t);

// A program of the build or the installation: the variable `env` when set, else beside this
// program in the build tree (`relFromSelf`) or in the same folder, else `name` on the PATH.
std::string findProgram(const char *env, const char *relFromSelf, const char *name);

// Copies the libraries the camera loads at run time into ROOT/opt/vtx/app: libpanelscan.so and
// libgpucalc.so, each from its variable (LIBPANELSCAN, LIBGPUCALC) when set, else from the build
// tree beside this program. A library not found is logged and left out (the camera then runs
// without it); returns -1 only when a library found cannot be copied.
int installBoardLibraries(const std::string &root);

// A daemon of the board, with ZQCAM_ROOT set and its output in a log file in the root. It dies
// with this process, so an interrupted run leaves nothing behind.
class Child {
public:
    Child(std::string name, std::string program, std::string root);
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool start();
    // False once the process has ended; `status` then tells how.
    bool alive(std::string &status);
    // SIGTERM, then SIGKILL after `grace`; `hard` goes straight to SIGKILL (a board reset).
    void stop(bool hard = false, std::chrono::milliseconds grace = std::chrono::seconds(5));

    std::string logPath() const { return root_ + "/" + name_ + ".log"; }
    const std::string &program() const { return program_; }

private:
    std::string name_, program_, root_;
    pid_t pid_ = -1;
};

// Runs a tool to its end with `args`; its output (stdout and stderr) in `output`. The exit status,
// 128 + the signal when a signal ended it, -1 when it could not be started.
int runTool(const std::string &program, const std::vector<std::string> &args, std::string &output);

// The last `lines` lines of a text file, indented for the summary.
std::string tail(const std::string &path, std::size_t lines);

// The run's stop: a thread waits for SIGTERM or SIGINT and requests it; every wait of the run
// watches its token, so a signal ends the run at once, cleanly.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopToken token() const { return signalled_.token(); }

private:
    StopSource signalled_;
    ServiceThread thread_;
};

// A fresh root for the run (a new folder under /tmp unless one is given) with the factory files,
// then `settingsSql` run on its settings database. 0, or the exit status when it cannot be made.
int prepareRoot(const RunOptions &opts, const std::string &settingsSql, RunResult &result);

// The board and its two daemons for a run: started in this order, stopped in the reverse.
struct RunRig {
    RunRig(const VirtualBoardConfig &cfg, const std::string &root);
    ~RunRig() { stop(); }
    // Starts the board (capture records in `dumpDir`, CRCs only) and the daemons, after printing
    // `title`, any `details` line and where the daemons' output goes. 0, or the exit status.
    int start(const std::string &title, const std::string &details = {});
    void stop();

    VirtualBoard board;
    Child server, camera;
    std::string dumpDir;
};

// The run's board settings with its bands; false (with the reason printed) for a bad band list.
bool runBoardConfig(const RunOptions &opts, const std::string &root, VirtualBoardConfig &cfg);
