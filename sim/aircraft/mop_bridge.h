// The aircraft's side of the reliable data channels toward controller applications: one TCP
// listener on the loopback address per channel port, each accepted peer offered to the payload
// once it listens on that port, and the bytes carried between the peer's socket and the link.
// A peer that connects before the payload listens waits, unread, until it does. Owns the
// listeners, the peers' sockets and one service thread.
#pragma once

#include "aircraft_link.h"
#include "service_thread.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class MopBridge {
public:
    // `link` must outlive the bridge.
    MopBridge(AircraftLink &link, std::vector<uint16_t> channelPorts);
    ~MopBridge();
    MopBridge(const MopBridge &) = delete;
    MopBridge &operator=(const MopBridge &) = delete;

    // Opens the listeners (on ephemeral ports) and starts serving; false when a listener fails.
    bool start();
    void stop();
    // The TCP port that carries `channelPort`, 0 when there is none.
    uint16_t tcpPort(uint16_t channelPort) const;
    // Peers connected now, offered to the payload or not.
    std::size_t peers() const;

private:
    struct Peer;
    void run(const StopToken &stop);
    void acceptFrom(int listener, uint16_t channelPort);
    void offerWaiting();
    void readFrom(const std::shared_ptr<Peer> &peer);
    void drop(const std::shared_ptr<Peer> &peer, bool tellPayload);
    std::shared_ptr<Peer> peerOf(uint16_t connection) const;
    void toPeer(uint16_t connection, const uint8_t *data, std::size_t len);
    void payloadClosed(uint16_t connection);
    void payloadReset();

    AircraftLink &link_;
    std::vector<uint16_t> channelPorts_;
    std::map<uint16_t, int> listeners_; // channel port -> socket
    std::map<uint16_t, uint16_t> tcpPorts_;
    mutable std::mutex lock_; // peers_, nextConnection_
    std::map<uint16_t, std::shared_ptr<Peer>> peers_;
    uint16_t nextConnection_ = 1;
    ServiceThread thread_;
};
