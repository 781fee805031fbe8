// The upgrade switch, network set-up and the trigger device's SIGIO hook.
#include "startup.h"

#include "devio.h"
#include "flash_flag.h"
#include "log.h"
#include "vtxexec.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t trigFd = -1;

void sigioHandler(int)
{
    int saved = errno;
    uint32_t word = 0;
    if (trigFd >= 0 && dev_read(trigFd, &word, sizeof word) == static_cast<ssize_t>(sizeof word) && (word & 1))
        setFlashFlag(true);
    errno = saved;
}

} // namespace

bool upgradeRequested(int psdkResult, int argc, const char *const *argv)
{
    return psdkResult == 0 && argc == 3 && argv[1] && argv[1][0] == '1';
}

int setCameraIpWithMac(const std::string &mac)
{
    char cmd[96 + 1];
    std::snprintf(cmd, sizeof cmd, "ifconfig eth1 hw ether %s", mac.c_str());
    executeManualCommand("ifconfig eth1 down", 1);
    if (executeManualCommand(cmd, 1) != 0) {
        lg_printf(LG_LOG_ERROR, "Failed to set camera hw address\n");
        return -1;
    }
    executeManualCommand("ifconfig eth1 up", 1);
    std::snprintf(cmd, sizeof cmd, "ifconfig eth1 %s", CAMERA_IP);
    if (executeManualCommand(cmd, 1) != 0) {
        lg_printf(LG_LOG_ERROR, "Failed to set camera ip address\n");
        return -1;
    }
    return 0;
}

int key_signal_init()
{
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
    if (fd < 0)
        return;
    // Handler first: a signal raised between these steps finds no descriptor and does nothing.
    trigFd = -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC);
    dev_close(fd);
}

int triggerDeviceFd() { return trigFd; }
