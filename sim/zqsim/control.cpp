// The board's text control socket, server and client.
#include "control.h"

#include "standin.h"
#include "unix_address.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Loops until the whole string is sent, retrying on EINTR; MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE, and any error or zero-byte send gives false.
bool sendAll(int fd, const std::string &s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The reply is complete once a line starts with "ok" or "error".
int finalStatus(const std::string &reply)
{
    // Only newline-terminated lines count and the first ok/error line decides: "busy\nok\n" gives
    // 0, while an "ok" with no newline yet gives -1, so the caller keeps reading.
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string::npos)
            return -1;
        std::string line = reply.substr(start, end - start);
        if (line.rfind("ok", 0) == 0)
            return 0;
        if (line.rfind("error", 0) == 0)
            return 1;
        start = end + 1;
    }
    return -1;
}

} // namespace

ControlServer::ControlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler))
{
}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start()
{
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!unixAddress(path_, &addr, &addrLen))
        return false;
    // Any leftover socket file is removed first, as bind fails on an existing path.
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    // If the thread cannot start, the bound socket is closed as well, leaving listen_ at -1 for
    // stop().
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
        ::listen(listen_, 8) != 0 ||
        !startStandInThread(thread_, "board-ctl", [this](const StopToken &stop) { run(stop); })) {
        if (listen_ >= 0)
            ::close(listen_);
        listen_ = -1;
        return false;
    }
    return true;
}

void ControlServer::stop()
{
    thread_.stop();
    if (listen_ >= 0)
        ::close(listen_);
    listen_ = -1;
    ::unlink(path_.c_str());
}

void ControlServer::run(const StopToken &stop)
{
    std::map<int, std::string> clients; // descriptor -> bytes not yet ending a line
    for (;;) {
        // Slot 0 is the stop descriptor, slot 1 the listener, and clients follow from slot 2 in
        // map order; the list is rebuilt each pass so accepted and closed clients are picked up.
        std::vector<pollfd> fds = {{stop.fd(), POLLIN, 0}, {listen_, POLLIN, 0}};
        for (auto &[fd, pending] : clients)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked right after poll so a wake-up from the stop descriptor ends the loop before any
        // client is served.
        if (stop.stopRequested())
            break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // An accepted client gets an empty pending buffer and is polled from the next pass on.
            if (c >= 0)
                clients[c];
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            char buf[1024];
            // Any event, hang-up and error included, leads to recv; zero or a failure closes and
            // forgets the client, and since fds is a copy, erasing from the map does not disturb
            // this loop.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            std::string &pending = clients[fd];
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            // Every complete line is handled in arrival order and a trailing partial line waits
            // for the next recv; a CRLF's carriage return is dropped before the handler sees it.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string reply = handler_(line);
                // An empty reply becomes a lone newline, so the client always receives a
                // line-terminated answer; the result of the send is not checked.
                if (reply.empty() || reply.back() != '\n')
                    reply += '\n';
                sendAll(fd, reply);
            }
        }
    }
    for (auto &[fd, pending] : clients)
        ::close(fd);
}

int controlRequest(const std::string &socketPath, const std::string &line, std::string &reply, int timeoutMs)
{
    reply.clear();
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!unixAddress(socketPath, &addr, &addrLen))
        return 2;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 2;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 || !sendAll(fd, line + "\n")) {
        ::close(fd);
        return 2;
    }
    // One deadline covers the whole reply, so several partial reads share timeoutMs rather than
    // each getting it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = -1;
    while (status < 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p {fd, POLLIN, 0};
        // A passed deadline, a poll that times out or fails, or the board closing the connection
        // all leave status at -1, which is reported as 2.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<std::size_t>(n));
        status = finalStatus(reply);
    }
    ::close(fd);
    return status < 0 ? 2 : status;
}
