// The aircraft's end of the SDK serial link: requests, subscriptions, pushes, channel, PPS.
#include "aircraft_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Multiplier from degrees to radians, used for the fused-position topic, whose longitude and
// latitude go out in radians.
constexpr double DEG_TO_RAD = std::numbers::pi / 180.0;
// Fixed deviation reported in every positioning record: the horizontal fields take it as is, and
// the height field takes twice it (0.04).
constexpr float RTK_DEVIATION_M = 0.02f;
// Seconds one sink call keeps retrying a stalled descriptor before it drops the rest of its batch.
constexpr int SINK_PATIENCE_S = 10;
constexpr uint16_t VIDEO_STREAM_PORT = 10000; // the address the payload is told for its log

// Maps the configured aircraft type code to the series constant reported in the base information.
// Codes 44 to 46 share one series, and any code not listed gives the unknown series.
uint8_t seriesOf(int type)
{
    if (type >= 44 && type <= 46)
        return SDK_AIRCRAFT_SERIES_M200_V2;
    if (type == 60)
        return SDK_AIRCRAFT_SERIES_M300;
    if (type == 67)
        return SDK_AIRCRAFT_SERIES_M30;
    if (type == 89)
        return SDK_AIRCRAFT_SERIES_M350;
    return SDK_AIRCRAFT_SERIES_UNKNOWN;
}

// Makes a string that stops at the first NUL or after `size` bytes, whichever comes first, so an
// unterminated fixed field never reads past its array.
std::string text(const char *field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

} // namespace

AircraftLink::AircraftLink(Sink sink, const Flight &flight, Clock clock)
    : sink_(std::move(sink)), flight_(flight), clock_(std::move(clock))
{
}

// Hands a whole batch to the sink under sinkLock_, so batches from receive(), tick(), cameraCall()
// and the channel senders never interleave on the line. An empty batch or a missing sink is
// skipped. It does not take lock_, and every caller calls it after releasing lock_, so a slow
// descriptor does not hold up decoding or status reads.
void AircraftLink::emit(const Frames &frames)
{
    if (frames.empty() || !sink_)
        return;
    std::lock_guard<std::mutex> g(sinkLock_);
    sink_(frames.data(), frames.size());
}

// Decodes under lock_ into local frames and deliveries and copies the callbacks, then releases the
// lock before sending and calling out. A callback may therefore call back into the link (mopSend,
// sendFromChannel) without deadlocking on the non-recursive mutex, and a receiver swapped
// meanwhile does not affect this batch.
void AircraftLink::receive(const uint8_t *data, std::size_t len)
{
    Frames out;
    Deliveries d;
    ChannelReceiver receiver;
    MopReceiver mop;
    VideoReceiver video;
    {
        std::lock_guard<std::mutex> g(lock_);
        decoder_.feed(data, len, [&](const SdkFrameView &f) { onFrame(f, out, d); });
        status_.decoder = decoder_.stats();
        receiver = channelReceiver_;
        mop = mopReceiver_;
        video = videoReceiver_;
    }
    // Acks go out before any callback runs, in the order the requests arrived.
    emit(out);
    if (video)
        for (auto &bytes : d.video)
            video(bytes.data(), bytes.size());
    if (receiver)
        for (auto &[address, bytes] : d.toDevices)
            receiver(address, bytes.data(), bytes.size());
    // A reset is delivered before any data or close gathered in the same batch.
    if (d.mopReset && mop.reset)
        mop.reset();
    if (mop.data)
        for (auto &[connection, bytes] : d.mopData)
            mop.data(connection, bytes.data(), bytes.size());
    if (mop.closed)
        for (uint16_t connection : d.mopClosed)
            mop.closed(connection);
}

// Dispatches one decoded frame: requests get an answer and pushes go by command set. Any other
// frame type, and any push that matches no case, is dropped without a reply.
void AircraftLink::onFrame(const SdkFrameView &f, Frames &out, Deliveries &d)
{
    if (f.header.type == SDK_MSG_REQUEST) {
        handleRequest(f, out, d);
        return;
    }
    if (f.header.type == SDK_MSG_PUSH && f.header.cmdSet == SDK_SET_MOP) {
        onMopPush(f, d);
        return;
    }
    if (f.header.type == SDK_MSG_PUSH && f.header.cmdSet == SDK_SET_CAMERA) {
        onCameraPush(f, d);
        return;
    }
    // Before identification these fall through to the low-speed check, which does not match them,
    // so they are neither counted nor answered.
    if (f.header.type == SDK_MSG_PUSH && f.header.cmdSet == SDK_SET_HIGH_SPEED &&
        f.header.cmdId == SDK_HIGH_SPEED_DATA_STREAM && status_.identified) {
        status_.dataStreamBytes += f.payload.size(); // the pilot's application takes them as they come
        return;
    }
    auto &toDevices = d.toDevices;
    SdkChannelHeader ch {};
    // A low-speed push must carry a channel header and at least one byte after it. The header's
    // address picks the device, and only the bytes after the header are delivered; a header alone
    // is dropped.
    if (f.header.type == SDK_MSG_PUSH && f.header.cmdSet == SDK_SET_LOW_SPEED &&
        f.header.cmdId == SDK_LOW_SPEED_TO_AIRCRAFT && status_.identified && sdkGet(f.payload, 0, ch) &&
        f.payload.size() > sizeof ch) {
        ++status_.channelMessagesIn;
        toDevices.emplace_back(ch.address, std::vector<uint8_t>(f.payload.begin() + sizeof ch, f.payload.end()));
    }
}

// The first payload byte is the result code, followed by the body. The set, id and sequence are
// copied from the request so the payload can match the answer to what it asked. Each call counts
// one sent frame and one answered request, and each non-OK result also counts a refusal.
void AircraftLink::answer(Frames &out, const SdkFrameHeader &req, SdkResult result, std::span<const uint8_t> body)
{
    std::vector<uint8_t> payload {static_cast<uint8_t>(result)};
    payload.insert(payload.end(), body.begin(), body.end());
    appendSdkFrame(out, {SDK_MSG_ACK, req.cmdSet, req.cmdId, req.seq}, payload);
    ++status_.framesSent;
    ++status_.requests;
    if (result != SDK_RESULT_OK)
        ++status_.refused;
}

// Acts only after identification and only for a nonzero connection. A data push whose body is just
// the connection header is ignored, as is any other command id. Closes are passed on even for
// connections the link never saw.
void AircraftLink::onMopPush(const SdkFrameView &f, Deliveries &d)
{
    SdkMopConnection c {};
    if (!status_.identified || !sdkGet(f.payload, 0, c) || c.connection == 0)
        return;
    if (f.header.cmdId == SDK_MOP_DATA && f.payload.size() > sizeof c) {
        status_.mopBytesIn += f.payload.size() - sizeof c;
        d.mopData.emplace_back(c.connection, std::vector<uint8_t>(f.payload.begin() + sizeof c, f.payload.end()));
    } else if (f.header.cmdId == SDK_MOP_CLOSE) {
        d.mopClosed.push_back(c.connection);
    }
}

// Camera pushes are ignored until the camera init request. Live-view bytes also need a stream type
// set by request, and each push's body is queued whole, in arrival order.
void AircraftLink::onCameraPush(const SdkFrameView &f, Deliveries &d)
{
    if (!status_.camera)
        return;
    if (f.header.cmdId == SDK_CAMERA_VIDEO && !f.payload.empty() && status_.videoStreamType >= 0) {
        status_.videoBytes += f.payload.size();
        d.video.emplace_back(f.payload.begin(), f.payload.end());
        return;
    }
    // A return is filed under its token and all waiters are woken. Each cameraCall picks its own
    // token out of cameraReturns_, so answers may come back in any order. The handler's data is
    // everything after the return header.
    SdkCameraReturn r {};
    if (f.header.cmdId != SDK_CAMERA_RETURN || !sdkGet(f.payload, 0, r))
        return;
    CameraCallResult result;
    result.answered = true;
    result.code = r.code;
    result.data.assign(f.payload.begin() + sizeof r, f.payload.end());
    cameraReturns_[r.token] = std::move(result);
    ++status_.cameraReturns;
    cameraAnswered_.notify_all();
}

// Reserves a token and counts the frame under lock_, then sends the call without the lock and
// waits on cameraAnswered_. That wait releases lock_ so receive() can file the answer. A call made
// before camera init, or one that gets no answer, returns a default result with answered false.
CameraCallResult AircraftLink::cameraCall(uint8_t handler, std::span<const uint8_t> args, int timeoutMs)
{
    std::vector<uint8_t> payload;
    uint16_t token;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.camera)
            return {};
        // Pre-increment makes the first token 1.
        token = ++nextCameraToken_;
        ++status_.cameraCalls;
        ++status_.framesSent;
    }
    sdkPut(payload, SdkCameraCall {token, handler});
    payload.insert(payload.end(), args.begin(), args.end());
    Frames out;
    appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_CAMERA, SDK_CAMERA_CALL, 0}, payload);
    emit(out);
    std::unique_lock<std::mutex> g(lock_);
    // The predicate covers answers that arrived before the wait began and spurious wakeups. On
    // timeout the find below fails.
    cameraAnswered_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return cameraReturns_.count(token) != 0; });
    auto it = cameraReturns_.find(token);
    if (it == cameraReturns_.end())
        return {};
    CameraCallResult result = std::move(it->second);
    cameraReturns_.erase(it);
    return result;
}

void AircraftLink::setVideoReceiver(VideoReceiver receiver)
{
    std::lock_guard<std::mutex> g(lock_);
    videoReceiver_ = std::move(receiver);
}

// Requests pass three gates in order. The handshake is always accepted; anything else is refused
// as not ready until a hello with the matching protocol version. The identity request then needs
// only that, and every other request also needs a prior identity. Requests the switch does not
// handle fall to the final unsupported answer.
void AircraftLink::handleRequest(const SdkFrameView &f, Frames &out, Deliveries &d)
{
    const SdkFrameHeader &h = f.header;
    const uint8_t set = h.cmdSet, id = h.cmdId;
    std::vector<uint8_t> body;
    if (set == SDK_SET_CORE && id == SDK_CORE_HANDSHAKE) {
        SdkHandshake hello {};
        if (!sdkGet(f.payload, 0, hello))
            return answer(out, h, SDK_RESULT_BAD_REQUEST);
        // A hello means the payload (re)started: what it asked for before is forgotten.
        status_.handshaken = hello.protocolVersion == SDK_LINK_PROTOCOL_VERSION;
        status_.identified = status_.appStarted = false;
        topics_ = {};
        // The reset is only requested when ports had been bound, so a repeated hello without binds
        // calls no reset callback.
        d.mopReset = !status_.mopPorts.empty();
        status_.mopPorts.clear();
        status_.camera = false;
        status_.videoStreamType = -1;
        // The hello is answered OK with our own version even when the payload's differs;
        // handshaken then stays false and later requests get not ready.
        sdkPut(body, SdkHandshake {SDK_LINK_PROTOCOL_VERSION, 1});
        return answer(out, h, SDK_RESULT_OK, body);
    }
    if (!status_.handshaken)
        return answer(out, h, SDK_RESULT_NOT_READY);
    if (set == SDK_SET_CORE && id == SDK_CORE_IDENTITY) {
        SdkIdentity who {};
        // An identity whose name starts with a NUL is refused.
        if (!sdkGet(f.payload, 0, who) || !who.appName[0])
            return answer(out, h, SDK_RESULT_BAD_REQUEST);
        status_.identified = true;
        status_.appName = text(who.appName, sizeof who.appName);
        return answer(out, h, SDK_RESULT_OK);
    }
    if (!status_.identified)
        return answer(out, h, SDK_RESULT_NOT_READY);
    const AircraftConfig &ac = flight_.aircraft();
    switch (set) {
    case SDK_SET_CORE:
        if (id == SDK_CORE_ALIAS) {
            SdkAlias a {};
            if (!sdkGet(f.payload, 0, a))
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            status_.alias = text(a.alias, sizeof a.alias);
            return answer(out, h, SDK_RESULT_OK);
        }
        if (id == SDK_CORE_APP_START) {
            status_.appStarted = true;
            return answer(out, h, SDK_RESULT_OK);
        }
        break;
    case SDK_SET_AIRCRAFT:
        if (id == SDK_AIRCRAFT_BASE_INFO) {
            SdkAircraftBaseInfo info {};
            info.aircraftType = static_cast<uint16_t>(ac.aircraftType);
            info.aircraftSeries = seriesOf(ac.aircraftType);
            // Mount position 4 is reported as the extension-port type and every other value as the
            // payload-port type; the raw position goes out unchanged alongside.
            info.mountPositionType =
                ac.mountPosition == 4 ? SDK_MOUNT_TYPE_EXTENSION_PORT : SDK_MOUNT_TYPE_PAYLOAD_PORT;
            info.adapterType = static_cast<uint8_t>(ac.adapterType);
            info.mountPosition = static_cast<uint8_t>(ac.mountPosition);
            sdkPut(body, info);
            return answer(out, h, SDK_RESULT_OK, body);
        }
        break;
    case SDK_SET_SUBSCRIBE:
        if (id == SDK_SUBSCRIBE_TOPIC) {
            SdkSubscribe s {};
            if (!sdkGet(f.payload, 0, s))
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            if (!sdkTopicValid(s.topic) || !sdkTopicRateValid(s.rateHz))
                return answer(out, h, SDK_RESULT_UNSUPPORTED);
            // Subscribing again replaces the rate and restarts the schedule, keeping the sent
            // count. With nextDue set to now, the first push goes out on the next tick.
            topics_[s.topic].rateHz = s.rateHz;
            topics_[s.topic].nextDue = clock_();
            return answer(out, h, SDK_RESULT_OK);
        }
        if (id == SDK_UNSUBSCRIBE_TOPIC) {
            SdkUnsubscribe u {};
            if (!sdkGet(f.payload, 0, u) || !sdkTopicValid(u.topic))
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            // Unsubscribing keeps the topic's push count, so pushesSent still reports it. An
            // invalid topic here is a bad request, not unsupported.
            topics_[u.topic].rateHz = 0;
            return answer(out, h, SDK_RESULT_OK);
        }
        break;
    case SDK_SET_HIGH_SPEED:
        if (id == SDK_HIGH_SPEED_BANDWIDTH) {
            SdkBandwidthProportion p {};
            // The three shares must add up to exactly 100: 60, 30 and 10 is accepted, while 60, 30
            // and 20 is refused and the previous shares stay.
            if (!sdkGet(f.payload, 0, p) || p.dataStream + p.videoStream + p.downloadStream != 100)
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            status_.bandwidth = p;
            return answer(out, h, SDK_RESULT_OK);
        }
        break;
    case SDK_SET_MOP:
        if (id == SDK_MOP_BIND) {
            SdkMopBind b {};
            if (!sdkGet(f.payload, 0, b) || b.channelPort == 0)
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            // Only binds with the reliable flag set to 1 are accepted, and port 0 is a bad
            // request.
            if (b.reliable != 1)
                return answer(out, h, SDK_RESULT_UNSUPPORTED);
            // A payload that binds again (its listener was made anew) keeps the port.
            if (std::find(status_.mopPorts.begin(), status_.mopPorts.end(), b.channelPort) == status_.mopPorts.end())
                status_.mopPorts.push_back(b.channelPort);
            return answer(out, h, SDK_RESULT_OK);
        }
        break;
    case SDK_SET_CAMERA:
        if (id == SDK_CAMERA_INIT) {
            status_.camera = true;
            return answer(out, h, SDK_RESULT_OK);
        }
        // Camera init is accepted at any time after identification; every other camera request
        // waits for it.
        if (!status_.camera)
            return answer(out, h, SDK_RESULT_NOT_READY);
        if (id == SDK_CAMERA_STREAM_TYPE) {
            SdkVideoStreamType t {};
            // Only stream types 0 and 1 are accepted. The value is kept in videoStreamType, which
            // onCameraPush checks before passing video on.
            if (!sdkGet(f.payload, 0, t) || t.type > 1)
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            status_.videoStreamType = t.type;
            return answer(out, h, SDK_RESULT_OK);
        }
        if (id == SDK_CAMERA_STREAM_ADDRESS) {
            // The live view travels on this line; the address is the aircraft's side of it.
            SdkVideoAddress a {};
            // sizeof a string literal includes its terminator, so the copied text ends with a NUL.
            std::memcpy(a.ip, "192.168.5.1", sizeof "192.168.5.1");
            a.port = VIDEO_STREAM_PORT;
            sdkPut(body, a);
            return answer(out, h, SDK_RESULT_OK, body);
        }
        break;
    case SDK_SET_POSITIONING:
        if (id == SDK_POSITIONING_GET) {
            // Counted before validation, so malformed requests are counted too.
            ++status_.positionRequests;
            SdkPositionRequest req {};
            // The body is the request header followed by exactly `count` 64-bit UTC timestamps in
            // microseconds. For example, count 3 needs sizeof req plus 24 bytes, and one byte more
            // or less is refused.
            if (!sdkGet(f.payload, 0, req) || req.count == 0 || req.count > SDK_POSITION_MAX_EVENTS ||
                f.payload.size() != sizeof req + req.count * sizeof(uint64_t))
                return answer(out, h, SDK_RESULT_BAD_REQUEST);
            if (!aircraftHasRtk(ac.aircraftType))
                return answer(out, h, SDK_RESULT_UNSUPPORTED);
            // Builds one record per timestamp, in request order. A single instant whose fix type
            // is not 3 turns the whole answer into no data and discards the records built so far.
            for (uint8_t i = 0; i < req.count; ++i) {
                uint64_t utcUs = 0;
                sdkGet(f.payload, sizeof req + i * sizeof utcUs, utcUs);
                // Before the flight the aircraft stands at its start.
                double t = std::max(0.0, flightTimeOfUtc(static_cast<double>(utcUs) / 1e6));
                if (flight_.gpsAt(t).fixType != 3)
                    return answer(out, h, SDK_RESULT_NO_DATA);
                FlightState s = flight_.stateAt(t);
                SdkPositionRecord r {};
                r.longitude = s.longitudeDeg;
                r.latitude = s.latitudeDeg;
                r.height = s.altitudeM;
                r.longitudeDeviation = r.latitudeDeviation = RTK_DEVIATION_M;
                r.heightDeviation = 2 * RTK_DEVIATION_M;
                r.solutionProperty = SDK_POSITION_SOLUTION_FIXED;
                sdkPut(body, r);
            }
            return answer(out, h, SDK_RESULT_OK, body);
        }
        break;
    default: break;
    }
    answer(out, h, SDK_RESULT_UNSUPPORTED);
}

std::vector<uint8_t> AircraftLink::topicRecord(uint8_t topic, const FlightState &s, const GpsFix &fix) const
{
    std::vector<uint8_t> r;
    switch (topic) {
    case SDK_TOPIC_QUATERNION:
        sdkPut(r,
               SdkQuaternion {static_cast<float>(s.attitude.w), static_cast<float>(s.attitude.x),
                              static_cast<float>(s.attitude.y), static_cast<float>(s.attitude.z)});
        break;
    case SDK_TOPIC_VELOCITY:
        sdkPut(r,
               SdkVelocity {{static_cast<float>(s.velocityNorthMps), static_cast<float>(s.velocityEastMps),
                             static_cast<float>(-s.velocityDownMps)},
                            1});
        break;
    case SDK_TOPIC_ALTITUDE_FUSED: sdkPut(r, static_cast<float>(s.altitudeM)); break;
    case SDK_TOPIC_POSITION_FUSED:
        sdkPut(r,
               SdkPositionFused {s.longitudeDeg * DEG_TO_RAD, s.latitudeDeg * DEG_TO_RAD,
                                 static_cast<float>(s.altitudeM), static_cast<uint16_t>(fix.satellites)});
        break;
    case SDK_TOPIC_GPS_DATE: sdkPut(r, fix.date); break;
    case SDK_TOPIC_GPS_TIME: sdkPut(r, fix.time); break;
    case SDK_TOPIC_GPS_POSITION:
        sdkPut(r,
               SdkGpsPosition {static_cast<int32_t>(std::lround(s.longitudeDeg * 1e7)),
                               static_cast<int32_t>(std::lround(s.latitudeDeg * 1e7)),
                               static_cast<int32_t>(std::lround(s.altitudeM * 1000))});
        break;
    case SDK_TOPIC_GPS_DETAILS: {
        SdkGpsDetails d {};
        d.hdop = static_cast<float>(fix.hdop * 100);
        d.pdop = static_cast<float>(fix.pdop * 100);
        d.fixState = static_cast<float>(fix.fixType);
        d.hacc = static_cast<float>(fix.hdop * 2500); // mm, about 2.5 m per unit of HDOP
        d.vacc = static_cast<float>(fix.pdop * 4000);
        d.sacc = 100;
        d.gpsSatelliteNumberUsed = static_cast<uint32_t>(fix.satellites);
        d.totalSatelliteNumberUsed = static_cast<uint16_t>(fix.satellites);
        // Five counts per flight second, so 12.3 s gives 61.
        d.gpsCounter = static_cast<uint16_t>(s.timeS * 5);
        sdkPut(r, d);
        break;
    }
    case SDK_TOPIC_STATUS_FLIGHT: sdkPut(r, static_cast<uint8_t>(s.status)); break;
    default: break;
    }
    return r;
}

// Under lock_, builds the PPS frame and every due topic push into one batch. Outside the lock it
// fires the PPS output before emitting, so the pulse precedes its time message on the line. Before
// the handshake nothing is sent and the caller is asked back in 50 ms.
double AircraftLink::tick()
{
    Frames out;
    std::function<void()> pps;
    bool pulse = false;
    double untilNext = 1.0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.handshaken)
            return 0.05;
        const double now = clock_();
        // Negative clock values are treated as flight time 0 for the state and the fix, while
        // scheduling still uses the raw value.
        const double t = std::max(0.0, now);
        const GpsFix fix = fixAt(t);
        const auto second = static_cast<int64_t>(std::floor(fix.unixTimeS));
        // Pulses once per new whole UTC second. The first tick always pulses, because
        // lastPpsSecond_ starts at -1, and a jump of several seconds gives a single pulse.
        if (second != lastPpsSecond_) {
            lastPpsSecond_ = second;
            pulse = true;
            pps = ppsOutput_;
            ++status_.ppsPulses;
            ++status_.framesSent;
            appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_TIME, SDK_TIME_PPS, 0}, [&] {
                std::vector<uint8_t> p;
                sdkPut(p, SdkPpsTime {static_cast<uint64_t>(second) * 1000000});
                return p;
            }());
        }
        // Time left to the next whole UTC second: 100.3 gives 0.7. Exactly on a second, ceil
        // equals the value, so a full second is used instead.
        untilNext = std::ceil(fix.unixTimeS) - fix.unixTimeS;
        if (untilNext <= 0)
            untilNext = 1.0;
        bool haveState = false;
        FlightState state;
        // Millisecond stamp and the microseconds within that millisecond: t = 12.3456789 s gives
        // 12345 ms and 678 µs.
        const auto stampMs = static_cast<uint32_t>(t * 1000);
        const auto stampUs = static_cast<uint32_t>(std::fmod(t * 1e6, 1000.0));
        for (uint8_t topic = 0; topic < SDK_TOPIC_COUNT; ++topic) {
            Topic &tp = topics_[topic];
            if (tp.rateHz == 0)
                continue;
            const double period = 1.0 / tp.rateHz;
            if (now >= tp.nextDue) {
                // The flight state is computed at most once per tick, and only when some topic is
                // due.
                if (!haveState) {
                    state = flight_.stateAt(t);
                    haveState = true;
                }
                std::vector<uint8_t> p;
                sdkPut(p, SdkTopicPushHeader {topic, stampMs, stampUs});
                std::vector<uint8_t> rec = topicRecord(topic, state, fix);
                p.insert(p.end(), rec.begin(), rec.end());
                appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_SUBSCRIBE, SDK_TOPIC_PUSH, 0}, p);
                ++tp.sent;
                ++status_.framesSent;
                // Keep the rate on average; a link that fell far behind starts afresh.
                tp.nextDue += period;
                // At 10 Hz, with nextDue 5.0 and now 5.02, the next push is due at 5.1. Had now
                // been 5.35, 5.1 would already be past, so it becomes 5.45 and no burst is sent.
                if (tp.nextDue < now)
                    tp.nextDue = now + period;
            }
            // Topics that are not due also shorten the wait, so the result is the nearest of the
            // next UTC second and every subscribed topic's due time.
            untilNext = std::min(untilNext, tp.nextDue - now);
        }
    }
    if (pulse && pps)
        pps();
    emit(out);
    return std::max(0.0, untilNext);
}

// Passes bytes to the sink unchanged and uncounted. sinkLock_ serializes them with emit(), so they
// land between frame batches, never inside one.
void AircraftLink::sendRaw(const uint8_t *data, std::size_t len)
{
    if (!data || !len || !sink_)
        return;
    std::lock_guard<std::mutex> g(sinkLock_);
    sink_(data, len);
}

void AircraftLink::setChannelReceiver(ChannelReceiver receiver)
{
    std::lock_guard<std::mutex> g(lock_);
    channelReceiver_ = std::move(receiver);
}

// Refuses until the payload is identified. Each frame carries the address byte and at most
// SDK_LOW_SPEED_MAX data bytes, so 2 × SDK_LOW_SPEED_MAX + 1 bytes make three frames, the last
// holding one byte. The frames are built without the lock, and the sent count is added once
// afterwards.
bool AircraftLink::sendFromChannel(uint8_t address, const uint8_t *data, std::size_t len)
{
    if (!data || len == 0)
        return false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.identified)
            return false;
    }
    Frames out;
    uint64_t frames = 0;
    for (std::size_t at = 0; at < len; at += SDK_LOW_SPEED_MAX, ++frames) {
        std::size_t n = std::min(SDK_LOW_SPEED_MAX, len - at);
        std::vector<uint8_t> p {address};
        p.insert(p.end(), data + at, data + at + n);
        appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_LOW_SPEED, SDK_LOW_SPEED_FROM_AIRCRAFT, 0}, p);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        status_.framesSent += frames;
    }
    emit(out);
    return true;
}

void AircraftLink::setMopReceiver(MopReceiver receiver)
{
    std::lock_guard<std::mutex> g(lock_);
    mopReceiver_ = std::move(receiver);
}

// False before identification even for a bound port, and false again after a new hello clears the
// ports.
bool AircraftLink::mopBound(uint16_t channelPort) const
{
    std::lock_guard<std::mutex> g(lock_);
    return status_.identified &&
        std::find(status_.mopPorts.begin(), status_.mopPorts.end(), channelPort) != status_.mopPorts.end();
}

// Tells the payload that a peer opened `connection` on a bound port. Connection 0 is refused,
// since onMopPush ignores that value.
bool AircraftLink::mopConnect(uint16_t channelPort, uint16_t connection)
{
    if (connection == 0)
        return false;
    Frames out;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.identified ||
            std::find(status_.mopPorts.begin(), status_.mopPorts.end(), channelPort) == status_.mopPorts.end())
            return false;
        std::vector<uint8_t> p;
        sdkPut(p, SdkMopConnect {channelPort, connection});
        appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_MOP, SDK_MOP_CONNECT, 0}, p);
        ++status_.framesSent;
    }
    emit(out);
    return true;
}

// Each frame holds the connection header plus at most SDK_MOP_DATA_MAX bytes. mopBytesOut counts
// only the data, not the headers, and the connection is not checked against any open set.
bool AircraftLink::mopSend(uint16_t connection, const uint8_t *data, std::size_t len)
{
    if (!data || len == 0 || connection == 0)
        return false;
    Frames out;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.identified)
            return false;
        for (std::size_t at = 0; at < len; at += SDK_MOP_DATA_MAX) {
            std::size_t n = std::min(SDK_MOP_DATA_MAX, len - at);
            std::vector<uint8_t> p;
            sdkPut(p, SdkMopConnection {connection});
            p.insert(p.end(), data + at, data + at + n);
            appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_MOP, SDK_MOP_DATA, 0}, p);
            ++status_.framesSent;
        }
        status_.mopBytesOut += len;
    }
    emit(out);
    return true;
}

// Does nothing, without reporting it, before identification or for connection 0.
void AircraftLink::mopClose(uint16_t connection)
{
    Frames out;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!status_.identified || connection == 0)
            return;
        std::vector<uint8_t> p;
        sdkPut(p, SdkMopConnection {connection});
        appendSdkFrame(out, {SDK_MSG_PUSH, SDK_SET_MOP, SDK_MOP_CLOSE, 0}, p);
        ++status_.framesSent;
    }
    emit(out);
}

void AircraftLink::setPpsOutput(std::function<void()> pps)
{
    std::lock_guard<std::mutex> g(lock_);
    ppsOutput_ = std::move(pps);
}

// Once set, the UTC used for PPS, the GPS date and time, and positioning comes from this clock
// rather than from the flight.
void AircraftLink::setUtcClock(Clock utc)
{
    std::lock_guard<std::mutex> g(lock_);
    utcClock_ = std::move(utc);
}

// With lock_ held.
GpsFix AircraftLink::fixAt(double t) const
{
    // Position fields always come from the flight at t; only the time fields are replaced.
    GpsFix fix = flight_.gpsAt(t);
    if (!utcClock_)
        return fix;
    fix.unixTimeS = utcClock_();
    utcDateTime(fix.unixTimeS, fix.date, fix.time);
    // Fraction of the second in whole milliseconds: 100.347 s gives 347.
    fix.millisecond = static_cast<int>((fix.unixTimeS - std::floor(fix.unixTimeS)) * 1000);
    return fix;
}

// With lock_ held.
double AircraftLink::flightTimeOfUtc(double utcS) const
{
    // Flight time is UTC minus the mission's epoch, so epoch 1000 and UTC 1012.5 give 12.5 s.
    if (!utcClock_)
        return utcS - static_cast<double>(flight_.aircraft().utcEpochS);
    // The offset between the two clocks now maps the instant: UTC now 5000 and flight now 20 give
    // 4980, so UTC 4990 is flight time 10. An instant before the flight comes out negative, and
    // the caller clamps it to 0.
    return utcS - (utcClock_() - clock_());
}

// A topic outside the table gives 0 rather than indexing past it.
uint16_t AircraftLink::subscribedRate(uint8_t topic) const
{
    std::lock_guard<std::mutex> g(lock_);
    return topic < SDK_TOPIC_COUNT ? topics_[topic].rateHz : 0;
}

uint64_t AircraftLink::pushesSent(uint8_t topic) const
{
    std::lock_guard<std::mutex> g(lock_);
    return topic < SDK_TOPIC_COUNT ? topics_[topic].sent : 0;
}

// Returns a copy taken under lock_, so its fields all come from one moment.
AircraftLinkStatus AircraftLink::status() const
{
    std::lock_guard<std::mutex> g(lock_);
    return status_;
}

// The sink holds only the descriptor number and never closes it. Each write may be partial, and
// the loop resumes at the first unwritten byte.
AircraftLink::Sink descriptorSink(int fd)
{
    return [fd](const uint8_t *data, std::size_t len) {
        // The data channels' bytes must arrive whole: a payload busy elsewhere is waited for, up
        // to a bound that only a payload that stopped reading reaches.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(SINK_PATIENCE_S);
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(fd, data + done, len - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // Any error other than EAGAIN or EINTR abandons the rest of the batch; a zero-byte
            // write is retried like EAGAIN.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            // The deadline is per sink call, measured from its start.
            if (std::chrono::steady_clock::now() >= until)
                return;
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 10); // the reader is behind
        }
    };
}

// Ticks before every wait, so pushes and PPS go out even when the payload is silent. It then waits
// for input no longer than the tick asked, capped at 50 ms: 0.2 s gives 50 ms, 0.003 s gives 3 ms.
// Each read goes to the tap before the link.
int runAircraftLine(int fd, AircraftLink &link, const StopToken &stop, const ReadTap &tap)
{
    uint8_t buf[1024];
    for (;;) {
        double due = link.tick();
        int waitMs = static_cast<int>(std::clamp(due * 1000.0, 0.0, 50.0));
        int r = stop.waitReadable(fd, waitMs);
        if (r == -1)
            return 0;
        if (r == -2)
            return -1;
        if (r == 0)
            continue;
        // A read of 0 bytes ends the loop with 0, while EAGAIN and EINTR just loop back to the
        // tick.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (tap)
                tap(buf, static_cast<std::size_t>(n));
            link.receive(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR && errno != EIO))
            return n == 0 ? 0 : -1;
        else if (errno == EIO)
            stop.sleepFor(std::chrono::milliseconds(10)); // a pty master whose slave nobody holds open
    }
}
