// The virtual trigger-interrupt device: trigger ioctl, strobe and PPS event words.
#include "trigger_device.h"

#include "standin.h"

#include <algorithm>
#include <thread>

namespace {

// The trigger ioctl sleeps this long after pulsing, so each trigger request returns only after 5
// ms.
constexpr auto PULSE_WIDTH = std::chrono::milliseconds(5);
// ppsLoop holds a PPS word back until at least this long after the last strobe.
constexpr auto PPS_AFTER_STROBE = std::chrono::milliseconds(20);
// strobe() waits until at least this long after the last PPS word before it sends.
constexpr auto STROBE_AFTER_PPS = std::chrono::milliseconds(5);
// No notice comes when a client reads its word, so while any word is held, the sender checks again
// at this interval.
constexpr auto HELD_RECHECK = std::chrono::milliseconds(1); // while a reader has not taken its word

// Whole milliseconds from now until `t`, rounded up so that a wait never ends early.
std::chrono::milliseconds until(std::chrono::steady_clock::time_point t)
{
    // Example: 1.2 ms left gives 2 ms; a time already past gives a negative count, which the next
    // line clamps to zero.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

} // namespace

TriggerDevice::TriggerDevice(std::function<void()> pulse) : pulse_(std::move(pulse)) {}

TriggerDevice::~TriggerDevice()
{
    stopPps();
    stopHeldWords();
}

void TriggerDevice::setDevice(VirtualDevice *dev)
{
    // The sender is stopped first so it no longer uses dev_ or held_ while they are swapped; words
    // held for the old device are dropped.
    stopHeldWords();
    {
        std::lock_guard<std::mutex> guard(wordLock_);
        dev_ = dev;
        held_.clear();
        // Cleared so that a new sender's loop runs; a sender is started only when there is a
        // device.
        senderStop_ = false;
    }
    if (dev)
        startStandInThread(sender_, "trig-words", [this](const StopToken &) { sendHeldWords(); });
}

void TriggerDevice::opened(int client)
{
    std::lock_guard<std::mutex> guard(wordLock_);
    opens_.insert(client);
}

void TriggerDevice::closed(int client)
{
    std::lock_guard<std::mutex> guard(wordLock_);
    opens_.erase(client);
    // Dropping the held word keeps the sender from sending to a client that has gone.
    held_.erase(client);
}

int TriggerDevice::ioctl(int, uint64_t request, uint64_t, const std::vector<uint8_t> &, std::vector<uint8_t> &, int &)
{
    ++ioctls_;
    // Any other request succeeds and does nothing.
    if (request == CMD_TRIGGER) {
        if (pulse_)
            pulse_();
        std::this_thread::sleep_for(PULSE_WIDTH); // the driver holds the line high this long
    }
    return 0;
}

void TriggerDevice::strobe()
{
    std::lock_guard<std::mutex> guard(wordLock_);
    // The sleep happens with wordLock_ held, so PPS words and other raises wait too. Example: a
    // PPS word 2 ms ago means a 3 ms sleep.
    auto since = Clock::now() - lastPps_;
    if (since < STROBE_AFTER_PPS)
        std::this_thread::sleep_for(STROBE_AFTER_PPS - since);
    // Lock order is wordLock_ then countLock_; the waiters hold only countLock_.
    counted(strobes_); // before it goes out: whoever reads the word sees it counted
    raise(EVENT_STROBE);
    lastStrobe_ = Clock::now();
}

void TriggerDevice::pps()
{
    std::lock_guard<std::mutex> guard(wordLock_);
    counted(pps_);
    raise(EVENT_PPS);
    lastPps_ = Clock::now();
}

// With wordLock_ held.
void TriggerDevice::raise(uint32_t bit)
{
    if (!dev_)
        return;
    // A client gets its word at once only if it has nothing unread. Otherwise the bit goes into
    // one held word per client, so events that come while the reader is behind are ORed into a
    // single later word.
    for (int client : opens_) {
        if (auto held = held_.find(client); held != held_.end()) {
            held->second |= bit;
        } else if (dev_->unread(client)) {
            held_[client] = bit;
            heldChanged_.notify_all();
        } else {
            dev_->sendEvent(client, &bit, sizeof bit);
        }
    }
}

void TriggerDevice::sendHeldWords()
{
    // The stop comes through senderStop_ under the lock, which the condition variable waits on.
    std::unique_lock<std::mutex> lk(wordLock_);
    while (!senderStop_) {
        for (auto it = held_.begin(); it != held_.end();) {
            // A held word waits until the client has read the one before. If there is no device,
            // the word is dropped.
            if (dev_ && dev_->unread(it->first)) {
                ++it;
                continue;
            }
            if (dev_)
                dev_->sendEvent(it->first, &it->second, sizeof it->second);
            it = held_.erase(it);
        }
        if (held_.empty())
            heldChanged_.wait(lk);
        else
            heldChanged_.wait_for(lk, HELD_RECHECK); // the socket says nothing when it is read
    }
}

void TriggerDevice::stopHeldWords()
{
    {
        std::lock_guard<std::mutex> guard(wordLock_);
        // Setting the flag under the lock means the sender cannot miss the notify between its
        // check and its wait.
        senderStop_ = true;
    }
    heldChanged_.notify_all();
    sender_.stop();
}

uint64_t TriggerDevice::strobes() const
{
    std::lock_guard<std::mutex> guard(countLock_);
    return strobes_;
}

uint64_t TriggerDevice::ppsEdges() const
{
    std::lock_guard<std::mutex> guard(countLock_);
    return pps_;
}

bool TriggerDevice::waitStrobes(uint64_t count, std::chrono::milliseconds limit) const
{
    return waitCount(strobes_, count, limit);
}

bool TriggerDevice::waitPpsEdges(uint64_t count, std::chrono::milliseconds limit) const
{
    return waitCount(pps_, count, limit);
}

void TriggerDevice::counted(uint64_t &counter)
{
    std::lock_guard<std::mutex> guard(countLock_);
    ++counter;
    countChanged_.notify_all();
}

bool TriggerDevice::waitCount(const uint64_t &counter, uint64_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lk(countLock_);
    return countChanged_.wait_for(lk, limit, [&] { return counter >= count; });
}

void TriggerDevice::startPps(std::chrono::milliseconds period)
{
    // Stopping first keeps at most one PPS loop running.
    stopPps();
    startStandInThread(ppsThread_, "pps", [this, period](const StopToken &stop) { ppsLoop(stop, period); });
}

void TriggerDevice::stopPps() { ppsThread_.stop(); }

void TriggerDevice::ppsLoop(const StopToken &stop, std::chrono::milliseconds period)
{
    // The first word is due one period after the start.
    auto next = Clock::now() + period;
    for (;;) {
        if (stop.sleepFor(until(next)))
            return;
        {
            std::unique_lock<std::mutex> words(wordLock_);
            // The lock is released while sleeping so that strobes can go out. The loop checks
            // again because a new strobe may move the hold-back. Example: a strobe at 995 ms with
            // PPS due at 1000 ms moves the PPS word to 1015 ms.
            while (Clock::now() < lastStrobe_ + PPS_AFTER_STROBE) {
                auto fresh = lastStrobe_ + PPS_AFTER_STROBE;
                words.unlock();
                if (stop.sleepFor(until(fresh)))
                    return;
                words.lock();
            }
            counted(pps_);
            raise(EVENT_PPS);
            lastPps_ = Clock::now();
        }
        // Advancing from the schedule, not from the send time, keeps later words on time. Example:
        // a word held to 1015 ms still leaves the next one due at 2000 ms.
        next += period; // on the second, whatever the hold-back cost
    }
}
