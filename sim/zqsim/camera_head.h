// The FPGA's capture path on the virtual board: a rising edge on the trigger line (the driver's
// ioctl or the co-processor's line) exposes the enabled sensors with the registers of that moment,
// raises the strobe word, renders the frames and fills them into the queued video buffers in
// order; then the mean and temperature registers follow the frames, and the automatic exposure's
// next setting is written before the following exposure (so the registers read during a capture
// are the ones it was taken with). Optionally dumps each capture's exact frames for tests.
// A capture is counted before its frames go out, so whoever holds a capture's frames sees it
// counted; tests wait for pulses and captures on a condition variable (waitPulses, waitCaptures).
// Owns the capture thread and its sequencing; not the physics (sensors.h) or the devices.
#pragma once

#include "sensors.h"
#include "service_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

class VirtualFpga;
class VirtualVideo;
class TriggerDevice;

struct CaptureReport {
    uint64_t capture = 0; // capture number (from 1), 0 when nothing was exposed
    bool exposed = false; // false in standby
    int frames = 0;       // frames rendered, preview included
    int delivered = 0;    // frames that found a queued buffer
};

class CameraHead {
public:
    using Clock = std::chrono::steady_clock;

    CameraHead(VirtualFpga &fpga, SensorHead &sensors, VirtualVideo &video, TriggerDevice &trigger);
    ~CameraHead();
    CameraHead(const CameraHead &) = delete;
    CameraHead &operator=(const CameraHead &) = delete;

    void start();
    void stop();

    // A rising edge on the trigger line. Returns the pulse's ticket, or 0 when the line is still
    // high from a pulse less than 5 ms ago (no new edge, as with the driver's tasklet) or when the
    // FPGA already holds as many edges as it latches while busy.
    uint64_t pulse();
    // Waits until pulse `ticket` has been carried out; false on time-out.
    bool wait(uint64_t ticket, CaptureReport &out, std::chrono::milliseconds limit);
    // Wait until the line has had `count` pulses in all (ignored edges included), or until
    // `count` captures in all have been taken (counted before their frames go out); false when
    // `limit` passes first.
    bool waitPulses(uint64_t count, std::chrono::milliseconds limit);
    bool waitCaptures(uint64_t count, std::chrono::milliseconds limit);
    // The clock that times the line's 5 ms high phase; steady_clock unless a test sets its own.
    void setClock(std::function<Clock::time_point()> now);

    // Applied from the next exposure.
    void setSkyIrradiance(double wattsPerM2);
    void setNoise(bool on);
    // Runs `edit` (a change of the scene the sensors look at) while no capture is rendered.
    void editScene(const std::function<void()> &edit);
    void setSeed(uint64_t seed);
    void setBoardTemperature(double celsius);
    // The next capture withholds its frame `index` (from 0) from the video device: a lost frame.
    void dropNextFrame(int index);
    // The next capture's exposure strobe never reaches the trigger device; its frames still come.
    void loseNextStrobe();
    // Each capture's record as DIR/capture_NNNN.txt (per frame: sensor, band, exposure and the
    // CRC-32 of its bytes, after a first line with the exposure's start on the monotonic and the
    // wall clock) and, with `rawFrames`, its frames as DIR/capture_NNNN_frame_K.raw; ""
    // stops. False when the folder cannot be made.
    bool setDumpDir(const std::string &dir, bool rawFrames = true);
    // Called on the capture thread right after each exposure strobe goes out, with the capture's
    // number (the truth of where and when it was exposed is the caller's). Set before start().
    void setStrobeObserver(std::function<void(uint64_t capture)> observer) { strobeObserver_ = std::move(observer); }

    struct Stats {
        // ignoredEdges: while the line was still high; busyEdges: beyond the latched ones.
        uint64_t pulses = 0, ignoredEdges = 0, busyEdges = 0, captures = 0, framesRendered = 0;
        double sky = 0, boardTemp = 0;
        bool noise = true;
        uint64_t seed = 0;
        std::string dumpDir;
        bool dumpRaw = true;
        double lastRenderMs = 0;
    };
    Stats stats() const;

private:
    void run(const StopToken &stop);
    CaptureReport capture();
    void count(uint64_t number, double renderMs, const std::array<std::optional<ExposureSetting>, SENSOR_COUNT> &next,
               int drop);
    CaptureRegs snapshot();
    void dump(const std::string &dir, bool raw, const CaptureRegs &regs, const timespec &started,
              const timespec &startedWall);

    VirtualFpga &fpga_;
    SensorHead &sensors_;
    VirtualVideo &video_;
    TriggerDevice &trigger_;

    std::mutex sensorLock_;           // the sensor settings, held while rendering
    mutable std::mutex lock_;         // everything below
    std::condition_variable wake_;    // the capture thread: a pulse or the stop
    std::condition_variable changed_; // the waiters: a pulse, a capture counted or carried out, the stop
    bool stop_ = false;
    ServiceThread thread_;
    std::function<Clock::time_point()> now_ = Clock::now;
    std::function<void(uint64_t)> strobeObserver_;
    std::deque<uint64_t> pending_;
    std::map<uint64_t, CaptureReport> done_; // the latest reports by ticket
    uint64_t nextTicket_ = 1;
    Clock::time_point lastEdge_ {};
    std::array<std::optional<ExposureSetting>, SENSOR_COUNT> nextExposure_;
    int dropFrame_ = -1;
    bool loseStrobe_ = false;
    Stats stats_;
    RenderedCapture frames_; // touched by the capture thread only
};
