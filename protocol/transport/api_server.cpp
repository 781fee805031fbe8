// The standalone transport: serial or TCP command path, TCP media path, pipe, heartbeat.
#include "api_server.h"

#include "channel_loops.h"
#include "command_set.h"
#include "config.h"
#include "file_transfer.h"
#include "log.h"
#include "rootpath.h"
#include "service_thread.h"
#include "uart.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serial line for the command path at 460800 baud.
constexpr const char *API_USART_DEVICE = "/dev/ttyS0";
constexpr UART_InitTypeDef API_USART_SETTINGS {460800, 8, 1, 0, 0};
constexpr int CONNECT_WAIT_S = 3;
constexpr auto RECONNECT_PAUSE = std::chrono::seconds(1);
constexpr int SELECT_WAIT_MS = 2000;
constexpr std::chrono::milliseconds HEARTBEAT_PERIOD {2000};

// Set by startApiServer and cleared by stopApiServer; non-null also marks the server as started.
ApiProtocolHandle *apiChannel = nullptr;
ServiceThread cmdListen, cmdProc, mediaProc, fileTransmit;

// Receiving threads write the bytes they take in at [1]; the processing thread reads them at [0].
// pipeLock guards both descriptors.
int apiCmdPipeFd[2] = {-1, -1};
std::mutex pipeLock;
std::mutex apiSendLock; // command sends, and the command descriptors' closing
std::mutex mediaLock;   // the media descriptor's closing against its sends
int apiUsartFd = -1;
int apiCmdSocketTcpFd = -1;
int apiMediaSocketTcpFd = -1;
// A data byte resets it to 255; it then goes 127, 63, 31, 15, 7, 3, 1 before reaching 0, so about
// 14 s of 2000 ms waits without data.
uint8_t apiCmdConnectStatus = 0; // liveness of the command connection: halves on every quiet wait

CONFIGURATION settings()
{
    CONFIGURATION c {};
    getConfig(&c);
    return c;
}

// Dotted IPv4 text of the configured user server, read from the settings on each call.
std::string serverAddress()
{
    CONFIGURATION c = settings();
    char ip[16];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", c.userServerIP[0], c.userServerIP[1], c.userServerIP[2],
                  c.userServerIP[3]);
    return ip;
}

// socketTimeout, but also ended by `stop` (then -2).
int waitConnected(int s, int seconds, const StopToken &stop)
{
    // Waits for the non-blocking connect to become writable; a timeout (0) and a stop (-1) both
    // give -2, any other negative result gives -1.
    int r = stop.waitReadable(s, seconds * 1000, POLLOUT);
    if (r == 0 || r == -1)
        return -2;
    if (r < 0)
        return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket may still have failed to connect, so its pending error decides.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return -1;
    return 0;
}

// Returns a connected blocking socket to the user server on port, or -1; the socket is closed on
// every failure path.
int connectTo(uint32_t port, const StopToken &stop)
{
    std::string ip = serverAddress();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::printf("TCP create socket error!\n");
        return -1;
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Port 0, ports above 65535 and an address that does not parse are refused before connecting.
    if (port == 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        ::close(s);
        return -1;
    }
    int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (r != 0) {
        if (errno != EINPROGRESS || waitConnected(s, CONNECT_WAIT_S, stop) != 0) {
            ::close(s);
            return -1;
        }
        // Logged only when the connect had to wait; an immediate connect is not logged.
        std::printf("TCP Connection established: IP = %s, port = %d\n", ip.c_str(), static_cast<int>(port));
    }
    ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    return s;
}

void setSocketOptions(int s)
{
    // Sends and receives give up after 2 s.
    timeval tv {2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Keep-alive probes start after 10 s of silence, every 2 s, 3 times, so a silent peer is
    // dropped after about 16 s.
    int on = 1, idle = 10, interval = 2, count = 3;
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Connects to `port`, retrying every second; -1 only when the thread is stopped.
int connectRetrying(uint32_t port, const StopToken &stop)
{
    for (;;) {
        int s = connectTo(port, stop);
        if (s >= 0) {
            setSocketOptions(s);
            return s;
        }
        if (stop.sleepFor(RECONNECT_PAUSE))
            return -1;
    }
}

void toPipe(const uint8_t *bytes, std::size_t n)
{
    // The lock keeps stopApiServer from closing the write end during a write.
    std::lock_guard<std::mutex> g(pipeLock);
    if (apiCmdPipeFd[1] < 0)
        return;
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(apiCmdPipeFd[1], bytes + done, n - done);
        if (w > 0)
            done += static_cast<std::size_t>(w);
        else if (w < 0 && errno == EINTR)
            continue;
        else
            break; // full: the processing thread is far behind, the rest is dropped
    }
    // Bytes not written are dropped, and only counted in the log.
    if (done < n)
        lg_printf(LG_LOG_ERROR, "api: %zu received bytes dropped, the command pipe is full\n", n - done);
}

// Under apiSendLock so a send never sees a descriptor being replaced or closed.
void setCmdSocket(int s)
{
    std::lock_guard<std::mutex> g(apiSendLock);
    apiCmdSocketTcpFd = s;
}

void closeCmdSocket()
{
    std::lock_guard<std::mutex> g(apiSendLock);
    if (apiCmdSocketTcpFd >= 0)
        ::close(apiCmdSocketTcpFd);
    apiCmdSocketTcpFd = -1;
}

// Reads the serial line into the pipe until stopped; the settings are reread on every read, so
// bytes reach the pipe only while the port type is USART.
void apiCmdThreadUSARTListen(const StopToken &stop)
{
    int fd = UART_Init(boardPath(API_USART_DEVICE).c_str(), &API_USART_SETTINGS);
    if (fd < 0) {
        std::printf("api uart init error! \r");
        return;
    }
    {
        std::lock_guard<std::mutex> g(apiSendLock);
        apiUsartFd = fd;
    }
    uint8_t buf[1024];
    for (;;) {
        // Waits with no time limit; any result but readable, including a stop, ends the thread.
        int r = stop.waitReadable(fd, -1);
        if (r != 1)
            break;
        uint16_t n = UART_Receive(fd, buf, sizeof buf);
        if (n > 0 && settings().apiPortType == AdvanceApiPort_USART)
            toPipe(buf, n);
    }
    // Cleared under the send lock before the line is released, so sendApiCmdMsg never writes to a
    // closed descriptor.
    std::lock_guard<std::mutex> g(apiSendLock);
    apiUsartFd = -1;
    UART_Deinit(fd);
}

// Connects to the command port, passes what it receives to the pipe, and reconnects after a pause
// when the link ends, goes quiet or fails.
void apiCmdThreadTCPListen(const StopToken &stop)
{
    uint8_t buf[1024];
    for (;;) {
        int s = connectRetrying(settings().apiCmdPort, stop);
        if (s < 0)
            return;
        setCmdSocket(s);
        // Set before the loop, which halves it first.
        apiCmdConnectStatus = 255;
        for (;;) {
            apiCmdConnectStatus = static_cast<uint8_t>(apiCmdConnectStatus >> 1);
            if (apiCmdConnectStatus == 0)
                break; // seven quiet waits in a row: the server is taken for gone
            int r = stop.waitReadable(s, SELECT_WAIT_MS);
            // -1 here means the thread was told to stop.
            if (r == -1) {
                closeCmdSocket();
                return;
            }
            if (r == 0)
                continue;
            if (r < 0) {
                std::printf("api cmd select error\n");
                continue;
            }
            ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n < 0) {
                std::printf("TCP Error: %s\n", std::strerror(errno));
                break;
            }
            if (n == 0)
                break;
            // Any data proves the server alive.
            apiCmdConnectStatus = 255;
            std::printf("api cmd recv_len = %d\n", static_cast<int>(n));
            // Received bytes go to the pipe only while the port type is TCP; otherwise they are
            // read and dropped.
            if (settings().apiPortType == AdvanceApiPort_TCP)
                toPipe(buf, static_cast<std::size_t>(n));
        }
        closeCmdSocket();
        if (stop.sleepFor(RECONNECT_PAUSE))
            return;
    }
}

// Runs the command loop over the pipe's read end and, every HEARTBEAT_PERIOD, sends the camera
// heartbeat when the channel has one registered.
void apiCmdProcThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = apiChannel;
    int fd;
    {
        std::lock_guard<std::mutex> g(pipeLock);
        fd = apiCmdPipeFd[0];
    }
    runCommandLoop(ch, fd, stop, HEARTBEAT_PERIOD, [ch] {
        if (ch->apisPort && ch->apisPort->protocolCameraHeart)
            ch->apisPort->protocolCameraHeart(ch);
    });
}

void setMediaSocket(int s)
{
    std::lock_guard<std::mutex> g(mediaLock);
    apiMediaSocketTcpFd = s;
}

void closeMediaSocket()
{
    std::lock_guard<std::mutex> g(mediaLock);
    if (apiMediaSocketTcpFd >= 0)
        ::close(apiMediaSocketTcpFd);
    apiMediaSocketTcpFd = -1;
}

// Connects to the media port and hands each received block to handMediaBytes, reconnecting after a
// pause when the peer closes or recv fails.
void apiMediaCmdProcThread(const StopToken &stop)
{
    ApiProtocolHandle *ch = apiChannel;
    for (;;) {
        int s = connectRetrying(settings().apiMediaPort, stop);
        if (s < 0)
            return;
        setMediaSocket(s);
        for (;;) {
            int r = stop.waitReadable(s, SELECT_WAIT_MS);
            if (r == -1) {
                closeMediaSocket();
                return;
            }
            if (r == 0)
                continue;
            if (r < 0) {
                std::printf("api media select error\n");
                continue;
            }
            // Each recv fills the channel's own stream buffer from its start.
            ssize_t n = ::recv(s, ch->streamRecv, ch->streamRecvMax, 0);
            if (n < 1)
                break;
            if (n == 6)
                continue; // the server's keep-alive
            if (!handMediaBytes(ch, n, "api"))
                std::printf("@@@[API Media]: parseApiFileRecv error, recv_len: %d\n", static_cast<int>(n));
        }
        closeMediaSocket();
        if (stop.sleepFor(RECONNECT_PAUSE))
            return;
    }
}

} // namespace

// Calling it again while started does nothing.
void startApiServer()
{
    if (apiChannel)
        return;
    {
        std::lock_guard<std::mutex> g(pipeLock);
        // The pipe is made first, since both receiving threads and the processing thread need it.
        if (::pipe2(apiCmdPipeFd, O_CLOEXEC) != 0) {
            lg_printf(LG_LOG_ERROR, "api server: cannot make its pipe\n");
            apiCmdPipeFd[0] = apiCmdPipeFd[1] = -1;
            return;
        }
        // A receiving thread never blocks behind a processing thread that has stopped.
        ::fcntl(apiCmdPipeFd[1], F_SETFL, ::fcntl(apiCmdPipeFd[1], F_GETFL) | O_NONBLOCK);
    }
    installApiFileTransfer();
    ApiProtocolRegistHandleinfo reg = cameraRegistration(sendApiCmdMsg, sendApiMediaFile, 500, 100000);
    apiChannel = openApiChannel(&reg);
    if (!apiChannel) {
        lg_printf(LG_LOG_ERROR, "api server: cannot open the command channel\n");
        // Cleans up the pipe made above.
        stopApiServer();
        return;
    }
    loadApisProtocolFunction(apiChannel);
    CONFIGURATION c = settings();
    // The TCP listener runs only in user mode with a TCP port type; every other case listens on
    // the serial line.
    if (c.apiPortType == AdvanceApiPort_TCP && c.appType == 0) {
        startServiceThread(cmdListen, "apiCmdThreadTCPListen", apiCmdThreadTCPListen, __FUNCTION__, __LINE__);
        std::printf("camera user mode, api port use TCP!\n");
    } else {
        startServiceThread(cmdListen, "apiCmdThreadUSARTListen", apiCmdThreadUSARTListen, __FUNCTION__, __LINE__);
        std::printf("api port use usart!\n");
    }
    startServiceThread(cmdProc, "apiCmdProcThread", apiCmdProcThread, __FUNCTION__, __LINE__);
    // The media connection and file transmission run only in user mode.
    if (c.appType == 0) {
        startServiceThread(mediaProc, "apiMediaCmdProcThread", apiMediaCmdProcThread, __FUNCTION__, __LINE__);
        startServiceThread(
            fileTransmit, "apiMediaFileTransmitThread",
            [](const StopToken &stop) { apiMediaFileTransmitThread(apiChannel, stop); }, __FUNCTION__, __LINE__);
    }
}

// Stops the threads in the reverse of their start order, before the descriptors they use are
// closed; the channel goes last.
void stopApiServer()
{
    fileTransmit.stop();
    mediaProc.stop();
    cmdProc.stop();
    cmdListen.stop();
    closeCmdSocket();
    closeMediaSocket();
    {
        std::lock_guard<std::mutex> g(pipeLock);
        for (int &fd : apiCmdPipeFd) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    if (apiChannel)
        closeApiChannel(apiChannel);
    apiChannel = nullptr;
}

ApiProtocolHandle *apiServerChannel() { return apiChannel; }

// Sends on the port type read from the settings at each call; with no serial line or TCP
// connection open the message is dropped and 0 is returned.
int sendApiCmdMsg(const uint8_t *bytes, uint16_t n)
{
    std::lock_guard<std::mutex> g(apiSendLock);
    switch (settings().apiPortType) {
    case AdvanceApiPort_USART:
        if (apiUsartFd >= 0)
            UART_Transmit(apiUsartFd, bytes, n);
        return 0;
    case AdvanceApiPort_TCP:
        // A send shorter than n counts as a failure.
        if (apiCmdSocketTcpFd >= 0 && ::send(apiCmdSocketTcpFd, bytes, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            std::printf("API TCP: send cmd message failed\n");
            return -1;
        }
        return 0;
    default: std::printf("apiPortType error, send cmd message failed\n"); return -1;
    }
}

// Returns the number of bytes sent, which may be fewer than n, or -1 when there is no media
// connection or the send fails.
int sendApiMediaFile(const uint8_t *bytes, uint32_t n)
{
    std::lock_guard<std::mutex> g(mediaLock);
    if (apiMediaSocketTcpFd < 0)
        return -1;
    ssize_t sent = ::send(apiMediaSocketTcpFd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0) {
        std::printf("API Media TCP: send media message failed\n");
        return -1;
    }
    return static_cast<int>(sent);
}

// Injects bytes into the command pipe as if they had been received, so they are processed in order
// with received bytes.
int sendApiCmdMsgToPipe(const uint8_t *bytes, uint16_t n)
{
    if (!bytes)
        return -1;
    toPipe(bytes, n);
    return 0;
}

// Connect for callers without a service thread, using a default StopToken.
int connectTcpServer(uint32_t port) { return connectTo(port, StopToken {}); }

// Waits for a pending connect without a service thread, using a default StopToken; the return
// codes are those of waitConnected.
int socketTimeout(int socket, int seconds) { return waitConnected(socket, seconds, StopToken {}); }

bool apiCmdConnected()
{
    std::lock_guard<std::mutex> g(apiSendLock);
    return apiCmdSocketTcpFd >= 0;
}

bool apiMediaConnected()
{
    std::lock_guard<std::mutex> g(mediaLock);
    return apiMediaSocketTcpFd >= 0;
}
