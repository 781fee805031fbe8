// Controller connection: TCP to the command channel, request framing, and the camera's frames
// taken from the protocol parser into a queue.
#include "controller.h"

#include "api_protocol.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

std::optional<uint16_t> readChannelPort(const std::string &root, unsigned channel, std::string *error)
{
    const std::string path = root + "/" + CTL_PORTS_FILE;
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "no ports file " + path + " (is the virtual board running?)";
        return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        unsigned long ch = 0, port = 0;
        if (fields >> ch >> port && ch == channel && port > 0 && port <= 0xFFFF)
            return static_cast<uint16_t>(port);
    }
    if (error)
        *error = path + " names no " + (channel == CTL_COMMAND_CHANNEL ? "command" : "file") + " channel (" +
            std::to_string(channel) + ")";
    return std::nullopt;
}

std::optional<uint16_t> readCommandPort(const std::string &root, std::string *error)
{
    return readChannelPort(root, CTL_COMMAND_CHANNEL, error);
}

int ctlConnectTcp(const std::string &host, uint16_t port, std::string &error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    std::string why = "no address";
    int connected = -1;
    for (addrinfo *a = found; a && connected < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // Requests are small and each waits for its answer: no coalescing delay.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connected = fd;
        } else {
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (connected < 0)
        error = "cannot connect to " + host + ":" + service + ": " + why;
    return connected;
}

Controller::Controller()
{
    // The camera's answers carry its own counter, which wraps; a duplicate filter here would drop
    // every 256th of them, so the receiving channel has none.
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    reg.deviceType = API_APP;
    channel_ = openApiChannel(&reg);
    if (channel_) {
        channel_->owner = this;
        channel_->apiCmdParseCallBack = onFrame; // every code is queued, not dispatched by zone
    }
}

Controller::~Controller()
{
    close();
    closeApiChannel(channel_);
}

bool Controller::fail(CtlError e, std::string text)
{
    error_ = e;
    errorText_ = std::move(text);
    return false;
}

bool Controller::connect(const std::string &host, uint16_t port)
{
    close();
    if (!channel_)
        return fail(CtlError::connectFailed, "no memory for the protocol channel");
    std::string why;
    fd_ = ctlConnectTcp(host, port, why);
    if (fd_ < 0)
        return fail(CtlError::connectFailed, why);
    // Bytes of an earlier connection must not complete a frame of this one.
    channel_->cmdRxBufOffset = 0;
    queue_.clear();
    primed_ = false;
    error_ = CtlError::none;
    errorText_.clear();
    return true;
}

bool Controller::connectRoot(const std::string &root)
{
    std::string why;
    auto port = readCommandPort(root, &why);
    if (!port) {
        close();
        return fail(CtlError::noEndpoint, why);
    }
    return connect("127.0.0.1", *port);
}

void Controller::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Controller::onFrame(ApiProtocolHandle *channel, uint8_t deviceType, uint8_t cmdID, const uint8_t *payload,
                         uint16_t len)
{
    auto *self = static_cast<Controller *>(channel->owner);
    self->queue_.push_back(CtlFrame {deviceType, cmdID, CtlBytes(payload, payload + len)});
    if (self->queue_.size() > kQueueMax)
        self->queue_.pop_front(); // unclaimed heartbeats must not pile up in a long session
}

bool Controller::sendAll(const uint8_t *bytes, std::size_t len)
{
    while (len > 0) {
        ssize_t n = ::send(fd_, bytes, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(errno == EPIPE || errno == ECONNRESET ? CtlError::closed : CtlError::sendFailed,
                 std::string("cannot send to the camera: ") + std::strerror(errno));
            close();
            return false;
        }
        bytes += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int Controller::pump(int timeoutMs)
{
    if (fd_ < 0)
        return -1;
    pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return 0; // nothing yet, or a signal: the caller's deadline decides
    uint8_t buf[1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (n <= 0) {
        fail(CtlError::closed,
             n == 0 ? "the camera closed the connection"
                    : std::string("connection to the camera failed: ") + std::strerror(errno));
        close();
        return -1;
    }
    processProtocolStream(channel_, buf, static_cast<uint16_t>(n));
    return 1;
}

std::optional<CtlFrame> Controller::take(uint8_t code)
{
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->cmdID == code) {
            CtlFrame f = std::move(*it);
            queue_.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

std::optional<CtlFrame> Controller::waitFrame(uint8_t code, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + timeout;
    for (;;) {
        if (auto f = take(code)) {
            error_ = CtlError::none;
            return f;
        }
        if (fd_ < 0) {
            if (error_ != CtlError::closed)
                fail(CtlError::notConnected, "not connected to the camera");
            return std::nullopt;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            fail(CtlError::timeout, "no answer from the camera");
            return std::nullopt;
        }
        pump(static_cast<int>(left));
    }
}

std::optional<CtlBytes> Controller::request(uint8_t code, const CtlBytes &payload, std::chrono::milliseconds timeout)
{
    if (fd_ < 0) {
        fail(CtlError::notConnected, "not connected to the camera");
        return std::nullopt;
    }
    if (payload.size() > API_RX_PAYLOAD_MAX) {
        fail(CtlError::tooLong, "the camera takes at most " + std::to_string(API_RX_PAYLOAD_MAX) + " payload bytes");
        return std::nullopt;
    }
    // An answer is known only by its code, so one that came late for an earlier request of this
    // code would pass for this one's: whatever of it has arrived goes now.
    while (pump(0) > 0) {
    }
    while (take(code)) {
    }
    if (fd_ < 0)
        return std::nullopt;

    // The camera drops a frame whose seq repeats the last one it accepted, and it remembers that
    // seq from connection to connection, so a new controller's first seq may be its predecessor's
    // last. A heartbeat (code 0, never answered) goes first: whichever of the two is dropped, the
    // request behind it differs from the last seq the camera took.
    uint8_t frames[2 * API_FRAME_OVERHEAD + 1 + API_RX_PAYLOAD_MAX];
    std::size_t len = 0;
    if (!primed_) {
        const uint8_t alive = 0xEE;
        len += apiBuildFrame(frames, seq_++, 0, API_APP, API_CMD_HEART, &alive, 1);
        primed_ = true;
    }
    len += apiBuildFrame(frames + len, seq_++, 0, API_APP, code, payload.data(), static_cast<uint16_t>(payload.size()));
    if (!sendAll(frames, len))
        return std::nullopt;
    auto f = waitFrame(code, timeout);
    if (!f)
        return std::nullopt;
    return std::move(f->payload);
}
