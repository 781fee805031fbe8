// What the flight data costs the camera: one second of flight's pushes at the rates the camera
// subscribes (quaternion 50 Hz, velocity, fused altitude and fused position 10 Hz, GPS position
// 5 Hz, date, time, status and GPS details 1 Hz: 89 frames), read from the line in 256-byte pieces,
// decoded, kept as the topic's latest value and converted into the sensor cache by the camera's
// callbacks, as the SDK core's reader task does. `core_percent` is the share of one core that a
// second of flight takes on this machine; the board's budget for it is a few per cent of its core.
#include "flight_data.h"
#include "peripheral_cache.h"
#include "sdk_commands.h"
#include "sdk_frame.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

using Callback = T_DjiReturnCode (*)(const uint8_t *, uint16_t, const T_DjiDataTimestamp *);

struct TopicRate {
    uint8_t topic;
    int hz;
    Callback callback;
};

constexpr std::array<TopicRate, 9> RATES = {{
    {SDK_TOPIC_QUATERNION, 50, receiveQuaternion},
    {SDK_TOPIC_VELOCITY, 10, receiveVelocity},
    {SDK_TOPIC_ALTITUDE_FUSED, 10, receiveAltitudeFused},
    {SDK_TOPIC_GPS_DATE, 1, receiveGpsDate},
    {SDK_TOPIC_GPS_TIME, 1, receiveGpsTime},
    {SDK_TOPIC_STATUS_FLIGHT, 1, receiveFlightStatus},
    {SDK_TOPIC_POSITION_FUSED, 10, receivePositionFused},
    {SDK_TOPIC_GPS_POSITION, 5, receiveGpsPosition},
    {SDK_TOPIC_GPS_DETAILS, 1, receiveGpsDetails},
}};

// The record of `topic` at `t` s into a straight line at 9 m/s, 80 m up.
std::vector<uint8_t> record(uint8_t topic, double t)
{
    std::vector<uint8_t> r;
    const double lat = 47.3977 + 9.0 * t / 111320.0, lon = 8.5456;
    switch (topic) {
    case SDK_TOPIC_QUATERNION: sdkPut(r, SdkQuaternion {0.99f, 0.01f, 0.02f, 0.1f}); break;
    case SDK_TOPIC_VELOCITY: sdkPut(r, SdkVelocity {{9.0f, 0.1f, 0.0f}, 1}); break;
    case SDK_TOPIC_ALTITUDE_FUSED: sdkPut(r, 568.0f); break;
    case SDK_TOPIC_POSITION_FUSED:
        sdkPut(r, SdkPositionFused {lon * M_PI / 180.0, lat * M_PI / 180.0, 568.0f, 20});
        break;
    case SDK_TOPIC_GPS_DATE: sdkPut(r, uint32_t {20240307}); break;
    case SDK_TOPIC_GPS_TIME: sdkPut(r, uint32_t {120000}); break;
    case SDK_TOPIC_GPS_POSITION:
        sdkPut(r, SdkGpsPosition {static_cast<int32_t>(lon * 1e7), static_cast<int32_t>(lat * 1e7), 568000});
        break;
    case SDK_TOPIC_GPS_DETAILS: {
        SdkGpsDetails d {};
        d.fixState = 3;
        d.hdop = 60;
        d.pdop = 110;
        d.gpsSatelliteNumberUsed = 20;
        sdkPut(r, d);
        break;
    }
    case SDK_TOPIC_STATUS_FLIGHT: sdkPut(r, uint8_t {2}); break;
    default: break;
    }
    return r;
}

// One second of pushes as they come down the line, in time order.
std::vector<uint8_t> oneSecondOfFlight(int &frames)
{
    struct Due {
        double at;
        TopicRate rate;
    };
    std::vector<Due> dues;
    for (const TopicRate &r : RATES)
        for (int k = 0; k < r.hz; ++k)
            dues.push_back({static_cast<double>(k) / r.hz, r});
    std::stable_sort(dues.begin(), dues.end(), [](const Due &a, const Due &b) { return a.at < b.at; });
    std::vector<uint8_t> line;
    uint16_t seq = 0;
    for (const Due &d : dues) {
        std::vector<uint8_t> p;
        sdkPut(p, SdkTopicPushHeader {d.rate.topic, static_cast<uint32_t>(d.at * 1000), 0});
        std::vector<uint8_t> rec = record(d.rate.topic, d.at);
        p.insert(p.end(), rec.begin(), rec.end());
        appendSdkFrame(line, {SDK_MSG_PUSH, SDK_SET_SUBSCRIBE, SDK_TOPIC_PUSH, seq++}, p);
    }
    frames = static_cast<int>(dues.size());
    return line;
}

void flightDataSecond(benchmark::State &state)
{
    int frames = 0;
    const std::vector<uint8_t> line = oneSecondOfFlight(frames);
    std::array<Callback, SDK_TOPIC_COUNT> callbacks {};
    for (const TopicRate &r : RATES)
        callbacks[r.topic] = r.callback;
    std::array<std::vector<uint8_t>, SDK_TOPIC_COUNT> latest; // the core keeps each topic's last value
    resetPeripheralCache();
    resetFlightData();
    SdkFrameDecoder decoder;
    int handled = 0;
    const SdkFrameDecoder::FrameFn deliver = [&](const SdkFrameView &f) {
        SdkTopicPushHeader h {};
        if (!sdkGet(f.payload, 0, h) || h.topic >= SDK_TOPIC_COUNT || !callbacks[h.topic])
            return;
        const uint8_t *data = f.payload.data() + sizeof h;
        const auto size = static_cast<uint16_t>(f.payload.size() - sizeof h);
        latest[h.topic].assign(data, data + size);
        T_DjiDataTimestamp stamp {h.timestampMs, h.timestampUs};
        callbacks[h.topic](data, size, &stamp);
        ++handled;
    };
    constexpr std::size_t READ = 256;
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += READ)
            decoder.feed(line.data() + at, std::min(READ, line.size() - at), deliver);
        benchmark::DoNotOptimize(handled);
    }
    if (handled != frames * static_cast<int>(state.iterations()))
        state.SkipWithError("not every push reached its callback");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    // Seconds of CPU per second of flight, in per cent of one core.
    state.counters["core_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(flightDataSecond);

} // namespace

BENCHMARK_MAIN();
