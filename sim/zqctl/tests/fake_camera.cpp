// The fake camera: listener, serving thread, the channel with its handler table, and the knobs.
#include "fake_camera.h"

#include "api_protocol.h"
#include "service_thread.h"
#include "standin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Everything the fake camera holds. Its address is stored as the channel's owner so that the
// protocol callbacks can find it. lock guards the settings, knobs and records, and writeLock
// guards the socket and every write to it; neither is taken while the other is held.
struct FakeCamera::Impl {
    int listenFd = -1;
    uint16_t port = 0;
    ApiProtocolHandle *channel = nullptr;
    ServiceThread thread;

    // Settings, knobs and records; taken by the serving thread and the test's thread.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    State st;
    // Result byte per command code for set commands; the constructor fills it with 1, so every
    // command is accepted until setResult changes it.
    std::array<uint8_t, 256> result {};
    // Codes that are recorded but never answered.
    std::array<bool, 256> muted {};
    // A payload set here is sent in place of the handler's answer and ignores the request.
    std::array<std::optional<Bytes>, 256> canned {};
    bool split = false;
    // -1 never equals a cmdID, which is an 8-bit code, so no code closes the connection until
    // setCloseOn is called.
    int closeOn = -1;
    Bytes before; // frames for the next answer's write
    std::string sn = "ZQ3502400017", version = "V1.4.2", dlsSn = "ZQDLS0000001", dlsVersion = "V1.0.3";
    uint16_t healthStatus = 0;
    // Hundredths of a degree; -512 is reported as -5.12.
    int16_t boardCentiC = 3850;
    std::vector<Request> requests;
    // Every byte read from every connection, in arrival order, including bytes the channel later
    // discards.
    Bytes received;
    int connections = 0;
    bool closeNow = false; // set by the parse callback, acted on by the serving thread

    // The connection; written under writeLock by the serving thread and the test's heartbeats.
    std::mutex writeLock;
    // -1 while no controller is connected; writes then fail instead of going to a closed
    // descriptor.
    int connFd = -1;
    // Atomic because frames are built both by the serving thread and by the test's thread through
    // sendBeforeNextAnswer and sendHeartbeat; as an 8-bit value it wraps from 255 to 0.
    std::atomic<uint8_t> seq {0};

    void serve(const StopToken &stop);
    void closeConnection();
    // Sizes the buffer for payload plus frame overhead, lets apiBuildFrame fill it and then trims
    // it to the length that apiBuildFrame returns.
    Bytes frame(uint8_t code, const Bytes &payload)
    {
        Bytes f(payload.size() + API_FRAME_OVERHEAD);
        f.resize(apiBuildFrame(f.data(), seq++, 1, API_ZQ350V2, code, payload.data(),
                               static_cast<uint16_t>(payload.size())));
        return f;
    }
    // Sends the answer, with any frames queued ahead of it, in one write (or byte by byte).
    void answer(uint8_t code, const Bytes &payload);
    // Copies the result byte under lock and releases it before answering, because answer takes the
    // same non-recursive mutex.
    void answerResult(uint8_t code)
    {
        uint8_t r;
        {
            std::lock_guard<std::mutex> g(lock);
            r = result[code];
        }
        answer(code, {r});
    }
    bool writeBytes(const Bytes &bytes, bool oneByOne);
};

namespace {

using Bytes = FakeCamera::Bytes;

// Recovers the Impl from the owner pointer the constructor stored in the channel.
FakeCamera::Impl *impl(ApiProtocolHandle *ch) { return static_cast<FakeCamera::Impl *>(ch->owner); }

// Writes v at offset at, low byte first; the buffer must already have at+4 bytes.
void put32(Bytes &b, std::size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void putFloat(Bytes &b, std::size_t at, float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put32(b, at, u);
}

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

float getFloat(const uint8_t *p)
{
    uint32_t u = get32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

// Fixed-width text field: zero padded, with anything beyond width dropped; "V1.4.2" in 8 bytes
// becomes six characters and two zero bytes.
Bytes text(const std::string &s, std::size_t width)
{
    Bytes b(width, 0);
    std::memcpy(b.data(), s.data(), std::min(width, s.size()));
    return b;
}

// The text is copied under lock, which is released before answer, since answer locks it again.
void getSn(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    auto *c = impl(ch);
    std::unique_lock<std::mutex> g(c->lock);
    Bytes b = text(c->sn, 12);
    g.unlock();
    c->answer(1, b);
}

void getVersion(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    auto *c = impl(ch);
    std::unique_lock<std::mutex> g(c->lock);
    Bytes b = text(c->version, 8);
    g.unlock();
    c->answer(2, b);
}

// Storage answers are fixed: 29812 MiB total, 27603 MiB free, health 1.
void getStorage(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    Bytes b(12, 0);
    put32(b, 0, 29812);
    put32(b, 4, 27603);
    put32(b, 8, 1);
    impl(ch)->answer(3, b);
}

void getBands(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    const uint16_t nm[6] = {450, 555, 660, 720, 750, 840};
    Bytes b;
    for (uint16_t v : nm) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    impl(ch)->answer(4, b);
}

void getDlsSn(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    auto *c = impl(ch);
    std::unique_lock<std::mutex> g(c->lock);
    Bytes b = text(c->dlsSn, 12);
    g.unlock();
    c->answer(5, b);
}

void getDlsVersion(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    auto *c = impl(ch);
    std::unique_lock<std::mutex> g(c->lock);
    Bytes b = text(c->dlsVersion, 8);
    g.unlock();
    c->answer(6, b);
}

// Resets the trigger mode and picture format to 0 and counts the restore, then answers with the
// result byte of code 16.
void setDefaults(ApiProtocolHandle *ch, const uint8_t *, uint16_t)
{
    auto *c = impl(ch);
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->st.triggerMode = 0;
        c->st.pictureFormat = 0;
        ++c->st.defaultsRestored;
    }
    c->answerResult(16);
}

void formatStorage(ApiProtocolHandle *ch, const uint8_t *, uint16_t) { impl(ch)->answerResult(17); }

// 0xFF only reads the stored format; any other byte is stored. A payload that is not one byte
// changes nothing and is answered with 0.
void pictureFormat(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t v = 0;
    if (n == 1) {
        std::lock_guard<std::mutex> g(c->lock);
        if (p[0] != 0xFF)
            c->st.pictureFormat = p[0];
        v = c->st.pictureFormat;
    }
    c->answer(19, {v});
}

void shoot(ApiProtocolHandle *ch, const uint8_t *, uint16_t) { impl(ch)->answerResult(32); }

// The request is copied into a zeroed 20-byte buffer, so fields of a short request read as 0. Only
// a full 20-byte request that is not a query changes state. The interval is raised to at least 1 s
// (0.5 becomes 1.0), a threshold that is not positive becomes 1.5, an altitude that is not
// positive becomes 1.0, and an unknown mode turns triggering off. The answer carries the stored
// mode and values, with the other eight bytes echoed from the request.
void triggerMode(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    // Request fields that did not come are answered as 0.
    uint8_t req[20] = {};
    std::memcpy(req, p, std::min<std::size_t>(n, sizeof req));
    Bytes b(20, 0);
    {
        std::lock_guard<std::mutex> g(c->lock);
        FakeCamera::State &s = c->st;
        if (n == 20 && p[0] != 0xFF) {
            s.triggerMode = get32(req);
            switch (s.triggerMode) {
            case 1:
                s.interval = std::max(getFloat(req + 12), 1.0f);
                s.minAltitude = getFloat(req + 16);
                break;
            case 2:
                s.signalType = static_cast<int32_t>(get32(req + 4));
                s.pwmThreshold = getFloat(req + 8) > 0 ? getFloat(req + 8) : 1.5f;
                break;
            case 3:
                s.overlapPct = getFloat(req + 8);
                s.altitude = getFloat(req + 4) > 0 ? getFloat(req + 4) : 1.0f;
                break;
            default: s.triggerMode = 0;
            }
        }
        put32(b, 0, s.triggerMode);
        switch (s.triggerMode) {
        case 1:
            std::memcpy(b.data() + 4, req + 4, 8);
            putFloat(b, 12, s.interval);
            putFloat(b, 16, s.minAltitude);
            break;
        case 2:
            put32(b, 4, static_cast<uint32_t>(s.signalType));
            putFloat(b, 8, s.pwmThreshold);
            std::memcpy(b.data() + 12, req + 12, 8);
            break;
        case 3:
            putFloat(b, 4, s.altitude);
            putFloat(b, 8, s.overlapPct);
            std::memcpy(b.data() + 12, req + 12, 8);
            break;
        default: break;
        }
    }
    c->answer(33, b);
}

// A 0xFF byte reads the stored state. A 0 or 1 is answered with the result byte of code 34, and
// only a result of 1 moves the state to 2 on start or 0 on stop. Any other payload is answered
// with 0.
void greyboard(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t r = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (n == 1 && p[0] == 0xFF) {
            r = c->st.greyboardCode;
        } else if (n == 1 && (p[0] == 0 || p[0] == 1)) {
            r = c->result[34];
            if (r == 1)
                c->st.greyboardCode = p[0] == 1 ? 2 : 0; // waiting, or standby
        }
    }
    c->answer(34, {r});
}

// Only a 24-byte payload, six floats, is stored and answered with the set result; any other length
// gets 0.
void greyboardRef(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t r = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (n == 24) {
            r = c->result[43];
            for (int i = 0; i < 6; ++i)
                c->st.greyboardRef[i] = getFloat(p + 4 * i);
        }
    }
    c->answer(43, {r});
}

// Any byte other than 1 turns the route off.
void route(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t r = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (n == 1) {
            c->st.route = p[0] == 1;
            r = c->result[66];
        }
    }
    c->answer(66, {r});
}

void transmit(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t v = 0;
    if (n == 1) {
        std::lock_guard<std::mutex> g(c->lock);
        if (p[0] != 0xFF)
            c->st.transmit = p[0];
        v = c->st.transmit;
    }
    c->answer(80, {v});
}

void setTags(ApiProtocolHandle *ch, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    uint8_t r = 0;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (n == 16) {
            for (int i = 0; i < 4; ++i)
                c->st.tags[i] = get32(p + 4 * i);
            r = c->result[83];
        }
    }
    c->answer(83, {r});
}

// Only a one-byte request reads the stored tags; any other length is answered with 16 zero bytes.
void getTags(ApiProtocolHandle *ch, const uint8_t *, uint16_t n)
{
    auto *c = impl(ch);
    Bytes b(16, 0);
    if (n == 1) {
        std::lock_guard<std::mutex> g(c->lock);
        for (int i = 0; i < 4; ++i)
            put32(b, 4 * i, c->st.tags[i]);
    }
    c->answer(84, b);
}

// Built once on first use; C++ initializes a function-local static only once, even across threads.
// Each zone's array is indexed by the code minus the zone's first code, so code 43 lands at 11 of
// the capture zone. Codes without an entry, such as 42, get no handler.
const apisFunctionInfo &handlerTable()
{
    static const apisFunctionInfo table = [] {
        apisFunctionInfo t {};
        t.protocolCameraInfo[1] = getSn;
        t.protocolCameraInfo[2] = getVersion;
        t.protocolCameraInfo[3] = getStorage;
        t.protocolCameraInfo[4] = getBands;
        t.protocolCameraInfo[5] = getDlsSn;
        t.protocolCameraInfo[6] = getDlsVersion;
        t.protocolCameraPara[16 - 16] = setDefaults;
        t.protocolCameraPara[17 - 16] = formatStorage;
        t.protocolCameraPara[19 - 16] = pictureFormat;
        t.protocolCapturePara[32 - 32] = shoot;
        t.protocolCapturePara[33 - 32] = triggerMode;
        t.protocolCapturePara[34 - 32] = greyboard;
        t.protocolCapturePara[43 - 32] = greyboardRef;
        t.protocolExternalData[66 - 64] = route;
        t.protocolTransmitControl[80 - 80] = transmit;
        t.protocolTransmitControl[83 - 80] = setTags;
        t.protocolTransmitControl[84 - 80] = getTags;
        return t;
    }();
    return table;
}

// Records the request, then answers it as the knobs say or through the zone dispatch.
void onRequest(ApiProtocolHandle *ch, uint8_t deviceType, uint8_t cmdID, const uint8_t *p, uint16_t n)
{
    auto *c = impl(ch);
    std::optional<Bytes> canned;
    {
        // The request is recorded before any knob is checked, so muted requests and requests that
        // close the connection are still counted and still wake waitRequests.
        std::lock_guard<std::mutex> g(c->lock);
        // The channel has just taken this frame's seq as its last one.
        c->requests.push_back({ch->cmdClientSeq, deviceType, cmdID, Bytes(p, p + n)});
        c->changed.notify_all();
        // Only a flag is set here; the serving thread closes the socket once the current chunk has
        // been parsed.
        if (c->closeOn == cmdID) {
            c->closeNow = true;
            return;
        }
        if (c->muted[cmdID])
            return;
        // The canned payload is copied so that it can be sent after the lock is released.
        canned = c->canned[cmdID];
    }
    if (canned)
        c->answer(cmdID, *canned);
    else
        apiCmdMsgHandle(ch, deviceType, cmdID, p, n);
}

} // namespace

// Writes under writeLock so that a heartbeat from the test's thread cannot interleave with an
// answer, and a close cannot happen mid-write. MSG_NOSIGNAL turns a peer that hung up into an
// error instead of SIGPIPE, and EINTR is retried. Returns false with no connection or on a failed
// send.
bool FakeCamera::Impl::writeBytes(const Bytes &bytes, bool oneByOne)
{
    std::lock_guard<std::mutex> g(writeLock);
    if (connFd < 0)
        return false;
    std::size_t step = oneByOne ? 1 : bytes.size();
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(connFd, bytes.data() + done, std::min(step, bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
        if (oneByOne && done < bytes.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let each byte leave on its own
    }
    return true;
}

// Swapping out the queued frames empties the queue, so each queued frame goes out once, ahead of
// this answer and in the same write.
void FakeCamera::Impl::answer(uint8_t code, const Bytes &payload)
{
    Bytes out;
    bool oneByOne;
    {
        std::lock_guard<std::mutex> g(lock);
        out.swap(before);
        oneByOne = split;
    }
    Bytes f = frame(code, payload);
    out.insert(out.end(), f.begin(), f.end());
    writeBytes(out, oneByOne);
}

// Closes under writeLock, so a writer sees either the open socket or -1, never a closed
// descriptor.
void FakeCamera::Impl::closeConnection()
{
    std::lock_guard<std::mutex> g(writeLock);
    if (connFd >= 0)
        ::close(connFd);
    connFd = -1;
}

// Serves one connection at a time until stopped: waitReadable gives -1 on stop and 1 when the
// descriptor is readable, and any other value waits again. Every chunk that is read is recorded,
// then parsed, which may call onRequest and answer; a read of 0 or an error ends the connection.
void FakeCamera::Impl::serve(const StopToken &stop)
{
    for (;;) {
        int r = stop.waitReadable(listenFd, -1);
        if (r == -1)
            return;
        if (r != 1)
            continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // TCP_NODELAY turns off Nagle's algorithm, so small frames and single split bytes leave at
        // once.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> g(writeLock);
            connFd = fd;
        }
        {
            std::lock_guard<std::mutex> g(lock);
            ++connections;
            // A close requested on the previous connection must not end this one.
            closeNow = false;
            changed.notify_all();
        }
        for (;;) {
            int w = stop.waitReadable(fd, -1);
            if (w == -1) {
                closeConnection();
                return;
            }
            if (w != 1)
                break;
            uint8_t buf[1024];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> g(lock);
                received.insert(received.end(), buf, buf + n);
            }
            // The cast to 16 bits is safe because a read returns at most the 1024-byte buffer
            // size.
            processProtocolStream(channel, buf, static_cast<uint16_t>(n));
            std::lock_guard<std::mutex> g(lock);
            if (closeNow)
                break;
        }
        closeConnection();
    }
}

// Opens a channel with the duplicate-seq filter, wires in this Impl, the parse callback and the
// handler table, and then listens on loopback port 0 so the system picks a free port. port stays 0
// if binding fails. The serving thread starts last, once every field is set.
FakeCamera::FakeCamera() : impl_(std::make_unique<Impl>())
{
    Impl &c = *impl_;
    c.result.fill(1);
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    reg.deviceType = API_ZQ350V2;
    reg.openFlag = API_OPEN_DUP_FILTER;
    c.channel = openApiChannel(&reg);
    c.channel->owner = &c;
    c.channel->apiCmdParseCallBack = onRequest;
    c.channel->apisPort = &handlerTable();

    c.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(c.listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(c.listenFd, 4) == 0 &&
        ::getsockname(c.listenFd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        c.port = ntohs(a.sin_port);
    startStandInThread(c.thread, "fakecam", [&c](const StopToken &stop) { c.serve(stop); });
}

// The serving thread is stopped first, so it no longer uses the listener or the channel when they
// are closed.
FakeCamera::~FakeCamera()
{
    impl_->thread.stop();
    ::close(impl_->listenFd);
    closeApiChannel(impl_->channel);
}

uint16_t FakeCamera::port() const { return impl_->port; }

void FakeCamera::writePortsFile(const std::string &root) const
{
    std::filesystem::create_directories(root + "/run/board");
    // The line for key 49153 carries this camera's port, which is the line connectRoot reads for
    // the command channel.
    std::ofstream(root + "/run/board/ports") << "49152 1\n49153 " << port() << "\n";
}

void FakeCamera::setResult(uint8_t code, uint8_t result)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->result[code] = result;
}

void FakeCamera::setMuted(uint8_t code, bool muted)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->muted[code] = muted;
}

void FakeCamera::setAnswer(uint8_t code, Bytes payload)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->canned[code] = std::move(payload);
}

void FakeCamera::setSplitAnswers(bool split)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->split = split;
}

void FakeCamera::setCloseOn(uint8_t code)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->closeOn = code;
}

// The frame is built now and takes its seq now; frames accumulate until the next answer sends them
// all.
void FakeCamera::sendBeforeNextAnswer(uint8_t code, Bytes payload)
{
    Bytes f = impl_->frame(code, payload);
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->before.insert(impl_->before.end(), f.begin(), f.end());
}

// A 20-byte code-0 frame: the serial in 12 bytes, the status and the board temperature as 16-bit
// little-endian values, then a flags word with bit 1 for a nonzero picture format and bit 8 for
// transmission on. jpeg with transmission on gives 9. Returns false when no controller is
// connected.
bool FakeCamera::sendHeartbeat()
{
    Bytes b(20, 0);
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        std::memcpy(b.data(), impl_->sn.data(), std::min<std::size_t>(12, impl_->sn.size()));
        b[12] = static_cast<uint8_t>(impl_->healthStatus);
        b[13] = static_cast<uint8_t>(impl_->healthStatus >> 8);
        b[14] = static_cast<uint8_t>(impl_->boardCentiC);
        b[15] = static_cast<uint8_t>(static_cast<uint16_t>(impl_->boardCentiC) >> 8);
        put32(b, 16, (impl_->st.pictureFormat ? 1u : 0u) | (impl_->st.transmit ? 8u : 0u));
    }
    return impl_->writeBytes(impl_->frame(0, b), false);
}

void FakeCamera::setIdentity(const std::string &sn, const std::string &version, const std::string &dlsSn,
                             const std::string &dlsVersion)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->sn = sn;
    impl_->version = version;
    impl_->dlsSn = dlsSn;
    impl_->dlsVersion = dlsVersion;
}

void FakeCamera::setGreyboardCode(uint8_t code)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->st.greyboardCode = code;
}

void FakeCamera::setHealth(uint16_t status, int16_t boardCentiC)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->healthStatus = status;
    impl_->boardCentiC = boardCentiC;
}

std::vector<FakeCamera::Request> FakeCamera::requests() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->requests;
}

// Woken by onRequest; returns false if count requests have not arrived within limit.
bool FakeCamera::waitRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->changed.wait_for(g, limit, [&] { return impl_->requests.size() >= count; });
}

FakeCamera::Bytes FakeCamera::received() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->received;
}

int FakeCamera::connections() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->connections;
}

// Woken when a connection is accepted; returns false if count is not reached within limit.
bool FakeCamera::waitConnections(int count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->changed.wait_for(g, limit, [&] { return impl_->connections >= count; });
}

FakeCamera::State FakeCamera::state() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->st;
}
