// The transports' shared registration and processing loops.
#include "channel_loops.h"

#include "file_transfer.h"
#include "log.h"

#include <algorithm>
#include <unistd.h>

ApiProtocolRegistHandleinfo cameraRegistration(ApiProtocolSendPortFn commandPort, ApiStreamSendPortFn streamPort,
                                               uint32_t fileBlockTickUs, uint32_t fileTransferBlock)
{
    ApiProtocolRegistHandleinfo reg {};
    reg.ApiProtocolSendPort = commandPort;
    reg.ApiStreamSendPort = streamPort;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = API_ZQ350V2;
    reg.timeOutTick = 10000;
    reg.fileBlockTick = fileBlockTickUs;
    reg.openFlag = API_OPEN_FILE_STREAM | API_OPEN_DUP_FILTER;
    reg.fileTransferFlag = 1;
    reg.fileTransferBlock = fileTransferBlock;
    return reg;
}

// Wakes for data or for the next tick, whichever comes first, so a beat runs on time even while
// bytes keep arriving.
void runCommandLoop(ApiProtocolHandle *ch, int fd, const StopToken &stop, std::chrono::milliseconds period,
                    const std::function<void()> &beat, const std::function<void(int)> &parsed)
{
    using Clock = std::chrono::steady_clock;
    // Without a beat the wait still wakes once a second: the time-out only re-arms it.
    const std::chrono::milliseconds wait = period.count() > 0 ? period : std::chrono::milliseconds(1000);
    Clock::time_point next = Clock::now() + wait;
    uint8_t buf[1024];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // Clamps an overdue deadline to a zero wait, so a late beat fires at once; -1 means stop
        // was asked.
        int r = stop.waitReadable(fd, static_cast<int>(std::max<long long>(0, left)));
        if (r == -1)
            return;
        if (Clock::now() >= next) {
            // Steps the deadline from its previous value, not from now, so reads never push the
            // beat back; a thread running late catches up with quick ticks.
            next += wait;
            if (period.count() > 0 && beat)
                beat();
        }
        if (r != 1)
            continue;
        // A read error or end of data is skipped here rather than ending the loop; only stop ends
        // it.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        // At most 1024 bytes are read, so the cast to uint16_t cannot truncate.
        int frames = ch->ApiFrameParse(ch, buf, static_cast<uint16_t>(n));
        if (parsed)
            parsed(frames);
    }
}

bool handMediaBytes(ApiProtocolHandle *ch, ssize_t n, const char *who)
{
    uint32_t cmd = 0, frameId = 0;
    // A failed or empty read (n <= 0) returns false without parsing, as does a parse that finds no
    // command.
    if (n <= 0 || ch->parseApiFileRecv(ch, ch->streamRecv, static_cast<uint16_t>(n), &cmd, &frameId) == 0)
        return false;
    if (!postApiFileCommand(ch, cmd, frameId))
        lg_printf(LG_LOG_ERROR, "%s media: file command %u (block %u) dropped, no file transfer\n", who, cmd, frameId);
    return true;
}

void runMediaPipeLoop(ApiProtocolHandle *ch, int fd, const StopToken &stop, const char *who)
{
    for (;;) {
        // Waits without a time limit; any result other than readable, including stop, ends the
        // loop.
        if (stop.waitReadable(fd, -1) != 1)
            return;
        handMediaBytes(ch, ::read(fd, ch->streamRecv, ch->streamRecvMax), who);
    }
}

void runFileTransmitLoop(ApiProtocolHandle *ch, const StopToken &stop)
{
    ApiFileTransferControl *f = ch->fileObj;
    // sleepFor returns true once stop is asked, so every turn pauses 10 ms and then checks for
    // stop.
    while (!stop.sleepFor(std::chrono::milliseconds(10))) {
        lg_printf(LG_LOG_DEBUG, "advance find file...\n");
        if (f->TryfindFile(f)) {
            f->startTransfer(f, stop);
            // After a transfer, looks for another queued file before waiting for a new one.
            continue;
        }
        lg_printf(LG_LOG_DEBUG, "advance fild file null\n");
        // A false return from the wait ends the loop.
        if (!f->waitNewFile(f, stop))
            return;
        lg_printf(LG_LOG_DEBUG, "3333333333333333\n");
    }
}
