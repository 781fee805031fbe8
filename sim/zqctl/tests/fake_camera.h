// A stand-in for the camera's command channel, in-process, for the controller's tests and benchmark:
// a TCP listener on 127.0.0.1 (port chosen by the system) that serves one controller at a time on
// its own thread with the camera's channel object (duplicate filter on, kept across connections as
// on the camera) and a small handler table answering in the command set's layouts. Tests can refuse,
// mute, replace, split and batch answers, close the connection on a code, and push heartbeats.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FakeCamera {
public:
    using Bytes = std::vector<uint8_t>;

    FakeCamera();
    ~FakeCamera();
    FakeCamera(const FakeCamera &) = delete;
    FakeCamera &operator=(const FakeCamera &) = delete;

    uint16_t port() const;
    // Writes ROOT/run/board/ports as the virtual board does, this camera as the command channel.
    void writePortsFile(const std::string &root) const;

    // ---- behaviour ----
    // Result byte of the one-byte action answers (default 1, done).
    void setResult(uint8_t code, uint8_t result);
    // The code is read but never answered.
    void setMuted(uint8_t code, bool muted);
    // The code is answered with these bytes instead of its handler's.
    void setAnswer(uint8_t code, Bytes payload);
    // Every answer is written one byte at a time, so the controller reads it in pieces.
    void setSplitAnswers(bool split);
    // When this code arrives the connection is closed instead of answered.
    void setCloseOn(uint8_t code);
    // A frame that goes out in the same write as the next answer, ahead of it.
    void sendBeforeNextAnswer(uint8_t code, Bytes payload);
    // The 20-byte heartbeat, now; false when no controller is connected.
    bool sendHeartbeat();

    void setIdentity(const std::string &sn, const std::string &version, const std::string &dlsSn,
                     const std::string &dlsVersion);
    void setGreyboardCode(uint8_t code);                  // what the status query reports
    void setHealth(uint16_t status, int16_t boardCentiC); // heartbeat status bits and temperature

    // ---- what it saw ----
    struct Request {
        uint8_t seq;
        uint8_t deviceType;
        uint8_t cmdID;
        Bytes payload;
    };
    // Every frame its channel accepted (duplicates are dropped before this), in order.
    std::vector<Request> requests() const;
    bool waitRequests(std::size_t count, std::chrono::milliseconds limit) const;
    // Every byte read, all connections.
    Bytes received() const;
    int connections() const;
    bool waitConnections(int count, std::chrono::milliseconds limit) const;

    // Settings the handlers keep.
    struct State {
        uint8_t pictureFormat = 0; // 0 TIFF, 1 JPEG
        uint8_t transmit = 0;
        uint8_t route = 0;
        std::array<uint32_t, 4> tags {};
        std::array<float, 6> greyboardRef {};
        uint32_t triggerMode = 0;
        float interval = 0, minAltitude = 0;
        int32_t signalType = 0;
        float pwmThreshold = 0;
        float altitude = 0, overlapPct = 0;
        uint8_t greyboardCode = 0;
        int defaultsRestored = 0;
    };
    State state() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
