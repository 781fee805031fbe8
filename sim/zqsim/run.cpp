// `zqsim run`: the scenario runner, in its steps from a fresh root to the summary.
#include "run.h"

#include "board.h"
#include "run_checks.h"
#include "run_support.h"
#include "virtual_board.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;
using Clock = RunClock;

namespace {

constexpr int BAND_FILES = 6;
constexpr auto CAMERA_READY_TIMEOUT = std::chrono::seconds(60);
constexpr auto CAPTURE_TIMEOUT = std::chrono::seconds(20);
constexpr auto CAMERA_POLL = std::chrono::milliseconds(50);
constexpr auto FILES_POLL = std::chrono::milliseconds(5);
const char *const INTERRUPTED = "interrupted";
// External-signal mode, and the sensor bands forgotten so that the camera reads them from the
// sensors at start, as a freshly assembled camera does.
const char *const EXTERNAL_SIGNAL_SETTINGS = "UPDATE trigger SET value='2' WHERE item='PhotoMode';"
                                             "UPDATE trigger SET value='0' WHERE item='SignalTrigType';"
                                             "UPDATE config SET value='0' WHERE item LIKE 'Cmos_Band';";

// ---- the run in its steps ----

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
    if (opts.flight)
        return runFlight(opts, result);
    result = RunResult {};
    if (int status = prepareRoot(opts, EXTERNAL_SIGNAL_SETTINGS, result); status != 0)
        return status;
    const std::string root = result.root;
    const fs::path card = result.picturesDir;
    StopSignals signals;
    const StopToken stop = signals.token();

    std::atomic<int> watchdogExpired {0};
    VirtualBoardConfig cfg;
    if (!runBoardConfig(opts, root, cfg))
        return 2;
    cfg.onWatchdogExpired = [&](int) { ++watchdogExpired; };
    RunRig rig(cfg, root);
    if (int status = rig.start("zqsim run: virtual board at " + root); status != 0)
        return status;
    VirtualBoard &board = rig.board;
    Child &camera = rig.camera;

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

    rig.stop();
    if (!error.empty())
        std::printf("  stopped: %s\n%s", error.c_str(), tail(camera.logPath(), 8).c_str());

    checkPictures(taken, card, rig.dumpDir, result);
    // A run stopped by a signal before the camera was up has no bands to judge yet.
    const bool interrupted = error == INTERRUPTED;
    std::string fitted;
    bool bandsOk = interrupted && !cameraReady ? false : checkBands(root, board, fitted);
    if (!bandsOk && error.empty())
        error = "bands not read from the sensors";
    // The rendered frames were only needed for the checks.
    std::error_code ec;
    fs::remove_all(rig.dumpDir, ec);

    printSummary(opts, result, bandsOk, fitted);
    // A run ended by SIGTERM or SIGINT is a clean stop: it passes when nothing it checked failed.
    bool passed = result.badFiles == 0 &&
        (interrupted ? bandsOk || !cameraReady : error.empty() && result.captures == opts.captures);
    std::printf("%s\n", !passed ? "  result: FAILED" : interrupted ? "  result: interrupted" : "  result: ok");
    return passed ? 0 : 1;
}
