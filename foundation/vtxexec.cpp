// The camera's side of the system command server channel.
#include "vtxexec.h"

#include "rootpath.h"
#include "vtxsys_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/select.h>
#include <unistd.h>

namespace {

int requestFd = -1;
int replyFd = -1;
// Each run numbers its requests from its own random start, so that an answer the server still
// had for an earlier run's abandoned request never passes for one of this run's.
uint32_t seqCounter = std::random_device {}();
std::mutex execLock;
VtxSysMsg sendBuf;
VtxSysMsg recvBuf;

// Waits for the reply FIFO; 1 readable, 0 time-out or error.
int waitReply(int timeoutSec)
{
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(replyFd, &set);
        struct timeval tv {
            timeoutSec, 0
        };
        int r = ::select(replyFd + 1, &set, nullptr, nullptr, &tv);
        if (r < 0 && errno == EINTR)
            continue; // a signal is not the end of the wait; the restart is bounded by the next try
        return r > 0 ? 1 : 0;
    }
}

int readReply(uint32_t seq, char (*ack)[VTXEXEC_ROW], int ackMax, int tryHard)
{
    for (;;) {
        if (!waitReply(tryHard ? 5 : 1))
            return EXEC_PIPE_ACK_ERROR;
        std::memset(&recvBuf, 0, sizeof recvBuf);
        ssize_t n = ::read(replyFd, &recvBuf, sizeof recvBuf);
        if (n < 16)
            return EXEC_PIPE_ACK_ERROR;
        if (recvBuf.magic != VTXSYS_MAGIC)
            return EXEC_PIPE_ACK_ERROR;
        if (recvBuf.seq != seq)
            continue; // a late answer to an earlier, timed-out request: drop it and wait again
        if (recvBuf.flags & VTXSYS_FLAG_FAILED)
            return EXEC_CMD_ERROR;
        if (ackMax == 0)
            return 0;
        if (recvBuf.count == 0)
            return EXEC_CMD_SUC_NO_ACK;
        // Items beyond what one read delivered, or beyond the record, are not there to take.
        uint32_t available = static_cast<uint32_t>((n - 16) / sizeof(VtxSysItem));
        uint32_t count = recvBuf.count < available ? recvBuf.count : available;
        int rows = 0;
        for (uint32_t i = 0; i < count && rows < ackMax; ++i) {
            const VtxSysItem &item = recvBuf.items[i];
            if (item.magic != VTXSYS_ITEM_MAGIC)
                return EXEC_CMD_PKT_ERR;
            std::memset(ack[rows], 0, VTXEXEC_ROW);
            std::memcpy(ack[rows], item.text, VTXSYS_ITEM_TEXT);
            ++rows;
        }
        return rows;
    }
}

} // namespace

void vtxExecInit()
{
    std::string replyPath = boardPath(VTXSYS_REPLY_FIFO);
    std::string requestPath = boardPath(VTXSYS_REQUEST_FIFO);
    while (replyFd <= 0 || requestFd <= 0) {
        // Read-write opens never block on a FIFO, whether or not the server has it open yet.
        if (replyFd <= 0)
            replyFd = ::open(replyPath.c_str(), O_RDWR | O_CLOEXEC);
        if (requestFd <= 0)
            requestFd = ::open(requestPath.c_str(), O_RDWR | O_CLOEXEC);
        if (replyFd <= 0 || requestFd <= 0) {
            ::sleep(1);
            std::printf("vtxExecInit error\n");
            std::fflush(stdout);
        }
    }
}

int vtxExec(const char *cmd, int waitAck, char (*ack)[VTXEXEC_ROW], int ackMax, int tryHard)
{
    if (!cmd || std::strlen(cmd) > VTXSYS_ITEM_TEXT)
        return EXEC_PARAMS_ERROR;
    if (ackMax < 0 || (ackMax > 0 && !ack))
        return EXEC_PARAMS_ERROR;

    std::lock_guard<std::mutex> guard(execLock);
    uint32_t seq = seqCounter++;
    std::memset(&sendBuf, 0, sizeof sendBuf);
    sendBuf.magic = VTXSYS_MAGIC;
    sendBuf.seq = seq;
    sendBuf.flags = waitAck ? VTXSYS_FLAG_WANT_ACK : 0;
    sendBuf.count = 1;
    sendBuf.items[0].magic = VTXSYS_ITEM_MAGIC;
    std::memcpy(sendBuf.items[0].text, cmd, std::strlen(cmd));
    // One write of at most PIPE_BUF bytes is atomic, so requests never interleave in the FIFO.
    ssize_t n;
    do {
        n = ::write(requestFd, &sendBuf, sizeof sendBuf);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof sendBuf))
        return EXEC_PIPE_ERROR;
    if (!waitAck)
        return 0;
    return readReply(seq, ack, ackMax, tryHard);
}

int executeManualCommand(const char *cmd, int tryHard) { return vtxExec(cmd, 1, nullptr, 0, tryHard) == 0 ? 0 : -1; }

int getFileCount(const char *cmd)
{
    char row[1][VTXEXEC_ROW];
    if (vtxExec(cmd, 1, row, 1, 1) != 1) {
        std::printf("popen error!\n");
        std::fflush(stdout);
        return -1;
    }
    // Leading digits after any blanks; a row without digits counts as 0.
    const char *p = row[0];
    while (p < row[0] + VTXEXEC_ROW && (*p == ' ' || *p == '\t'))
        ++p;
    long value = 0;
    for (; p < row[0] + VTXEXEC_ROW && *p >= '0' && *p <= '9' && value < 100000000; ++p)
        value = value * 10 + (*p - '0');
    return static_cast<int>(value);
}
