// coemu: runs a CO or DLS emulator on a new pseudo-terminal (or an existing serial device) until
// SIGINT or SIGTERM, then stops its thread and ends with status 0; for trying the camera's links
// by hand.
#include "coemu.h"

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

void usage()
{
    std::printf("usage: coemu [--dls] [--device PATH] [--altitude M] [--pressure PA] [--temperature C]\n"
                "  Runs the camera co-processor emulator (or with --dls the light-sensor unit) on a new\n"
                "  pseudo-terminal, whose slave path is printed, or on the serial device PATH.\n");
}

} // namespace

int main(int argc, char **argv)
{
    blockStopSignals(); // before any thread: the signals are taken by waitStopSignal below
    mcuEmuKind kind = MCU_EMU_CO;
    std::string device;
    float altitude = 0, pressure = 101325.0f, temperature = 35.0f;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--dls") {
            kind = MCU_EMU_DLS;
        } else if (a == "--device" && (v = next())) {
            device = v;
        } else if (a == "--altitude" && (v = next())) {
            altitude = std::strtof(v, nullptr);
        } else if (a == "--pressure" && (v = next())) {
            pressure = std::strtof(v, nullptr);
        } else if (a == "--temperature" && (v = next())) {
            temperature = std::strtof(v, nullptr);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }

    int fd = -1;
    if (device.empty()) {
        int slave = -1;
        char name[256];
        if (::openpty(&fd, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return 1;
        }
        termios tio {};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        std::printf("%s\n", name);
        std::fflush(stdout);
        ::close(slave); // the camera opens it by name
    } else {
        fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(device.c_str());
            return 1;
        }
    }

    mcuEmu *e = mcuEmuCreate(kind);
    mcuEmuSetAltitude(e, altitude);
    mcuEmuSetWeather(e, pressure);
    mcuEmuSetBoardTemperature(e, temperature);
    {
        McuEmuRunner run(e, fd);
        waitStopSignal();
    }
    mcuEmuDestroy(e);
    ::close(fd);
    return 0;
}
