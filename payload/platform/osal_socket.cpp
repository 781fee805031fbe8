// UDP and TCP sockets for the SDK.
#include "osal_socket.h"

#include "rootpath.h"
#include "vtxexec.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The Osal_ functions below return only these three codes: OK on success, BAD when an argument is
// rejected before any system call, and FAIL when a system call itself fails.
constexpr T_DjiReturnCode OK = DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
constexpr T_DjiReturnCode BAD = DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
constexpr T_DjiReturnCode FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;

// The opaque socket handle is a pointer to one of these heap boxes. Only Osal_Socket and
// Osal_TcpAccept create them, and only Osal_Close frees them.
struct OsalSocket {
    int fd;
};

// A null handle maps to -1, so each entry point's fd < 0 check rejects it with BAD before any
// system call. Any other handle must point at a live OsalSocket.
int fdOf(T_DjiSocketHandle h) { return h ? static_cast<OsalSocket *>(h)->fd : -1; }

// Builds an IPv4 address from dotted text. It fails on a null string, on a port above 65535 (too
// big for the 16-bit field), or on text inet_pton cannot parse, such as "not-an-address". The port
// is stored in network byte order, so 8080 becomes the bytes 0x1F 0x90.
bool address(const char *ip, uint32_t port, sockaddr_in &sa)
{
    if (!ip || port > 65535)
        return false;
    // Zeroing first clears sin_zero and every field not set below.
    sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, ip, &sa.sin_addr) == 1;
}

// Writes the kernel's default and maximum receive-buffer sizes through executeManualCommand, on
// paths passed through boardPath. The commands' results are not checked, so socket creation goes
// on whatever they return.
void raiseReceiveLimits()
{
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "echo 20000000 > %s", boardPath("/proc/sys/net/core/rmem_default").c_str());
    executeManualCommand(cmd, 0);
    // Linux caps an SO_RCVBUF request at rmem_max. Raising the maximum here is what leaves room
    // for the OSAL_UDP_RECV_BUFFER bytes that Osal_Socket asks for.
    std::snprintf(cmd, sizeof cmd, "echo 50000000 > %s", boardPath("/proc/sys/net/core/rmem_max").c_str());
    executeManualCommand(cmd, 0);
}

// Turns a send or receive byte count into a return code. A negative count reports 0 bytes and
// FAIL; any other count is stored and OK is returned. A TCP recv of 0 (the peer closed) therefore
// comes back as OK with 0 bytes. Callers have already checked realLen for null.
T_DjiReturnCode ioResult(ssize_t n, uint32_t *realLen)
{
    if (n < 0) {
        *realLen = 0;
        return FAIL;
    }
    *realLen = static_cast<uint32_t>(n);
    return OK;
}

} // namespace

// Arguments are checked first, so a rejected call changes nothing. After that, the receive limits
// are raised on every call, before the socket exists.
T_DjiReturnCode Osal_Socket(E_DjiSocketMode mode, T_DjiSocketHandle *socketHandle)
{
    if (!socketHandle || (mode != DJI_SOCKET_MODE_UDP && mode != DJI_SOCKET_MODE_TCP))
        return BAD;
    raiseReceiveLimits();
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started through exec.
    int fd = ::socket(AF_INET, (mode == DJI_SOCKET_MODE_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FAIL;
    // This applies to UDP only: SO_REUSEADDR lets the address be bound again, and SO_RCVBUF
    // requests the large buffer. If either option fails, the descriptor is closed and no handle is
    // made.
    if (mode == DJI_SOCKET_MODE_UDP) {
        int on = 1, size = OSAL_UDP_RECV_BUFFER;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
            ::close(fd);
            return FAIL;
        }
    }
    *socketHandle = new OsalSocket {fd};
    return OK;
}

// The box is freed even when close fails, so the handle is dead afterwards either way. Only the
// close result decides between OK and FAIL.
T_DjiReturnCode Osal_Close(T_DjiSocketHandle socketHandle)
{
    auto *s = static_cast<OsalSocket *>(socketHandle);
    if (!s)
        return BAD;
    int r = ::close(s->fd);
    delete s;
    return r == 0 ? OK : FAIL;
}

// Serves both modes. A TCP server binds before Osal_TcpListen, and a UDP socket binds to fix the
// source port its peers see.
T_DjiReturnCode Osal_Bind(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port)
{
    sockaddr_in sa;
    if (fdOf(socketHandle) < 0 || !address(ipAddr, port, sa))
        return BAD;
    return ::bind(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_UdpSendData(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port, const uint8_t *buf,
                                 uint32_t len, uint32_t *realLen)
{
    sockaddr_in sa;
    if (fdOf(socketHandle) < 0 || !address(ipAddr, port, sa) || !buf || !realLen)
        return BAD;
    return ioResult(::sendto(fdOf(socketHandle), buf, len, 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa), realLen);
}

// ipAddr must hold INET_ADDRSTRLEN (16) bytes. recvfrom cuts a datagram longer than len down to
// len bytes and drops the rest.
T_DjiReturnCode Osal_UdpRecvData(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port, uint8_t *buf,
                                 uint32_t len, uint32_t *realLen)
{
    if (fdOf(socketHandle) < 0 || !ipAddr || !port || !buf || !realLen)
        return BAD;
    sockaddr_in from {};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fdOf(socketHandle), buf, len, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    // On failure the address and port outputs are left untouched; only realLen is set, to 0.
    if (n >= 0) {
        ::inet_ntop(AF_INET, &from.sin_addr, ipAddr, INET_ADDRSTRLEN);
        *port = ntohs(from.sin_port);
    }
    return ioResult(n, realLen);
}

// The socket must be a bound TCP socket. OSAL_TCP_BACKLOG limits the connections queued but not
// yet accepted.
T_DjiReturnCode Osal_TcpListen(T_DjiSocketHandle socketHandle)
{
    if (fdOf(socketHandle) < 0)
        return BAD;
    return ::listen(fdOf(socketHandle), OSAL_TCP_BACKLOG) == 0 ? OK : FAIL;
}

// Blocks until a peer connects. The connection gets its own handle, which the caller closes
// separately from the listener. ipAddr must hold 16 bytes.
T_DjiReturnCode Osal_TcpAccept(T_DjiSocketHandle socketHandle, char *ipAddr, uint32_t *port,
                               T_DjiSocketHandle *outSocketHandle)
{
    if (fdOf(socketHandle) < 0 || !ipAddr || !port || !outSocketHandle)
        return BAD;
    sockaddr_in peer {};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0)
        return FAIL;
    ::inet_ntop(AF_INET, &peer.sin_addr, ipAddr, INET_ADDRSTRLEN);
    *port = ntohs(peer.sin_port);
    *outSocketHandle = new OsalSocket {fd};
    return OK;
}

// The socket is left blocking, so this waits until the connection is made or refused.
T_DjiReturnCode Osal_TcpConnect(T_DjiSocketHandle socketHandle, const char *ipAddr, uint32_t port)
{
    sockaddr_in sa;
    if (fdOf(socketHandle) < 0 || !address(ipAddr, port, sa))
        return BAD;
    return ::connect(fdOf(socketHandle), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_TcpSendData(T_DjiSocketHandle socketHandle, const uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    if (fdOf(socketHandle) < 0 || !buf || !realLen)
        return BAD;
    // With MSG_NOSIGNAL, a send to a peer that has gone fails with FAIL here instead of raising
    // SIGPIPE, which would end the process by default.
    return ioResult(::send(fdOf(socketHandle), buf, len, MSG_NOSIGNAL), realLen);
}

T_DjiReturnCode Osal_TcpRecvData(T_DjiSocketHandle socketHandle, uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    if (fdOf(socketHandle) < 0 || !buf || !realLen)
        return BAD;
    // A stream receive may return fewer bytes than were sent or than len. A caller that needs an
    // exact count must loop on realLen.
    return ioResult(::recv(fdOf(socketHandle), buf, len, 0), realLen);
}
