// Loopback TCP peers of the reliable data channels, carried through the aircraft's link.
#include "mop_bridge.h"

#include "standin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A peer that takes nothing for this long is cut off: the link must not stall behind it.
constexpr int SEND_TIMEOUT_S = 5;
// How often peers waiting for the payload to listen are offered again.
constexpr int OFFER_RETRY_MS = 100;

int listenLoopback(uint16_t &port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

} // namespace

struct MopBridge::Peer {
    int fd = -1;
    uint16_t channelPort = 0;
    uint16_t connection = 0;
    bool offered = false; // the payload was told of it
    ~Peer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

MopBridge::MopBridge(AircraftLink &link, std::vector<uint16_t> channelPorts)
    : link_(link), channelPorts_(std::move(channelPorts))
{
}

MopBridge::~MopBridge() { stop(); }

bool MopBridge::start()
{
    for (uint16_t channel : channelPorts_) {
        uint16_t port = 0;
        int s = listenLoopback(port);
        if (s < 0) {
            stop();
            return false;
        }
        listeners_[channel] = s;
        tcpPorts_[channel] = port;
    }
    AircraftLink::MopReceiver r;
    r.data = [this](uint16_t c, const uint8_t *data, std::size_t len) { toPeer(c, data, len); };
    r.closed = [this](uint16_t c) { payloadClosed(c); };
    r.reset = [this] { payloadReset(); };
    link_.setMopReceiver(std::move(r));
    if (!startStandInThread(thread_, "mop-bridge", [this](const StopToken &stop) { run(stop); })) {
        stop();
        return false;
    }
    return true;
}

void MopBridge::stop()
{
    link_.setMopReceiver({});
    thread_.stop();
    for (auto &[channel, s] : listeners_)
        ::close(s);
    listeners_.clear();
    tcpPorts_.clear();
    std::lock_guard<std::mutex> g(lock_);
    peers_.clear();
}

uint16_t MopBridge::tcpPort(uint16_t channelPort) const
{
    auto it = tcpPorts_.find(channelPort);
    return it == tcpPorts_.end() ? 0 : it->second;
}

std::size_t MopBridge::peers() const
{
    std::lock_guard<std::mutex> g(lock_);
    return peers_.size();
}

void MopBridge::run(const StopToken &stop)
{
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Peer>> polled;
    for (;;) {
        offerWaiting();
        fds.clear();
        polled.clear();
        fds.push_back({stop.fd(), POLLIN, 0});
        for (auto &[channel, s] : listeners_)
            fds.push_back({s, POLLIN, 0});
        bool waiting = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (auto &[c, peer] : peers_) {
                // A peer the payload has not taken yet stays unread: its bytes wait in its socket.
                if (!peer->offered) {
                    waiting = true;
                    continue;
                }
                fds.push_back({peer->fd, POLLIN, 0});
                polled.push_back(peer);
            }
        }
        int r = ::poll(fds.data(), fds.size(), waiting ? OFFER_RETRY_MS : -1);
        if (r < 0 && errno != EINTR)
            return;
        if (stop.stopRequested())
            return;
        if (r <= 0)
            continue;
        std::size_t i = 1;
        for (auto &[channel, s] : listeners_)
            if (fds[i++].revents & POLLIN)
                acceptFrom(s, channel);
        for (std::size_t k = 0; k < polled.size(); ++k)
            if (fds[i + k].revents)
                readFrom(polled[k]);
    }
}

void MopBridge::acceptFrom(int listener, uint16_t channelPort)
{
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    timeval tv {SEND_TIMEOUT_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A file block reaches the peer as many frames' worth of writes; without this the last short
    // segment waits for the peer's delayed acknowledgement (some 40 ms a block).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto peer = std::make_shared<Peer>();
    peer->fd = fd;
    peer->channelPort = channelPort;
    std::lock_guard<std::mutex> g(lock_);
    // Numbers are reused only after 65535 connections, and never while one is still in use.
    do {
        peer->connection = nextConnection_++;
        if (nextConnection_ == 0)
            nextConnection_ = 1;
    } while (peers_.count(peer->connection));
    peers_[peer->connection] = peer;
}

void MopBridge::offerWaiting()
{
    std::vector<std::shared_ptr<Peer>> waiting;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &[c, peer] : peers_)
            if (!peer->offered)
                waiting.push_back(peer);
    }
    for (auto &peer : waiting) {
        if (!link_.mopBound(peer->channelPort))
            continue;
        // Marked first: the payload may answer before mopConnect returns.
        {
            std::lock_guard<std::mutex> g(lock_);
            peer->offered = true;
        }
        if (!link_.mopConnect(peer->channelPort, peer->connection)) {
            std::lock_guard<std::mutex> g(lock_);
            peer->offered = false;
        }
    }
}

void MopBridge::readFrom(const std::shared_ptr<Peer> &peer)
{
    uint8_t buf[64 * 1024];
    ssize_t n = ::recv(peer->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        link_.mopSend(peer->connection, buf, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    drop(peer, true);
}

void MopBridge::drop(const std::shared_ptr<Peer> &peer, bool tellPayload)
{
    bool known, offered;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = peers_.find(peer->connection);
        known = it != peers_.end() && it->second == peer;
        offered = peer->offered;
        if (known)
            peers_.erase(it);
    }
    if (known && tellPayload && offered)
        link_.mopClose(peer->connection);
}

std::shared_ptr<MopBridge::Peer> MopBridge::peerOf(uint16_t connection) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = peers_.find(connection);
    return it == peers_.end() ? nullptr : it->second;
}

void MopBridge::toPeer(uint16_t connection, const uint8_t *data, std::size_t len)
{
    std::shared_ptr<Peer> peer = peerOf(connection);
    if (!peer)
        return;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::send(peer->fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Gone or not reading: the service thread then sees the socket end and tells the payload.
        ::shutdown(peer->fd, SHUT_RDWR);
        return;
    }
}

void MopBridge::payloadClosed(uint16_t connection)
{
    std::shared_ptr<Peer> peer = peerOf(connection);
    if (!peer)
        return;
    drop(peer, false);
    ::shutdown(peer->fd, SHUT_RDWR); // the peer reads the end of its stream
}

void MopBridge::payloadReset()
{
    std::map<uint16_t, std::shared_ptr<Peer>> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        gone.swap(peers_);
    }
    for (auto &[c, peer] : gone)
        ::shutdown(peer->fd, SHUT_RDWR);
}
