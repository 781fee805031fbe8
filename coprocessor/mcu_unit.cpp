// The co-processor unit type, its two instances and the given names of their state.
#include "mcu_unit.h"

#include "mcu_answers.h"

#include <cerrno>
#include <thread>
#include <unistd.h>

McuUnit coUnit(API_CO, UART_MCU_CO);
McuUnit dlsUnit(API_DLS, UART_MCU_DLS);

// Each reference is bound to a member of an object defined just above in this file, so it refers
// to that unit's live state for the program's lifetime.
mcuProtocolSyncStatus &coSyncStatus = coUnit.sync;
mcuProtocolSyncStatus &dlsSyncStatus = dlsUnit.sync;
ApiProtocolHandle *&coProtocolHandle = coUnit.channel;
ApiProtocolHandle *&dlsProtocolHandle = dlsUnit.channel;
std::atomic<uint8_t> &coMcuConnectStatus = coUnit.connectStatus;
std::atomic<uint8_t> &dlsConnectStatus = dlsUnit.connectStatus;
// The table holds nothing; its operator[] forwards each index to the unit's lineFd.
const mcuUsartFdTable mcuUsartFd {};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto HEARTBEAT_PERIOD = 1s;
// Pause after a failed wait or read, so that a line whose far end is gone does not spin.
constexpr std::chrono::milliseconds LINE_RETRY_PAUSE {100};
constexpr uint32_t MCU_CHANNEL_BUF = 1024; // command and stream buffers of a unit's channel

// Rounding up means a wait never ends before the deadline: 250.3 ms left gives 251. A deadline
// already passed gives 0.
int msUntil(Clock::time_point t)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::atomic<int> &mcuUsartFdTable::operator[](int index) const
{
    // Any index other than UART_MCU_DLS, including invalid ones, gives the CO's descriptor.
    return index == UART_MCU_DLS ? dlsUnit.lineFd : coUnit.lineFd;
}

McuUnit *unitOfDevice(uint8_t deviceType)
{
    if (deviceType == API_CO)
        return &coUnit;
    if (deviceType == API_DLS)
        return &dlsUnit;
    return nullptr;
}

McuUnit *unitAt(int index)
{
    if (index == UART_MCU_CO)
        return &coUnit;
    if (index == UART_MCU_DLS)
        return &dlsUnit;
    return nullptr;
}

// ---- lifecycle ----

bool McuUnit::open(ApiProtocolSendPortFn send)
{
    // Refusing a second open keeps an existing channel from being replaced and lost.
    if (channel)
        return false;
    ApiProtocolRegistHandleinfo reg {};
    reg.ApiProtocolSendPort = send;
    reg.cmdProtocolMax = MCU_CHANNEL_BUF;
    reg.streamRecvMax = MCU_CHANNEL_BUF;
    reg.deviceType = API_ZQ350V2;
    reg.openFlag = 0;
    channel = openApiChannel(&reg);
    if (!channel)
        return false;
    // The handler table is installed after the channel exists, before any thread can parse a frame
    // on it.
    channel->apisPort = loadMcuProtocolFunction();
    return true;
}

bool McuUnit::startThread(const char *name, ServiceThread::Body body) { return thread_.start(name, std::move(body)); }

void McuUnit::stopThread() { thread_.stop(); }

void McuUnit::close()
{
    // The descriptor is marked gone before the channel is closed; reset then clears the records
    // and the connection state.
    lineFd = -1;
    closeApiChannel(channel);
    channel = nullptr;
    reset();
}

void McuUnit::reset()
{
    clearMcuSyncStatus(&sync);
    connectStatus = 0;
}

void McuUnit::serve(const StopToken &stop, int fd, uint8_t *buf, uint16_t size)
{
    auto nextBeat = Clock::now() + HEARTBEAT_PERIOD;
    for (;;) {
        // A result of -1 means stop was requested, 1 means input is waiting, and -2 is treated as
        // line trouble.
        const int r = stop.waitReadable(fd, msUntil(nextBeat));
        if (r == -1)
            return;
        // The deadline is checked after every wake-up, not only on time-outs, so steady traffic on
        // the line cannot hold back the heartbeat.
        if (Clock::now() >= nextBeat) {
            heartbeat();
            nextBeat = Clock::now() + HEARTBEAT_PERIOD;
        }
        // A read that finds the far end gone, or a failed wait, pauses before the next try. The
        // loop ends if stop arrives during that pause.
        const bool lineTrouble = r == -2 || (r == 1 && !readAndParse(fd, buf, size));
        if (lineTrouble && stop.sleepFor(LINE_RETRY_PAUSE))
            return;
    }
}

void McuUnit::heartbeat()
{
    // The channel's handler table or its heartbeat entry may be absent; then nothing is sent.
    if (channel->apisPort && channel->apisPort->protocolCameraHeart)
        channel->apisPort->protocolCameraHeart(channel);
}

bool McuUnit::readAndParse(int fd, uint8_t *buf, uint16_t size)
{
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0) {
        channel->ApiFrameParse(channel, buf, static_cast<uint16_t>(n));
        return true;
    }
    // 0 or EIO: the far end is gone (a pseudo-terminal without its master).
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// ---- requests ----

void McuUnit::send(uint8_t code, const uint8_t *payload, uint16_t len)
{
    // The pointer is read once, so the null check and the call use the same value.
    if (ApiProtocolHandle *ch = channel)
        ch->sendMcuProtocolCameraFrame(ch, code, payload, len);
}

bool McuUnit::answered(int index, mcuWait wait)
{
    const int r = checkMcuSyncStatus(&sync, index);
    // For a result byte of 2, anyAnswer gives true and resultOne gives false. A missing answer
    // reads as -1 and fails both.
    return wait == mcuWait::anyAnswer ? r >= 0 : r == 1;
}

bool McuUnit::pollFor(int index, int polls, mcuWait wait, int everyMs)
{
    // The first check comes only after one sleep, so the default of six polls spends up to 600 ms.
    for (int i = 0; i < polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
        if (answered(index, wait))
            return true;
    }
    return false;
}

int McuUnit::request(const mcuRequest &r, const uint8_t *payload, uint16_t len)
{
    // The reset must come before the send, or an answer left from an earlier request could satisfy
    // this poll.
    resetMcuSyncStatus(&sync, r.index);
    send(r.code, payload, len);
    if (pollFor(r.index, r.polls, r.wait))
        return 0;
    // The resend is not waited for; the call returns -1 either way.
    if (r.resend)
        send(r.code, payload, len);
    return -1;
}

// ---- connection ----

uint8_t McuUnit::readConnectStatus()
{
    uint8_t cur = connectStatus.load();
    // The value is stored shifted only if it is still what was read. A heartbeat answer that sets
    // 255 in between makes the compare fail and is kept. Successive reads give 255, 31, 3, 0.
    connectStatus.compare_exchange_strong(cur, static_cast<uint8_t>(cur >> MCU_CONNECT_DECAY_SHIFT));
    return cur;
}
