// The upgrade switch, network set-up and the trigger device's SIGIO hook.
#include "startup.h"

#include "devio.h"
#include "flash_flag.h"
#include "log.h"
#include "service_thread.h"
#include "vtxexec.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t trigFd = -1;

// The PPS relay: the handler notes the edge's time and wakes the relay, which runs the time
// synchronisation's pulse hook outside the signal (it takes locks and prints).
std::atomic<int> ppsEvent {-1};
std::atomic<int64_t> ppsEdgeNs {0};
static_assert(std::atomic<int64_t>::is_always_lock_free);
void (*ppsHook)(uint64_t) = nullptr;
ServiceThread ppsRelay;

int64_t monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sigioHandler(int)
{
    int saved = errno;
    uint32_t word = 0;
    if (trigFd >= 0 && dev_read(trigFd, &word, sizeof word) == static_cast<ssize_t>(sizeof word)) {
        if (word & 1)
            noteStrobe();
        if ((word & 2) && ppsEvent >= 0) {
            ppsEdgeNs.store(monotonicNs());
            uint64_t one = 1;
            ssize_t ignored = ::write(ppsEvent, &one, sizeof one);
            (void)ignored;
        }
    }
    errno = saved;
}

void relayPps(const StopToken &stop)
{
    for (;;) {
        int r = stop.waitReadable(ppsEvent, -1);
        if (r != 1)
            return;
        uint64_t edges = 0;
        if (::read(ppsEvent, &edges, sizeof edges) != static_cast<ssize_t>(sizeof edges))
            continue;
        int64_t age = monotonicNs() - ppsEdgeNs.load();
        ppsHook(static_cast<uint64_t>(age > 0 ? age / 1000 : 0));
    }
}

} // namespace

bool upgradeRequested(int psdkResult, int argc, const char *const *argv)
{
    return psdkResult == 0 && argc == 3 && argv[1] && argv[1][0] == '1';
}

std::optional<std::string> macForCommandLine(const std::string &mac)
{
    // Six groups of one or two hexadecimal digits (the production line stores them without
    // leading zeros), written back as six pairs: nothing else ever reaches the shell.
    unsigned bytes[6];
    int used = 0;
    if (mac.size() > 17 ||
        std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &used) != 6 ||
        static_cast<std::size_t>(used) != mac.size())
        return std::nullopt;
    for (char c : mac)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':')
            return std::nullopt;
    char out[18];
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return std::string(out);
}

int setCameraIpWithMac(const std::string &mac)
{
    char cmd[96 + 1];
    int result = 0;
    if (std::optional<std::string> checked = macForCommandLine(mac)) {
        std::snprintf(cmd, sizeof cmd, "ifconfig eth1 hw ether %s", checked->c_str());
        executeManualCommand("ifconfig eth1 down", 1);
        if (executeManualCommand(cmd, 1) != 0) {
            lg_printf(LG_LOG_ERROR, "Failed to set camera hw address\n");
            result = -1;
        }
    } else {
        lg_printf(LG_LOG_ERROR, "Failed to set camera hw address: \"%.40s\" is not a MAC address\n", mac.c_str());
        result = -1;
    }
    // The interface was taken down above: it comes back up with its fixed address even when the
    // MAC could not be set, or the camera would be unreachable on the wire until the next start.
    executeManualCommand("ifconfig eth1 up", 1);
    std::snprintf(cmd, sizeof cmd, "ifconfig eth1 %s", CAMERA_IP);
    if (executeManualCommand(cmd, 1) != 0) {
        lg_printf(LG_LOG_ERROR, "Failed to set camera ip address\n");
        result = -1;
    }
    return result;
}

int key_signal_init(void (*onPps)(uint64_t ageUs))
{
    if (onPps && ppsEvent < 0) {
        ppsEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ppsHook = onPps;
        if (ppsEvent >= 0 && !ppsRelay.start("ppsRelay", relayPps)) {
            ::close(ppsEvent);
            ppsEvent = -1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = sigioHandler;
    sigemptyset(&sa.sa_mask);
    // Every strobe raises SIGIO in whichever thread runs; a blocking read elsewhere (message
    // boxes, serial lines) must carry on rather than fail with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGIO, &sa, nullptr);

    int fd = dev_open(TRIGGER_DEV, O_RDWR);
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "open pwmkey error!\n");
        return 0;
    }
    // Reads in the handler must never block the thread that the signal interrupts.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    trigFd = fd;
    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
    return 0;
}

void key_signal_close()
{
    int fd = trigFd;
    if (fd >= 0) {
        // Handler first: a signal raised between these steps finds no descriptor and does nothing.
        trigFd = -1;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC);
        dev_close(fd);
    }
    ppsRelay.stop();
    // The handler has no descriptor any more, so nothing writes to the relay's event now.
    if (ppsEvent >= 0)
        ::close(ppsEvent);
    ppsEvent = -1;
}

int triggerDeviceFd() { return trigFd; }
