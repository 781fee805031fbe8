// The drone link's command channel and its three processing threads.
#include "osdk_server.h"

#include "channel_loops.h"
#include "command_set.h"
#include "file_transfer.h"
#include "log.h"
#include "mop_channel_service.h"
#include "service_thread.h"

// Published only after the command table is loaded, so a sender that reads it gets a ready
// channel; the mobile bridge may overwrite it while it runs.
std::atomic<ApiProtocolHandle *> advanceApiHandle {nullptr};

namespace {

ServiceThread cmdProc, mediaCmdProc, fileTransmit;
ApiProtocolHandle *osdkChannel = nullptr; // owned here; advanceApiHandle points at it while in service

void OsdkCmdProcThread(const StopToken &stop) { runCommandLoop(osdkChannel, osdkCmdPipeReadFd(), stop); }

void OsdkMediaCmdProcThread(const StopToken &stop)
{
    runMediaPipeLoop(osdkChannel, osdkStreamPipeReadFd(), stop, "osdk");
}

void OsdkMediaFileTransmitThread(const StopToken &stop) { runFileTransmitLoop(osdkChannel, stop); }

} // namespace

ApiProtocolRegistHandleinfo osdkRegistration() { return cameraRegistration(sendOsdkCmdMsg, sendOsdkMsg, 20000, 60000); }

void startOsdkServer()
{
    // A second start does nothing while the channel is open.
    if (osdkChannel)
        return;
    if (!openOsdkPipes()) {
        lg_printf(LG_LOG_ERROR, "osdk server: cannot make its pipes\n");
        return;
    }
    installApiFileTransfer();
    ApiProtocolRegistHandleinfo reg = osdkRegistration();
    ApiProtocolHandle *ch = openApiChannel(&reg);
    if (!ch) {
        lg_printf(LG_LOG_ERROR, "osdk server: cannot open the command channel\n");
        // osdkChannel stays null, so a later start tries again from the pipes.
        closeOsdkPipes();
        return;
    }
    loadApisProtocolFunction(ch);
    osdkChannel = ch;
    advanceApiHandle = ch;
    startServiceThread(cmdProc, "OsdkCmdProcThread", OsdkCmdProcThread, __FUNCTION__, __LINE__);
    startServiceThread(mediaCmdProc, "OsdkMediaCmdProcThread", OsdkMediaCmdProcThread, __FUNCTION__, __LINE__);
    // The file thread runs only when the channel was opened with a file object.
    if (ch->fileObj)
        startServiceThread(fileTransmit, "OsdkMediaFileTransmitThread", OsdkMediaFileTransmitThread, __FUNCTION__,
                           __LINE__);
}

void stopOsdkServer()
{
    // The threads are stopped in the reverse of their start order, and before the pipes and
    // channel they read are closed.
    fileTransmit.stop();
    mediaCmdProc.stop();
    cmdProc.stop();
    if (!osdkChannel)
        return;
    // Cleared whatever channel it holds, including one the mobile bridge set.
    advanceApiHandle = nullptr;
    closeOsdkPipes(); // the receive tasks drop what still comes
    closeApiChannel(osdkChannel);
    // Null again so startOsdkServer can open a new channel.
    osdkChannel = nullptr;
}
