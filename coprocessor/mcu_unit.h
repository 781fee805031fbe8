// One co-processor unit as the camera sees it: its channel, its link thread and that thread's
// heartbeat, its send lock, its request record and its connection state, and the blocking request
// steps every operation is built from. The camera has two: `coUnit` behind the serial line
// (co_line.h) and `dlsUnit` behind the drone's low-speed channel (dls_channel.h); only their
// transports differ. The given names of their state (coSyncStatus, coMcuConnectStatus,
// mcuUsartFd[...], coProtocolHandle, ...) are references into these two objects.
#pragma once

#include "api_protocol.h"
#include "mcu_sync_status.h"
#include "service_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

enum mcuUartIndex {
    UART_MCU_CO = 0,
    UART_MCU_DLS = 1,
};

// Time between two checks of a blocking request, ms, and how many checks most requests make.
constexpr int MCU_POLL_MS = 100;
constexpr int MCU_REQUEST_POLLS = 6;
// Bytes a link thread reads at once.
constexpr uint16_t MCU_RX_BUF = 1024;
// Connection state right after a heartbeat answer; every supervision read shifts it right by
// MCU_CONNECT_DECAY_SHIFT, so three reads without an answer bring it to 0.
constexpr uint8_t MCU_CONNECTED = 255;
constexpr int MCU_CONNECT_DECAY_SHIFT = 3;

// What a blocking request waits for.
enum class mcuWait {
    anyAnswer, // the answer arrived, whatever its result
    resultOne, // the answer arrived with result 1
};

// A blocking request: its record index and code, how many polls it waits and whether it goes out
// once more (unanswered) after the time-out.
struct mcuRequest {
    int index;
    uint8_t code;
    int polls;
    mcuWait wait;
    bool resend;
};

class McuUnit {
public:
    McuUnit(uint8_t deviceType, mcuUartIndex index) : deviceType_(deviceType), index_(index) {}
    McuUnit(const McuUnit &) = delete;
    McuUnit &operator=(const McuUnit &) = delete;

    uint8_t deviceType() const { return deviceType_; }
    mcuUartIndex index() const { return index_; }

    // ---- lifecycle ----
    // Opens the unit's channel with `send` as its port and the handler table of both links; false
    // when it is open already or cannot be opened.
    bool open(ApiProtocolSendPortFn send);
    bool isOpen() const { return channel != nullptr; }
    // Runs `body` as the link thread `name` (which logs its start line).
    bool startThread(const char *name, ServiceThread::Body body);
    // Stops the link thread and waits for it; the channel stays open.
    void stopThread();
    // Closes the channel and brings the unit back to its start (reset); after stopThread.
    void close();
    // No answer arrived, no calibration report, not connected.
    void reset();
    // The link thread's loop: waits for input on `fd` (-1: none, heartbeats only), feeds it to the
    // channel, and sends a heartbeat after every second of waiting; returns once stop is requested.
    void serve(const StopToken &stop, int fd, uint8_t *buf, uint16_t size);

    // ---- requests ----
    // A request frame (type 0) to the unit; nothing when the channel is closed.
    void send(uint8_t code, const uint8_t *payload, uint16_t len);
    bool answered(int index, mcuWait wait);
    // Checks every `everyMs`, `polls` times at most; true at the first check that finds the answer.
    bool pollFor(int index, int polls, mcuWait wait, int everyMs = MCU_POLL_MS);
    // Reset the index, send, poll; 0 when answered in time, else -1 (after the resend, if any).
    int request(const mcuRequest &r, const uint8_t *payload, uint16_t len);

    // ---- connection ----
    void markConnected() { connectStatus = MCU_CONNECTED; }
    bool connected() const { return connectStatus.load() != 0; }
    // Returns the state and leaves it decayed by one step, unless an answer set it meanwhile.
    uint8_t readConnectStatus();

    // ---- state under given names (references below) ----
    mcuProtocolSyncStatus sync;             // coSyncStatus / dlsSyncStatus
    std::atomic<uint8_t> connectStatus {0}; // coMcuConnectStatus / dlsConnectStatus
    std::atomic<int> lineFd {-1};           // mcuUsartFd[index]: CO descriptor, DLS open marker
    std::mutex sendLock;                    // coSendLock / dlsSendLock: one frame at a time
    // coProtocolHandle / dlsProtocolHandle. Opened and closed only while no request runs.
    ApiProtocolHandle *channel = nullptr;

private:
    void heartbeat();
    // Reads what `fd` has and parses it; false when the far end is gone.
    bool readAndParse(int fd, uint8_t *buf, uint16_t size);

    const uint8_t deviceType_;
    const mcuUartIndex index_;
    ServiceThread thread_;
};

extern McuUnit coUnit;
extern McuUnit dlsUnit;

// The unit a frame's `deviceType` names (API_CO, API_DLS); null for any other sender.
McuUnit *unitOfDevice(uint8_t deviceType);
// The unit of UART_MCU_CO or UART_MCU_DLS; null for any other index.
McuUnit *unitAt(int index);

// ---- the given names of the units' state ----
extern mcuProtocolSyncStatus &coSyncStatus;
extern mcuProtocolSyncStatus &dlsSyncStatus;
extern ApiProtocolHandle *&coProtocolHandle;
extern ApiProtocolHandle *&dlsProtocolHandle;
// 255 right after a heartbeat answer; decays on every supervision read (mcu_supervision.h).
extern std::atomic<uint8_t> &coMcuConnectStatus;
extern std::atomic<uint8_t> &dlsConnectStatus;

// mcuUsartFd[UART_MCU_CO] is the CO's serial descriptor, mcuUsartFd[UART_MCU_DLS] 1 once the DLS
// channel is open (-1 before); each entry is the unit's lineFd.
struct mcuUsartFdTable {
    std::atomic<int> &operator[](int index) const;
};
extern const mcuUsartFdTable mcuUsartFd;
