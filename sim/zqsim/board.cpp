// Root layout and the device set of the virtual board.
#include "board.h"

#include "factory.h"
#include "virtual_board.h"
#include "virtual_fpga.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Paths relative to the root; create_directories makes every missing parent, so nested entries do
// not depend on their order here.
const char *const BOARD_DIRS[] = {
    "dev",
    "tmp",
    "opt/vtx/config",
    "opt/vtx/app",
    "opt/vtx/app/media_file",
    "opt/vtx/update",
    "run/media/mmcblk0p1",
    "run/board",
    "sys/devices/virtual/thermal/thermal_zone0",
};

constexpr const char *DEFAULT_BANDS = "450,555,660,720,750,840";

} // namespace

// A root that does not exist yet, or exists but is empty, passes the first check; only a non-empty
// one needs force.
int initBoardRoot(const std::string &root, bool force)
{
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec) && !force) {
        std::fprintf(stderr, "zqsim: %s is not empty (use --force)\n", root.c_str());
        return -1;
    }
    for (const char *d : BOARD_DIRS) {
        fs::create_directories(fs::path(root) / d, ec);
        if (ec) {
            std::fprintf(stderr, "zqsim: cannot create %s/%s: %s\n", root.c_str(), d, ec.message().c_str());
            return -1;
        }
    }
    if (installFactoryFiles(root + "/opt/vtx/config", force) != 0) {
        std::fprintf(stderr, "zqsim: cannot install the factory files under %s/opt/vtx/config\n", root.c_str());
        return -1;
    }
    // The value is in millidegrees, as thermal zones report it, so this reads as 45 °C.
    std::ofstream(root + "/sys/devices/virtual/thermal/thermal_zone0/temp") << "45000\n";
    // Written so that boardBands finds the same default fit later when no override is given.
    std::ofstream(root + "/run/board/sensors.conf") << "bands=" << DEFAULT_BANDS << "\n";
    // The card is in and mounted: its block device node and the flags vtxsysd's mount keeps.
    std::ofstream(root + "/dev/mmcblk0");
    std::ofstream(root + "/run/board/sd_present") << "1\n";
    std::ofstream(root + "/run/board/sd_mounted") << "1\n";
    return 0;
}

// The override wins. Otherwise each "bands=" line in sensors.conf replaces the one before, so the
// last one counts. A missing file or no such line falls back to DEFAULT_BANDS.
bool boardBands(const std::string &root, const std::string &override, std::array<uint32_t, 6> &codes)
{
    std::string list = override;
    if (list.empty()) {
        std::ifstream in(root + "/run/board/sensors.conf");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("bands=", 0) == 0)
                list = line.substr(6);
    }
    if (list.empty())
        list = DEFAULT_BANDS;
    return VirtualFpga::parseBandList(list, codes);
}

// Only the four listed codes are accepted; any other value returns false.
bool knownAircraftType(int type) { return type == 46 || type == 60 || type == 67 || type == 89; }

// Steps run in order: load and validate the mission, resolve the bands, then start the board. A
// failing step returns 1 before the board exists. A failed start still calls stop so the devices
// that did come up are shut down.
int runBoard(const BoardOptions &opts, const StopToken &stop)
{
    VirtualBoardConfig cfg;
    if (!opts.mission.empty()) {
        std::string error;
        if (loadMissionFile(opts.mission, cfg.mission, error) != 0 || validateMission(cfg.mission, error) != 0) {
            std::fprintf(stderr, "zqsim: mission %s: %s\n", opts.mission.c_str(), error.c_str());
            return 1;
        }
    }
    cfg.withAircraft = opts.aircraft;
    cfg.aircraft.aircraftType = opts.aircraftType;
    if (!boardBands(opts.root, opts.bands, cfg.bandCodes)) {
        std::fprintf(stderr, "zqsim: bad band list (six of 410..940 nm, 720hp for the wide filter)\n");
        return 1;
    }
    cfg.root = opts.root;
    cfg.traceDir = opts.traceDir;
    cfg.seed = opts.seed;
    cfg.greyBoard = opts.greyBoard;
    VirtualBoard board(cfg);
    if (!board.start()) {
        board.stop();
        return 1;
    }
    std::string drone = board.aircraft()
        ? ", aircraft " + std::to_string(opts.aircraftType) + " on ttyS0 " + board.aircraft()->slavePath()
        : std::string(", no aircraft");
    std::printf("zqsim: virtual board up at %s (fpga, video1, trigirq, ttyS4 on %s%s; control %s)\n", opts.root.c_str(),
                board.co().slavePath().c_str(), drone.c_str(), board.controlPath().c_str());
    std::fflush(stdout);
    // Blocks here until a stop signal or the token, then stops the board and returns 0.
    waitStopSignal(stop);
    board.stop();
    return 0;
}
