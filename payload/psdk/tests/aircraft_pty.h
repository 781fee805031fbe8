// The aircraft's end of the SDK line for the payload SDK's tests: a pseudo-terminal linked as
// ROOT/dev/ttyS0 (where the camera's UART table opens the line), the aircraft's link on its
// master and a reader that feeds the link what the payload writes. Fixtures inherit it beside
// their test base and start the payload's side against it.
#pragma once

#include "aircraft_link.h"
#include "service_thread.h"
#include "test_pty.h"
#include "test_root.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <unistd.h>

struct AircraftPty {
    TestPty pty;
    Flight flight;
    std::unique_ptr<AircraftLink> link;
    ServiceThread reader;

    // False when the pseudo-terminal could not be made or linked.
    bool startAircraft(TestRoot &root, int aircraftType, AircraftLink::Clock clock)
    {
        if (!pty.ok())
            return false;
        root.mkdirs("dev");
        std::error_code ec;
        std::filesystem::create_symlink(pty.path(), root / "dev/ttyS0", ec);
        if (ec)
            return false;
        ::fcntl(pty.master(), F_SETFL, ::fcntl(pty.master(), F_GETFL) | O_NONBLOCK);
        AircraftConfig ac;
        ac.aircraftType = aircraftType;
        flight = Flight(defaultMission(), ac);
        link = std::make_unique<AircraftLink>(descriptorSink(pty.master()), flight, std::move(clock));
        return reader.start("aircraft_rx", [this](const StopToken &stop) {
            uint8_t buf[4096];
            while (stop.waitReadable(pty.master(), -1) == 1) {
                ssize_t n = ::read(pty.master(), buf, sizeof buf);
                if (n > 0)
                    link->receive(buf, static_cast<std::size_t>(n));
            }
        });
    }
};
