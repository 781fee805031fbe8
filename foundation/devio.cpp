// The device layer: plain system calls for character devices, request/reply messages for
// virtual-board devices reached through Unix sockets.
#include "devio.h"

#include "devproto.h"
#include "rootpath.h"
#include "unix_address.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// Event descriptor -> control socket, for the virtual devices open in this process. The control
// socket carries one request at a time, so each has its own lock.
struct VirtualDev {
    // Socket over which requests go to the server; the map key is the event descriptor that
    // arrived with the server's first reply.
    int control;
    // Shared so that the copy taken by lookup keeps the mutex alive while a request is in flight,
    // even if dev_close erases the entry meanwhile.
    std::shared_ptr<std::mutex> lock;
};
std::mutex tableLock;
std::unordered_map<int, VirtualDev> virtualDevs;

// Copies the entry out under tableLock, so the caller can then work without holding the table
// lock.
bool lookup(int fd, VirtualDev &out)
{
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = virtualDevs.find(fd);
    if (it == virtualDevs.end())
        return false;
    out = it->second;
    return true;
}

// Retries only on EINTR; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE, and transact treats any short count as failure.
ssize_t sendAll(int sock, const void *buf, size_t len)
{
    ssize_t n;
    do {
        n = ::send(sock, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Receives one reply record, its payload and at most one passed descriptor.
int recvReply(int sock, DevReply &rep, std::vector<uint8_t> &payload, int *passedFd)
{
    // Sized for the largest allowed reply, the header plus DEVPROTO_MAX_ARG bytes; a longer record
    // is cut off by the record socket.
    payload.assign(sizeof(DevReply) + DEVPROTO_MAX_ARG, 0);
    struct iovec iov {
        payload.data(), payload.size()
    };
    // Room for exactly one passed descriptor's control message.
    alignas(struct cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof ctrl;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Reset before the scan so that callers see -1 whenever no descriptor came, including on the
    // error returns below.
    if (passedFd)
        *passedFd = -1;
    // Descriptors are collected even when the record is rejected afterwards; only the first is
    // handed back and any extra ones are closed.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            if (passedFd && *passedFd < 0)
                *passedFd = fd;
            else
                ::close(fd);
        }
    }
    if (n < static_cast<ssize_t>(sizeof(DevReply))) {
        // Zero bytes means the server closed the socket (ENODEV), a negative count keeps recvmsg's
        // errno, and a record shorter than the header is EPROTO.
        errno = n == 0 ? ENODEV : (n < 0 ? errno : EPROTO);
        return -1;
    }
    std::memcpy(&rep, payload.data(), sizeof rep);
    // outLen must fit in what actually arrived after the header: with 40 bytes received and a
    // 24-byte header, outLen may be at most 16.
    if (rep.magic != DEVPROTO_MAGIC || rep.outLen > static_cast<size_t>(n) - sizeof(DevReply)) {
        errno = EPROTO;
        return -1;
    }
    payload.erase(payload.begin(), payload.begin() + sizeof(DevReply));
    payload.resize(rep.outLen);
    return 0;
}

int transact(const VirtualDev &dev, const DevRequest &req, const void *in, DevReply &rep, std::vector<uint8_t> &out,
             int *passedFd)
{
    // Header and input bytes go out as one record, so the server receives the request whole.
    std::vector<uint8_t> msg(sizeof req + req.inLen);
    std::memcpy(msg.data(), &req, sizeof req);
    if (req.inLen)
        std::memcpy(msg.data() + sizeof req, in, req.inLen);
    // Held across both send and receive, so that each reply is matched with its own request when
    // two threads use one device.
    std::lock_guard<std::mutex> guard(*dev.lock);
    if (sendAll(dev.control, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
        errno = ENODEV;
        return -1;
    }
    return recvReply(dev.control, rep, out, passedFd);
}

int openVirtual(const std::string &path, int flags)
{
    // A sequenced-packet socket keeps record boundaries, which sendAll and recvReply rely on.
    int control = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (control < 0)
        return -1;
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!unixAddress(path, &addr, &addrLen)) {
        ::close(control);
        errno = ENAMETOOLONG;
        return -1;
    }
    if (::connect(control, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0) {
        int e = errno;
        ::close(control);
        // A socket file with no server listening reads as a missing device.
        errno = e == ECONNREFUSED ? ENODEV : e;
        return -1;
    }
    DevReply hello {};
    std::vector<uint8_t> payload;
    int eventFd = -1;
    // The server must greet with a reply carrying the event descriptor; without one the open fails
    // and every descriptor received is closed.
    if (recvReply(control, hello, payload, &eventFd) != 0 || eventFd < 0) {
        int e = errno;
        if (eventFd >= 0)
            ::close(eventFd);
        ::close(control);
        // errno can still be zero when the greeting was valid but carried no descriptor, so EPROTO
        // is reported then.
        errno = e ? e : EPROTO;
        return -1;
    }
    // O_NONBLOCK goes onto the event descriptor because that is what the caller reads and polls.
    if (flags & O_NONBLOCK)
        ::fcntl(eventFd, F_SETFL, ::fcntl(eventFd, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> guard(tableLock);
    virtualDevs[eventFd] = VirtualDev {control, std::make_shared<std::mutex>()};
    return eventFd;
}

// A request that took what an event announced (a dequeued video buffer) removes the notice, so
// that the descriptor stays readable exactly while something is ready, as with a real driver.
void drainEvents(int eventFd, uint64_t count)
{
    uint8_t sink[64];
    while (count > 0) {
        // Reads at most 64 bytes at a time without blocking and stops as soon as nothing is
        // pending; a count of 100 takes 64 and then 36.
        ssize_t n = ::recv(eventFd, sink, std::min<uint64_t>(count, sizeof sink), MSG_DONTWAIT);
        if (n <= 0)
            return;
        count -= static_cast<uint64_t>(n);
    }
}

} // namespace

int dev_open(const char *boardAbsPath, int flags)
{
    std::string path = boardPath(boardAbsPath);
    struct stat st {};
    // A socket at the board path marks a virtual device; anything else is opened as a real file.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        return openVirtual(path, flags);
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

int dev_close(int fd)
{
    {
        // The entry is removed before the descriptor is closed, so a later open that reuses the
        // number is not taken for the old virtual device.
        std::lock_guard<std::mutex> guard(tableLock);
        auto it = virtualDevs.find(fd);
        if (it != virtualDevs.end()) {
            ::close(it->second.control);
            virtualDevs.erase(it);
        }
    }
    return ::close(fd);
}

ssize_t dev_read(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }

ssize_t dev_write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }

bool dev_is_virtual(int fd)
{
    VirtualDev dev;
    return lookup(fd, dev);
}

int dev_ioctl(int fd, unsigned long request, void *arg)
{
    VirtualDev dev;
    if (!lookup(fd, dev))
        return ::ioctl(fd, request, arg);

    // Direction and argument size are decoded from the request number's standard ioctl encoding.
    unsigned dir = _IOC_DIR(request);
    size_t size = _IOC_SIZE(request);
    DevRequest req {};
    req.magic = DEVPROTO_MAGIC;
    req.op = DEV_OP_IOCTL;
    req.request = request;
    req.value = reinterpret_cast<uintptr_t>(arg);
    if (dir & _IOC_WRITE)
        req.inLen = static_cast<uint32_t>(std::min<size_t>(size, DEVPROTO_MAX_ARG));
    // A request without size bits follows the driver's own convention: a read fills a word.
    req.outMax = (dir & _IOC_READ) ? static_cast<uint32_t>(size) : (dir == _IOC_NONE ? sizeof(uint64_t) : 0);
    // With a null argument nothing is copied either way; the server still gets the pointer bits in
    // value.
    if (!arg) {
        req.inLen = 0;
        req.outMax = 0;
    }
    DevReply rep {};
    std::vector<uint8_t> out;
    if (transact(dev, req, arg, rep, out, nullptr) != 0)
        return -1;
    // At most outMax bytes are copied back: for a read request sized 4, an 8-byte reply fills only
    // 4.
    if (arg && !out.empty())
        std::memcpy(arg, out.data(), std::min<size_t>(out.size(), req.outMax));
    // rep.value counts the event bytes to discard; they are drained even when the request itself
    // failed.
    drainEvents(fd, rep.value);
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    return rep.result;
}

int dev_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    VirtualDev dev;
    if (!lookup(fd, dev))
        return ::ioctl(fd, request, value);
    DevRequest req {};
    req.magic = DEVPROTO_MAGIC;
    req.op = DEV_OP_IOCTL;
    req.request = request;
    // The integer goes in value, with no input or output bytes.
    req.value = value;
    DevReply rep {};
    std::vector<uint8_t> out;
    if (transact(dev, req, nullptr, rep, out, nullptr) != 0)
        return -1;
    drainEvents(fd, rep.value);
    if (rep.result < 0) {
        errno = rep.err;
        return -1;
    }
    return rep.result;
}

void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    VirtualDev dev;
    if (!lookup(fd, dev))
        return ::mmap(addr, length, prot, flags, fd, offset);
    DevRequest req {};
    req.magic = DEVPROTO_MAGIC;
    req.op = DEV_OP_MMAP;
    // For a mapping, request carries the length and value the offset; the reply passes a memory
    // descriptor and, in value, the offset to map within it.
    req.request = length;
    req.value = static_cast<uint64_t>(offset);
    DevReply rep {};
    std::vector<uint8_t> out;
    int memFd = -1;
    if (transact(dev, req, nullptr, rep, out, &memFd) != 0)
        return MAP_FAILED;
    if (rep.result < 0 || memFd < 0) {
        if (memFd >= 0)
            ::close(memFd);
        errno = rep.result < 0 ? rep.err : ENODEV;
        return MAP_FAILED;
    }
    void *p = ::mmap(addr, length, prot, flags, memFd, static_cast<off_t>(rep.value));
    ::close(memFd);
    return p;
}

int dev_munmap(void *addr, size_t length) { return ::munmap(addr, length); }
