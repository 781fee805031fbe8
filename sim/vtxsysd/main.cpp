// vtxsysd: the system command server, and the virtual board's tools when called by their names.
// The server runs on its own service thread; the main thread waits for SIGTERM or SIGINT, stops it
// and ends with status 0.
#include "board_applets.h"
#include "standin.h"
#include "vtxsys_server.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Prints the help text to standard output. main uses it for --help and -h (status 0), and also for
// any unknown option or a --timeout with no value after it (status 2).
void usage()
{
    std::printf("usage: vtxsysd [--board] [--timeout SECONDS]\n"
                "\n"
                "Serves the camera's system command FIFOs tmp/vtxSystemServerR (requests) and\n"
                "tmp/vtxSystemServerW (replies), creating them when missing.\n"
                "\n"
                "With ZQCAM_ROOT set (simulation profile) the FIFOs are those under the root, board paths in\n"
                "command lines are taken inside the root, and ifconfig, date, mount, umount, mkfs.fat, reboot\n"
                "and the other tools that act on a machine are acted out on the virtual board (state under\n"
                "ROOT/run/board). Nothing touches this computer's network, clock, disks or power.\n"
                "\n"
                "Without ZQCAM_ROOT the command lines run in the board's shell as they are; because that acts\n"
                "on this machine, it needs --board.\n"
                "\n"
                "A reply carries at most 11 output items of 96 bytes: longer lines continue in the next item,\n"
                "and output beyond 11 items is dropped (noted on standard error).\n"
                "\n"
                "Called by the name of one of those tools (through the links it makes in\n"
                "ROOT/run/vtxsysd/bin), it runs that tool against the virtual board.\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::string self = argv[0];
    // Takes the basename of argv[0]. With no '/', find_last_of gives npos, and npos + 1 wraps to
    // 0, so the whole string is kept. "ROOT/run/vtxsysd/bin/mount" gives "mount".
    std::string name = self.substr(self.find_last_of('/') + 1);
    const auto &applets = appletNames();
    // The tool names are checked before any option parsing, so a tool's own arguments such as "-f"
    // are never read as server options.
    if (std::find(applets.begin(), applets.end(), name) != applets.end()) {
        const char *root = std::getenv("ZQCAM_ROOT");
        std::vector<std::string> args(argv + 1, argv + argc);
        // When ZQCAM_ROOT is unset, runApplet gets an empty root.
        return runApplet(name, args, root ? root : "");
    }

    bool board = false;
    ServerProfile profile;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage();
            return 0;
        } else if (!std::strcmp(argv[i], "--board")) {
            board = true;
        } else if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) {
            // atoi gives 0 for text that is not a number, and max raises 0 and negatives to 1, so
            // "--timeout 0" runs with a 1 second limit.
            profile.timeoutSec = std::max(1, std::atoi(argv[++i]));
        } else {
            usage();
            return 2;
        }
    }
    const char *root = std::getenv("ZQCAM_ROOT");
    if (root && *root) {
        char real[PATH_MAX];
        // realpath makes the root absolute. confineCommand prefixes board paths with profile.root
        // inside the command line, and runCommand's child then changes into ROOT/opt/vtx/app,
        // where a relative root would no longer point at the root.
        if (!::realpath(root, real)) {
            std::fprintf(stderr, "vtxsysd: ZQCAM_ROOT %s does not exist\n", root);
            return 1;
        }
        profile.root = real;
        profile.appletDir = profile.root + "/run/vtxsysd/bin";
        char exe[PATH_MAX];
        // readlink does not NUL-terminate, so the string is built from the returned length n. The
        // target is the running binary, which installApplets links each tool name to.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0 || !installApplets(profile, std::string(exe, static_cast<std::size_t>(n)))) {
            std::fprintf(stderr, "vtxsysd: cannot install the board tools under %s\n", profile.appletDir.c_str());
            return 1;
        }
    } else if (!board) {
        std::fprintf(stderr,
                     "vtxsysd: ZQCAM_ROOT is not set; the board profile runs commands on this machine "
                     "and needs --board\n");
        return 2;
    }

    blockStopSignals(); // before the server thread starts: the signals are for waitStopSignal
    // With SIGPIPE ignored, a write to a pipe or FIFO that has no reader returns an error instead
    // of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    StopSource serverEnded;
    int status = 0;
    ServiceThread server;
    // The server thread writes status, and main reads it only after server.stop().
    bool started = startStandInThread(server, "vtxsysd-fifo", [&](const StopToken &stop) {
        status = serveFifos(profile, stop);
        serverEnded.requestStop();
    });
    if (!started) {
        std::fprintf(stderr, "vtxsysd: cannot start the server thread\n");
        return 1;
    }
    // serverEnded lets the wait also return when serveFifos returns on its own, for example with 1
    // when a FIFO cannot be created. The program then ends with that status instead of waiting for
    // a signal.
    waitStopSignal(serverEnded.token()); // a signal, or the server gave up on its FIFOs
    server.stop();
    return status;
}
