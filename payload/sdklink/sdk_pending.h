// Matching of acks to requests on the SDK link: the sender registers a request's sequence number
// before writing the frame, the link's reader hands every ack it decodes to the table, and the
// sender waits for its ack with a time-out and its thread's StopToken. Sending and reading are the
// link's business; this only pairs the two.
#pragma once

#include "sdk_frame.h"
#include "service_thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Results of SdkPendingRequests::wait.
constexpr int SDK_ACK_OK = 0;
constexpr int SDK_ACK_TIMEOUT = -1;
constexpr int SDK_ACK_STOPPED = -2;   // the waiter's StopToken was stopped
constexpr int SDK_ACK_UNKNOWN = -3;   // no such request was registered (or it was already waited for)
constexpr int SDK_ACK_CANCELLED = -4; // cancelAll(): the link closed
constexpr int SDK_ACK_ERROR = -5;     // the table could not wait (descriptor trouble)

class SdkPendingRequests {
public:
    // At most `capacity` requests outstanding at once (no more than 4096).
    explicit SdkPendingRequests(std::size_t capacity = 64);
    ~SdkPendingRequests();
    SdkPendingRequests(const SdkPendingRequests &) = delete;
    SdkPendingRequests &operator=(const SdkPendingRequests &) = delete;

    // A fresh sequence number for a request (wraps at 65535; skips numbers still pending).
    uint16_t nextSeq();
    // Registers a request before it is sent; its ack must echo `cmdSet`, `cmdId` and `seq`. False
    // when the sequence number is already outstanding or the table is full.
    bool add(uint16_t seq, uint8_t cmdSet, uint8_t cmdId);
    // The reader's side: true when `frame` is the ack of an outstanding request, whose waiter is
    // then woken with a copy of the payload. A second ack of the same request is not matched.
    bool complete(const SdkFrameView &frame);
    // Waits up to `timeoutMs` for the ack of `seq` (negative: no limit but the token), copying its
    // payload into `payload` when given. The request is forgotten whatever the outcome, so a late
    // ack is not matched. Returns one of the SDK_ACK_ codes.
    int wait(uint16_t seq, int timeoutMs, const StopToken &stop, std::vector<uint8_t> *payload = nullptr);
    // Forgets a request without waiting (one that could not be sent).
    void drop(uint16_t seq);
    // Ends every outstanding request: its sender's wait (begun or not) returns SDK_ACK_CANCELLED.
    // One sender waits for each request; the table must outlive the waits.
    void cancelAll();
    // Requests registered and not yet waited for.
    std::size_t outstanding() const;

private:
    struct Entry;
    std::shared_ptr<Entry> findLocked(uint16_t seq) const;

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::size_t capacity_;
    uint16_t next_ = 0;
};
