// Outstanding requests of the SDK link, each with an eventfd its waiter sleeps on beside its
// StopToken, so that a stop wakes a waiting sender at once.
#include "sdk_pending.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

enum class EntryState { Waiting, Acked, Cancelled };

struct SdkPendingRequests::Entry {
    Entry(uint16_t s, uint8_t set, uint8_t id)
        : seq(s), cmdSet(set), cmdId(id), fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~Entry()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }

    const uint16_t seq;
    const uint8_t cmdSet;
    const uint8_t cmdId;
    const int fd;
    EntryState state = EntryState::Waiting; // under the table's lock
    std::vector<uint8_t> payload;           // the ack's payload once Acked
};

SdkPendingRequests::SdkPendingRequests(std::size_t capacity) : capacity_(capacity) {}

SdkPendingRequests::~SdkPendingRequests() = default;

std::shared_ptr<SdkPendingRequests::Entry> SdkPendingRequests::findLocked(uint16_t seq) const
{
    for (const auto &e : entries_)
        if (e->seq == seq)
            return e;
    return nullptr;
}

uint16_t SdkPendingRequests::nextSeq()
{
    std::lock_guard<std::mutex> g(lock_);
    // At most capacity_ numbers are taken, so this ends well before wrapping around.
    uint16_t seq;
    do
        seq = next_++;
    while (findLocked(seq));
    return seq;
}

bool SdkPendingRequests::add(uint16_t seq, uint8_t cmdSet, uint8_t cmdId)
{
    std::lock_guard<std::mutex> g(lock_);
    if (entries_.size() >= capacity_ || findLocked(seq))
        return false;
    auto e = std::make_shared<Entry>(seq, cmdSet, cmdId);
    if (e->fd < 0)
        return false;
    entries_.push_back(std::move(e));
    return true;
}

bool SdkPendingRequests::complete(const SdkFrameView &frame)
{
    if (frame.header.type != SDK_MSG_ACK)
        return false;
    std::lock_guard<std::mutex> g(lock_);
    auto e = findLocked(frame.header.seq);
    if (!e || e->state != EntryState::Waiting || e->cmdSet != frame.header.cmdSet || e->cmdId != frame.header.cmdId)
        return false;
    e->payload.assign(frame.payload.begin(), frame.payload.end());
    e->state = EntryState::Acked;
    e->wake();
    return true;
}

int SdkPendingRequests::wait(uint16_t seq, int timeoutMs, const StopToken &stop, std::vector<uint8_t> *payload)
{
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> g(lock_);
        e = findLocked(seq);
    }
    if (!e)
        return SDK_ACK_UNKNOWN;
    const int woke = stop.waitReadable(e->fd, timeoutMs);

    std::lock_guard<std::mutex> g(lock_);
    entries_.erase(std::remove(entries_.begin(), entries_.end(), e), entries_.end());
    // An ack that came in while the wait was ending still counts: the peer did answer.
    if (e->state == EntryState::Acked) {
        if (payload)
            *payload = std::move(e->payload);
        return SDK_ACK_OK;
    }
    if (e->state == EntryState::Cancelled)
        return SDK_ACK_CANCELLED;
    if (woke == -1)
        return SDK_ACK_STOPPED;
    if (woke == 0)
        return SDK_ACK_TIMEOUT;
    return SDK_ACK_ERROR;
}

void SdkPendingRequests::drop(uint16_t seq)
{
    std::lock_guard<std::mutex> g(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [seq](const auto &e) { return e->seq == seq; }),
                   entries_.end());
}

void SdkPendingRequests::cancelAll()
{
    std::lock_guard<std::mutex> g(lock_);
    // The entries stay until their senders wait, so that a sender that has not begun waiting yet
    // still learns of the cancellation.
    for (auto &e : entries_) {
        if (e->state == EntryState::Waiting) {
            e->state = EntryState::Cancelled;
            e->wake();
        }
    }
}

std::size_t SdkPendingRequests::outstanding() const
{
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}
