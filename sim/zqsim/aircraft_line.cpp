// The drone's SDK serial line: pty, aircraft link thread, DLS unit, flight clock and trace files.
#include "aircraft_line.h"

#include "board_line.h"
#include "standin.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iomanip>
#include <random>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

// Before fly() the link's clock runs this far below zero: the flight stays at its start (the link
// clamps the flight time at 0) while the publishing schedule keeps the pace of real time.
constexpr double PARKED_OFFSET_S = 1e7;

// Signed seconds from a to b; negative when b is the earlier point.
double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

// boardStart_ is taken here, not in start(), so both the parked clock and utcNow() count from when
// the object was built.
AircraftLine::AircraftLine(std::string linkPath, std::string traceDir, const Mission &mission,
                           const AircraftConfig &aircraft)
    : linkPath_(std::move(linkPath)),
      traceDir_(std::move(traceDir)),
      flight_(mission, aircraft),
      boardStart_(std::chrono::steady_clock::now())
{
}

AircraftLine::~AircraftLine() { stop(); }

bool AircraftLine::start()
{
    // The ends are copied into the members before the result is checked, so that stop() closes and
    // removes whatever a partial open left behind.
    BoardLineEnds ends;
    const bool opened = openBoardLine(linkPath_, traceDir_, ends);
    master_ = ends.master;
    slave_ = ends.slave;
    slaveName_ = ends.slaveName;
    rx_ = ends.rx;
    tx_ = ends.tx;
    if (!opened)
        return false;
    AircraftLink::Sink toPty = descriptorSink(master_);
    // Every byte the link sends to the daemon goes to the pty master and is also recorded in the
    // rx trace; the link reads its time from clock(), which stays negative until fly().
    link_ = std::make_unique<AircraftLink>(
        [this, toPty](const uint8_t *data, std::size_t len) {
            toPty(data, len);
            trace(rx_, data, len);
        },
        flight_, [this] { return clock(); });
    link_->setUtcClock([this] { return utcNow(); });
    if (ppsOutput_)
        link_->setPpsOutput(ppsOutput_);
    // The firmware file sits two levels above the link path: a link at ROOT/dev/ttyX gives
    // ROOT/run/board/dls-firmware.bin.
    dls_ = mcuEmuCreate(MCU_EMU_DLS);
    // The unit's flash, where a firmware transfer's image can be checked from outside.
    mcuEmuSetFirmwareFile(
        dls_, (std::filesystem::path(linkPath_).parent_path().parent_path() / "run/board/dls-firmware.bin").string());
    mcuEmuSetOutput(dls_, [this](const uint8_t *bytes, std::size_t len) {
        link_->sendFromChannel(SDK_CHANNEL_ADDRESS_EXTENSION_PORT, bytes, len);
    });
    // Only messages on the extension-port channel reach the DLS unit; those on any other address
    // are dropped here.
    link_->setChannelReceiver([this](uint8_t address, const uint8_t *data, std::size_t len) {
        if (address == SDK_CHANNEL_ADDRESS_EXTENSION_PORT)
            mcuEmuFeed(dls_, data, len);
    });
    pilot_ = std::make_unique<PilotApp>(*link_, liveViewPath_);
    bridge_ = std::make_unique<MopBridge>(*link_, std::vector<uint16_t> {49152, 49153});
    // A false return leaves the link, unit and pilot in place; stop(), which the destructor also
    // calls, tears them down.
    if (!bridge_->start()) {
        std::fprintf(stderr, "zqsim: cannot open the controller ports on the loopback address\n");
        return false;
    }
    // The unit is ticked every 10 ms until the thread is told to stop; if this thread cannot
    // start, the line thread is never started.
    if (!startStandInThread(dlsThread_, "dls-unit", [this](const StopToken &stop) {
            while (!stop.sleepFor(std::chrono::milliseconds(10)))
                mcuEmuTick(dls_); // its reports and delayed answers
        }))
        return false;
    return startStandInThread(lineThread_, "drone-line", [this](const StopToken &stop) {
        // The daemon's bytes go to the trace on the way in.
        auto toTrace = [this](const uint8_t *data, std::size_t len) { trace(tx_, data, len); };
        if (runAircraftLine(master_, *link_, stop, toTrace) != 0)
            std::fprintf(stderr, "zqsim: the drone line %s failed\n", linkPath_.c_str());
    });
}

// The bridge and both threads are stopped before the receiver is cleared and the unit destroyed,
// so no thread feeds or ticks a freed unit. Each step checks or resets its own resource, so a
// second call does nothing more.
void AircraftLine::stop()
{
    if (bridge_)
        bridge_->stop();
    lineThread_.stop();
    dlsThread_.stop();
    if (link_)
        link_->setChannelReceiver(nullptr);
    if (dls_) {
        mcuEmuDestroy(dls_);
        dls_ = nullptr;
    }
    bridge_.reset();
    pilot_.reset(); // after the line's thread: it no longer hands over live-view bytes
    link_.reset();
    for (int *fd : {&master_, &slave_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // The link path is unlinked only when the open reported a slave name.
    if (!slaveName_.empty()) {
        ::unlink(linkPath_.c_str());
        slaveName_.clear();
    }
    // The trace files are closed under the same lock that trace() writes under.
    std::lock_guard<std::mutex> guard(traceLock_);
    for (std::FILE **f : {&rx_, &tx_}) {
        if (*f)
            std::fclose(*f);
        *f = nullptr;
    }
}

std::string AircraftLine::pilotCommand(const std::vector<std::string> &words)
{
    if (!pilot_)
        return "error: the aircraft is not running\n";
    return pilot_->command(words);
}

// A null file or an empty write is ignored, so trace() works both before start() and after stop().
void AircraftLine::trace(std::FILE *f, const uint8_t *bytes, std::size_t len)
{
    if (!f || !len)
        return;
    std::lock_guard<std::mutex> guard(traceLock_);
    std::fwrite(bytes, 1, len, f);
    std::fflush(f); // readable by outside checks while the board runs
}

void AircraftLine::setAltitude(float metres)
{
    if (dls_)
        mcuEmuSetAltitude(dls_, metres);
}

void AircraftLine::setWeather(float groundPressurePa)
{
    if (dls_)
        mcuEmuSetWeather(dls_, groundPressurePa);
}

void AircraftLine::setSkyIrradiance(float wattsPerM2)
{
    if (!dls_)
        return;
    float channels[18];
    mcuEmuClearSkySpectrum(wattsPerM2, channels);
    mcuEmuSetSkyIrradiance(dls_, channels);
}

void AircraftLine::setDlsConnected(bool plugged)
{
    if (dls_)
        mcuEmuSetConnected(dls_, plugged);
}

std::size_t AircraftLine::sendGarbage(std::size_t bytes)
{
    if (!link_)
        return 0;
    // The seed depends only on the count, so equal counts repeat the same noise: 100 bytes seeds
    // 100 × 2654435761 mod 2^32 = 3450571044.
    std::mt19937 rng(static_cast<uint32_t>(bytes) * 2654435761u);
    std::vector<uint8_t> noise(bytes);
    for (uint8_t &b : noise)
        b = static_cast<uint8_t>(rng());
    // Through the link's own sink, so that the noise falls between whole frames.
    link_->sendRaw(noise.data(), noise.size());
    trace(rx_, noise.data(), noise.size());
    return noise.size();
}

void AircraftLine::setBoardTemperature(float celsius)
{
    if (dls_)
        mcuEmuSetBoardTemperature(dls_, celsius);
}

// Only the first call starts the flight and returns true; flyAt_ becomes the zero of the flight
// clock.
bool AircraftLine::fly()
{
    std::lock_guard<std::mutex> guard(clockLock_);
    if (flying_)
        return false;
    flying_ = true;
    flyAt_ = std::chrono::steady_clock::now();
    return true;
}

bool AircraftLine::flying() const
{
    std::lock_guard<std::mutex> guard(clockLock_);
    return flying_;
}

// Parked, the value is deeply negative: 30 s after construction it is 30 − 1e7 = −9999970, which
// flightTime() turns into 0.
double AircraftLine::clock() const
{
    std::lock_guard<std::mutex> guard(clockLock_);
    auto now = std::chrono::steady_clock::now();
    return flying_ ? secondsBetween(flyAt_, now) : secondsBetween(boardStart_, now) - PARKED_OFFSET_S;
}

double AircraftLine::flightTime() const { return std::max(0.0, clock()); }

// UTC runs from construction whether or not the aircraft is flying, so it keeps advancing while
// parked.
double AircraftLine::utcNow() const
{
    return static_cast<double>(flight_.aircraft().utcEpochS) +
        secondsBetween(boardStart_, std::chrono::steady_clock::now());
}

// Before fly() the flight time is 0, so the state is the flight's start.
AircraftLine::Truth AircraftLine::truth() const
{
    Truth t;
    {
        // One instant for both clocks.
        std::lock_guard<std::mutex> guard(clockLock_);
        auto now = std::chrono::steady_clock::now();
        t.flightTimeS = flying_ ? std::max(0.0, secondsBetween(flyAt_, now)) : 0.0;
        t.utcS = static_cast<double>(flight_.aircraft().utcEpochS) + secondsBetween(boardStart_, now);
    }
    t.state = flight_.stateAt(t.flightTimeS);
    return t;
}

// The link fields are added only after start(). Topics with a rate of 0 are left out, e.g.
// "subscribed=0:50,3:10", or "none" if every topic is 0.
std::string AircraftLine::statusLine() const
{
    double t = flightTime();
    FlightState s = flight_.stateAt(t);
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << "flight phase=" << flightPhaseName(s.phase)
      << " height=" << s.heightAboveHomeM << " distance=" << s.distanceFlownM << " time=" << t
      << " duration=" << flight_.duration() << " aircraft=" << flight_.aircraft().aircraftType;
    if (!link_)
        return o.str();
    AircraftLinkStatus ls = link_->status();
    o << " handshaken=" << ls.handshaken << " identified=" << ls.identified << " app_started=" << ls.appStarted
      << " pps=" << ls.ppsPulses << " channel_in=" << ls.channelMessagesIn << " subscribed=";
    bool any = false;
    for (uint8_t topic = 0; topic < SDK_TOPIC_COUNT; ++topic)
        if (uint16_t hz = link_->subscribedRate(topic)) {
            o << (any ? "," : "") << int(topic) << ":" << hz;
            any = true;
        }
    if (!any)
        o << "none";
    return o.str();
}
