// The co-processor's serial line: pty, emulator thread, external trigger input and trace files.
#include "co_line.h"

#include "api_protocol.h"
#include "board_line.h"
#include "standin.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

// The request code whose latest payload's first byte triggerType() reads as the trigger type.
constexpr uint8_t CMD_SET_TRIGGER_TYPE = 228;
// External trigger types that pass the input to the trigger output: rising, falling edge, PWM.
constexpr int TYPE_PWM = 2;

} // namespace

CoLine::CoLine(std::string linkPath, std::string traceDir)
    : linkPath_(std::move(linkPath)), traceDir_(std::move(traceDir))
{
}

CoLine::~CoLine() { stop(); }

bool CoLine::start()
{
    // The pty ends are copied even when opening failed, so that stop() closes whatever part was
    // opened, trace files included.
    BoardLineEnds ends;
    const bool opened = openBoardLine(linkPath_, traceDir_, ends);
    master_ = ends.master;
    slave_ = ends.slave;
    slaveName_ = ends.slaveName;
    rx_ = ends.rx;
    tx_ = ends.tx;
    if (!opened)
        return false;
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    reg.deviceType = API_CO;
    listener_ = openApiChannel(&reg);
    if (!listener_)
        return false;
    listener_->owner = this;
    // Counts every frame code the camera sends, whether or not the emulator is plugged, and wakes
    // waitFramesOnLine; the other callback arguments are ignored.
    listener_->apiCmdParseCallBack = [](ApiProtocolHandle *ch, uint8_t, uint8_t code, const uint8_t *, uint16_t) {
        auto *self = static_cast<CoLine *>(ch->owner);
        std::lock_guard<std::mutex> guard(self->lineLock_);
        ++self->onLine_[code];
        self->lineChanged_.notify_all();
    };
    // The firmware file sits two levels above the link: ROOT/dev/ttyS4 gives
    // ROOT/run/board/co-firmware.bin.
    emu_ = mcuEmuCreate(MCU_EMU_CO);
    // The unit's flash, where a firmware transfer's image can be checked from outside.
    mcuEmuSetFirmwareFile(
        emu_, (std::filesystem::path(linkPath_).parent_path().parent_path() / "run/board/co-firmware.bin").string());
    // Delivers the emulator's bytes to the daemon, trying at most 50 times with 1 ms pauses while
    // the pty is full; on a hard write error or after the last try the rest is dropped, and the rx
    // trace records only what was written.
    mcuEmuSetOutput(emu_, [this](const uint8_t *bytes, std::size_t len) {
        std::size_t done = 0;
        for (int tries = 0; done < len && tries < 50; ++tries) {
            ssize_t n = ::write(master_, bytes + done, len - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                ::usleep(1000); // nobody reads the line: its buffer is full
        }
        trace(rx_, bytes, done);
    });
    // run() starts only after the emulator and listener exist, since it uses both from its first
    // pass.
    return startStandInThread(thread_, "co-line", [this](const StopToken &stop) { run(stop); });
}

void CoLine::stop()
{
    // The thread stops first, so run() no longer uses the emulator, listener or master end while
    // they are released.
    thread_.stop();
    if (emu_) {
        mcuEmuDestroy(emu_);
        emu_ = nullptr;
    }
    if (listener_) {
        closeApiChannel(listener_);
        listener_ = nullptr;
    }
    for (int *fd : {&master_, &slave_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // A slave name means start() got that far, so only then is the link removed; clearing the name
    // keeps a second stop(), such as the destructor's after an explicit one, from unlinking again.
    if (!slaveName_.empty()) {
        ::unlink(linkPath_.c_str());
        slaveName_.clear();
    }
    // Held so no trace() write runs while the files are being closed.
    std::lock_guard<std::mutex> guard(traceLock_);
    for (std::FILE **f : {&rx_, &tx_}) {
        if (*f)
            std::fclose(*f);
        *f = nullptr;
    }
}

void CoLine::trace(std::FILE *f, const uint8_t *bytes, std::size_t len)
{
    // Without a trace folder the files stay null and nothing is written.
    if (!f || !len)
        return;
    std::lock_guard<std::mutex> guard(traceLock_);
    std::fwrite(bytes, 1, len, f);
    std::fflush(f); // readable by outside checks while the board runs
}

void CoLine::run(const StopToken &stop)
{
    uint8_t buf[4096];
    for (;;) {
        // Negative means a stop was asked; 1 means the master has bytes; any other result falls
        // through, so mcuEmuTick still runs after every wait.
        int r = stop.waitReadable(master_, 10); // the unit's reports and delayed answers need ticks
        if (r < 0)
            return;
        if (r == 1) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                trace(tx_, buf, static_cast<std::size_t>(n));
                // The listener gets at most 1024 bytes per call, the cmdProtocolMax set in
                // start(), which also keeps each length within uint16_t; a full 4096-byte read
                // makes four calls.
                for (ssize_t at = 0; at < n; at += 1024)
                    processProtocolStream(listener_, buf + at, static_cast<uint16_t>(std::min<ssize_t>(n - at, 1024)));
                mcuEmuFeed(emu_, buf, static_cast<std::size_t>(n)); // an unplugged unit ignores them
            }
        }
        mcuEmuTick(emu_);
    }
}

void CoLine::setTriggerOutput(std::function<void()> out)
{
    std::lock_guard<std::mutex> guard(outLock_);
    triggerOut_ = std::move(out);
}

int CoLine::triggerType() const
{
    if (!emu_)
        return -1;
    mcuEmuState st = mcuEmuGetState(emu_);
    const auto &last = st.last[CMD_SET_TRIGGER_TYPE];
    // -1 when no 228 request has arrived or its payload was empty; otherwise the payload's first
    // byte.
    return st.received[CMD_SET_TRIGGER_TYPE] && !last.empty() ? last[0] : -1;
}

bool CoLine::externalSignal()
{
    if (!connected_)
        return false;
    int type = triggerType();
    // Only types 0 to 2 pass the edge; it counts as passed even when no output is installed.
    if (type < 0 || type > TYPE_PWM)
        return false; // off, internal, or never programmed
    std::lock_guard<std::mutex> guard(outLock_);
    if (triggerOut_)
        triggerOut_();
    return true;
}

void CoLine::setConnected(bool plugged)
{
    // Stored even without an emulator, so externalSignal() honours an unplugged unit before
    // start().
    connected_ = plugged;
    if (emu_)
        mcuEmuSetConnected(emu_, plugged);
}

void CoLine::setAltitude(float metres)
{
    if (emu_)
        mcuEmuSetAltitude(emu_, metres);
}

void CoLine::setWeather(float groundPressurePa)
{
    if (emu_)
        mcuEmuSetWeather(emu_, groundPressurePa);
}

void CoLine::setBoardTemperature(float celsius)
{
    if (emu_)
        mcuEmuSetBoardTemperature(emu_, celsius);
}

mcuEmuState CoLine::state() const { return emu_ ? mcuEmuGetState(emu_) : mcuEmuState {}; }

bool CoLine::waitFrames(uint8_t code, int count, std::chrono::milliseconds limit) const
{
    return emu_ && mcuEmuWaitFrames(emu_, code, count, limit);
}

bool CoLine::waitSent(uint8_t code, int count, std::chrono::milliseconds limit) const
{
    return emu_ && mcuEmuWaitSent(emu_, code, count, limit);
}

unsigned CoLine::framesOnLine(uint8_t code) const
{
    std::lock_guard<std::mutex> guard(lineLock_);
    return onLine_[code];
}

bool CoLine::waitFramesOnLine(uint8_t code, int count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lk(lineLock_);
    // Compared as long long so a zero or negative count is met at once instead of being converted
    // to unsigned; onLine_ is read only under lineLock_, which the listener's callback also holds.
    return lineChanged_.wait_for(lk, limit, [&] { return static_cast<long long>(onLine_[code]) >= count; });
}
