// The virtual trigger-interrupt device: trigger ioctl, strobe and PPS event words.
#include "trigger_device.h"

namespace {

constexpr auto PULSE_WIDTH = std::chrono::milliseconds(5);
constexpr auto PPS_AFTER_STROBE = std::chrono::milliseconds(20);
constexpr auto STROBE_AFTER_PPS = std::chrono::milliseconds(5);

} // namespace

TriggerDevice::TriggerDevice(std::function<void()> pulse) : pulse_(std::move(pulse)) {}

TriggerDevice::~TriggerDevice()
{
    stopPps();
}

int TriggerDevice::ioctl(int, uint64_t request, uint64_t, const std::vector<uint8_t> &, std::vector<uint8_t> &, int &)
{
    ++ioctls_;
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
    auto since = Clock::now() - lastPps_;
    if (since < STROBE_AFTER_PPS)
        std::this_thread::sleep_for(STROBE_AFTER_PPS - since);
    const uint32_t word = EVENT_STROBE;
    if (dev_)
        dev_->broadcast(&word, sizeof word);
    lastStrobe_ = Clock::now();
    ++strobes_;
}

void TriggerDevice::startPps(std::chrono::milliseconds period)
{
    stopPps();
    {
        std::lock_guard<std::mutex> guard(ppsLock_);
        ppsStop_ = false;
    }
    ppsThread_ = std::thread([this, period] { ppsLoop(period); });
}

void TriggerDevice::stopPps()
{
    {
        std::lock_guard<std::mutex> guard(ppsLock_);
        ppsStop_ = true;
    }
    ppsWake_.notify_all();
    if (ppsThread_.joinable())
        ppsThread_.join();
}

void TriggerDevice::ppsLoop(std::chrono::milliseconds period)
{
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lk(ppsLock_);
    for (;;) {
        if (ppsWake_.wait_until(lk, next, [this] { return ppsStop_; }))
            return;
        lk.unlock();
        {
            std::unique_lock<std::mutex> words(wordLock_);
            while (Clock::now() < lastStrobe_ + PPS_AFTER_STROBE) {
                auto fresh = lastStrobe_ + PPS_AFTER_STROBE;
                words.unlock();
                std::this_thread::sleep_until(fresh);
                words.lock();
            }
            const uint32_t word = EVENT_PPS;
            if (dev_)
                dev_->broadcast(&word, sizeof word);
            lastPps_ = Clock::now();
            ++pps_;
        }
        lk.lock();
        next += period; // on the second, whatever the hold-back cost
    }
}
