// coemu: runs a CO or DLS emulator on a new pseudo-terminal (or an existing serial device) until
// SIGINT or SIGTERM, then stops its thread and ends with status 0; for trying the camera's links
// by hand.
#include "coemu.h"

#include "api_protocol.h"
#include "service_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Prints to stdout. It is reached for an unknown option, for an option given as the last argument
// without its value, and for --help or -h.
void usage()
{
    std::printf("usage: coemu [--dls] [--device PATH] [--altitude M] [--pressure PA] [--temperature C]\n"
                "             [--firmware-file PATH] [--refuse-upgrade] [--upgrade-fail-at BLOCK]\n"
                "             [--upgrade-fail-len N] [--upgrade-silent-after N]\n"
                "  Runs the camera co-processor emulator (or with --dls the light-sensor unit) on a new\n"
                "  pseudo-terminal, whose slave path is printed, or on the serial device PATH.\n"
                "  Firmware transfer: the image a transfer leaves in the unit is also written to\n"
                "  --firmware-file; --refuse-upgrade answers the upgrade request with 0; --upgrade-fail-at\n"
                "  reports failure when that block (from 1) arrives, with an N-byte report after the\n"
                "  header (--upgrade-fail-len, default 17); --upgrade-silent-after stops asking for\n"
                "  blocks after N requests (frame zero counts).\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Blocking them here means threads created later start with the signals blocked as well.
    blockStopSignals(); // before any thread: the signals are taken by waitStopSignal below
    mcuEmuKind kind = MCU_EMU_CO;
    std::string device;
    // Defaults: take-off altitude, standard sea-level pressure in Pa, and a warm board in degrees
    // C.
    float altitude = 0, pressure = 101325.0f, temperature = 35.0f;
    std::string firmwareFile;
    bool refuseUpgrade = false;
    mcuEmuUpgradeFaults faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument by advancing i. At the end of argv it returns nullptr,
        // so the option's condition fails and control falls to the usage branch with status 2.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--dls") {
            kind = MCU_EMU_DLS;
        } else if (a == "--device" && (v = next())) {
            device = v;
        } else if (a == "--altitude" && (v = next())) {
            // strtof without an end check: a value that does not parse becomes 0.
            altitude = std::strtof(v, nullptr);
        } else if (a == "--pressure" && (v = next())) {
            pressure = std::strtof(v, nullptr);
        } else if (a == "--temperature" && (v = next())) {
            temperature = std::strtof(v, nullptr);
        } else if (a == "--firmware-file" && (v = next())) {
            firmwareFile = v;
        } else if (a == "--refuse-upgrade") {
            refuseUpgrade = true;
        } else if (a == "--upgrade-fail-at" && (v = next())) {
            // atoi gives 0 for text that is not a number, and 0 here means the unit never fails on
            // purpose.
            faults.failAtBlock = std::atoi(v);
        } else if (a == "--upgrade-fail-len" && (v = next())) {
            faults.failPayloadLen = std::atoi(v);
        } else if (a == "--upgrade-silent-after" && (v = next())) {
            faults.silentAfter = std::atoi(v);
        } else {
            usage();
            // --help and -h match no option above, so they arrive here too. They end with 0,
            // anything else with 2.
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }

    int fd = -1;
    if (device.empty()) {
        int slave = -1;
        char name[256];
        // Gives the master in fd and the slave's path in name. The emulator keeps the master.
        if (::openpty(&fd, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return 1;
        }
        // Raw mode on the master, so frame bytes pass through with no echo and no line editing or
        // newline translation.
        termios tio {};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        // The slave path is the first line of stdout, flushed at once so that a process reading
        // redirected output sees it before any traffic.
        std::printf("%s\n", name);
        std::fflush(stdout);
        ::close(slave); // the camera opens it by name
    } else {
        // O_NOCTTY keeps the serial device from becoming this process's controlling terminal.
        fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(device.c_str());
            return 1;
        }
    }

    // The world and the faults are set before the runner starts, so the first answers and reports
    // already use them.
    mcuEmu *e = mcuEmuCreate(kind);
    mcuEmuSetAltitude(e, altitude);
    mcuEmuSetWeather(e, pressure);
    mcuEmuSetBoardTemperature(e, temperature);
    mcuEmuSetUpgradeFaults(e, faults);
    if (!firmwareFile.empty())
        mcuEmuSetFirmwareFile(e, firmwareFile);
    // A result of 0 for the upgrade request is the refusal: the unit then never enters upgrade
    // mode.
    if (refuseUpgrade)
        mcuEmuSetResult(e, API_CMD_OPEN_UPGRADE, 0);
    {
        // Scoped so the runner is stopped and joined before the emulator is destroyed and the
        // descriptor closed, because its thread uses both.
        McuEmuRunner run(e, fd);
        waitStopSignal();
    }
    mcuEmuDestroy(e);
    ::close(fd);
    return 0;
}
