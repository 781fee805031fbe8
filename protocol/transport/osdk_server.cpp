// The drone link's command channel and its three processing threads.
#include "osdk_server.h"

#include "command_set.h"
#include "log.h"
#include "mop_channel_service.h"
#include "service_thread.h"

#include <unistd.h>

std::atomic<ApiProtocolHandle *> advanceApiHandle {nullptr};

namespace {

ServiceThread cmdProc, mediaCmdProc;
ApiProtocolHandle *osdkChannel = nullptr; // owned here; advanceApiHandle points at it while in service

void OsdkCmdProcThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = osdkChannel;
    const int fd = osdkCmdPipeReadFd();
    uint8_t buf[1024];
    for (;;) {
        int r = stop.waitReadable(fd, 1000); // the time-out only re-arms the wait
        if (r < 0)
            return;
        if (r == 0)
            continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            ch->ApiFrameParse(ch, buf, static_cast<uint16_t>(n));
    }
}

void OsdkMediaCmdProcThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = osdkChannel;
    const int fd = osdkStreamPipeReadFd();
    for (;;) {
        if (stop.waitReadable(fd, -1) != 1)
            return;
        ssize_t n = ::read(fd, ch->streamRecv, ch->streamRecvMax);
        if (n <= 0)
            continue;
        uint32_t cmd = 0, frameId = 0;
        if (ch->parseApiFileRecv(ch, ch->streamRecv, static_cast<uint16_t>(n), &cmd, &frameId) != 0)
            continue;
        // The file transfer takes {LINK_FILE_CMD, cmd, frameId} once it plugs in its file object.
        if (!ch->fileObj)
            lg_printf(LG_LOG_ERROR, "osdk media: file command %u (block %u) dropped, no file transfer yet\n", cmd,
                      frameId);
    }
}

} // namespace

ApiProtocolRegistHandleinfo osdkRegistration()
{
    ApiProtocolRegistHandleinfo reg {};
    reg.ApiProtocolSendPort = sendOsdkCmdMsg;
    reg.ApiStreamSendPort = sendOsdkMsg;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = API_ZQ350V2;
    reg.timeOutTick = 10000;
    reg.fileBlockTick = 20000;
    reg.openFlag = API_OPEN_FILE_STREAM | API_OPEN_DUP_FILTER;
    reg.fileTransferFlag = 1;
    reg.fileTransferBlock = 60000;
    return reg;
}

void startOsdkServer()
{
    if (osdkChannel)
        return;
    if (!openOsdkPipes()) {
        lg_printf(LG_LOG_ERROR, "osdk server: cannot make its pipes\n");
        return;
    }
    ApiProtocolRegistHandleinfo reg = osdkRegistration();
    ApiProtocolHandle *ch = openApiChannel(&reg);
    if (!ch) {
        lg_printf(LG_LOG_ERROR, "osdk server: cannot open the command channel\n");
        closeOsdkPipes();
        return;
    }
    loadApisProtocolFunction(ch);
    osdkChannel = ch;
    advanceApiHandle = ch;
    startServiceThread(cmdProc, "OsdkCmdProcThread", OsdkCmdProcThread, __FUNCTION__, __LINE__);
    startServiceThread(mediaCmdProc, "OsdkMediaCmdProcThread", OsdkMediaCmdProcThread, __FUNCTION__, __LINE__);
    lg_printf(LG_LOG_INFO, "startup: OsdkMediaFileTransmitThread not built yet\n");
}

void stopOsdkServer()
{
    mediaCmdProc.stop();
    cmdProc.stop();
    if (!osdkChannel)
        return;
    advanceApiHandle = nullptr;
    closeOsdkPipes(); // the receive tasks drop what still comes
    closeApiChannel(osdkChannel);
    osdkChannel = nullptr;
}
