// Serving virtual-board devices over Unix sockets.
#include "devserver.h"

#include "devproto.h"
#include "standin.h"
#include "unix_address.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends one record on `sock` and, when `fd` is not negative, passes a copy of `fd` with it as
// SCM_RIGHTS ancillary data. It retries after EINTR and is true only when all `len` bytes went out
// in that one call.
bool sendWithFd(int sock, const void *data, std::size_t len, int fd)
{
    struct iovec iov {
        const_cast<void *>(data), len
    };
    // CMSG_SPACE leaves room for one int descriptor, and the cmsghdr alignment lets CMSG_FIRSTHDR
    // and CMSG_DATA address the buffer.
    alignas(struct cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = ctrl;
        msg.msg_controllen = sizeof ctrl;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in
        // the process.
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

} // namespace

// Handlers that do not override this refuse every mapping with ENODEV; serve() sends that back as
// the reply.
int VirtualDevice::Handler::mmap(int, uint64_t, uint64_t, int &, uint64_t &, int &err)
{
    err = ENODEV;
    return -1;
}
// By default a request consumes no event bytes, so the daemon's layer drains nothing.
uint64_t VirtualDevice::Handler::consumedEvents(int) { return 0; }
void VirtualDevice::Handler::opened(int) {}
void VirtualDevice::Handler::closed(int) {}
void VirtualDevice::Handler::received(int, const uint8_t *, std::size_t) {}

VirtualDevice::VirtualDevice(std::string socketPath, Handler &handler) : path_(std::move(socketPath)), handler_(handler)
{
}

VirtualDevice::~VirtualDevice() { stop(); }

// The socket is unlinked before bind because bind fails on a path that already exists. The thread
// name is "dev-" plus the last path part, so a device at ".../dev/fpga" runs as "dev-fpga", cut to
// 15 characters. On any failure the listening socket is closed again and false is returned.
bool VirtualDevice::start()
{
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!unixAddress(path_, &addr, &addrLen)) {
        std::fprintf(stderr, "device path too long for a socket: %s\n", path_.c_str());
        return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), addrLen) != 0 || ::listen(listenFd_, 16) != 0) {
        std::fprintf(stderr, "cannot serve %s: %s\n", path_.c_str(), std::strerror(errno));
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    std::string name = "dev-" + path_.substr(path_.find_last_of('/') + 1);
    if (!startStandInThread(thread_, name, [this](const StopToken &stop) { run(stop); })) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

// The thread stops first, so run() no longer polls descriptors that are about to close. A negative
// listenFd_ means there is nothing to tear down, so a second call (the destructor's) returns
// early. Opens dropped here get no closed() call.
void VirtualDevice::stop()
{
    thread_.stop();
    if (listenFd_ < 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto &[id, c] : clients_) {
        ::close(c.control);
        ::close(c.event);
    }
    clients_.clear();
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
}

// The send never blocks while the lock is held. It reports 1 only when all `len` bytes were taken,
// and 0 when the event socket is full or the client is unknown.
int VirtualDevice::sendEvent(int client, const void *data, std::size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = clients_.find(client);
    if (it == clients_.end())
        return 0;
    return ::send(it->second.event, data, len, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(len) ? 1 : 0;
}

int VirtualDevice::broadcast(const void *data, std::size_t len)
{
    std::lock_guard<std::mutex> guard(lock_);
    int reached = 0;
    for (auto &[id, c] : clients_)
        reached += ::send(c.event, data, len, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(len);
    return reached;
}

bool VirtualDevice::unread(int client) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = clients_.find(client);
    int queued = 0;
    // On a Unix stream socket the sender's output queue holds what the peer has not read yet.
    return it != clients_.end() && ::ioctl(it->second.event, SIOCOUTQ, &queued) == 0 && queued > 0;
}

std::size_t VirtualDevice::openCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return clients_.size();
}

// The poll set is rebuilt on each pass because clients come and go. fds[0] is the stop token,
// fds[1] is the listening socket, and each client then adds its control and event sockets.
// owners[i - 2] maps poll entry i back to its client. Poll waits without a timeout, and only the
// stop token ends the wait. A poll error other than EINTR ends the thread.
void VirtualDevice::run(const StopToken &stop)
{
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<std::pair<int, bool>> owners; // client id, is control
        fds.push_back({stop.fd(), POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto &[id, c] : clients_) {
                fds.push_back({c.control, POLLIN, 0});
                owners.emplace_back(id, true);
                fds.push_back({c.event, POLLIN, 0});
                owners.emplace_back(id, false);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (stop.stopRequested())
            return;
        // A client accepted here is not in this pass's poll set, so it is first served on the next
        // pass.
        if (fds[1].revents & POLLIN)
            accept();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            auto [id, isControl] = owners[i - 2];
            if (isControl) {
                serve(id);
            } else {
                // Serving the control socket may have dropped this client and closed its event
                // socket, whose number another device may already have reused.
                int event;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    auto it = clients_.find(id);
                    if (it == clients_.end() || it->second.event != fds[i].fd)
                        continue;
                    event = it->second.event;
                }
                uint8_t buf[4096];
                // The receive does not block. A negative result such as EAGAIN is ignored. Zero
                // means the daemon closed its end, so the open is dropped.
                ssize_t n = ::recv(event, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    handler_.received(id, buf, static_cast<std::size_t>(n));
                else if (n == 0)
                    drop(id);
            }
        }
    }
}

// Each accepted connection gets a new stream socket pair. Its far end travels to the daemon in the
// hello reply, and the client is recorded only after that hello went out. Ids count up from 1 and
// are not reused, so an id left over from an older poll pass finds no client.
void VirtualDevice::accept()
{
    int control = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0)
        return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(control);
        return;
    }
    DevReply hello {DEVPROTO_MAGIC, 0, 0, 0, 0};
    bool ok = sendWithFd(control, &hello, sizeof hello, pair[1]);
    ::close(pair[1]); // the daemon holds its own copy now
    if (!ok) {
        ::close(control);
        ::close(pair[0]);
        return;
    }
    int id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = nextId_++;
        clients_[id] = Client {control, pair[0]};
    }
    handler_.opened(id);
}

// The control descriptor is copied under the lock and the request is served without it. Handler
// calls can therefore use sendEvent() or broadcast(), which take the same non-recursive mutex.
void VirtualDevice::serve(int id)
{
    int control;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = clients_.find(id);
        if (it == clients_.end())
            return;
        control = it->second.control;
    }
    // The buffer is sized to the largest request. A longer record does not fit in it.
    std::vector<uint8_t> buf(sizeof(DevRequest) + DEVPROTO_MAX_ARG);
    ssize_t n = ::recv(control, buf.data(), buf.size(), MSG_DONTWAIT);
    // EAGAIN and EINTR mean there was nothing to read this time, so the client is kept. End of
    // file or any other error drops it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(id);
        return;
    }
    // A record shorter than a request header gets no reply at all.
    if (n < static_cast<ssize_t>(sizeof(DevRequest)))
        return;
    DevRequest req;
    std::memcpy(&req, buf.data(), sizeof req);
    // This default reply answers any op that is neither ioctl nor mmap with -1 and EINVAL.
    DevReply rep {DEVPROTO_MAGIC, -1, EINVAL, 0, 0};
    std::vector<uint8_t> out;
    int memFd = -1;
    // inLen is checked against the bytes actually received. For example, n = sizeof req + 8 allows
    // an inLen of at most 8.
    if (req.magic != DEVPROTO_MAGIC || req.inLen > static_cast<std::size_t>(n) - sizeof req) {
        rep.err = EPROTO;
    } else if (req.op == DEV_OP_IOCTL) {
        std::vector<uint8_t> in(buf.begin() + sizeof req, buf.begin() + sizeof req + req.inLen);
        int err = 0;
        rep.result = handler_.ioctl(id, req.request, req.value, in, out, err);
        // A handler that fails without setting `err` is still reported as EINVAL, so a failure
        // never reaches the daemon with errno 0.
        rep.err = rep.result < 0 ? (err ? err : EINVAL) : 0;
        rep.value = handler_.consumedEvents(id);
        // The reply never carries more than outMax bytes back to the daemon's argument.
        if (out.size() > req.outMax)
            out.resize(req.outMax);
    } else if (req.op == DEV_OP_MMAP) {
        int err = 0;
        uint64_t memOffset = 0;
        // The request's value field is passed as the offset and its request field as the length.
        rep.result = handler_.mmap(id, req.value, req.request, memFd, memOffset, err);
        rep.err = rep.result < 0 ? (err ? err : ENODEV) : 0;
        rep.value = memOffset;
        if (rep.result < 0)
            memFd = -1;
    }
    rep.outLen = static_cast<uint32_t>(out.size());
    std::vector<uint8_t> msg(sizeof rep + out.size());
    std::memcpy(msg.data(), &rep, sizeof rep);
    if (!out.empty())
        std::memcpy(msg.data() + sizeof rep, out.data(), out.size());
    // memFd is only lent to the message: the handler keeps ownership and it is not closed here.
    sendWithFd(control, msg.data(), msg.size(), memFd);
}

// Only the first drop of an id finds it, so closed() runs once per open. The call happens after
// the lock is released.
void VirtualDevice::drop(int id)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = clients_.find(id);
        if (it == clients_.end())
            return;
        ::close(it->second.control);
        ::close(it->second.event);
        clients_.erase(it);
    }
    handler_.closed(id);
}
