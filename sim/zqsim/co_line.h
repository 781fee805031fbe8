// The camera co-processor's serial line on the virtual board: a pseudo-terminal whose slave is
// linked as ROOT/dev/ttyS4, with the CO emulator on the master, fed the board's altitude, weather
// and temperature. Can be unplugged. An edge on the unit's external-signal input reaches its
// trigger output (the trigger device's co-processor line) only while the camera has programmed
// an external trigger type (rising edge, falling edge or PWM) with request 228. With a trace
// folder, the bytes crossing the line go to ttyS4.rx (what the daemon receives) and ttyS4.tx
// (what it sends). Owns the pty, the emulator and its service thread.
#pragma once

#include "coemu.h"
#include "service_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

struct ApiProtocolHandle;

class CoLine {
public:
    // `linkPath` is the board path's place in the root (ROOT/dev/ttyS4); `traceDir` may be empty.
    CoLine(std::string linkPath, std::string traceDir);
    ~CoLine();
    CoLine(const CoLine &) = delete;
    CoLine &operator=(const CoLine &) = delete;

    bool start();
    void stop();

    // What the unit's trigger output drives (the trigger line).
    void setTriggerOutput(std::function<void()> out);
    // An edge on the external-signal input; true when the unit passed it to its trigger output.
    bool externalSignal();
    // The trigger type the camera last programmed (request 228), -1 before any.
    int triggerType() const;

    void setConnected(bool plugged);
    bool connected() const { return connected_; }
    void setAltitude(float metres);
    void setWeather(float groundPressurePa);
    void setBoardTemperature(float celsius);

    mcuEmuState state() const;
    // The unit's waits (coemu.h): `count` requests of `code` read, or frames of `code` sent, in all.
    bool waitFrames(uint8_t code, int count, std::chrono::milliseconds limit) const;
    bool waitSent(uint8_t code, int count, std::chrono::milliseconds limit) const;
    // Frames of `code` the camera has sent on the line in all, whether the unit listened or was
    // unplugged; and the wait until there are `count` of them.
    unsigned framesOnLine(uint8_t code) const;
    bool waitFramesOnLine(uint8_t code, int count, std::chrono::milliseconds limit) const;
    const std::string &slavePath() const { return slaveName_; }

private:
    void run(const StopToken &stop);
    void trace(std::FILE *f, const uint8_t *bytes, std::size_t len);

    std::string linkPath_, traceDir_, slaveName_;
    int master_ = -1, slave_ = -1;
    mcuEmu *emu_ = nullptr;
    ApiProtocolHandle *listener_ = nullptr; // reads the camera's frames off the line
    mutable std::mutex lineLock_;
    mutable std::condition_variable lineChanged_;
    unsigned onLine_[256] = {};
    ServiceThread thread_;
    std::atomic<bool> connected_ {true};
    std::mutex traceLock_;
    std::FILE *rx_ = nullptr, *tx_ = nullptr;
    std::mutex outLock_;
    std::function<void()> triggerOut_;
};
