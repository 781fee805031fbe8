// The DLS link through the drone's low-speed channel: pieces out, pipe in, and its thread.
#include "dls_channel.h"

#include "mcu_ports.h"
#include "mcu_unit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t DLS_PIECE_MAX = 255; // the drone's channel takes at most this much per call
constexpr auto DLS_PIECE_PAUSE = 100ms; // and needs this much time between calls
constexpr int DLS_LINK_OPEN = 1;        // mcuUsartFd marker of an open DLS link
constexpr int PIPE_READ = 0;
constexpr int PIPE_WRITE = 1;

std::atomic<int> mcuCmdPipeFd[2] = {-1, -1};
// Held across each write to the pipe and the closing of its write end: the drone link's receive
// task may be writing while the camera shuts the link down, and a descriptor closed under a write
// could be reused by anything opened next.
std::mutex pipeWriteLock;

bool openDlsPipe()
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    // A stalled reader costs the drone link's task DLS bytes, never its progress.
    ::fcntl(p[PIPE_WRITE], F_SETFL, ::fcntl(p[PIPE_WRITE], F_GETFL) | O_NONBLOCK);
    mcuCmdPipeFd[PIPE_READ] = p[PIPE_READ];
    mcuCmdPipeFd[PIPE_WRITE] = p[PIPE_WRITE];
    return true;
}

void closeFd(std::atomic<int> &fd)
{
    const int f = fd.exchange(-1);
    if (f >= 0)
        ::close(f);
}

} // namespace

void dlsCmdProcThread(const StopToken &stop)
{
    uint8_t dlsCmdProcBuf[MCU_RX_BUF];
    dlsUnit.serve(stop, mcuCmdPipeFd[PIPE_READ], dlsCmdProcBuf, sizeof dlsCmdProcBuf);
}

int startDlsCommServer()
{
    if (dlsUnit.isOpen() || !openDlsPipe())
        return -1;
    if (!dlsUnit.open(sendDlsData)) {
        closeDlsPipe();
        return -1;
    }
    dlsUnit.lineFd = DLS_LINK_OPEN;
    if (!dlsUnit.startThread("dlsCmdProcThread", dlsCmdProcThread)) {
        dlsUnit.close();
        closeDlsPipe();
        return -1;
    }
    return 0;
}

void closeDlsPipe()
{
    {
        std::lock_guard<std::mutex> guard(pipeWriteLock);
        closeFd(mcuCmdPipeFd[PIPE_WRITE]);
    }
    closeFd(mcuCmdPipeFd[PIPE_READ]);
}

int sendDlsData(const uint8_t *bytes, uint16_t len)
{
    std::lock_guard<std::mutex> guard(dlsUnit.sendLock);
    const mcuExternalPorts ports = getMcuExternalPorts();
    if (!ports.dataTransmitReady || ports.dataTransmitReady() <= 0 || !ports.lowSpeedDataSend)
        return -1;
    while (len > 0) {
        const uint8_t piece = static_cast<uint8_t>(std::min(len, DLS_PIECE_MAX));
        ports.lowSpeedDataSend(bytes, piece);
        bytes += piece;
        len = static_cast<uint16_t>(len - piece);
        std::this_thread::sleep_for(DLS_PIECE_PAUSE);
    }
    return 0;
}

int sendMcuCmdMsgToPipe(const uint8_t *bytes, uint16_t len)
{
    std::lock_guard<std::mutex> guard(pipeWriteLock);
    const int fd = mcuCmdPipeFd[PIPE_WRITE];
    if (fd < 0 || !bytes)
        return -1;
    const ssize_t n = ::write(fd, bytes, len);
    return n == len ? 0 : -1;
}
