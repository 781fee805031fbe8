// The controller application's end of the camera's command link: one TCP connection to the
// command channel, requests framed as a controller sends them (device API_APP, frame type 0, a
// sequence number that advances with every frame), and the camera's frames read back through the
// protocol parser into a queue from which answers are taken by command code. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

struct ApiProtocolHandle;

using CtlBytes = std::vector<uint8_t>;

// The drone's data channels as the board's ports file names them.
constexpr unsigned CTL_FILE_CHANNEL = 49152;
constexpr unsigned CTL_COMMAND_CHANNEL = 49153;
// Where the virtual board writes its loopback ports ("<channel> <tcp-port>" per line).
constexpr const char *CTL_PORTS_FILE = "run/board/ports";

// One frame from the camera.
struct CtlFrame {
    uint8_t deviceType = 0;
    uint8_t cmdID = 0;
    CtlBytes payload;
};

enum class CtlError {
    none,
    noEndpoint, // no ports file, or no command channel in it
    connectFailed,
    notConnected,
    tooLong, // more payload than the camera accepts
    sendFailed,
    timeout,
    closed, // the camera closed the connection
};

// The TCP port of one of the drone's data channels (CTL_FILE_CHANNEL, CTL_COMMAND_CHANNEL) from
// ROOT/run/board/ports; nothing (and `error` filled) when the file is missing or lacks it.
std::optional<uint16_t> readChannelPort(const std::string &root, unsigned channel, std::string *error = nullptr);
// The command channel's TCP port from ROOT/run/board/ports; nothing (and `error` filled) when the
// file is missing or names no command channel.
std::optional<uint16_t> readCommandPort(const std::string &root, std::string *error = nullptr);

// A TCP connection to host:port with no coalescing delay; the descriptor, or -1 with `error` set.
int ctlConnectTcp(const std::string &host, uint16_t port, std::string &error);

class Controller {
public:
    Controller();
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    bool connect(const std::string &host, uint16_t port);
    // The command channel of a virtual board's root, on the loopback address.
    bool connectRoot(const std::string &root);
    void close();
    bool connected() const { return fd_ >= 0; }

    // Sends one request and waits up to `timeout` for the camera's frame of the same code; its
    // payload, or nothing (lastError says why). Frames of other codes stay queued.
    std::optional<CtlBytes> request(uint8_t code, const CtlBytes &payload, std::chrono::milliseconds timeout);
    // Waits for the next frame of `code` without sending anything (the camera's heartbeat).
    std::optional<CtlFrame> waitFrame(uint8_t code, std::chrono::milliseconds timeout);

    CtlError lastError() const { return error_; }
    const std::string &lastErrorText() const { return errorText_; }

    // Frames the parser has handed over and nobody has taken yet (oldest first, at most kQueueMax).
    std::size_t queued() const { return queue_.size(); }

private:
    static constexpr std::size_t kQueueMax = 64;

    static void onFrame(ApiProtocolHandle *channel, uint8_t deviceType, uint8_t cmdID, const uint8_t *payload,
                        uint16_t len);
    bool fail(CtlError e, std::string text);
    bool sendAll(const uint8_t *bytes, std::size_t len);
    // Reads what arrives within `timeoutMs` (0: only what is already there) and feeds the parser.
    // 1 bytes were read, 0 none, -1 the connection has ended.
    int pump(int timeoutMs);
    std::optional<CtlFrame> take(uint8_t code);

    int fd_ = -1;
    ApiProtocolHandle *channel_ = nullptr;
    std::deque<CtlFrame> queue_;
    uint8_t seq_ = 0;
    bool primed_ = false;
    CtlError error_ = CtlError::none;
    std::string errorText_;
};
