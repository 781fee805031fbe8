// The aircraft's end of the SDK link, driven as the payload's core would drive it: requests and
// their refusals, base information per aircraft, subscriptions published at their rates with the
// flight's values in the link's units, PPS times, the low-speed channel both ways, positioning
// from the flown truth, and garbage on the line.
#include "aircraft_link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>

namespace {

// One decoded frame kept for later checks: the header plus its own copy of the payload bytes, so
// frames gathered over many link calls can still be compared after the decoder's callback has
// returned.
struct Frame {
    SdkFrameHeader header;
    std::vector<uint8_t> payload;
};

// The payload's side in the test: sends requests, collects what the aircraft sends back.
class Bench {
public:
    // Builds the flight from the default mission with the given config, then hands the link a
    // sender that feeds this bench's decoder and a clock that reads `now`. `flight` and `now` are
    // declared before `link`, so both exist when `link` is built; `decoder` and `frames`, which
    // `feed` uses, are declared after it.
    explicit Bench(AircraftConfig ac = {})
        : flight(defaultMission(), ac),
          link([this](const uint8_t *d, std::size_t n) { feed(d, n); }, flight, [this] { return now; })
    {
    }

    void feed(const uint8_t *d, std::size_t n)
    {
        // The decoder calls back once per complete frame; bytes of a frame split over two sends
        // stay in the decoder until the rest arrives.
        decoder.feed(d, n, [this](const SdkFrameView &f) {
            frames.push_back({f.header, std::vector<uint8_t>(f.payload.begin(), f.payload.end())});
        });
    }

    // Sends a request; returns its ack's payload (result byte first), empty when none came.
    std::vector<uint8_t> request(uint8_t set, uint8_t id, const std::vector<uint8_t> &payload = {})
    {
        std::vector<uint8_t> wire;
        // `seq` is bumped before use, so the first request carries 1 and each later one a new
        // number; the ack is found by this number.
        appendSdkFrame(wire, {SDK_MSG_REQUEST, set, id, ++seq}, payload);
        // Only frames sent while handling this request are searched, so an earlier ack with the
        // same set and id cannot match.
        frames.clear();
        // The test relies on the link answering inside `receive`: the ack must already be in
        // `frames` when the loop below runs.
        link.receive(wire.data(), wire.size());
        for (const Frame &f : frames)
            if (f.header.type == SDK_MSG_ACK && f.header.seq == seq && f.header.cmdSet == set && f.header.cmdId == id)
                return f.payload;
        // An empty reply makes the callers' `.at(0)` throw, which fails the test instead of
        // reading past the end.
        return {};
    }

    void connect()
    {
        std::vector<uint8_t> p;
        sdkPut(p, SdkHandshake {SDK_LINK_PROTOCOL_VERSION, 0});
        // An ASSERT inside this helper returns from `connect` only; the calling test carries on
        // unless it checks for a fatal failure.
        ASSERT_EQ(request(SDK_SET_CORE, SDK_CORE_HANDSHAKE, p).at(0), SDK_RESULT_OK);
        // Zero-initialised, so the name copied below is terminated and the rest of the struct is
        // zero bytes.
        SdkIdentity id {};
        std::strcpy(id.appName, "ZQ350");
        p.clear();
        sdkPut(p, id);
        ASSERT_EQ(request(SDK_SET_CORE, SDK_CORE_IDENTITY, p).at(0), SDK_RESULT_OK);
    }

    uint8_t subscribe(uint8_t topic, uint16_t rate)
    {
        std::vector<uint8_t> p;
        sdkPut(p, SdkSubscribe {topic, rate});
        // Only the result byte of the ack is returned.
        return request(SDK_SET_SUBSCRIBE, SDK_SUBSCRIBE_TOPIC, p).at(0);
    }

    // Advances the clock to `until` in ticks of `step` s.
    void runTo(double until, double step = 0.005)
    {
        // The 1e-9 slack keeps accumulated rounding from dropping the last tick: 800 additions of
        // 0.005 land near 4.0 but not exactly on it.
        while (now + step <= until + 1e-9) {
            // The clock moves before `tick`, so each tick sees the new time.
            now += step;
            link.tick();
        }
    }

    std::vector<Frame> pushes(uint8_t set, uint8_t id) const
    {
        std::vector<Frame> out;
        // Keeps pushes of one set and id, ignoring acks and other pushes mixed into `frames`.
        for (const Frame &f : frames)
            if (f.header.type == SDK_MSG_PUSH && f.header.cmdSet == set && f.header.cmdId == id)
                out.push_back(f);
        return out;
    }

    Flight flight;
    double now = 0;
    AircraftLink link;
    SdkFrameDecoder decoder;
    std::vector<Frame> frames;
    uint16_t seq = 0;
};

TEST(AircraftLink, AnswersOnlyTheHandshakeUntilThePayloadHasIdentifiedItself)
{
    Bench b;
    // Before any handshake, an ordinary request is refused as not ready rather than ignored, so an
    // ack still comes back.
    EXPECT_EQ(b.request(SDK_SET_AIRCRAFT, SDK_AIRCRAFT_BASE_INFO).at(0), SDK_RESULT_NOT_READY);
    std::vector<uint8_t> p;
    sdkPut(p, SdkHandshake {SDK_LINK_PROTOCOL_VERSION, 0});
    std::vector<uint8_t> ack = b.request(SDK_SET_CORE, SDK_CORE_HANDSHAKE, p);
    // The handshake ack is the result byte followed by a whole handshake record whose first byte
    // is the protocol version.
    ASSERT_EQ(ack.size(), 1 + sizeof(SdkHandshake));
    EXPECT_EQ(ack[0], SDK_RESULT_OK);
    EXPECT_EQ(ack[1], SDK_LINK_PROTOCOL_VERSION);
    EXPECT_EQ(b.request(SDK_SET_AIRCRAFT, SDK_AIRCRAFT_BASE_INFO).at(0), SDK_RESULT_NOT_READY) << "no identity yet";
    // Two bytes are too few for an identity record, which holds at least the six bytes copied in
    // `connect`, so it is a bad request.
    EXPECT_EQ(b.request(SDK_SET_CORE, SDK_CORE_IDENTITY, {1, 2}).at(0), SDK_RESULT_BAD_REQUEST);
    b.connect();
    EXPECT_EQ(b.link.status().appName, "ZQ350");
    EXPECT_EQ(b.request(SDK_SET_AIRCRAFT, SDK_AIRCRAFT_BASE_INFO).at(0), SDK_RESULT_OK);
    // An unknown id within a known set and an unknown set both answer unsupported.
    EXPECT_EQ(b.request(SDK_SET_AIRCRAFT, 99).at(0), SDK_RESULT_UNSUPPORTED);
    EXPECT_EQ(b.request(42, 1).at(0), SDK_RESULT_UNSUPPORTED);

    SdkAlias alias {};
    std::strcpy(alias.alias, "ZQ350 PRO");
    p.clear();
    sdkPut(p, alias);
    EXPECT_EQ(b.request(SDK_SET_CORE, SDK_CORE_ALIAS, p).at(0), SDK_RESULT_OK);
    EXPECT_EQ(b.request(SDK_SET_CORE, SDK_CORE_APP_START).at(0), SDK_RESULT_OK);
    p.clear();
    // Shares summing to 100 are accepted; the same request with 30 instead of 20, summing to 110,
    // is refused below.
    sdkPut(p, SdkBandwidthProportion {20, 60, 20});
    EXPECT_EQ(b.request(SDK_SET_HIGH_SPEED, SDK_HIGH_SPEED_BANDWIDTH, p).at(0), SDK_RESULT_OK);
    p.clear();
    sdkPut(p, SdkBandwidthProportion {20, 60, 30});
    EXPECT_EQ(b.request(SDK_SET_HIGH_SPEED, SDK_HIGH_SPEED_BANDWIDTH, p).at(0), SDK_RESULT_BAD_REQUEST);
    AircraftLinkStatus st = b.link.status();
    EXPECT_EQ(st.alias, "ZQ350 PRO");
    EXPECT_TRUE(st.appStarted);
    EXPECT_EQ(st.bandwidth.videoStream, 60);
}

TEST(AircraftLink, ReportsEachAircraftsTypeSeriesAndMount)
{
    struct Case {
        int type, mount, adapter;
        uint8_t series, mountType;
    };
    const Case cases[] = {
        {46, 2, 1, SDK_AIRCRAFT_SERIES_M200_V2, SDK_MOUNT_TYPE_PAYLOAD_PORT},
        {60, 1, 1, SDK_AIRCRAFT_SERIES_M300, SDK_MOUNT_TYPE_PAYLOAD_PORT},
        {67, 1, 0, SDK_AIRCRAFT_SERIES_M30, SDK_MOUNT_TYPE_PAYLOAD_PORT},
        {89, 3, 2, SDK_AIRCRAFT_SERIES_M350, SDK_MOUNT_TYPE_PAYLOAD_PORT},
        {60, 4, 0, SDK_AIRCRAFT_SERIES_M300, SDK_MOUNT_TYPE_EXTENSION_PORT},
    };
    // Each case gets a fresh bench because the aircraft config is taken when the flight is built.
    for (const Case &c : cases) {
        AircraftConfig ac;
        ac.aircraftType = c.type;
        ac.mountPosition = c.mount;
        ac.adapterType = c.adapter;
        Bench b(ac);
        b.connect();
        std::vector<uint8_t> ack = b.request(SDK_SET_AIRCRAFT, SDK_AIRCRAFT_BASE_INFO);
        SdkAircraftBaseInfo info {};
        // Offset 1 skips the result byte in front of the record.
        ASSERT_TRUE(sdkGet(std::span<const uint8_t>(ack), 1, info));
        EXPECT_EQ(info.aircraftType, c.type);
        EXPECT_EQ(info.aircraftSeries, c.series) << c.type;
        EXPECT_EQ(info.mountPosition, c.mount);
        EXPECT_EQ(info.mountPositionType, c.mountType);
        EXPECT_EQ(info.adapterType, c.adapter);
    }
}

TEST(AircraftLink, PublishesEachTopicAtItsSubscribedRateUntilUnsubscribed)
{
    Bench b;
    b.connect();
    // A rate of 7 is refused, and so is the count constant, which lies past the last topic.
    EXPECT_EQ(b.subscribe(SDK_TOPIC_QUATERNION, 7), SDK_RESULT_UNSUPPORTED) << "not a rate of the SDK";
    EXPECT_EQ(b.subscribe(SDK_TOPIC_COUNT, 10), SDK_RESULT_UNSUPPORTED);
    const std::map<uint8_t, uint16_t> rates = {
        {SDK_TOPIC_QUATERNION, 50}, {SDK_TOPIC_VELOCITY, 10}, {SDK_TOPIC_GPS_POSITION, 5}, {SDK_TOPIC_GPS_DATE, 1}};
    for (auto [topic, rate] : rates)
        ASSERT_EQ(b.subscribe(topic, rate), SDK_RESULT_OK);
    // Cleared after subscribing: the equality at the end then holds only if no push leaves inside
    // the subscribe request itself.
    b.frames.clear();
    b.runTo(4.0);
    for (auto [topic, rate] : rates) {
        EXPECT_EQ(b.link.subscribedRate(topic), rate);
        // One at the subscription's instant, then one per period over the 4 s.
        EXPECT_NEAR(static_cast<double>(b.link.pushesSent(topic)), 4.0 * rate + 1, 1.0) << int(topic);
    }
    // Every push the link counts reaches the wire, all of them as one push command whatever the
    // topic.
    EXPECT_EQ(b.pushes(SDK_SET_SUBSCRIBE, SDK_TOPIC_PUSH).size(),
              b.link.pushesSent(SDK_TOPIC_QUATERNION) + b.link.pushesSent(SDK_TOPIC_VELOCITY) +
                  b.link.pushesSent(SDK_TOPIC_GPS_POSITION) + b.link.pushesSent(SDK_TOPIC_GPS_DATE));

    std::vector<uint8_t> p;
    sdkPut(p, SdkUnsubscribe {SDK_TOPIC_QUATERNION});
    ASSERT_EQ(b.request(SDK_SET_SUBSCRIBE, SDK_UNSUBSCRIBE_TOPIC, p).at(0), SDK_RESULT_OK);
    uint64_t before = b.link.pushesSent(SDK_TOPIC_QUATERNION);
    b.runTo(5.0);
    // After unsubscribing, the counter stops: none of the 200 further ticks publishes that topic.
    EXPECT_EQ(b.link.pushesSent(SDK_TOPIC_QUATERNION), before);
    EXPECT_EQ(b.link.subscribedRate(SDK_TOPIC_QUATERNION), 0);

    // A payload that starts again begins without subscriptions.
    b.connect();
    // The new handshake clears the old subscriptions, so nothing is published afterwards.
    EXPECT_EQ(b.link.subscribedRate(SDK_TOPIC_VELOCITY), 0);
    b.frames.clear();
    b.runTo(6.0);
    EXPECT_TRUE(b.pushes(SDK_SET_SUBSCRIBE, SDK_TOPIC_PUSH).empty());
}

TEST(AircraftLink, TopicRecordsCarryTheFlightInTheLinksUnits)
{
    Bench b;
    b.connect();
    // Every topic from the first up to the count constant at 1 Hz.
    for (uint8_t topic = SDK_TOPIC_QUATERNION; topic < SDK_TOPIC_COUNT; ++topic)
        ASSERT_EQ(b.subscribe(topic, 1), SDK_RESULT_OK);
    b.runTo(120.0, 0.05); // on the survey, in the air
    b.frames.clear();
    // At 1 Hz, the second after 120 s holds exactly one push per topic, all sent in the same tick.
    b.runTo(121.0, 0.05); // every topic once more, all at one instant
    std::map<uint8_t, Frame> last;
    double at = -1;
    for (const Frame &f : b.pushes(SDK_SET_SUBSCRIBE, SDK_TOPIC_PUSH)) {
        SdkTopicPushHeader h {};
        ASSERT_TRUE(sdkGet(std::span<const uint8_t>(f.payload), 0, h));
        last[h.topic] = f;
        // Since all pushes share one tick, the last header's stamp dates every record;
        // milliseconds and microseconds are added into seconds.
        at = h.timestampMs / 1000.0 + h.timestampUs / 1e6;
    }
    // Each subscribed topic delivered a record.
    ASSERT_EQ(last.size(), SDK_TOPIC_COUNT - 1u);
    const FlightState s = b.flight.stateAt(at);
    const GpsFix fix = b.flight.gpsAt(at);
    ASSERT_EQ(s.status, FLIGHT_STATUS_IN_AIR);
    auto body = [&](uint8_t topic) {
        // Strips the push header, leaving the topic's own record.
        return std::span<const uint8_t>(last[topic].payload).subspan(sizeof(SdkTopicPushHeader));
    };

    SdkQuaternion q {};
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_QUATERNION), 0, q));
    EXPECT_NEAR(q.q0, s.attitude.w, 1e-6);
    EXPECT_NEAR(q.q3, s.attitude.z, 1e-6);
    SdkVelocity v {};
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_VELOCITY), 0, v));
    EXPECT_NEAR(v.data.x, s.velocityNorthMps, 1e-5);
    EXPECT_NEAR(v.data.y, s.velocityEastMps, 1e-5);
    // The link's vertical axis points up, so the flight's downward speed appears negated.
    EXPECT_NEAR(v.data.z, -s.velocityDownMps, 1e-5) << "up is positive";
    SdkPositionFused pf {};
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_POSITION_FUSED), 0, pf));
    // The time stamp has microseconds: 1e-9 rad is 6 mm, what the aircraft flies in well under 1 ms.
    EXPECT_NEAR(pf.latitude, s.latitudeDeg * std::numbers::pi / 180, 1e-9) << "radians";
    EXPECT_NEAR(pf.longitude, s.longitudeDeg * std::numbers::pi / 180, 1e-9);
    float alt = 0;
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_ALTITUDE_FUSED), 0, alt));
    EXPECT_NEAR(alt, s.altitudeM, 1e-3);
    SdkGpsPosition gp {};
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_GPS_POSITION), 0, gp));
    // Height in millimetres and latitude in units of 1e-7 degree, each within one unit.
    EXPECT_NEAR(gp.z, s.altitudeM * 1000, 1) << "millimetres";
    EXPECT_NEAR(gp.y, s.latitudeDeg * 1e7, 1);
    uint32_t date = 0, time = 0;
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_GPS_DATE), 0, date));
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_GPS_TIME), 0, time));
    EXPECT_EQ(date, fix.date);
    EXPECT_EQ(time, fix.time);
    SdkGpsDetails d {};
    ASSERT_TRUE(sdkGet(body(SDK_TOPIC_GPS_DETAILS), 0, d));
    EXPECT_EQ(d.fixState, 3.0f);
    EXPECT_EQ(d.totalSatelliteNumberUsed, fix.satellites);
    // PDOP is sent scaled by 100.
    EXPECT_NEAR(d.pdop, fix.pdop * 100, 1e-3);
    // The flight-status record is a single byte.
    ASSERT_EQ(body(SDK_TOPIC_STATUS_FLIGHT).size(), 1u);
    EXPECT_EQ(body(SDK_TOPIC_STATUS_FLIGHT)[0], FLIGHT_STATUS_IN_AIR);
}

TEST(AircraftLink, SendsTheUtcTimeOfEveryPpsPulse)
{
    Bench b;
    int pulses = 0;
    b.link.setPpsOutput([&] { ++pulses; });
    b.runTo(2.0);
    // The PPS callback does not run before a payload has shaken hands, even though two seconds
    // pass.
    EXPECT_EQ(pulses, 0) << "nobody listens before the handshake";
    b.connect();
    b.frames.clear();
    b.runTo(5.5);
    std::vector<Frame> times = b.pushes(SDK_SET_TIME, SDK_TIME_PPS);
    ASSERT_EQ(times.size(), 4u) << "the second under way, then 3, 4 and 5";
    EXPECT_EQ(pulses, 4);
    const uint64_t epochUs = static_cast<uint64_t>(b.flight.aircraft().utcEpochS) * 1000000;
    for (std::size_t i = 0; i < times.size(); ++i) {
        SdkPpsTime t {};
        ASSERT_TRUE(sdkGet(std::span<const uint8_t>(times[i].payload), 0, t));
        // The pushes carry the epoch plus 2, 3, 4 and 5 s in microseconds, matching the flight
        // times at which the pulses fell.
        EXPECT_EQ(t.utcUs, epochUs + (2 + i) * 1000000);
    }
}

TEST(AircraftLink, CarriesTheLowSpeedChannelBothWaysInPiecesOf255Bytes)
{
    Bench b;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> atDevices;
    b.link.setChannelReceiver([&](uint8_t address, const uint8_t *d, std::size_t n) {
        atDevices.emplace_back(address, std::vector<uint8_t>(d, d + n));
    });
    // Bytes follow the pattern i·7, so a lost, repeated or reordered piece changes the joined
    // result.
    std::vector<uint8_t> big(600);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    // Refused before a payload has connected.
    EXPECT_FALSE(b.link.sendFromChannel(SDK_CHANNEL_ADDRESS_EXTENSION_PORT, big.data(), big.size()))
        << "no payload yet";
    b.connect();
    b.frames.clear();
    ASSERT_TRUE(b.link.sendFromChannel(SDK_CHANNEL_ADDRESS_EXTENSION_PORT, big.data(), big.size()));
    std::vector<Frame> msgs = b.pushes(SDK_SET_LOW_SPEED, SDK_LOW_SPEED_FROM_AIRCRAFT);
    // 600 bytes in pieces of at most 255: 255 + 255 + 90, three messages.
    ASSERT_EQ(msgs.size(), 3u);
    std::vector<uint8_t> joined;
    for (const Frame &m : msgs) {
        // Each message is one address byte followed by at most the channel's maximum of data.
        ASSERT_LE(m.payload.size(), 1 + SDK_LOW_SPEED_MAX);
        EXPECT_EQ(m.payload[0], SDK_CHANNEL_ADDRESS_EXTENSION_PORT);
        joined.insert(joined.end(), m.payload.begin() + 1, m.payload.end());
    }
    EXPECT_EQ(joined, big);

    std::vector<uint8_t> wire;
    // Two pushes in one `receive` call reach the receiver in order, with the address byte split
    // off the data.
    appendSdkFrame(wire, {SDK_MSG_PUSH, SDK_SET_LOW_SPEED, SDK_LOW_SPEED_TO_AIRCRAFT, 0},
                   std::vector<uint8_t> {SDK_CHANNEL_ADDRESS_EXTENSION_PORT, 0xAA, 0x55});
    appendSdkFrame(wire, {SDK_MSG_PUSH, SDK_SET_LOW_SPEED, SDK_LOW_SPEED_TO_AIRCRAFT, 0},
                   std::vector<uint8_t> {SDK_CHANNEL_ADDRESS_MASTER_RC_APP, 1});
    b.link.receive(wire.data(), wire.size());
    ASSERT_EQ(atDevices.size(), 2u);
    EXPECT_EQ(atDevices[0].first, SDK_CHANNEL_ADDRESS_EXTENSION_PORT);
    EXPECT_EQ(atDevices[0].second, (std::vector<uint8_t> {0xAA, 0x55}));
    EXPECT_EQ(atDevices[1].first, SDK_CHANNEL_ADDRESS_MASTER_RC_APP);
    // Both incoming messages are counted, whatever their address.
    EXPECT_EQ(b.link.status().channelMessagesIn, 2u);
}

std::vector<uint8_t> positionRequest(std::initializer_list<uint64_t> utcUs)
{
    std::vector<uint8_t> p;
    // Header with the number of times, then one 64-bit microsecond UTC time per entry.
    sdkPut(p, SdkPositionRequest {0, static_cast<uint8_t>(utcUs.size())});
    for (uint64_t t : utcUs)
        sdkPut(p, t);
    return p;
}

TEST(AircraftLink, AnswersPositioningFromTheFlownTruthOnRtkAircraftOnly)
{
    AircraftConfig rtk;
    rtk.aircraftType = 60;
    // With the fix 10 s after the epoch, times before that have no position.
    rtk.gpsFixDelayS = 10;
    Bench b(rtk);
    b.connect();
    const uint64_t epochUs = static_cast<uint64_t>(rtk.utcEpochS) * 1000000;
    std::vector<uint8_t> ack = b.request(SDK_SET_POSITIONING, SDK_POSITIONING_GET,
                                         positionRequest({epochUs + 100250000, epochUs + 130000000}));
    // The ack is the result byte followed by one record per requested time, in request order.
    ASSERT_EQ(ack.size(), 1 + 2 * sizeof(SdkPositionRecord));
    EXPECT_EQ(ack[0], SDK_RESULT_OK);
    for (int i = 0; i < 2; ++i) {
        SdkPositionRecord r {};
        ASSERT_TRUE(sdkGet(std::span<const uint8_t>(ack), 1 + i * sizeof r, r));
        FlightState s = b.flight.stateAt(i == 0 ? 100.25 : 130.0);
        EXPECT_DOUBLE_EQ(r.latitude, s.latitudeDeg);
        EXPECT_DOUBLE_EQ(r.longitude, s.longitudeDeg);
        EXPECT_DOUBLE_EQ(r.height, s.altitudeM);
        EXPECT_EQ(r.solutionProperty, SDK_POSITION_SOLUTION_FIXED);
    }
    EXPECT_EQ(b.request(SDK_SET_POSITIONING, SDK_POSITIONING_GET, positionRequest({epochUs + 5000000})).at(0),
              SDK_RESULT_NO_DATA)
        << "no fix yet at 5 s";
    std::vector<uint8_t> shortRequest = positionRequest({epochUs});
    // Dropping the last byte leaves the time incomplete, so the request is bad rather than
    // answered with no data.
    shortRequest.pop_back();
    EXPECT_EQ(b.request(SDK_SET_POSITIONING, SDK_POSITIONING_GET, shortRequest).at(0), SDK_RESULT_BAD_REQUEST);

    AircraftConfig plain;
    plain.aircraftType = 67;
    // Type 67 is among the types without RTK in the flight test's cases, so positioning is
    // unsupported.
    Bench m30(plain);
    m30.connect();
    EXPECT_EQ(m30.request(SDK_SET_POSITIONING, SDK_POSITIONING_GET, positionRequest({epochUs + 100000000})).at(0),
              SDK_RESULT_UNSUPPORTED);
}

TEST(AircraftLink, GarbageBetweenRequestsCostsNothingButTheGarbage)
{
    Bench b;
    // A fixed seed makes the noise, and so any failure, the same on every run.
    std::mt19937 rng(1234);
    std::vector<uint8_t> p;
    sdkPut(p, SdkHandshake {SDK_LINK_PROTOCOL_VERSION, 0});
    std::vector<uint8_t> wire;
    int requests = 0;
    for (int i = 0; i < 200; ++i) {
        // Up to 63 noise bytes, one in four of them a frame-start byte, to provoke false frame
        // starts.
        std::vector<uint8_t> noise(rng() % 64);
        for (auto &c : noise)
            c = static_cast<uint8_t>(rng() % 4 == 0 ? SDK_FRAME_START : rng());
        wire.insert(wire.end(), noise.begin(), noise.end());
        appendSdkFrame(wire, {SDK_MSG_REQUEST, SDK_SET_CORE, SDK_CORE_HANDSHAKE, static_cast<uint16_t>(i)}, p);
        ++requests;
    }
    // Delivered in random pieces, as a serial line would.
    for (std::size_t at = 0; at < wire.size();) {
        // Pieces of 1 to 40 bytes cut frames at random points, testing that the decoder keeps
        // partial frames between calls.
        std::size_t n = std::min<std::size_t>(1 + rng() % 40, wire.size() - at);
        b.link.receive(wire.data() + at, n);
        at += n;
    }
    std::size_t acks = 0;
    for (const Frame &f : b.frames)
        acks += f.header.type == SDK_MSG_ACK;
    // A noise run can swallow the frame after it only by forming a valid frame itself, which
    // random bytes do not: every request is answered.
    EXPECT_EQ(acks, static_cast<std::size_t>(requests));
    // Shows the noise reached the decoder and was dropped there.
    EXPECT_GT(b.link.status().decoder.skippedBytes, 0u);
}

} // namespace
