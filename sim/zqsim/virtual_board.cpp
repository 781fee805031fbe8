// The virtual board's device set, its world and its control commands.
#include "virtual_board.h"

#include "flight_truth.h"
#include "standin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Splits on runs of whitespace; a blank line gives no words.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

// The whole string must parse as a number: "1e3" gives 1000, while "12m" and "" fail.
bool number(const std::string &s, double &out)
{
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

// A ticket of 0 means the pulse started no capture. Any other ticket blocks the caller for up to 5
// s while it waits for that capture's report.
std::string captureReply(CameraHead &camera, uint64_t ticket)
{
    if (ticket == 0)
        return "ok ignored: the line is still high from the last pulse, or the FPGA is busy with earlier ones\n";
    CaptureReport r;
    if (!camera.wait(ticket, r, std::chrono::seconds(5)))
        return "error: the capture did not finish\n";
    if (!r.exposed)
        return "ok no exposure: the FPGA is in standby\n";
    return "ok capture " + std::to_string(r.capture) + " frames " + std::to_string(r.frames) + " delivered " +
        std::to_string(r.delivered) + "\n";
}

} // namespace

// The trigger device's pulse callback dereferences camera_, which is created further down. The
// callback only runs for an ioctl, once start has the devices serving.
VirtualBoard::VirtualBoard(VirtualBoardConfig cfg)
    : cfg_(std::move(cfg)), trigger_([this] { camera_->pulse(); }), card_(cfg_.root)
{
    fpga_.setBandCodes(cfg_.bandCodes);
    // When the file fails to load, the zero-initialised calibration is what the sensors receive,
    // as the message says.
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    std::string ini = cfg_.root + "/opt/vtx/config/calibrationData.ini";
    if (!loadSensorCalibration(ini, cal))
        std::fprintf(stderr, "zqsim: no calibration file at %s; the sensors use a flat field\n", ini.c_str());
    // The construction order is needed: the sensor head reads the scene and calibration, and the
    // camera head takes the FPGA, sensors, video and trigger devices.
    sensors_ = std::make_unique<SensorHead>(scene_, cal, cfg_.bandCodes);
    sensors_->setSeed(cfg_.seed);
    camera_ = std::make_unique<CameraHead>(fpga_, *sensors_, video_, trigger_);
    co_ = std::make_unique<CoLine>(cfg_.root + "/dev/ttyS4", cfg_.traceDir);
    co_->setTriggerOutput([this] { camera_->pulse(); });
    // With an aircraft, the PPS edges come from its receiver and every strobe writes a truth
    // record; without one, start may run the trigger device's own PPS clock instead.
    if (cfg_.withAircraft) {
        aircraft_ =
            std::make_unique<AircraftLine>(cfg_.root + "/dev/ttyS0", cfg_.traceDir, cfg_.mission, cfg_.aircraft);
        // The aircraft's GPS receiver gives the board its PPS line, on the aircraft's seconds.
        aircraft_->setPpsOutput([this] { trigger_.pps(); });
        aircraft_->setLiveViewPath(cfg_.root + "/run/board/pilot/liveview.h264");
        camera_->setStrobeObserver([this](uint64_t capture) { recordTruth(capture); });
    }
    // Without a configured handler, an expiry only prints a message.
    auto expired = cfg_.onWatchdogExpired;
    if (!expired)
        expired = [](int t) { std::fprintf(stderr, "zqsim: watchdog not fed for %d s: the board resets here\n", t); };
    watchdog_ = std::make_unique<VirtualWatchdog>(expired);
}

VirtualBoard::~VirtualBoard() { stop(); }

// Directory errors are collected in `ec` and not checked. A device that cannot serve its path
// fails its own start, which makes this return false.
bool VirtualBoard::start()
{
    std::error_code ec;
    std::filesystem::create_directories(cfg_.root + "/dev", ec);
    std::filesystem::create_directories(cfg_.root + "/run/board", ec);
    if (!cfg_.traceDir.empty())
        std::filesystem::create_directories(cfg_.traceDir, ec);
    fpgaDev_ = std::make_unique<VirtualDevice>(cfg_.root + "/dev/fpga", fpga_);
    videoDev_ = std::make_unique<VirtualDevice>(cfg_.root + "/dev/video1", video_);
    trigDev_ = std::make_unique<VirtualDevice>(cfg_.root + "/dev/trigirq", trigger_);
    watchdogDev_ = std::make_unique<VirtualDevice>(cfg_.root + "/dev/watchdog", *watchdog_);
    // Each handler gets its device before any device starts serving, as both handlers require.
    video_.setDevice(videoDev_.get());
    trigger_.setDevice(trigDev_.get());
    camera_->start();
    // The first failure returns false at once. What already started is stopped by stop, which the
    // destructor calls.
    if (!fpgaDev_->start() || !videoDev_->start() || !trigDev_->start() || !watchdogDev_->start() || !co_->start() ||
        (aircraft_ && !aircraft_->start()))
        return false;
    {
        // The lines only now run, so the current world values are pushed to them under worldLock_,
        // the same lock the commands use when they change them.
        std::lock_guard<std::mutex> guard(worldLock_);
        co_->setAltitude(altitude_);
        co_->setWeather(groundPa_);
        co_->setBoardTemperature(boardTemp_);
        camera_->setBoardTemperature(boardTemp_);
        if (aircraft_) {
            aircraft_->setAltitude(altitude_);
            aircraft_->setWeather(groundPa_);
            aircraft_->setBoardTemperature(boardTemp_);
        }
    }
    if (aircraft_) {
        // Controller applications find the data channels from the root.
        std::ofstream ports(cfg_.root + "/run/board/ports.tmp");
        ports << "49152 " << aircraft_->controllerPort(49152) << "\n49153 " << aircraft_->controllerPort(49153) << "\n";
        ports.close();
        std::filesystem::rename(cfg_.root + "/run/board/ports.tmp", cfg_.root + "/run/board/ports", ec);
        std::lock_guard<std::mutex> guard(worldLock_);
        // The file is opened under worldLock_ because recordTruth writes to it, and stop closes
        // it, under the same lock.
        truth_ = std::fopen(truthPath().c_str(), "w");
        if (!truth_)
            std::fprintf(stderr, "zqsim: cannot write %s\n", truthPath().c_str());
    }
    // The world thread follows the flight, so it exists only with an aircraft.
    if (aircraft_ && !startStandInThread(world_, "world", [this](const StopToken &stop) { followFlight(stop); }))
        return false;
    // The internal PPS clock runs only without an aircraft, whose receiver otherwise supplies the
    // edges.
    if (cfg_.pps && !aircraft_)
        trigger_.startPps();
    if (cfg_.greyBoard) {
        std::string error = setGreyBoard(true);
        if (!error.empty()) {
            std::fprintf(stderr, "zqsim: no grey board: %s\n", error.c_str());
            return false;
        }
    }
    // The control socket starts last, so every command it runs meets a fully started board.
    control_ = std::make_unique<ControlServer>(controlPath(), [this](const std::string &l) { return command(l); });
    if (!control_->start()) {
        std::fprintf(stderr, "zqsim: cannot serve the control socket %s\n", controlPath().c_str());
        return false;
    }
    return true;
}

void VirtualBoard::stop()
{
    // In the reverse order of start: no command runs past the control socket's stop, no pulse
    // reaches the camera head once the co-processor line has stopped.
    if (control_)
        control_->stop();
    // Each step below stops something that could still call into a part stopped after it, down to
    // the camera head that the pulses reach.
    trigger_.stopPps();
    world_.stop();
    if (aircraft_) {
        aircraft_->stop();
        std::error_code ec;
        std::filesystem::remove(cfg_.root + "/run/board/ports", ec); // nobody listens there any more
    }
    co_->stop();
    // Devices stop in the reverse order of their creation. Ones never created, because start
    // failed early, are skipped.
    for (auto *d : {&watchdogDev_, &trigDev_, &videoDev_, &fpgaDev_})
        if (*d)
            (*d)->stop();
    camera_->stop();
    // The devices' senders are gone; nothing else writes to them after this.
    video_.setDevice(nullptr);
    // A null device also stops the trigger device's held-word sender.
    trigger_.setDevice(nullptr);
    std::lock_guard<std::mutex> guard(worldLock_);
    if (truth_)
        std::fclose(truth_);
    truth_ = nullptr;
}

// On the camera head's thread, right after the strobe.
void VirtualBoard::recordTruth(uint64_t capture)
{
    // The aircraft's truth is read before worldLock_ is taken. Only sky_ and the file need that
    // lock.
    AircraftLine::Truth t = aircraft_->truth();
    TruthRecord r;
    r.capture = capture;
    r.flightTimeS = t.flightTimeS;
    r.utcS = t.utcS;
    r.latitudeDeg = t.state.latitudeDeg;
    r.longitudeDeg = t.state.longitudeDeg;
    r.altitudeM = t.state.altitudeM;
    r.heightM = t.state.heightAboveHomeM;
    r.eastM = t.state.eastM;
    r.northM = t.state.northM;
    // The ground speed is the horizontal magnitude, so 3 m/s north and 4 m/s east give 5. Negating
    // the downward velocity makes climbing positive.
    r.speedMps = std::hypot(t.state.velocityNorthMps, t.state.velocityEastMps);
    r.climbMps = -t.state.velocityDownMps;
    r.surveyLine = t.state.surveyLine;
    r.phase = flightPhaseName(t.state.phase);
    std::replace(r.phase.begin(), r.phase.end(), ' ', '-'); // one word in the record
    std::lock_guard<std::mutex> guard(worldLock_);
    r.skyWm2 = sky_;
    if (truth_ && !writeTruthRecord(truth_, r))
        std::fprintf(stderr, "zqsim: cannot write %s\n", truthPath().c_str());
}

// boardLock_ keeps this in step with followFlight's check of greyBoardOn_. Taking the board away
// always succeeds, and removing a missing file is harmless. Laying it down is refused once the
// aircraft is past Parked or SpinUp. Both scene edits go through the camera head.
std::string VirtualBoard::setGreyBoard(bool on)
{
    std::lock_guard<std::mutex> guard(boardLock_);
    std::error_code ec;
    if (!on) {
        camera_->editScene([this] { scene_.removePatch("greyboard"); });
        std::filesystem::remove(greyBoardPath(), ec);
        greyBoardOn_ = false;
        return "";
    }
    if (aircraft_) {
        FlightPhase phase = aircraft_->truth().state.phase;
        if (phase != FlightPhase::Parked && phase != FlightPhase::SpinUp)
            return "the board lies on the ground at home and the aircraft has left it";
    }
    GreyBoardSpec spec;
    ScenePatch patch;
    GreyBoardTruth truth;
    std::string error;
    if (!makeGreyBoard(spec, patch, truth, error))
        return error;
    camera_->editScene([&] {
        scene_.removePatch("greyboard");
        scene_.addPatch(std::move(patch));
    });
    greyBoardOn_ = true;
    // One band per sensor goes into the truth file. A failed write is only reported, and the board
    // stays in the scene.
    std::vector<int> bands;
    for (int s = 0; s < SENSOR_COUNT; ++s)
        bands.push_back(sensors_->bandNm(s));
    std::filesystem::create_directories(cfg_.root + "/run/board", ec);
    if (!writeGreyBoardTruth(greyBoardPath(), truth, bands))
        std::fprintf(stderr, "zqsim: cannot write %s\n", greyBoardPath().c_str());
    return "";
}

// The barometers of the co-processor and the light sensor rise and fall with the aircraft; the
// grey board stays behind on the ground when it takes off.
void VirtualBoard::followFlight(const StopToken &stop)
{
    // Runs every 50 ms until stopped. greyBoardOn_ is read under boardLock_, and setGreyBoard is
    // called only after that lock is released, because setGreyBoard takes the same non-recursive
    // mutex itself.
    do {
        FlightPhase phase = aircraft_->truth().state.phase;
        if (phase != FlightPhase::Parked && phase != FlightPhase::SpinUp) {
            bool lying = false;
            {
                std::lock_guard<std::mutex> guard(boardLock_);
                lying = greyBoardOn_;
            }
            if (lying)
                setGreyBoard(false);
        }
        double height = aircraft_->truth().state.heightAboveHomeM;
        std::lock_guard<std::mutex> guard(worldLock_);
        // The barometers see the base altitude plus the flight height; for example, 120 m set with
        // 35.5 m flown gives 155.5 m.
        co_->setAltitude(altitude_ + static_cast<float>(height));
        aircraft_->setAltitude(altitude_ + static_cast<float>(height));
    } while (!stop.sleepFor(std::chrono::milliseconds(50)));
}

const char *VirtualBoard::commandHelp()
{
    // The text of the help command, one entry per command that command() accepts.
    return "  trigger              pulse the trigger line as the co-processor's line does; answers\n"
           "                       'ok capture N frames F delivered D' once the frames are out\n"
           "  signal               an edge on the co-processor's external-signal input: passed to the\n"
           "                       trigger line only when the camera programmed an external type\n"
           "  drop K               the next capture loses its frame K (from 0) on the way to the\n"
           "                       video device (it is still dumped)\n"
           "  nostrobe             the next capture's exposure strobe is lost on the way to the\n"
           "                       trigger device (its frames still come)\n"
           "  co plug|unplug       connect or disconnect the co-processor\n"
           "  dls plug|unplug      connect or disconnect the light sensor behind the aircraft's\n"
           "                       extension port\n"
           "  garbage N            N random bytes from the aircraft's end of the SDK line (line noise)\n"
           "  pilot shoot          the pilot's application presses the shutter (one capture about 0.5 s later)\n"
           "  pilot burst N        burst shooting (the camera takes one capture)\n"
           "  pilot interval COUNT SECONDS  interval shooting: COUNT captures (255: without end), one every\n"
           "                       SECONDS, the first at the camera's next whole second\n"
           "  pilot record [start|stop]  recording on or off (without a word: the other way round)\n"
           "  pilot state          the camera's state and storage as the pilot's application shows them;\n"
           "                       the live view it receives is in ROOT/run/board/pilot/liveview.h264\n"
           "  card out|in          pull the SD card out (its files leave with it) or put it back\n"
           "                       (mounted again at once)\n"
           "  card protect|unprotect  the card's write-protect switch\n"
           "  card free MIB|none   cap the free space the card reports, or lift the cap\n"
           "  fly                  start the aircraft's mission (it stays parked at its start until then)\n"
           "  flight               one line: the aircraft's phase, height above home (m), distance flown\n"
           "                       (m), mission time and duration (s), type, and the drone link's state\n"
           "                       (handshake, identity, application start, PPS times sent, DLS messages\n"
           "                       in, subscribed topics as TOPIC:HZ)\n"
           "  greyboard on|off     lay the grey reference board in view on the ground, or take it\n"
           "                       away; while it lies there its truth (serial, code text, centre of\n"
           "                       the grey area, reflectance per band) is in ROOT/run/board/greyboard.txt.\n"
           "                       With the aircraft it stays at home once the aircraft has taken off\n"
           "  sky W                sky irradiance, W/m^2 (default 800)\n"
           "  altitude M           height above the take-off point, m (co-processor and DLS barometers)\n"
           "  pressure PA          air pressure at the take-off point, Pa (both barometers)\n"
           "  temperature C        board temperature, degrees C (sensors run a few degrees warmer)\n"
           "  noise on|off         sensor noise (off: frames are exact functions of the registers)\n"
           "  seed N               noise seed (frames depend on seed, capture number and sensor)\n"
           "  dump DIR|off         write each capture's frames as DIR/capture_NNNN_frame_K.raw and\n"
           "                       the registers they were taken with as DIR/capture_NNNN.txt\n"
           "  status               counters, devices, world and per-sensor registers\n"
           "  help                 this list\n";
}

std::string VirtualBoard::command(const std::string &line)
{
    // Commands are tried in order, and anything that matches nothing falls through to the final
    // error. Every branch that uses aircraft_ is placed after a check that it exists.
    std::vector<std::string> w = words(line);
    if (w.empty())
        return "error: empty command\n";
    const std::string &cmd = w[0];
    double v = 0;
    if (cmd == "help")
        return std::string(commandHelp()) + "ok\n";
    if (cmd == "status")
        return status() + "ok\n";
    if ((cmd == "fly" || cmd == "flight") && w.size() == 1 && !aircraft_)
        return "error: no aircraft on this board\n";
    if (cmd == "fly" && w.size() == 1)
        return aircraft_->fly() ? "ok flying\n" : "error: the flight has already started\n";
    if (cmd == "flight" && w.size() == 1)
        return aircraft_->statusLine() + "\nok\n";
    // This blocks the control connection for up to 5 s while captureReply waits for the frames.
    if (cmd == "trigger" && w.size() == 1)
        return captureReply(*camera_, camera_->pulse());
    if (cmd == "signal" && w.size() == 1) {
        int type = co_->triggerType();
        bool passed = co_->externalSignal();
        return std::string(passed ? "ok passed" : "ok ignored") + " (co " +
            (co_->connected() ? "plugged" : "unplugged") + ", trigger type " + std::to_string(type) + ")\n";
    }
    if (cmd == "co" && w.size() == 2 && (w[1] == "plug" || w[1] == "unplug")) {
        co_->setConnected(w[1] == "plug");
        // Appending "ged" turns the argument "plug" or "unplug" into "plugged" or "unplugged".
        return "ok co " + w[1] + "ged\n";
    }
    if ((cmd == "dls" || cmd == "garbage" || cmd == "pilot") && !aircraft_)
        return "error: no aircraft on this board\n";
    if (cmd == "dls" && w.size() == 2 && (w[1] == "plug" || w[1] == "unplug")) {
        aircraft_->setDlsConnected(w[1] == "plug");
        return "ok dls " + w[1] + "ged\n";
    }
    // The byte count must lie between 1 and 16 MiB. Anything else falls through to the
    // unknown-command error.
    if (cmd == "garbage" && w.size() == 2 && number(w[1], v) && v >= 1 && v <= 16 * 1024 * 1024) {
        std::size_t sent = aircraft_->sendGarbage(static_cast<std::size_t>(v));
        return "ok " + std::to_string(sent) + " random bytes sent to the camera\n";
    }
    // Card commands of any length go to cardCommand, which produces its own error for bad
    // arguments.
    if (cmd == "card")
        return cardCommand(w);
    // The pilot's application receives the words after "pilot", which may be none.
    if (cmd == "pilot")
        return aircraft_->pilotCommand(std::vector<std::string>(w.begin() + 1, w.end()));
    if (cmd == "greyboard" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        std::string error = setGreyBoard(w[1] == "on");
        return error.empty() ? "ok\n" : "error: " + error + "\n";
    }
    if (cmd == "nostrobe" && w.size() == 1) {
        camera_->loseNextStrobe();
        return "ok\n";
    }
    if (cmd == "noise" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        camera_->setNoise(w[1] == "on");
        return "ok\n";
    }
    if (cmd == "dump" && w.size() == 2) {
        // "off" becomes an empty folder, which turns dumping off.
        std::string dir = w[1] == "off" ? "" : w[1];
        if (!dir.empty() && dir[0] != '/')
            return "error: dump needs an absolute folder\n";
        return camera_->setDumpDir(dir) ? "ok\n" : "error: cannot make " + dir + "\n";
    }
    if (w.size() == 2 && number(w[1], v)) {
        if (cmd == "sky" && v >= 0) {
            camera_->setSkyIrradiance(v);
            std::lock_guard<std::mutex> guard(worldLock_);
            sky_ = v;
            if (aircraft_)
                aircraft_->setSkyIrradiance(static_cast<float>(v));
            return "ok\n";
        }
        // Only whole frame numbers 0 to 6 are accepted; "drop 2.5" or "drop 7" falls through to
        // the unknown-command error.
        if (cmd == "drop" && v >= 0 && v < 7 && v == static_cast<int>(v)) {
            camera_->dropNextFrame(static_cast<int>(v));
            return "ok\n";
        }
        if (cmd == "seed" && v >= 0) {
            camera_->setSeed(static_cast<uint64_t>(v));
            return "ok\n";
        }
        // worldLock_ is held from here to the end of the scope, including an unmatched number such
        // as "pressure 0", which reaches the final error after the lock is released.
        std::lock_guard<std::mutex> guard(worldLock_);
        if (cmd == "altitude") {
            altitude_ = static_cast<float>(v);
            co_->setAltitude(altitude_);
            if (aircraft_)
                aircraft_->setAltitude(altitude_);
            return "ok\n";
        }
        if (cmd == "pressure" && v > 0) {
            groundPa_ = static_cast<float>(v);
            co_->setWeather(groundPa_);
            if (aircraft_)
                aircraft_->setWeather(groundPa_);
            return "ok\n";
        }
        if (cmd == "temperature") {
            boardTemp_ = static_cast<float>(v);
            co_->setBoardTemperature(boardTemp_);
            camera_->setBoardTemperature(boardTemp_);
            if (aircraft_)
                aircraft_->setBoardTemperature(boardTemp_);
            return "ok\n";
        }
    }
    return "error: unknown command '" + line + "' (try help)\n";
}

std::string VirtualBoard::cardCommand(const std::vector<std::string> &w)
{
    // The card_ calls return an empty string on success, so any case left unmatched keeps this
    // non-empty error.
    std::string err = "unknown card command (out, in, protect, unprotect, free MIB|none)";
    if (w.size() == 2 && w[1] == "out")
        err = card_.pull();
    else if (w.size() == 2 && w[1] == "in")
        err = card_.insert();
    else if (w.size() == 2 && (w[1] == "protect" || w[1] == "unprotect"))
        err = card_.setWriteProtect(w[1] == "protect");
    else if (w.size() == 3 && w[1] == "free" && w[2] == "none")
        err = card_.setFreeLimitMiB(-1);
    else if (double v = 0; w.size() == 3 && w[1] == "free" && number(w[2], v) && v >= 0 && v == static_cast<int64_t>(v))
        err = card_.setFreeLimitMiB(static_cast<int64_t>(v));
    return err.empty() ? "ok " + card_.status() + "\n" : "error: " + err + "\n";
}

std::string VirtualBoard::status()
{
    // Each line gathers one part's counters. Only the world fields need worldLock_, and it is held
    // just for that line.
    std::ostringstream o;
    CameraHead::Stats c = camera_->stats();
    VirtualVideo::Stats vs = video_.stats();
    o << "captures=" << c.captures << " pulses=" << c.pulses << " ignored_edges=" << c.ignoredEdges
      << " busy_edges=" << c.busyEdges << " frames_rendered=" << c.framesRendered
      << " last_render_ms=" << c.lastRenderMs << "\n";
    o << "trigirq opens=" << trigDev_->openCount() << " ioctls=" << trigger_.ioctls()
      << " strobes=" << trigger_.strobes() << " pps=" << trigger_.ppsEdges() << "\n";
    o << "video1 opens=" << videoDev_->openCount() << " streaming=" << vs.streaming << " buffers=" << vs.buffers
      << " queued=" << vs.queued << " filled=" << vs.filled << " delivered=" << vs.delivered
      << " dropped=" << vs.dropped << "\n";
    o << "sky=" << c.sky << " noise=" << (c.noise ? "on" : "off") << " seed=" << c.seed
      << " dump=" << (c.dumpDir.empty() ? "off" : c.dumpDir) << "\n";
    {
        std::lock_guard<std::mutex> guard(worldLock_);
        o << "altitude=" << altitude_ << " pressure=" << groundPa_ << " temperature=" << boardTemp_ << "\n";
    }
    o << card_.status() << "\n";
    o << "watchdog armed=" << watchdog_->armed() << " timeout=" << watchdog_->timeoutSeconds()
      << " keepalives=" << watchdog_->keepalives() << " expiries=" << watchdog_->expiries() << "\n";
    mcuEmuState st = co_->state();
    o << "co " << (co_->connected() ? "plugged" : "unplugged") << " subscribed=" << st.subscribed
      << " trigger_type=" << co_->triggerType() << " heartbeats=" << st.received[208] << " led=" << st.ledStatus
      << " tty=" << co_->slavePath() << "\n";
    if (aircraft_)
        o << aircraft_->statusLine() << " tty=" << aircraft_->slavePath() << "\n";
    // Switches back to std::dec after the three registers so that the sensor lines that follow
    // print in decimal.
    o << "fpga channel=0x" << std::hex << fpga_.reg(14) << " mode=0x" << fpga_.reg(15) << " func=0x" << fpga_.reg(16)
      << std::dec << "\n";
    // The sensors are printed one-based: index 0 is "sensor1".
    for (int s = 0; s < SENSOR_COUNT; ++s)
        o << "sensor" << s + 1 << " band=" << sensors_->bandNm(s) << " time_val=" << fpga_.reg(23 + s)
          << " gain_val=" << fpga_.reg(29 + s) << " time_top=" << fpga_.reg(17 + s) << " mean12=" << fpga_.reg(45 + s)
          << " temp_raw=" << fpga_.reg(8 + s) << "\n";
    return o.str();
}
