// zqsim: the virtual board's command line.
#include "board.h"
#include "control.h"
#include "run.h"
#include "run_support.h"
#include "service_thread.h"
#include "virtual_board.h"

#include <sqlite3.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The text is a printf format, hence "%%" for a per cent sign. The final %s appends the board's
// own command list for ctl.
void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  zqsim init ROOT [--force] [--production]\n"
                 "      lay out a fresh virtual-board root with the factory files (config.db,\n"
                 "      product_info.db, calibrationData.ini) and the libraries the camera loads\n"
                 "      (opt/vtx/app/libpanelscan.so and, when built, libgpucalc.so; from the build tree beside\n"
                 "      zqsim, or the files named by LIBPANELSCAN and LIBGPUCALC); refuses a non-empty folder\n"
                 "      unless --force; --production sets \"ProductionServer\" to 1 and the start mode\n"
                 "      \"AppType\" to 1, so that the camera serves the factory's production link on\n"
                 "      127.0.0.1:9333 and :23002\n"
                 "  zqsim run [--root DIR] [--captures N] [--interval S] [--bands LIST] [--seed N] [--force]\n"
                 "      the camera's main job: lays out a fresh root (default a new folder under /tmp), runs the\n"
                 "      board here and vtxsysd and zqcamd beside it (found next to zqsim in the build tree, in\n"
                 "      the same folder, or on the PATH; VTXSYSD and ZQCAMD name them explicitly), puts the\n"
                 "      camera in external-signal mode and pulses the co-processor's trigger input N times\n"
                 "      (default 10), every S seconds (default 1). Then it stops everything and checks each\n"
                 "      band TIFF against the frame the board rendered. Exit status 0 when all passed.\n"
                 "  zqsim run --flight [MISSION] [--aircraft TYPE] [--overlap PERCENT] [--root DIR] [--bands LIST]\n"
                 "      the camera on the simulated aircraft: overlap mode at the mission's height (default 75 %%\n"
                 "      forward overlap, set through zqctl on the drone link), the mission flown (the built-in survey "
                 "unless a file is given; see\n"
                 "      zqsim board --mission), progress shown; then every picture is checked against the board's\n"
                 "      frames and the flown truth (position, altitude, height, time, light sensor, spacing along\n"
                 "      the survey lines). Exit status 0 when all passed.\n"
                 "  zqsim board ROOT [--trace DIR] [--bands LIST] [--seed N] [--mission FILE] [--aircraft TYPE]\n"
                 "              [--no-aircraft] [--greyboard]\n"
                 "      run the virtual board's devices for ROOT in the foreground until SIGINT/SIGTERM:\n"
                 "        dev/fpga     FPGA registers\n"
                 "        dev/video1   video capture (V4L2 subset, 7 x 1280x960 'BYR2' mmap buffers)\n"
                 "        dev/trigirq  trigger device: ioctl 7 pulses the line; 4-byte event words,\n"
                 "                     bit 0 exposure strobe, bit 1 PPS (once a second); SIGIO with O_ASYNC\n"
                 "        dev/ttyS4    the camera co-processor on a pseudo-terminal\n"
                 "        dev/ttyS0    the aircraft's end of the drone's SDK line on a pseudo-terminal: it\n"
                 "                     answers the payload's start-up, publishes the subscribed flight data,\n"
                 "                     sends the UTC time of each second and carries the DLS unit on its\n"
                 "                     extension port; the aircraft stays parked at the mission's start until\n"
                 "                     'zqsim ctl ROOT fly', then flies it in real time\n"
                 "        run/board/ctl  the control socket (see zqsim ctl)\n"
                 "        run/board/ports  with the aircraft: the loopback TCP ports of the camera's data\n"
                 "                     channels, '49152 PORT' (files) and '49153 PORT' (commands), for\n"
                 "                     controllers such as zqctl\n"
                 "      A pulse exposes the sensors enabled in the FPGA's channel mask with its time and gain\n"
                 "      (automatic exposure when on), raises the strobe, then fills one frame per sensor in\n"
                 "      sensor order and, while binning is on, the preview frame (3x3-binned sensors in a\n"
                 "      3x2 mosaic in the first 1280x640 samples) into the queued buffers.\n"
                 "      --greyboard  the grey reference board lies in view on the ground from the start (as\n"
                 "                   'zqsim ctl ROOT greyboard on'; with the aircraft it stays at home once\n"
                 "                   the aircraft takes off); its truth is in ROOT/run/board/greyboard.txt\n"
                 "      --trace DIR  write the raw bytes of each serial line as DIR/ttyS4.rx and DIR/ttyS0.rx\n"
                 "                   (what the daemon receives) and DIR/ttyS4.tx and DIR/ttyS0.tx (what it sends)\n"
                 "      --mission FILE  the aircraft's mission (one command a line: home, wait, takeoff, speed,\n"
                 "                   height, turn, survey, waypoint, land); default the built-in survey: four\n"
                 "                   300 m lines 40 m apart at 80 m, about four minutes\n"
                 "      --aircraft TYPE  the aircraft type code the drone link reports: 46, 60 (default) or 89\n"
                 "                   (with RTK), 67 (without)\n"
                 "      --no-aircraft  nothing on dev/ttyS0 and no DLS unit: the camera on the bench, whose\n"
                 "                   payload SDK start-up then fails\n"
                 "      --bands LIST six band centres in nm, sensor order, e.g. 450,555,660,720hp,750,840\n"
                 "                   (720hp fits the wide 720 nm filter); default from ROOT/run/board/sensors.conf\n"
                 "      --seed N     sensor noise seed (default 1): same seed, same frames\n"
                 "  zqsim ctl ROOT COMMAND...\n"
                 "      send one command to the running board of ROOT and print its answer; exit status 0\n"
                 "      for ok, 1 for an error answer, 2 when the board cannot be reached. Commands:\n"
                 "%s",
                 VirtualBoard::commandHelp());
}

// The factory's production link in service from the camera's first start: its switch and the
// factory start mode, written into the new root's settings.
bool setProductionMode(const std::string &root)
{
    const std::string db = root + "/opt/vtx/config/config.db";
    sqlite3 *h = nullptr;
    // Success needs the open, the update and exactly two changed rows, so a config.db lacking
    // either item fails instead of silently half-switching.
    bool ok = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(h, "update config set value='1' where item in ('ProductionServer','AppType');", nullptr, nullptr,
                     nullptr) == SQLITE_OK &&
        sqlite3_changes(h) == 2;
    // Runs on every path, because a failed open can still hand back a handle that must be
    // released, and closing a null handle does nothing.
    sqlite3_close(h);
    if (!ok)
        std::fprintf(stderr, "zqsim: cannot switch the production link on in %s\n", db.c_str());
    return ok;
}

std::string absolute(const std::string &p)
{
    char real[PATH_MAX];
    // realpath resolves symlinks and relative parts but needs the path to exist. When it fails,
    // the argument is returned unchanged.
    return ::realpath(p.c_str(), real) ? std::string(real) : p;
}

} // namespace

int main(int argc, char **argv)
{
    // Without any argument the usage goes to stderr with status 2. An explicit request for help
    // goes to stdout with status 0.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    if (cmd == "init") {
        if (argc < 3) {
            usage(stderr);
            return 2;
        }
        bool force = false, production = false;
        // Only the two flags may follow the root, and any other word is a usage error.
        for (int i = 3; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--force")) {
                force = true;
            } else if (!std::strcmp(argv[i], "--production")) {
                production = true;
            } else {
                usage(stderr);
                return 2;
            }
        }
        // The steps run in order, each only when the one before returned 0: lay out the root,
        // switch production on when asked, then install the libraries. Any failure gives exit
        // status 1.
        int r = initBoardRoot(argv[2], force);
        if (r == 0 && production && !setProductionMode(argv[2]))
            r = -1;
        if (r == 0)
            r = installBoardLibraries(argv[2]);
        if (r == 0)
            std::printf("zqsim: root ready at %s\n", absolute(argv[2]).c_str());
        return r == 0 ? 0 : 1;
    }
    if (cmd == "run") {
        RunOptions opts;
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            // Options that take a value need a following argument. A value-taking option given
            // last falls through to the final else and is a usage error.
            bool more = i + 1 < argc;
            char *end = nullptr;
            if (a == "--root" && more) {
                opts.root = argv[++i];
            } else if (a == "--captures" && more) {
                long v = std::strtol(argv[++i], &end, 10);
                // A trailing character after the digits is rejected, and so is a count outside
                // 1..100000; "0" and "" both fail the lower bound.
                if (*end || v < 1 || v > 100000) {
                    std::fprintf(stderr, "zqsim: --captures needs a count from 1\n");
                    return 2;
                }
                opts.captures = static_cast<int>(v);
            } else if (a == "--interval" && more) {
                opts.intervalS = std::strtod(argv[++i], &end);
                // The comparison is written negated so that a NaN also fails it.
                if (*end || !(opts.intervalS >= 0 && opts.intervalS <= 3600)) {
                    std::fprintf(stderr, "zqsim: --interval needs seconds from 0\n");
                    return 2;
                }
            } else if (a == "--bands" && more) {
                opts.bands = argv[++i];
            } else if (a == "--seed" && more) {
                // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal seeds.
                opts.seed = std::strtoull(argv[++i], &end, 0);
                if (*end) {
                    usage(stderr);
                    return 2;
                }
            } else if (a == "--force") {
                opts.force = true;
            } else if (a == "--flight") {
                opts.flight = true;
                // The mission file is optional. The next argument is taken as the file only when
                // it does not begin with '-': "--flight m.txt --overlap 80" flies m.txt, while
                // "--flight --overlap 80" flies the built-in survey.
                if (more && argv[i + 1][0] != '-')
                    opts.missionFile = argv[++i];
            } else if (a == "--aircraft" && more) {
                long type = std::strtol(argv[++i], &end, 10);
                if (*end || !knownAircraftType(static_cast<int>(type))) {
                    std::fprintf(stderr, "zqsim: --aircraft takes 46, 60, 67 or 89\n");
                    return 2;
                }
                opts.aircraftType = static_cast<int>(type);
            } else if (a == "--overlap" && more) {
                opts.overlapPercent = std::strtod(argv[++i], &end);
                // The value is given in per cent, from 10 to 95. NaN fails the negated range test.
                if (*end || !(opts.overlapPercent >= 10 && opts.overlapPercent <= 95)) {
                    std::fprintf(stderr, "zqsim: --overlap needs a per cent from 10 to 95\n");
                    return 2;
                }
            } else {
                usage(stderr);
                return 2;
            }
        }
        blockStopSignals(); // taken by the run's signal waiter, before any thread starts
        // A write to a closed socket or pipe then returns an error instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        RunResult result;
        // runScenario's return value becomes the exit status, 0 when every check passed.
        return runScenario(opts, result);
    }
    if (cmd == "board") {
        if (argc < 3) {
            usage(stderr);
            return 2;
        }
        BoardOptions opts;
        // The root is resolved to an absolute path before the board starts.
        opts.root = absolute(argv[2]);
        for (int i = 3; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--trace") && i + 1 < argc) {
                opts.traceDir = argv[++i];
            } else if (!std::strcmp(argv[i], "--bands") && i + 1 < argc) {
                opts.bands = argv[++i];
            } else if (!std::strcmp(argv[i], "--greyboard")) {
                opts.greyBoard = true;
            } else if (!std::strcmp(argv[i], "--no-aircraft")) {
                opts.aircraft = false;
            } else if (!std::strcmp(argv[i], "--mission") && i + 1 < argc) {
                opts.mission = argv[++i];
            } else if (!std::strcmp(argv[i], "--aircraft") && i + 1 < argc) {
                char *end = nullptr;
                long type = std::strtol(argv[++i], &end, 10);
                // This is the same validation as run's --aircraft: the whole argument must be a
                // number and a known type code.
                if (!end || *end || !knownAircraftType(static_cast<int>(type))) {
                    std::fprintf(stderr, "zqsim: --aircraft takes 46, 60, 67 or 89\n");
                    return 2;
                }
                opts.aircraftType = static_cast<int>(type);
            } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
                char *end = nullptr;
                // As with run, base 0 accepts decimal, hex and octal, and trailing characters make
                // it a usage error.
                opts.seed = std::strtoull(argv[++i], &end, 0);
                if (!end || *end) {
                    usage(stderr);
                    return 2;
                }
            } else {
                usage(stderr);
                return 2;
            }
        }
        blockStopSignals(); // taken by runBoard's wait, before any thread starts
        std::signal(SIGPIPE, SIG_IGN);
        return runBoard(opts);
    }
    if (cmd == "ctl") {
        if (argc < 4) {
            usage(stderr);
            return 2;
        }
        std::string line;
        for (int i = 3; i < argc; ++i) {
            std::string word = argv[i];
            // the board runs elsewhere: a dump folder is taken from here
            if (i == 4 && !std::strcmp(argv[3], "dump") && word != "off" && word[0] != '/')
                word = std::filesystem::absolute(word).lexically_normal().string();
            // All words after the root are joined with single spaces into one command line.
            line += (i > 3 ? " " : "") + word;
        }
        std::string reply;
        // The result is 0 for an ok answer, 1 for an error answer and 2 when no board answers. It
        // is passed on as the exit status.
        int r = controlRequest(absolute(argv[2]) + "/run/board/ctl", line, reply);
        if (r == 2) {
            std::fprintf(stderr, "zqsim: no board answers at %s/run/board/ctl\n", argv[2]);
            return 2;
        }
        // The board's answer goes to stdout when it is ok and to stderr otherwise.
        std::fputs(reply.c_str(), r == 0 ? stdout : stderr);
        return r;
    }
    // Any other command word is a usage error with status 2.
    usage(stderr);
    return 2;
}
