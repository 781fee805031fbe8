// The reliable data channels' start service, receive tasks, pipes and send ports.
#include "mop_channel_service.h"

#include "byte_pipe.h"
#include "log.h"
#include "sdk_mop_channel.h"
#include "sdk_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

// The media receive task raises this once an accepted controller has its receive buffer, and again
// after each received message. It lowers it when the connection ends. sendOsdkMsg refuses to send
// unless it is 1, and resetMopChannelService zeroes both flags.
std::atomic<int> s_testMopChannelConnected {0};
std::atomic<int> s_testMopChannelConnected2 {0};

namespace {

// Stack size given to TaskCreate for the start-service task and for both receive tasks.
constexpr uint32_t TASK_STACK = 2048;
// The wait before the first listen, between bind attempts, after a failed accept and after a
// controller closes its connection.
constexpr uint32_t RETRY_MS = 3000;

// Listening and accepted handles of the media (49152) and command (49153) channels. Atomic: the
// senders read them on their own threads while the receive task replaces them.
std::atomic<T_DjiMopChannelHandle> s_testMopChannelNormalHandle {nullptr};
// The accepted handle the send ports write to; serve sets it before raising the connected flag and
// clears it after lowering the flag.
std::atomic<T_DjiMopChannelHandle> s_testMopChannelNormalOutHandle {nullptr};
std::atomic<T_DjiMopChannelHandle> s_testMopChannelNormalHandle2 {nullptr};
std::atomic<T_DjiMopChannelHandle> s_testMopChannelNormalOutHandle2 {nullptr};

// Created with a count of 0 by DjiTest_MopChannelStartService, where a failure stops the service
// before the channels are initialised; destroyed and cleared by resetMopChannelService.
T_DjiSemaHandle s_mopChannelReadySema = nullptr;
// Each send port holds its channel's lock across the SendData call, so only one send per channel
// is in progress at a time.
std::mutex osdkSendLock;  // media channel
std::mutex osdkSendLock2; // command channel

// Between the receive tasks and the command server's processing threads.
BytePipe pipeOsdkCmd, pipeOsdkStream;

// Looked up on every use; startMop and DjiTest_MopChannelStartService check it for null, the task
// helpers use it directly.
T_DjiOsalHandler *osal() { return DjiPlatform_GetOsalHandler(); }

// The differences between the two receive tasks.
struct RecvTask {
    // The reference fields tie each instance to this file's handles and flag for its channel, so
    // the send ports see what the receive task writes.
    uint16_t port;
    std::atomic<T_DjiMopChannelHandle> &listening;
    std::atomic<T_DjiMopChannelHandle> &accepted;
    std::atomic<int> &connected;
    // The channel's pipe commit; serve calls it with pieces of at most 65535 bytes.
    void (*commit)(const uint8_t *, uint16_t);
    bool command; // the command channel's messages carry a "2"
};

// Static instances whose addresses are the receive tasks' arguments, so they outlive the tasks;
// media bytes go to the stream pipe, command bytes to the command pipe.
RecvTask mediaTask {MOP_CHANNEL_MEDIA_PORT,    s_testMopChannelNormalHandle, s_testMopChannelNormalOutHandle,
                    s_testMopChannelConnected, commitOsdkServerStream,       false};
RecvTask cmdTask {MOP_CHANNEL_CMD_PORT,       s_testMopChannelNormalHandle2, s_testMopChannelNormalOutHandle2,
                  s_testMopChannelConnected2, commitOsdkServerCmd,           true};

// Widens a return code for the %llX format of the log lines.
unsigned long long code(T_DjiReturnCode rc) { return static_cast<unsigned long long>(rc); }

// Sleeps; false when the task is being stopped instead.
bool pause(uint32_t ms) { return osal()->TaskSleepMs(ms) == 0; }

// Creates and binds the listening channel; false when the task ends.
bool listen(RecvTask &t)
{
    T_DjiMopChannelHandle h = nullptr;
    // A failed create ends the task at once; only binding is retried.
    T_DjiReturnCode rc = DjiMopChannel_Create(&h, DJI_MOP_CHANNEL_TRANS_RELIABLE);
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) mop channel create send handle error, stat:0x%08llX.\n", __FUNCTION__,
                  __LINE__, code(rc));
        std::printf(t.command ? "mop channel2 create send handle error, stat:0x%08llX.\n"
                              : "mop channel create send handle error, stat:0x%08llX.\n",
                    code(rc));
        return false;
    }
    // Published before binding so recvTask's accept loop can use it and destroy it when the loop
    // ends.
    t.listening = h;
    std::printf(t.command ? "MopChannel_Create2 successful! \n" : "MopChannel_Create successful! \n");
    // Retried every 3 s until the port binds or the task is stopped during the wait.
    while ((rc = DjiMopChannel_Bind(h, t.port)) != 0) {
        lg_printf(LG_LOG_ERROR,
                  t.command ? "[%s:%d) mop2 bind channel error :0x%08llX\n"
                            : "[%s:%d) mop bind channel error :0x%08llX\n",
                  __FUNCTION__, __LINE__, code(rc));
        std::printf(t.command ? "mop2 bind channel error :0x%08llX\n" : "mop bind channel error :0x%08llX\n", code(rc));
        if (!pause(RETRY_MS))
            return false;
    }
    std::printf(t.command ? "MopChannel_Bind2! successful!\n" : "MopChannel_Bind! successful!\n");
    return true;
}

// Serves one accepted controller until it closes; false when the task ends.
bool serve(RecvTask &t, T_DjiMopChannelHandle out)
{
    // Published before the connected flag is raised; the send ports look at the flag first.
    t.accepted = out;
    std::printf(t.command ? "mop channel2 is connected!\n" : "mop channel is connected!\n");
    lg_printf(LG_LOG_INFO, t.command ? "[%s:%d) mop channel2 is connected\n" : "[%s:%d) mop channel is connected\n",
              __FUNCTION__, __LINE__);
    // Each connection gets its buffer and gives it back when it ends, so reconnections cost nothing.
    // Taken before the channel is said to be connected: a channel that cannot receive is not.
    auto *buf = static_cast<uint8_t *>(osal()->Malloc(MOP_RECV_BUFFER_SIZE));
    // Without a buffer the connection is destroyed without Close, and false ends the whole receive
    // task, so the channel accepts no further controllers.
    if (!buf) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) malloc recv buffer error\n", __FUNCTION__, __LINE__);
        std::printf(t.command ? "mop channel2 malloc recv buffer error!\n" : "malloc recv buffer error\n");
        t.accepted = nullptr;
        DjiMopChannel_Destroy(out);
        return false;
    }
    t.connected = 1;
    bool carryOn = true;
    for (;;) {
        std::memset(buf, 0, MOP_RECV_BUFFER_SIZE);
        uint32_t len = 0;
        T_DjiReturnCode rc = DjiMopChannel_RecvData(out, buf, MOP_RECV_BUFFER_SIZE, &len);
        // A received message of 102400 bytes reaches commit as 65535 and then 36865 bytes.
        if (rc == 0) {
            t.connected = 1;
            if (t.command)
                std::printf("recv data2222:%.*s,%d\n", static_cast<int>(::strnlen(reinterpret_cast<char *>(buf), len)),
                            reinterpret_cast<char *>(buf), static_cast<int>(len));
            // Handed on in pieces the pipe's length field can carry: nothing is cut off.
            for (uint32_t at = 0; at < len; at += UINT16_MAX)
                t.commit(buf + at, static_cast<uint16_t>(std::min<uint32_t>(UINT16_MAX, len - at)));
            continue;
        }
        // A closed connection waits 3 s before the next accept; a stop during that wait ends the
        // task.
        if (rc == DJI_ERROR_MOP_CHANNEL_MODULE_CODE_CONNECTION_CLOSE) {
            std::printf(t.command ? "mop channel2 is disconnected returnCode:%d\n"
                                  : "mop channel is disconnected returnCode:%d\n",
                        static_cast<int>(rc));
            t.connected = 0;
            carryOn = pause(RETRY_MS);
            break;
        }
        if (rc == DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER) {
            t.connected = 0; // the SDK was restarted under this channel: accept anew
            break;
        }
        // Other errors are passed over; a task being stopped ends here.
        if (!pause(10)) {
            // Reached only when the 10 ms pause after another receive error is cut short by a
            // stop; otherwise the loop receives again on the same connection.
            carryOn = false;
            break;
        }
    }
    // The flag is lowered and the handle unpublished before the channel is closed and destroyed
    // and the buffer freed.
    t.connected = 0;
    t.accepted = nullptr;
    DjiMopChannel_Close(out);
    DjiMopChannel_Destroy(out);
    osal()->Free(buf);
    return carryOn;
}

void *recvTask(void *arg)
{
    RecvTask &t = *static_cast<RecvTask *>(arg);
    // Waits 3 s before creating the channel; a stop in that wait ends the task with nothing to
    // release.
    if (!pause(RETRY_MS))
        return nullptr;
    if (!listen(t))
        return nullptr;
    for (;;) {
        std::printf(t.command ? "enter DjiMopChannel_Accept2!\n" : "enter DjiMopChannel_Accept!\n");
        T_DjiMopChannelHandle out = nullptr;
        T_DjiReturnCode rc = DjiMopChannel_Accept(t.listening, &out);
        // A zero-length sleep reports whether the task is being stopped, telling a stop apart from
        // a real accept error.
        if (rc != 0 && !pause(0))
            break; // stopped while it waited: not an error
        if (rc != 0) {
            lg_printf(LG_LOG_ERROR,
                      t.command ? "[%s:%d) mop2 accept channel error :0x%08llX\n"
                                : "[%s:%d) mop accept channel error :0x%08llX\n",
                      __FUNCTION__, __LINE__, code(rc));
            std::printf(t.command ? "mop2 accept channel error :0x%08llX\n" : "mop accept channel error :0x%08llX\n",
                        code(rc));
            if (!pause(RETRY_MS))
                break;
            continue;
        }
        // False from serve, after a stop or a failed buffer allocation, leaves the accept loop.
        if (!serve(t, out))
            break;
    }
    // exchange clears the shared handle and hands it back once, so it is destroyed at most once.
    if (T_DjiMopChannelHandle h = t.listening.exchange(nullptr))
        DjiMopChannel_Destroy(h);
    return nullptr;
}

// Runs the start service on its own task; its 0 or 255 is not kept, so failures show only in the
// log.
void *startServiceTask(void *)
{
    DjiTest_MopChannelStartService();
    return nullptr;
}

// Sends the whole buffer on the current accepted handle under the channel's lock; a failed
// SendData is printed with errorText and the caller gets 0 either way.
int send(std::mutex &lock, std::atomic<T_DjiMopChannelHandle> &handle, const uint8_t *bytes, uint32_t n,
         const char *errorText)
{
    std::lock_guard<std::mutex> g(lock);
    uint32_t sent = 0;
    T_DjiReturnCode rc = DjiMopChannel_SendData(handle.load(), bytes, n, &sent);
    if (rc != 0)
        std::printf(errorText, code(rc));
    return 0;
}

} // namespace

void startMop()
{
    T_DjiTaskHandle task = nullptr;
    // The task handle is not kept; a failure is only logged.
    if (!osal() || osal()->TaskCreate("mop_service", startServiceTask, TASK_STACK, nullptr, &task) != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) mop channel service task create error\n", __FUNCTION__, __LINE__);
}

int DjiTest_MopChannelStartService()
{
    T_DjiOsalHandler *o = osal();
    // Without an OSAL handler the semaphore step fails with the unknown-error code and the service
    // returns 255.
    T_DjiReturnCode rc = o ? o->SemaphoreCreate(0, &s_mopChannelReadySema) : DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) mop channel create msdk sema error, stat:0x%08llX.\n", __FUNCTION__, __LINE__,
                  code(rc));
        return 255;
    }
    rc = DjiMopChannel_Init();
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) mop channel init error, stat:0x%08llX.\n", __FUNCTION__, __LINE__, code(rc));
        return 255;
    }
    T_DjiTaskHandle media = nullptr, cmd = nullptr;
    // The command task is created only after the media task; if it fails, 255 is returned with the
    // media task already running.
    rc = o->TaskCreate("mop_msdk_recv_task", recvTask, TASK_STACK, &mediaTask, &media);
    if (rc == 0)
        rc = o->TaskCreate("mop_msdk_recv_cmd_task", recvTask, TASK_STACK, &cmdTask, &cmd);
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) mop channel msdk recv task create error, stat:0x%08llX.\n", __FUNCTION__,
                  __LINE__, code(rc));
        return 255;
    }
    return 0;
}

bool openOsdkPipes()
{
    // Both pipes or neither: a failed stream pipe closes the command pipe again.
    if (!pipeOsdkCmd.open())
        return false;
    if (!pipeOsdkStream.open()) {
        pipeOsdkCmd.close();
        return false;
    }
    return true;
}

void closeOsdkPipes()
{
    pipeOsdkCmd.close();
    pipeOsdkStream.close();
}

void resetMopChannelService()
{
    // Only the semaphore and the flags are reset; the receive tasks cleared the handles as they
    // ended.
    if (s_mopChannelReadySema && osal())
        osal()->SemaphoreDestroy(s_mopChannelReadySema);
    s_mopChannelReadySema = nullptr;
    s_testMopChannelConnected = 0;
    s_testMopChannelConnected2 = 0;
}

int osdkCmdPipeReadFd() { return pipeOsdkCmd.readFd(); }

int osdkStreamPipeReadFd() { return pipeOsdkStream.readFd(); }

// Sum of both pipes' dropped counts.
uint64_t osdkDroppedBytes() { return pipeOsdkCmd.dropped() + pipeOsdkStream.dropped(); }

void commitOsdkServerCmd(const uint8_t *bytes, uint16_t n) { pipeOsdkCmd.commit(bytes, n); }

void commitOsdkServerStream(const uint8_t *bytes, uint16_t n) { pipeOsdkStream.commit(bytes, n); }

int sendOsdkCmdMsg(const uint8_t *bytes, uint16_t n)
{
    // Checked before the lock is taken; without a connected controller nothing is sent.
    if (s_testMopChannelConnected2 != 1)
        return -1;
    return send(osdkSendLock2, s_testMopChannelNormalOutHandle2, bytes, n, "mop channel send error2, stat:0x%08llX.\n");
}

int sendOsdkMsg(const uint8_t *bytes, uint32_t n)
{
    if (s_testMopChannelConnected != 1)
        return -1;
    // Each media send logs its length at info level.
    lg_printf(LG_LOG_INFO, "mop channel:49152,realLen2:%d\n", static_cast<int>(n));
    return send(osdkSendLock, s_testMopChannelNormalOutHandle, bytes, n, "mop channel send error, stat:0x%08llX.\n");
}
