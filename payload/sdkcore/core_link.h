// The core's end of the SDK serial line: the UART opened through the registered table, a reader
// task (created through the registered OSAL table) that feeds the frame decoder, hands acks to
// the ack table and pushes to the handler of their command set, and the request and push calls
// the SDK's modules make. Internal to the core.
#pragma once

#include "sdk_commands.h"
#include "sdk_frame.h"
#include "sdk_pending.h"
#include "sdk_platform.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

class CoreLink {
public:
    using PushHandler = std::function<void(const SdkFrameView &)>;

    CoreLink() = default;
    CoreLink(const CoreLink &) = delete;
    CoreLink &operator=(const CoreLink &) = delete;

    // Opens UART 0 at `baud` and starts the reader. 0 or a T_DjiReturnCode.
    uint64_t open(uint32_t baud);
    // Stops the reader, ends the requests in flight (236 for their senders) and closes the UART.
    void close();
    bool isOpen() const;

    // Sends a request and waits for its ack (`tries` times `timeoutMs` at most). On an ack with
    // result OK returns 0 and copies what follows the result byte into `answer` (when given);
    // a refusal maps to 227 (bad request), 228 (unsupported, not ready) or 258 (no data);
    // 224 without an ack; 236 when the line is closed or refuses the bytes.
    uint64_t request(uint8_t cmdSet, uint8_t cmdId, std::span<const uint8_t> payload,
                     std::vector<uint8_t> *answer = nullptr, int timeoutMs = 300, int tries = 3);
    // Sends a push (no ack): 0, or 236 when the line is closed or refuses the bytes.
    uint64_t push(uint8_t cmdSet, uint8_t cmdId, std::span<const uint8_t> payload);
    // The handler of the pushes of one command set (an empty function removes it). Handlers run on
    // the reader task.
    void setPushHandler(uint8_t cmdSet, PushHandler handler);

    SdkDecoderStats decoderStats() const;

private:
    static void *readerTask(void *self);
    void readLoop();
    void onFrame(const SdkFrameView &f);
    uint64_t writeFrame(const SdkFrameHeader &h, std::span<const uint8_t> payload);

    mutable std::mutex stateLock_; // open_, uart_, handlers_, stats_
    bool open_ = false;
    T_DjiHalUartHandler uartOps_ {};
    T_DjiOsalHandler osal_ {};
    T_DjiUartHandle uart_ = nullptr;
    T_DjiTaskHandle reader_ = nullptr;
    std::mutex writeLock_; // one frame on the line at a time
    SdkPendingRequests pending_ {64};
    SdkFrameDecoder decoder_; // the reader's alone
    SdkDecoderStats stats_;
    PushHandler handlers_[SDK_SET_COUNT];
};

// The one link of the process.
CoreLink &coreLink();
// A refusal's SdkResult as a T_DjiReturnCode.
uint64_t sdkResultCode(uint8_t result);
