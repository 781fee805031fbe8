// `zqsim run --flight`: the camera on the simulated aircraft, in overlap mode, over a survey.
#include "run.h"

#include "board.h"
#include "flight_checks.h"
#include "run_checks.h"
#include "run_support.h"
#include "virtual_board.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using Clock = RunClock;

namespace {

constexpr auto READY_TIMEOUT = std::chrono::seconds(90);
constexpr auto POLL = std::chrono::milliseconds(100);
constexpr auto PROGRESS_EVERY = std::chrono::seconds(3);
// After landing: the last pictures reach the card.
constexpr auto SETTLE = std::chrono::seconds(3);
constexpr int TRIGGER_INTERNAL = 4; // the co-processor's input while the camera triggers itself
constexpr uint8_t ALL_TOPICS = 9;
constexpr uint16_t DLS_NC_BIT = 0x0040, GPS_SIG_BIT = 0x0200;
const char *const INTERRUPTED = "interrupted";
constexpr int CLEAR_SKY = 800, CLOUD_SKY = 500;         // W/m^2
constexpr double CLOUD_FROM = 0.45, CLOUD_UNTIL = 0.65; // of the flight's duration

// The survey height of a mission: the highest take-off or height command.
double surveyHeight(const Mission &m)
{
    double h = 0;
    for (const MissionStep &s : m.steps)
        if (s.kind == MissionStepKind::TakeOff || s.kind == MissionStepKind::Height)
            h = std::max(h, s.heightM);
    return h;
}

// The sensor bands forgotten as in the ground run; the trigger mode is the surveyor's, set through
// the controller once the camera runs.
const char *const BAND_SETTINGS = "UPDATE config SET value='0' WHERE item LIKE 'Cmos_Band';";

// Ready: the camera started the SDK (identity, application, every topic subscribed) and its clock
// follows the aircraft's pulses.
std::string waitReady(VirtualBoard &board, Child &camera, const StopToken &stop)
{
    AircraftLine &air = *board.aircraft();
    auto start = Clock::now();
    uint64_t pulsesAtStart = 0;
    bool started = false;
    std::string status;
    for (;;) {
        AircraftLinkStatus ls = air.link().status();
        uint8_t subscribed = 0;
        for (uint8_t t = 0; t < SDK_TOPIC_COUNT; ++t)
            subscribed += air.link().subscribedRate(t) ? 1 : 0;
        if (ls.appStarted && subscribed >= ALL_TOPICS && !started) {
            started = true;
            pulsesAtStart = ls.ppsPulses;
        }
        // Three pulses after the start: the time synchronisation is on line and the camera uses it.
        if (started && ls.ppsPulses >= pulsesAtStart + 3)
            return {};
        if (stop.stopRequested())
            return INTERRUPTED;
        if (!camera.alive(status))
            return "the camera daemon ended (" + status + ") before it was ready";
        if (Clock::now() - start > READY_TIMEOUT)
            return std::string("the camera was not ready within 90 s (") +
                (ls.appStarted ? "application started" : "no application start") + ", " + std::to_string(subscribed) +
                " topics subscribed)";
        stop.sleepFor(POLL);
    }
}

// Overlap mode at the survey's height, set as a surveyor does, through the controller application
// on the drone link; done once the camera has put the co-processor's input on its own trigger.
std::string setOverlapMode(VirtualBoard &board, const std::string &root, double heightM, double overlapPercent,
                           const StopToken &stop)
{
    char height[32], overlap[32];
    std::snprintf(height, sizeof height, "%g", heightM);
    std::snprintf(overlap, sizeof overlap, "%g", overlapPercent);
    const std::string zqctl = findProgram("ZQCTL", "../zqctl/zqctl", "zqctl");
    std::string output;
    int status = runTool(zqctl, {"--root", root, "trigger", "overlap", height, overlap}, output);
    if (status != 0)
        return "zqctl could not set overlap mode (status " + std::to_string(status) + "): " + output;
    std::printf("  zqctl --root ROOT trigger overlap %s %s: %s", height, overlap,
                output.empty() || output.back() != '\n' ? (output + "\n").c_str() : output.c_str());
    auto start = Clock::now();
    while (board.co().triggerType() != TRIGGER_INTERNAL) {
        if (stop.stopRequested())
            return INTERRUPTED;
        if (Clock::now() - start > READY_TIMEOUT)
            return "the camera did not take overlap mode within 90 s (co-processor input " +
                std::to_string(board.co().triggerType()) + ")";
        stop.sleepFor(POLL);
    }
    return {};
}

// The grey-board shot before take-off, as a surveyor takes it with the controller application: the
// mode started, shots taken until the camera has judged one, and the board measured. "" when it
// was, else why not.
std::string greyBoardShot(const std::string &root, const StopToken &stop)
{
    const std::string zqctl = findProgram("ZQCTL", "../zqctl/zqctl", "zqctl");
    std::string output;
    if (int status = runTool(zqctl, {"--root", root, "greyboard", "start"}, output); status != 0)
        return "zqctl could not start the grey-board capture (status " + std::to_string(status) + "): " + output;
    const auto start = Clock::now();
    auto lastShot = start - std::chrono::seconds(10);
    for (;;) {
        runTool(zqctl, {"--root", root, "--json", "greyboard", "status"}, output);
        if (output.find("\"state\":\"success\"") != std::string::npos)
            break;
        if (output.find("\"state\":\"waiting\"") == std::string::npos)
            return "the grey-board capture ended without the board: " + output;
        if (stop.stopRequested())
            return INTERRUPTED;
        if (Clock::now() - start > READY_TIMEOUT)
            return "the camera did not find the grey board within 90 s";
        if (Clock::now() - lastShot > std::chrono::seconds(2)) {
            runTool(zqctl, {"--root", root, "shoot"}, output);
            lastShot = Clock::now();
        }
        stop.sleepFor(POLL * 3);
    }
    // The shots still on their way to the card are the ground's too: wait until the grey-board set
    // is written and nothing more arrives for a while.
    auto countFiles = [&] {
        std::size_t n = 0, grey = 0;
        std::error_code ec;
        for (const auto &f : fs::recursive_directory_iterator(root + "/run/media/mmcblk0p1", ec)) {
            ++n;
            grey += f.path().filename().string().find("(greyboard)") != std::string::npos ? 1 : 0;
        }
        return std::make_pair(n, grey);
    };
    auto settled = Clock::now();
    auto last = countFiles();
    while (last.second < 6 || Clock::now() - settled < std::chrono::seconds(2)) {
        if (stop.sleepFor(POLL))
            return INTERRUPTED;
        if (Clock::now() - start > READY_TIMEOUT)
            return "the grey-board set was not written within 90 s";
        auto now = countFiles();
        if (now != last) {
            last = now;
            settled = Clock::now();
        }
    }
    std::printf("  grey board found and measured after %.1f s (zqctl greyboard start)\n", secondsSince(start));
    std::fflush(stdout);
    return {};
}

// Pictures on the card so far: band files / 6.
int picturesOnCard(const fs::path &card)
{
    int files = 0;
    std::error_code ec;
    for (const auto &dir : fs::directory_iterator(card, ec)) {
        if (dir.path().filename().string().rfind("IMG_SET_", 0) != 0)
            continue;
        for (const auto &f : fs::directory_iterator(dir.path(), ec))
            files += f.path().extension() == ".tif" ? 1 : 0;
    }
    return files / 6;
}

struct Flying {
    VirtualBoard &board;
    Child &camera;
    const fs::path &card;
    const StopToken &stop;
    FlightStatusSeen &seen;
};

// Flies the mission to its end, printing progress and watching the camera's status word.
std::string fly(Flying &f)
{
    AircraftLine &air = *f.board.aircraft();
    const double duration = air.flight().duration();
    air.fly();
    auto start = Clock::now();
    auto nextProgress = start;
    std::string status;
    bool cloudCame = false, cloudWent = false;
    for (;;) {
        AircraftLine::Truth t = air.truth();
        // A cloud over the middle of the survey: the light sensor must follow the sky.
        if (!cloudCame && t.flightTimeS >= CLOUD_FROM * duration) {
            cloudCame = true;
            f.board.command("sky " + std::to_string(CLOUD_SKY));
        } else if (!cloudWent && t.flightTimeS >= CLOUD_UNTIL * duration) {
            cloudWent = true;
            f.board.command("sky " + std::to_string(CLEAR_SKY));
        }
        if (t.state.status == FLIGHT_STATUS_IN_AIR && t.state.heightAboveHomeM > 10.0) {
            uint16_t word = f.board.co().state().ledStatus;
            ++f.seen.statusSamples;
            if (word & DLS_NC_BIT)
                ++f.seen.dlsNotConnected;
            if (word & GPS_SIG_BIT)
                ++f.seen.noFix;
        }
        if (Clock::now() >= nextProgress) {
            std::printf("  %5.0f s  %-10s height %5.1f m  flown %6.0f m  pictures %d\n", t.flightTimeS,
                        flightPhaseName(t.state.phase), t.state.heightAboveHomeM, t.state.distanceFlownM,
                        picturesOnCard(f.card));
            std::fflush(stdout);
            nextProgress += PROGRESS_EVERY;
        }
        if (t.flightTimeS >= duration &&
            secondsSince(start) >= duration + std::chrono::duration<double>(SETTLE).count())
            return {};
        if (f.stop.stopRequested())
            return INTERRUPTED;
        if (!f.camera.alive(status))
            return "the camera daemon ended (" + status + ")";
        f.stop.sleepFor(POLL);
    }
}

} // namespace

int runFlight(const RunOptions &opts, RunResult &result)
{
    result = RunResult {};
    Mission mission = defaultMission();
    if (!opts.missionFile.empty()) {
        std::string error;
        if (loadMissionFile(opts.missionFile, mission, error) != 0) {
            std::fprintf(stderr, "zqsim: %s\n", error.c_str());
            return 2;
        }
    }
    const double height = surveyHeight(mission);
    if (int status = prepareRoot(opts, BAND_SETTINGS, result); status != 0)
        return status;
    const std::string root = result.root;
    const fs::path card = result.picturesDir;
    StopSignals signals;
    const StopToken stop = signals.token();
    // A reused root (--force) keeps its card: only this flight's folders are checked.
    std::set<std::string> earlier;
    std::error_code listed;
    for (const auto &dir : fs::directory_iterator(card, listed))
        earlier.insert(dir.path().filename().string());

    VirtualBoardConfig cfg;
    if (!runBoardConfig(opts, root, cfg))
        return 2;
    cfg.withAircraft = true;
    // The grey board lies at home before take-off, for the board shot; it stays behind.
    cfg.greyBoard = true;
    cfg.mission = mission;
    cfg.aircraft.aircraftType = opts.aircraftType;
    RunRig rig(cfg, root);
    const Flight &flight = rig.board.aircraft()->flight();
    char details[256];
    std::snprintf(details, sizeof details,
                  "aircraft type %d%s, %s, %.0f s, %.0f m flown, survey at %.0f m with %.0f %% forward overlap",
                  opts.aircraftType, aircraftHasRtk(opts.aircraftType) ? " (RTK)" : "",
                  opts.missionFile.empty() ? "built-in survey" : opts.missionFile.c_str(), flight.duration(),
                  flight.pathLength(), height, opts.overlapPercent);
    if (int status = rig.start("zqsim run --flight: virtual board at " + root, details); status != 0)
        return status;
    VirtualBoard &board = rig.board;
    Child &camera = rig.camera;

    auto waitStart = Clock::now();
    std::string error = waitReady(board, camera, stop);
    if (error.empty()) {
        std::printf("  camera ready after %.1f s: drone link up, clock on the aircraft's pulses\n",
                    secondsSince(waitStart));
        std::fflush(stdout);
        error = greyBoardShot(root, stop);
    }
    // The grey-board shot's own pictures were taken on the ground, before the survey checked below.
    std::set<std::string> groundFiles;
    for (const auto &f : fs::recursive_directory_iterator(card, listed))
        groundFiles.insert(f.path().string());
    if (error.empty())
        error = setOverlapMode(board, root, height, opts.overlapPercent, stop);
    FlightStatusSeen seen;
    if (error.empty()) {
        std::fflush(stdout);
        Flying f {board, camera, card, stop, seen};
        auto flyStart = Clock::now();
        error = fly(f);
        result.seconds = secondsSince(flyStart);
    }

    rig.stop();
    if (!error.empty())
        std::printf("  stopped: %s\n%s", error.c_str(), tail(camera.logPath(), 8).c_str());

    FlightCheckInput in {
        card,    rig.dumpDir, board.truthPath(), flight, opts.overlapPercent / 100.0, aircraftHasRtk(opts.aircraftType),
        earlier, groundFiles};
    FlightReport report = checkFlight(in, result);
    std::string fitted;
    bool bandsOk = checkBands(root, board, fitted);
    std::error_code ec;
    fs::remove_all(rig.dumpDir, ec);

    printFlightSummary(report, seen, result);
    const bool interrupted = error == INTERRUPTED;
    bool passed = bandsOk && report.failures.empty() && result.badFiles == 0 && seen.clean() &&
        (interrupted || (error.empty() && report.pictures > 0));
    std::printf("%s\n", !passed ? "  result: FAILED" : interrupted ? "  result: interrupted" : "  result: ok");
    return passed ? 0 : 1;
}
