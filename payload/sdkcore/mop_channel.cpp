// The reliable data channels: handles, the aircraft's connection pushes, and the blocking accept
// and receive calls.
#include "sdk_mop_channel.h"

#include "core_link.h"
#include "core_log.h"
#include "core_modules.h"
#include "sdk_core.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

// A peer that sends faster than the payload reads is cut off beyond this, rather than letting
// the core's memory grow without end.
constexpr std::size_t RX_LIMIT = 4u << 20;
// How often a blocked call looks whether its task is being stopped.
constexpr auto STOP_POLL = std::chrono::milliseconds(200);

// A handle's state; a channel moves from Fresh to Listening through Bind, while Connected channels
// are made only by onConnect and handed out by Accept.
struct Channel {
    enum Kind { Fresh, Listening, Connected } kind = Fresh;
    uint16_t port = 0;            // Listening: the channel port
    std::deque<uintptr_t> queued; // Listening: connections not accepted yet
    uint16_t connection = 0;      // Connected: the aircraft's number
    std::deque<uint8_t> rx;       // Connected: bytes not read yet
    bool peerClosed = false;      // Connected: the aircraft said the peer is gone
    bool closed = false;          // Connected: closed by the payload
};

std::mutex lock;
// Notified after every change a waiter may need: a queued peer, new bytes, a close, a destroy or a
// reset.
std::condition_variable changed;
bool inited = false;
uint64_t generation = 0; // moves on when the module is reset: every waiter gives up
// Starts at 1 and only grows, so no handle is null and an id is not reused while the process runs.
uintptr_t nextId = 1;
std::map<uintptr_t, Channel> channels;
// The aircraft's connection number to the id of its Connected channel; an entry lasts until the
// payload closes or destroys the channel, so pushes for a number it has let go of are dropped.
std::map<uint16_t, uintptr_t> byConnection;

// The handle is the id itself, not an address; find is the only way back to a Channel.
T_DjiMopChannelHandle handleOf(uintptr_t id) { return reinterpret_cast<T_DjiMopChannelHandle>(id); }

// With the lock held; null for a handle this module does not know (destroyed or made up).
Channel *find(T_DjiMopChannelHandle h)
{
    auto it = channels.find(reinterpret_cast<uintptr_t>(h));
    return it == channels.end() ? nullptr : &it->second;
}

void pushClose(uint16_t connection)
{
    std::vector<uint8_t> p;
    sdkPut(p, SdkMopConnection {connection});
    // The result of the push is ignored: a close that cannot be sent leaves nothing to undo here.
    coreLink().push(SDK_SET_MOP, SDK_MOP_CLOSE, p);
}

bool taskStopping()
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // A non-zero result of a zero-length sleep is taken as the calling task being asked to stop;
    // without an OSAL table this never reports a stop.
    return osal && osal->TaskSleepMs(0) != 0;
}

// Waits with the lock held until `ready`; false when the module is reset or the calling task is
// asked to stop.
template <typename Pred> bool waitUntil(std::unique_lock<std::mutex> &lk, Pred ready)
{
    const uint64_t gen = generation;
    for (;;) {
        // wait_for returns true once the predicate holds; a reset bumps `generation`, wakes every
        // waiter and makes it return false even when `ready` also holds.
        if (changed.wait_for(lk, STOP_POLL, [&] { return generation != gen || ready(); }))
            return generation == gen;
        // The lock is released for the OSAL call so the reader task is not blocked on `lock`
        // meanwhile; `ready` is checked again on the next turn.
        lk.unlock();
        bool stopping = taskStopping();
        lk.lock();
        if (stopping)
            return false;
    }
}

void onConnect(const SdkMopConnect &c)
{
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(lock);
        auto listener = std::find_if(channels.begin(), channels.end(), [&](const auto &e) {
            return e.second.kind == Channel::Listening && e.second.port == c.channelPort;
        });
        // Refused when the module is not initialised, nobody listens on the port, the number is 0
        // or the number is already in use; 0 is refused because DjiMopChannel_Close uses 0 to mean
        // no connection to close.
        if (!inited || listener == channels.end() || c.connection == 0 || byConnection.count(c.connection)) {
            refused = true;
        } else {
            uintptr_t id = nextId++;
            // The new channel is queued on the listener, not handed out yet; Accept takes it from
            // there.
            Channel &ch = channels[id];
            ch.kind = Channel::Connected;
            ch.connection = c.connection;
            byConnection[c.connection] = id;
            listener->second.queued.push_back(id);
        }
    }
    if (refused) {
        sdkCoreLog(1, "mop: connection %u to port %u refused, nobody listens there", c.connection, c.channelPort);
        pushClose(c.connection);
        return;
    }
    changed.notify_all();
}

void onData(uint16_t connection, const uint8_t *data, std::size_t len)
{
    bool overrun = false;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = byConnection.find(connection);
        if (it == byConnection.end())
            return; // closed already: its last bytes have nobody to go to
        Channel &ch = channels[it->second];
        if (ch.closed || ch.peerClosed)
            return;
        // E.g. with RX_LIMIT of 4194304 and 4194294 unread bytes, a push of 20 bytes is not stored
        // at all: the channel is marked peer-closed, so a reader gets the 4194294 bytes and then
        // CONNECTION_CLOSE.
        if (ch.rx.size() + len > RX_LIMIT) {
            overrun = true;
            ch.peerClosed = true;
        } else {
            ch.rx.insert(ch.rx.end(), data, data + len);
        }
    }
    if (overrun) {
        sdkCoreLog(0, "mop: connection %u sent more than %zu unread bytes, closed", connection, RX_LIMIT);
        pushClose(connection);
    }
    // Notified in both cases: a reader waiting for data must also wake on the overrun close.
    changed.notify_all();
}

void onPeerClosed(uint16_t connection)
{
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = byConnection.find(connection);
        if (it == byConnection.end())
            return;
        // Bytes already queued stay readable; RecvData reports the close only once they are
        // drained.
        channels[it->second].peerClosed = true;
    }
    changed.notify_all();
}

void onPush(const SdkFrameView &f)
{
    switch (f.header.cmdId) {
    case SDK_MOP_CONNECT: {
        SdkMopConnect c {};
        if (sdkGet(f.payload, 0, c))
            onConnect(c);
        return;
    }
    case SDK_MOP_DATA: {
        SdkMopConnection c {};
        // A data push with no bytes after the connection number is dropped.
        if (sdkGet(f.payload, 0, c) && f.payload.size() > sizeof c)
            onData(c.connection, f.payload.data() + sizeof c, f.payload.size() - sizeof c);
        return;
    }
    case SDK_MOP_CLOSE: {
        SdkMopConnection c {};
        if (sdkGet(f.payload, 0, c))
            onPeerClosed(c.connection);
        return;
    }
    default: return;
    }
}

// With the lock held: forgets a connected channel's number, so later pushes for it are dropped.
void forgetConnection(Channel &ch)
{
    // Listening and Fresh channels have no entry in byConnection, so only Connected ones are
    // erased.
    if (ch.kind == Channel::Connected)
        byConnection.erase(ch.connection);
}

} // namespace

T_DjiReturnCode DjiMopChannel_Init()
{
    if (!DjiCore_IsStarted())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    {
        std::lock_guard<std::mutex> g(lock);
        // Set before the push handler is installed, so a connect pushed right after is not refused
        // as uninitialised.
        inited = true;
    }
    coreLink().setPushHandler(SDK_SET_MOP, onPush);
    return 0;
}

T_DjiReturnCode DjiMopChannel_Create(T_DjiMopChannelHandle *channelHandle, E_DjiMopChannelTransType transType)
{
    if (!channelHandle || transType != DJI_MOP_CHANNEL_TRANS_RELIABLE)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(lock);
    if (!inited)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    uintptr_t id = nextId++;
    // Default-constructs a Fresh channel under the new id.
    channels[id];
    *channelHandle = handleOf(id);
    return 0;
}

T_DjiReturnCode DjiMopChannel_Bind(T_DjiMopChannelHandle channelHandle, uint16_t channelPort)
{
    {
        // Listening before the aircraft is asked: its first peer may come before its answer.
        std::lock_guard<std::mutex> g(lock);
        Channel *ch = find(channelHandle);
        // Port 0 is refused, and a channel binds only from Fresh, so only once.
        if (!ch || ch->kind != Channel::Fresh || channelPort == 0)
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
        ch->kind = Channel::Listening;
        ch->port = channelPort;
    }
    std::vector<uint8_t> p;
    sdkPut(p, SdkMopBind {channelPort, 1});
    // The bind request is sent without the lock held, since it waits for an ack.
    T_DjiReturnCode rc = coreLink().request(SDK_SET_MOP, SDK_MOP_BIND, p);
    if (rc == 0)
        return 0;
    // On a refusal, peers queued while waiting are erased and told to close, and the channel
    // returns to Fresh so Bind can be tried again.
    std::vector<uint16_t> unaccepted;
    {
        std::lock_guard<std::mutex> g(lock);
        Channel *ch = find(channelHandle);
        if (!ch) // destroyed meanwhile
            return rc;
        for (uintptr_t q : ch->queued) {
            auto c = channels.find(q);
            if (c == channels.end())
                continue;
            unaccepted.push_back(c->second.connection);
            forgetConnection(c->second);
            channels.erase(c);
        }
        ch->queued.clear();
        ch->kind = Channel::Fresh;
        ch->port = 0;
    }
    for (uint16_t c : unaccepted)
        pushClose(c);
    return rc;
}

T_DjiReturnCode DjiMopChannel_Accept(T_DjiMopChannelHandle channelHandle, T_DjiMopChannelHandle *outChannelHandle)
{
    if (!outChannelHandle)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lk(lock);
    const uintptr_t id = reinterpret_cast<uintptr_t>(channelHandle);
    Channel *ch = find(channelHandle);
    if (!ch || ch->kind != Channel::Listening)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // The listener may be destroyed while this waits: look it up again each time.
    bool ok = waitUntil(lk, [&] {
        auto it = channels.find(id);
        return it == channels.end() || !it->second.queued.empty();
    });
    auto it = channels.find(id);
    // Fails with SYSTEM_ERROR on a reset, a stop request of the task, or the listener being
    // destroyed while waiting.
    if (!ok || it == channels.end())
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    *outChannelHandle = handleOf(it->second.queued.front());
    // Peers are handed out oldest first; the popped channel already exists as Connected, so the
    // handle is usable at once.
    it->second.queued.pop_front();
    return 0;
}

T_DjiReturnCode DjiMopChannel_RecvData(T_DjiMopChannelHandle channelHandle, uint8_t *data, uint32_t len,
                                       uint32_t *realLen)
{
    if (!data || !realLen || len == 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    *realLen = 0;
    std::unique_lock<std::mutex> lk(lock);
    const uintptr_t id = reinterpret_cast<uintptr_t>(channelHandle);
    Channel *ch = find(channelHandle);
    if (!ch || ch->kind != Channel::Connected)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    bool ok = waitUntil(lk, [&] {
        auto it = channels.find(id);
        // Wakes on new bytes, a close from either side, or the channel's removal.
        return it == channels.end() || !it->second.rx.empty() || it->second.peerClosed || it->second.closed;
    });
    auto it = channels.find(id);
    if (!ok || it == channels.end())
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    Channel &c = it->second;
    // Empty after the wait means a close from either side; queued bytes are always delivered
    // before the close is reported.
    if (c.rx.empty())
        return DJI_ERROR_MOP_CHANNEL_MODULE_CODE_CONNECTION_CLOSE;
    // Returns what is queued, up to `len`, without waiting for more; e.g. 10 bytes queued and
    // `len` 4 gives 4, leaving 6.
    uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(len, c.rx.size()));
    std::copy_n(c.rx.begin(), n, data);
    c.rx.erase(c.rx.begin(), c.rx.begin() + n);
    *realLen = n;
    return 0;
}

T_DjiReturnCode DjiMopChannel_SendData(T_DjiMopChannelHandle channelHandle, const uint8_t *data, uint32_t len,
                                       uint32_t *realLen)
{
    // A null `data` is accepted with `len` 0, which sends nothing and returns 0.
    if ((!data && len) || !realLen)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    *realLen = 0;
    uint16_t connection;
    {
        std::lock_guard<std::mutex> g(lock);
        Channel *ch = find(channelHandle);
        if (!ch || ch->kind != Channel::Connected)
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
        if (ch->closed || ch->peerClosed)
            return DJI_ERROR_MOP_CHANNEL_MODULE_CODE_CONNECTION_CLOSE;
        // The connection number is copied so the pushes run without the lock held.
        connection = ch->connection;
    }
    std::vector<uint8_t> p;
    p.reserve(sizeof(SdkMopConnection) + SDK_MOP_DATA_MAX);
    // Sends pushes of at most SDK_MOP_DATA_MAX bytes each, e.g. SDK_MOP_DATA_MAX + 1 bytes as two
    // pushes; `realLen` counts the bytes of the pushes that went out, so after a failure it tells
    // how far the send got.
    for (uint32_t at = 0; at < len;) {
        uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(SDK_MOP_DATA_MAX, len - at));
        p.clear();
        sdkPut(p, SdkMopConnection {connection});
        p.insert(p.end(), data + at, data + at + n);
        T_DjiReturnCode rc = coreLink().push(SDK_SET_MOP, SDK_MOP_DATA, p);
        if (rc != 0)
            return rc;
        at += n;
        *realLen = at;
    }
    return 0;
}

T_DjiReturnCode DjiMopChannel_Close(T_DjiMopChannelHandle channelHandle)
{
    uint16_t connection = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        Channel *ch = find(channelHandle);
        if (!ch)
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
        // Closing twice, or closing a Fresh or Listening channel, changes nothing and still
        // returns 0; the Channel itself stays until Destroy.
        if (ch->kind == Channel::Connected && !ch->closed) {
            ch->closed = true;
            connection = ch->connection;
            forgetConnection(*ch);
            // Unread bytes are discarded, and the notify below wakes a RecvData blocked on this
            // channel so it returns CONNECTION_CLOSE.
            ch->rx.clear();
        }
    }
    changed.notify_all();
    if (connection)
        pushClose(connection);
    return 0;
}

T_DjiReturnCode DjiMopChannel_Destroy(T_DjiMopChannelHandle channelHandle)
{
    // Close rejects only unknown handles, so this is the check that the handle exists.
    if (DjiMopChannel_Close(channelHandle) != 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::vector<uint16_t> unaccepted;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = channels.find(reinterpret_cast<uintptr_t>(channelHandle));
        if (it == channels.end())
            return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
        // A listener's peers that were never accepted are turned away.
        for (uintptr_t q : it->second.queued) {
            auto c = channels.find(q);
            if (c == channels.end())
                continue;
            unaccepted.push_back(c->second.connection);
            forgetConnection(c->second);
            channels.erase(c);
        }
        // After this the handle is unknown; waiters in Accept or RecvData find it gone and return
        // SYSTEM_ERROR.
        channels.erase(it);
    }
    changed.notify_all();
    for (uint16_t c : unaccepted)
        pushClose(c);
    return 0;
}

void mopChannelReset()
{
    {
        std::lock_guard<std::mutex> g(lock);
        inited = false;
        // Bumping `generation` makes every blocked Accept and RecvData return SYSTEM_ERROR; no
        // close is pushed for the forgotten connections.
        ++generation;
        channels.clear();
        byConnection.clear();
    }
    changed.notify_all();
}
