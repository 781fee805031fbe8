// zqsim: the virtual board's command line.
#include "board.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stopRequested{false};

void onStop(int)
{
    stopRequested = true;
}

void usage(std::FILE *out)
{
    std::fprintf(out,
                 "usage:\n"
                 "  zqsim init ROOT [--force]\n"
                 "      lay out a fresh virtual-board root with the factory files (config.db,\n"
                 "      product_info.db, calibrationData.ini); refuses a non-empty folder unless --force\n"
                 "  zqsim board ROOT [--trace DIR] [--bands LIST]\n"
                 "      run the virtual board's devices for ROOT in the foreground until SIGINT/SIGTERM.\n"
                 "      LIST is six band centres in nm, sensor order, e.g. 450,555,660,720hp,750,840\n"
                 "      (720hp fits the wide 720 nm filter); default from ROOT/run/board/sensors.conf\n");
}

std::string absolute(const std::string &p)
{
    char real[PATH_MAX];
    return ::realpath(p.c_str(), real) ? std::string(real) : p;
}

} // namespace

int main(int argc, char **argv)
{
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
        bool force = argc > 3 && !std::strcmp(argv[3], "--force");
        int r = initBoardRoot(argv[2], force);
        if (r == 0)
            std::printf("zqsim: root ready at %s\n", absolute(argv[2]).c_str());
        return r == 0 ? 0 : 1;
    }
    if (cmd == "board") {
        if (argc < 3) {
            usage(stderr);
            return 2;
        }
        BoardOptions opts;
        opts.root = absolute(argv[2]);
        for (int i = 3; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--trace") && i + 1 < argc) {
                opts.traceDir = argv[++i];
            } else if (!std::strcmp(argv[i], "--bands") && i + 1 < argc) {
                opts.bands = argv[++i];
            } else {
                usage(stderr);
                return 2;
            }
        }
        struct sigaction sa {};
        sa.sa_handler = onStop;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
        return runBoard(opts, stopRequested);
    }
    usage(stderr);
    return 2;
}
