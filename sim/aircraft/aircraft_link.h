// The aircraft's end of the SDK serial link: answers the payload's handshake, identity, alias,
// application start and base-information requests, keeps its topic subscriptions and publishes
// each topic at its rate from the flight (in the units the payload expects), carries the
// low-speed channel both ways (the extension port's device and the pilot's application sit behind
// callbacks), sends the UTC time of every PPS pulse, and answers positioning requests from the
// flown truth, and carries the reliable data channels (the payload binds channel ports; peers
// connect through mopConnect and their bytes cross both ways). The link owns no thread and no descriptor: bytes come in through receive(), go out
// through the sink, and time is the injected clock, so tests drive it directly;
// runAircraftLine() serves it on a descriptor (a pseudo-terminal's master) for the virtual board.
#pragma once

#include "flight.h"
#include "sdk_commands.h"
#include "sdk_frame.h"
#include "service_thread.h"

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// What the link has seen, for progress displays and tests.
struct AircraftLinkStatus {
    bool handshaken = false;                    // a payload speaking our protocol version said hello (a new hello
                                                // starts afresh: no identity, no subscriptions)
    bool identified = false;                    // its identity record arrived
    bool appStarted = false;                    // it asked for the application start
    std::string appName;                        // from the identity record
    std::string alias;                          // the last alias set
    SdkBandwidthProportion bandwidth {0, 0, 0}; // the last high-speed channel shares
    uint64_t framesSent = 0;                    // every frame sent (acks, pushes)
    uint64_t requests = 0;                      // requests answered
    uint64_t refused = 0;                       // of which refused
    uint64_t channelMessagesIn = 0;             // low-speed messages from the payload
    uint64_t ppsPulses = 0;
    uint64_t positionRequests = 0;
    std::vector<uint16_t> mopPorts; // channel ports the payload listens on
    uint64_t dataStreamBytes = 0;   // high-speed data stream from the payload
    uint64_t mopBytesIn = 0;        // data-channel bytes from the payload
    uint64_t mopBytesOut = 0;       // and to it
    SdkDecoderStats decoder;        // what the payload's bytes looked like
    bool camera = false;            // the payload announced itself as a camera
    int videoStreamType = -1;       // the live view's format (SdkVideoStreamType), -1 before it is set
    uint64_t videoBytes = 0;        // live-view bytes received
    uint64_t cameraCalls = 0;       // handler calls sent to the camera
    uint64_t cameraReturns = 0;     // and answered
};

// What a camera handler call came back with.
struct CameraCallResult {
    bool answered = false;     // false: no camera, or no answer in time
    uint32_t code = 0;         // the handler's return code
    std::vector<uint8_t> data; // its results (only with code 0)
};

class AircraftLink {
public:
    // Bytes for the payload; called with whole frames, from whichever thread sends.
    using Sink = std::function<void(const uint8_t *data, std::size_t len)>;
    // Flight time, s (the time of Flight::stateAt).
    using Clock = std::function<double()>;
    // Bytes the payload sent to a channel address (SdkChannelAddress).
    using ChannelReceiver = std::function<void(uint8_t address, const uint8_t *data, std::size_t len)>;

    // What the payload does with the data channels' connections.
    struct MopReceiver {
        std::function<void(uint16_t connection, const uint8_t *data, std::size_t len)> data;
        std::function<void(uint16_t connection)> closed;
        // The payload started afresh: its ports and connections are gone.
        std::function<void()> reset;
    };

    // `flight` must outlive the link.
    AircraftLink(Sink sink, const Flight &flight, Clock clock);
    AircraftLink(const AircraftLink &) = delete;
    AircraftLink &operator=(const AircraftLink &) = delete;

    // Bytes from the payload, any split, garbage allowed.
    void receive(const uint8_t *data, std::size_t len);
    // Publishes the topics due at the clock's time and the PPS time when a UTC second began.
    // Returns the flight-time seconds until something is due next.
    double tick();

    void setChannelReceiver(ChannelReceiver receiver);
    // Bytes as they are (line noise, tests), in turn with the link's frames.
    void sendRaw(const uint8_t *data, std::size_t len);
    // Bytes from a channel address's device to the payload, cut into low-speed messages of at most
    // 255 bytes. False for an empty message or before the handshake (nobody listens yet).
    bool sendFromChannel(uint8_t address, const uint8_t *data, std::size_t len);
    // Called at every PPS pulse, before its time goes out (the virtual board's PPS line).
    void setPpsOutput(std::function<void()> pps);
    // UTC now, s since 1970. Without it UTC is the flight's (the mission's epoch plus the flight
    // time, standing still before the flight); with it the aircraft's clock keeps running while
    // it is parked, and positions are answered by the flight time that UTC maps to.
    void setUtcClock(Clock utc);

    void setMopReceiver(MopReceiver receiver);
    bool mopBound(uint16_t channelPort) const;
    // A peer connected to `channelPort` as `connection` (never 0); false when the payload does not
    // listen there.
    bool mopConnect(uint16_t channelPort, uint16_t connection);
    // A peer's bytes to the payload, cut into frames; false when the payload is not identified.
    bool mopSend(uint16_t connection, const uint8_t *data, std::size_t len);
    // The peer closed.
    void mopClose(uint16_t connection);

    // Calls a camera handler (SdkCameraHandler) as the pilot's application does and waits for its
    // answer up to `timeoutMs`. Not from the thread that feeds receive().
    CameraCallResult cameraCall(uint8_t handler, std::span<const uint8_t> args = {}, int timeoutMs = 3000);
    // Where the live view's bytes go, in the order they came (called on the receiving thread).
    using VideoReceiver = std::function<void(const uint8_t *data, std::size_t len)>;
    void setVideoReceiver(VideoReceiver receiver);

    // The rate a topic is subscribed at, Hz (0: not subscribed), and the pushes sent of it.
    uint16_t subscribedRate(uint8_t topic) const;
    uint64_t pushesSent(uint8_t topic) const;
    AircraftLinkStatus status() const;

private:
    struct Topic {
        uint16_t rateHz = 0;
        double nextDue = 0; // flight time
        uint64_t sent = 0;
    };
    using Frames = std::vector<uint8_t>;
    // What one batch of the payload's frames asks of the outside, delivered after the lock.
    struct Deliveries {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> toDevices;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> mopData;
        std::vector<uint16_t> mopClosed;
        bool mopReset = false;
        std::vector<std::vector<uint8_t>> video;
    };

    void onFrame(const SdkFrameView &f, Frames &out, Deliveries &d);
    void onMopPush(const SdkFrameView &f, Deliveries &d);
    void onCameraPush(const SdkFrameView &f, Deliveries &d);
    void answer(Frames &out, const SdkFrameHeader &req, SdkResult result, std::span<const uint8_t> body = {});
    void handleRequest(const SdkFrameView &f, Frames &out, Deliveries &d);
    std::vector<uint8_t> topicRecord(uint8_t topic, const FlightState &s, const GpsFix &fix) const;
    void emit(const Frames &frames);
    // The GPS fix at flight time `t`, in UTC by the UTC clock when there is one.
    GpsFix fixAt(double t) const;
    // Flight time of a UTC instant, s.
    double flightTimeOfUtc(double utcS) const;

    Sink sink_;
    const Flight &flight_;
    Clock clock_;
    mutable std::mutex lock_; // everything below but the sink's lock
    SdkFrameDecoder decoder_;
    AircraftLinkStatus status_;
    std::array<Topic, SDK_TOPIC_COUNT> topics_ {};
    int64_t lastPpsSecond_ = -1;
    ChannelReceiver channelReceiver_;
    MopReceiver mopReceiver_;
    std::function<void()> ppsOutput_;
    Clock utcClock_;
    VideoReceiver videoReceiver_;
    uint16_t nextCameraToken_ = 0;
    std::map<uint16_t, CameraCallResult> cameraReturns_; // answers not collected yet
    std::condition_variable cameraAnswered_;
    std::mutex sinkLock_; // one frame batch on the line at a time
};

// A sink writing to a descriptor (blocking or not), waiting for a slow reader up to 10 s per batch.
AircraftLink::Sink descriptorSink(int fd);

// Serves `link` on `fd`: reads what the payload writes (shown to `tap` first, when given), ticks
// on time, until `stop`. The wait between ticks assumes the clock runs at the pace of real time.
// Returns 0, or -1 when the descriptor failed.
using ReadTap = std::function<void(const uint8_t *data, std::size_t len)>;
int runAircraftLine(int fd, AircraftLink &link, const StopToken &stop, const ReadTap &tap = {});
