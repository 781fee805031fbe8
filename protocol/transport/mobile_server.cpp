// The mobile-application bridge's channel, threads and send ports.
#include "mobile_server.h"

#include "channel_loops.h"
#include "command_set.h"
#include "data_transmission.h"
#include "file_transfer.h"
#include "log.h"
#include "osdk_server.h"
#include "sdk_data_channel.h"
#include "service_thread.h"
#include "trigger_mode.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds HEARTBEAT_PERIOD {1000};
// The on-line counter's value after a parsed frame. Halved on each beat it goes 31, 15, 7, 3, 1,
// 0, so the ground station reads off line on the fifth beat without frames.
constexpr uint8_t ONLINE_TICKS = 31;
// An answer's length is sent as one byte, hence the cast to uint8_t in sendMsdkMsg once this bound
// is checked.
constexpr uint16_t LOW_SPEED_MAX = 255;

ApiProtocolHandle *mobileChannel = nullptr;
ServiceThread cmdProc, mediaCmdProc, fileTransmit;
std::mutex sendLock;
// Set by the command thread as it starts and cleared by stopMobileSdkServer after the threads end;
// both send ports refuse with -1 while it is false.
std::atomic<bool> ready {false};
// Atomic because mobileOnlineTick reads it from outside the command thread while that thread
// writes it.
std::atomic<uint8_t> MobileOnlineTick {0};

void mobileSdkCmdProcThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = mobileChannel;
    // Raised before the loop runs, so answers sent by handlers are accepted.
    ready = true;
    auto beat = [ch] {
        if (ch->apisPort && ch->apisPort->protocolCameraHeart)
            ch->apisPort->protocolCameraHeart(ch);
        // Halves the counter on every beat, for example 31 to 15; once it reaches 0 the
        // ground-station type goes to 0.
        uint8_t tick = static_cast<uint8_t>(MobileOnlineTick.load() >> 1);
        MobileOnlineTick = tick;
        setGSAppType(tick ? 1 : 0);
    };
    auto parsed = [](int frames) {
        if (frames > 0)
            MobileOnlineTick = ONLINE_TICKS;
    };
    runCommandLoop(ch, mobileSdkCmdPipeReadFd(), stop, HEARTBEAT_PERIOD, beat, parsed);
}

void mobileSdkMediaCmdProcThread(const StopToken &stop)
{
    runMediaPipeLoop(mobileChannel, mobileSdkStreamPipeReadFd(), stop, "mobile");
}

} // namespace

void startMobileSdkServer()
{
    if (mobileChannel)
        return;
    if (!openMobileSdkPipes()) {
        lg_printf(LG_LOG_ERROR, "mobile bridge: cannot make its pipes\n");
        return;
    }
    installApiFileTransfer();
    ApiProtocolRegistHandleinfo reg = cameraRegistration(sendMsdkMsg, sendMsdkStream, 20000, 55000);
    mobileChannel = openApiChannel(&reg);
    if (!mobileChannel) {
        lg_printf(LG_LOG_ERROR, "mobile bridge: cannot open the command channel\n");
        // mobileChannel stays null, so a later start tries again from the pipes.
        closeMobileSdkPipes();
        return;
    }
    loadApisProtocolFunction(mobileChannel);
    // Takes the shared handle from whichever channel held it; stopMobileSdkServer gives it up only
    // if it still points here.
    advanceApiHandle = mobileChannel;
    startServiceThread(cmdProc, "mobileSdkCmdProcThread", mobileSdkCmdProcThread, __FUNCTION__, __LINE__);
    startServiceThread(mediaCmdProc, "mobileSdkMediaCmdProcThread", mobileSdkMediaCmdProcThread, __FUNCTION__,
                       __LINE__);
    if (mobileChannel->fileObj)
        startServiceThread(
            fileTransmit, "mobileSdkMediaFileTransmitThread",
            [](const StopToken &stop) { runFileTransmitLoop(mobileChannel, stop); }, __FUNCTION__, __LINE__);
}

void stopMobileSdkServer()
{
    // The threads stop before the pipes and channel they use are closed.
    fileTransmit.stop();
    mediaCmdProc.stop();
    cmdProc.stop();
    ready = false;
    if (!mobileChannel)
        return;
    ApiProtocolHandle *expected = mobileChannel;
    // Clears the shared handle only when it is still this channel, leaving one set by another
    // transport in place.
    advanceApiHandle.compare_exchange_strong(expected, nullptr);
    closeMobileSdkPipes();
    closeApiChannel(mobileChannel);
    mobileChannel = nullptr;
    MobileOnlineTick = 0;
}

ApiProtocolHandle *mobileSdkChannel() { return mobileChannel; }

int sendMsdkMsg(const uint8_t *bytes, uint16_t n)
{
    if (!ready)
        return -1;
    if (n > LOW_SPEED_MAX) {
        // One low-speed message carries at most 255 bytes (its length is one byte): cut short, the
        // frame would reach the application damaged.
        lg_printf(LG_LOG_ERROR, "sendMsdkMsg: a %u-byte frame does not fit one low-speed message\n", n);
        return -1;
    }
    std::lock_guard<std::mutex> g(sendLock);
    // A failed send is only printed; the caller still gets 0.
    if (DjiLowSpeedDataChannel_SendData(DJI_CHANNEL_ADDRESS_MASTER_RC_APP, bytes, static_cast<uint8_t>(n)) != 0)
        std::printf("sendMsdkMsg error.\n");
    return 0;
}

int sendMsdkStream(const uint8_t *bytes, uint32_t n)
{
    if (!ready)
        return -1;
    if (n > UINT16_MAX) {
        lg_printf(LG_LOG_ERROR, "sendMsdkStream: a %u-byte block is more than the data stream takes at once\n", n);
        return -1;
    }
    return DjiHighSpeedDataChannel_SendDataStreamData(bytes, static_cast<uint16_t>(n)) == 0 ? 0 : -1;
}

uint8_t mobileOnlineTick() { return MobileOnlineTick; }
