// The virtual board's capture sequence: edge, strobe, render, buffers, registers, dump.
#include "camera_head.h"

#include <zlib.h>

#include "standin.h"
#include "trigger_device.h"
#include "video_device.h"
#include "virtual_fpga.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

// Register indices of the FPGA's table.
constexpr int REG_CHANNEL = 14, REG_MODE = 15, REG_FUNC = 16, REG_TIME_TOP = 17, REG_TIME = 23, REG_GAIN = 29,
              REG_MIN_MEAN = 67, REG_MAX_MEAN = 73;
// After an accepted edge the line counts as high for 5 ms. Rejected edges do not move lastEdge_.
// Example: edges at 0, 3 and 6 ms give accept, ignore (3 < 5), accept (6 - 0 ≥ 5).
constexpr auto LINE_HIGH = std::chrono::milliseconds(5);
// The FPGA latches a few edges while it exposes and reads out; edges beyond them are lost, as on the
// board. Without a bound, a flood of pulses would leave minutes of captures behind it.
constexpr std::size_t EDGES_LATCHED = 4;
// Tickets only grow, so erasing done_.begin() drops the oldest report. A waiter whose ticket was
// already dropped waits out its whole limit and then gets false.
constexpr std::size_t REPORTS_KEPT = 256;

} // namespace

// Stats start from the sensor head's current settings, so stats() reports them even before any
// setter is called.
CameraHead::CameraHead(VirtualFpga &fpga, SensorHead &sensors, VirtualVideo &video, TriggerDevice &trigger)
    : fpga_(fpga), sensors_(sensors), video_(video), trigger_(trigger)
{
    stats_.sky = sensors.skyIrradiance();
    stats_.noise = sensors.noise();
    stats_.seed = sensors.seed();
    stats_.boardTemp = 35.0;
}

CameraHead::~CameraHead() { stop(); }

// stop_ is cleared under the lock before the thread launches, so a stop issued earlier does not
// end the new thread at once.
void CameraHead::start()
{
    if (thread_.running())
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = false;
    }
    startStandInThread(thread_, "camera-head", [this](const StopToken &stop) { run(stop); });
}

// stop_ is set under lock_ before both condition variables are notified, so neither the capture
// thread nor a waiter can miss it between testing its predicate and sleeping.
void CameraHead::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    changed_.notify_all();
    thread_.stop();
}

// Every call counts in pulses, including rejected edges, which is why waitPulses sees ignored
// edges too. Tickets start at 1, so 0 is free to mean rejected.
uint64_t CameraHead::pulse()
{
    std::lock_guard<std::mutex> guard(lock_);
    ++stats_.pulses;
    changed_.notify_all();
    auto now = now_();
    // A default lastEdge_ means no edge has been seen yet, so the very first pulse always passes
    // this check.
    if (lastEdge_ != Clock::time_point {} && now - lastEdge_ < LINE_HIGH) {
        ++stats_.ignoredEdges;
        return 0;
    }
    lastEdge_ = now;
    // pending_ holds only edges not yet taken by the capture thread. The capture in progress has
    // already been popped, so up to four can wait behind it.
    if (pending_.size() >= EDGES_LATCHED) {
        ++stats_.busyEdges;
        return 0;
    }
    uint64_t ticket = nextTicket_++;
    pending_.push_back(ticket);
    wake_.notify_all();
    return ticket;
}

bool CameraHead::wait(uint64_t ticket, CaptureReport &out, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(lock_);
    // stop_ is in the predicate so a stop wakes waiters. The report is copied out and left in
    // done_, so a second wait on the same ticket also succeeds.
    bool ok = changed_.wait_for(lk, limit, [&] { return done_.count(ticket) > 0 || stop_; });
    if (!ok || !done_.count(ticket))
        return false;
    out = done_[ticket];
    return true;
}

bool CameraHead::waitPulses(uint64_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(lock_);
    // The predicate alone is true on stop. Re-testing the count makes a stop return false.
    return changed_.wait_for(lk, limit, [&] { return stats_.pulses >= count || stop_; }) && stats_.pulses >= count;
}

bool CameraHead::waitCaptures(uint64_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(lock_);
    return changed_.wait_for(lk, limit, [&] { return stats_.captures >= count || stop_; }) && stats_.captures >= count;
}

void CameraHead::setClock(std::function<Clock::time_point()> now)
{
    std::lock_guard<std::mutex> guard(lock_);
    // An empty function restores steady_clock.
    now_ = now ? std::move(now) : std::function<Clock::time_point()>(Clock::now);
}

// The two locks are taken one after the other and never nested anywhere in this file, so no lock
// order can deadlock.
void CameraHead::setSkyIrradiance(double wattsPerM2)
{
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        sensors_.setSkyIrradiance(wattsPerM2);
    }
    std::lock_guard<std::mutex> guard(lock_);
    stats_.sky = wattsPerM2;
}

void CameraHead::editScene(const std::function<void()> &edit)
{
    std::lock_guard<std::mutex> guard(sensorLock_);
    edit();
}

void CameraHead::setNoise(bool on)
{
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        sensors_.setNoise(on);
    }
    std::lock_guard<std::mutex> guard(lock_);
    stats_.noise = on;
}

void CameraHead::setSeed(uint64_t seed)
{
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        sensors_.setSeed(seed);
    }
    std::lock_guard<std::mutex> guard(lock_);
    stats_.seed = seed;
}

void CameraHead::setBoardTemperature(double celsius)
{
    std::lock_guard<std::mutex> guard(lock_);
    stats_.boardTemp = celsius;
}

void CameraHead::dropNextFrame(int index)
{
    std::lock_guard<std::mutex> guard(lock_);
    dropFrame_ = index;
}

void CameraHead::loseNextStrobe()
{
    std::lock_guard<std::mutex> guard(lock_);
    loseStrobe_ = true;
}

bool CameraHead::setDumpDir(const std::string &dir, bool rawFrames)
{
    // An empty dir skips creation and turns dumping off. The folder is made before the lock is
    // taken, so disk work never holds lock_.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || !std::filesystem::is_directory(dir))
            return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    stats_.dumpDir = dir;
    stats_.dumpRaw = rawFrames;
    return true;
}

CameraHead::Stats CameraHead::stats() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

void CameraHead::run(const StopToken &)
{
    // The stop comes through stop_ under the lock, which the condition variable waits on.
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !pending_.empty(); });
        if (stop_)
            break;
        // The oldest edge is served first. The lock is released while capturing, so pulse, stats
        // and the waiters keep working meanwhile.
        uint64_t ticket = pending_.front();
        pending_.pop_front();
        lk.unlock();
        CaptureReport report = capture();
        lk.lock();
        // A standby capture is stored too, with capture 0 and exposed false, so its waiter still
        // returns.
        done_[ticket] = report;
        while (done_.size() > REPORTS_KEPT)
            done_.erase(done_.begin());
        changed_.notify_all();
    }
    changed_.notify_all();
}

CaptureRegs CameraHead::snapshot()
{
    CaptureRegs r;
    // Only the six sensor bits of the channel register count.
    r.channelMask = fpga_.reg(REG_CHANNEL) & 0x3F;
    r.modeCtrl = fpga_.reg(REG_MODE);
    r.funcState = fpga_.reg(REG_FUNC);
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        r.timeVal[s] = fpga_.reg(REG_TIME + s);
        r.gainVal[s] = fpga_.reg(REG_GAIN + s);
        r.timeTop[s] = fpga_.reg(REG_TIME_TOP + s);
        r.minMean[s] = fpga_.reg(REG_MIN_MEAN + s);
        r.maxMean[s] = fpga_.reg(REG_MAX_MEAN + s);
    }
    return r;
}

CaptureReport CameraHead::capture()
{
    CaptureReport report;
    std::string dumpDir;
    bool dumpRaw;
    double boardTemp;
    uint64_t number;
    int drop;
    bool loseStrobe;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The automatic exposure's setting from the last frame takes effect with this exposure.
        bool automatic = (fpga_.reg(REG_FUNC) & 3) != 0;
        for (int s = 0; s < SENSOR_COUNT; ++s) {
            if (nextExposure_[s] && automatic) {
                fpga_.setReg(REG_TIME + s, nextExposure_[s]->timeVal);
                fpga_.setReg(REG_GAIN + s, nextExposure_[s]->gainVal);
            }
            nextExposure_[s].reset();
        }
        dumpDir = stats_.dumpDir;
        dumpRaw = stats_.dumpRaw;
        boardTemp = stats_.boardTemp;
        drop = dropFrame_;
        loseStrobe = loseStrobe_;
        // The number is only provisional: a standby capture returns before count(), so it uses up
        // no number.
        number = stats_.captures + 1;
    }
    CaptureRegs regs = snapshot();
    // The return comes before the strobe and before count(), so a standby capture raises no strobe
    // and is not counted.
    if (regs.standby())
        return report; // a sleeping FPGA ignores the line
    // The exposure starts with its strobe; every frame of it is stamped with this moment.
    timespec started {}, startedWall {};
    ::clock_gettime(CLOCK_MONOTONIC, &started);
    ::clock_gettime(CLOCK_REALTIME, &startedWall);
    if (loseStrobe) {
        std::lock_guard<std::mutex> guard(lock_);
        // The flag is cleared only on this path, so a lost strobe applies to exactly one capture.
        loseStrobe_ = false; // one capture only
    } else {
        trigger_.strobe();
        if (strobeObserver_)
            strobeObserver_(number);
    }
    // Render time covers refresh and render, not the strobe.
    auto t0 = Clock::now();
    {
        std::lock_guard<std::mutex> guard(sensorLock_);
        sensors_.refresh();
        sensors_.render(regs, number, frames_);
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    report.exposed = true;
    report.capture = number;
    report.frames = frames_.frameCount;

    // The FPGA's measurements describe this capture before its frames reach the daemon.
    std::array<std::optional<ExposureSetting>, SENSOR_COUNT> next;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        // With a 35 °C board, sensor 0 reads 38.0 °C and sensor 5 reads 40.5 °C.
        fpga_.setTemperatureC(s, boardTemp + 3.0 + 0.5 * s);
        if (!frames_.rendered[s])
            continue;
        // mean16 holds the mean times 16, which is scaled back, rounded and capped at 4095. For
        // example, 1000.0 becomes 62.5 and rounds to 63.
        fpga_.setMeanRaw(s, static_cast<uint32_t>(std::min(4095L, std::lround(frames_.mean16[s] / 16.0))));
        ExposureSetting e = SensorHead::autoExposure(regs, s, frames_.mean16[s], sensors_.calibration(s).blackLevel);
        // A setting is stored only when it differs from the current registers; otherwise the entry
        // stays empty and the next capture leaves the registers alone.
        if (e.timeVal != regs.timeVal[s] || e.gainVal != regs.gainVal[s])
            next[s] = e;
    }
    // Dumped and counted first, so that a frame the daemon holds is already on disk for comparison
    // and its capture already in the counter.
    if (!dumpDir.empty())
        dump(dumpDir, dumpRaw, regs, started, startedWall);
    count(number, ms, next, drop);
    // A frame is counted as delivered only when deliver() returns true. The dropped index is
    // skipped entirely.
    for (int k = 0; k < frames_.frameCount; ++k)
        if (k != drop)
            report.delivered += video_.deliver(frames_.frames[k].data(), FRAME_BYTES, &started) ? 1 : 0;
    return report;
}

void CameraHead::count(uint64_t number, double renderMs,
                       const std::array<std::optional<ExposureSetting>, SENSOR_COUNT> &next, int drop)
{
    std::lock_guard<std::mutex> guard(lock_);
    nextExposure_ = next;
    // Cleared only when the field still holds the index this capture used, so a dropNextFrame call
    // with another index made meanwhile survives for the next capture.
    if (drop >= 0 && dropFrame_ == drop)
        dropFrame_ = -1; // one capture only
    // Assigned rather than incremented: number is already captures + 1 read earlier, and only the
    // capture thread calls count.
    stats_.captures = number;
    stats_.framesRendered += static_cast<uint64_t>(frames_.frameCount);
    stats_.lastRenderMs = renderMs;
    changed_.notify_all();
}

void CameraHead::dump(const std::string &dir, bool raw, const CaptureRegs &regs, const timespec &started,
                      const timespec &startedWall)
{
    char name[64];
    // %04llu pads to four digits, so capture 7 becomes capture_0007.txt; larger numbers simply
    // widen the name.
    std::snprintf(name, sizeof name, "/capture_%04llu.txt", static_cast<unsigned long long>(frames_.number));
    std::FILE *info = std::fopen((dir + name).c_str(), "w");
    if (info)
        std::fprintf(info, "exposure monotonic %lld.%06ld realtime %lld.%06ld\n",
                     static_cast<long long>(started.tv_sec), started.tv_nsec / 1000,
                     static_cast<long long>(startedWall.tv_sec), startedWall.tv_nsec / 1000);
    for (int k = 0; k < frames_.frameCount; ++k) {
        std::snprintf(name, sizeof name, "/capture_%04llu_frame_%d.raw",
                      static_cast<unsigned long long>(frames_.number), k);
        // Raw frames are written even when the record file could not be opened; only the record
        // lines are skipped then.
        std::FILE *f = raw ? std::fopen((dir + name).c_str(), "wb") : nullptr;
        if (f) {
            std::fwrite(frames_.frames[k].data(), 1, FRAME_BYTES, f);
            std::fclose(f);
        }
        // A negative sensor index marks the preview. Sensors are written from 1 (s + 1).
        int s = frames_.sensorOfFrame[k];
        if (!info)
            continue;
        // zlib's crc32 with a starting value of 0 gives the standard CRC-32 of the frame's
        // FRAME_BYTES bytes.
        auto crc = static_cast<unsigned long>(
            ::crc32(0L, reinterpret_cast<const Bytef *>(frames_.frames[k].data()), FRAME_BYTES));
        if (s < 0)
            std::fprintf(info, "frame %d preview crc %08lx\n", k, crc);
        else
            std::fprintf(info, "frame %d sensor %d band %d time_val %u gain_val %u mean16 %.1f crc %08lx\n", k, s + 1,
                         sensors_.bandNm(s), regs.timeVal[s], regs.gainVal[s], frames_.mean16[s], crc);
    }
    if (info)
        std::fclose(info);
}
