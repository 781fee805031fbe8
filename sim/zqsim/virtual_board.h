// The virtual board's devices put together for one root: the FPGA (dev/fpga), the sensor head and
// video capture device (dev/video1), the trigger device (dev/trigirq) with its PPS clock, the
// co-processor on a pseudo-terminal (dev/ttyS4), the aircraft on the drone's SDK line (dev/ttyS0,
// with the DLS unit behind its extension port), the hardware watchdog (dev/watchdog), the SD card
// (dev/mmcblk0 and its mount folder), the world they see (sky, altitude, weather, board
// temperature), and the control channel (run/board/ctl) with its text commands. Every device
// thread is a service thread; stop() ends them in the reverse order of start(). Tests wait on the
// board's events rather than the clock: camera().waitPulses / waitCaptures, trigger().waitStrobes /
// waitPpsEdges, co().waitFrames / waitSent.
#pragma once

#include "aircraft_line.h"
#include "camera_head.h"
#include "co_line.h"
#include "control.h"
#include "devserver.h"
#include "grey_board.h"
#include "scene.h"
#include "sd_card.h"
#include "sensors.h"
#include "trigger_device.h"
#include "video_device.h"
#include "virtual_fpga.h"
#include "virtual_watchdog.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VirtualBoardConfig {
    std::string root;
    std::string traceDir;                 // serial-line traces, when set
    std::array<uint32_t, 6> bandCodes {}; // as the sensors report them
    uint64_t seed = 1;                    // sensor noise
    bool pps = true;
    // The grey reference board lies in view from the start; with the aircraft it is taken away
    // once the aircraft leaves the ground.
    bool greyBoard = false;
    // The aircraft on dev/ttyS0 (off: nothing answers there, and the camera runs without the drone
    // link), the mission it flies once told to, and its identity.
    bool withAircraft = false;
    Mission mission = defaultMission();
    AircraftConfig aircraft;
    // Where the real board would reset because the watchdog ran out; by default a line on
    // standard error. Called on the watchdog's thread.
    std::function<void(int timeoutSeconds)> onWatchdogExpired;
};

class VirtualBoard {
public:
    explicit VirtualBoard(VirtualBoardConfig cfg);
    ~VirtualBoard();
    VirtualBoard(const VirtualBoard &) = delete;
    VirtualBoard &operator=(const VirtualBoard &) = delete;

    // Starts every device; false (with the reason on standard error) when one cannot start.
    bool start();
    void stop();

    // One control command ("help" lists them); the reply's last line starts with ok or error.
    std::string command(const std::string &line);
    static const char *commandHelp();

    VirtualFpga &fpga() { return fpga_; }
    CameraHead &camera() { return *camera_; }
    SensorHead &sensors() { return *sensors_; }
    Scene &scene() { return scene_; }
    VirtualVideo &video() { return video_; }
    TriggerDevice &trigger() { return trigger_; }
    CoLine &co() { return *co_; }
    AircraftLine *aircraft() { return aircraft_.get(); } // nullptr without one
    VirtualWatchdog &watchdog() { return *watchdog_; }
    VirtualSdCard &card() { return card_; }
    std::string controlPath() const { return cfg_.root + "/run/board/ctl"; }
    // With an aircraft: one line per exposure strobe with the aircraft's true state at that
    // instant (the truth that the pictures are checked against; see flight_truth.h).
    std::string truthPath() const { return cfg_.root + "/run/board/flight_truth.txt"; }
    // While the grey board lies in view: its truth (grey_board.h), else no file.
    std::string greyBoardPath() const { return cfg_.root + "/run/board/greyboard.txt"; }
    // Lays the grey board in view or takes it away; "" or the reason it cannot.
    std::string setGreyBoard(bool on);

private:
    std::string status();
    void recordTruth(uint64_t capture);
    void followFlight(const StopToken &stop);
    std::string cardCommand(const std::vector<std::string> &w);

    VirtualBoardConfig cfg_;
    VirtualFpga fpga_;
    Scene scene_;
    std::unique_ptr<SensorHead> sensors_;
    VirtualVideo video_;
    std::unique_ptr<CameraHead> camera_;
    TriggerDevice trigger_;
    std::unique_ptr<CoLine> co_;
    std::unique_ptr<AircraftLine> aircraft_;
    std::unique_ptr<VirtualWatchdog> watchdog_;
    VirtualSdCard card_;
    std::unique_ptr<VirtualDevice> fpgaDev_, videoDev_, trigDev_, watchdogDev_;
    std::unique_ptr<ControlServer> control_;

    std::mutex worldLock_;
    float altitude_ = 0, groundPa_ = 101325.0f, boardTemp_ = 35.0f;
    double sky_ = 800.0;
    std::FILE *truth_ = nullptr; // with worldLock_
    std::mutex boardLock_;       // the grey board's presence and its truth file
    bool greyBoardOn_ = false;
    ServiceThread world_; // the barometers follow the aircraft's height
};
