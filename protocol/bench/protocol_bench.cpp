// Throughput of the frame parser on a stream of valid frames, and of our CRC32 against zlib's on
// the same bytes.
#include "api_protocol.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

// Seeded with the same value on every call, so a given n always yields the same bytes, and a
// shorter call yields a prefix of a longer one; runs stay comparable.
std::vector<uint8_t> randomBytes(std::size_t n)
{
    std::mt19937 rng(1);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

void BM_Crc32Ours(benchmark::State &state)
{
    auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(data_stream_crc32_calc(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// zlib inverts the value it is given before its loop and inverts its result after; passing the
// inverted start value and inverting the result cancels both, leaving the plain reflected CRC from
// API_CRC32_INIT with no final XOR, the arithmetic data_stream_crc32_calc uses.
void BM_Crc32Zlib(benchmark::State &state)
{
    auto data = randomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(~::crc32(~API_CRC32_INIT & 0xFFFFFFFFu, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32Ours)->Arg(9)->Arg(200)->Arg(4096)->Arg(1 << 20)->Arg(2467840);
BENCHMARK(BM_Crc32Zlib)->Arg(9)->Arg(200)->Arg(4096)->Arg(1 << 20)->Arg(2467840);

// Callbacks seen in one pass; reset before each pass and compared with the number of frames built.
int framesSeen = 0;
void countFrame(ApiProtocolHandle *, uint8_t, uint8_t, const uint8_t *, uint16_t) { ++framesSeen; }

// Frames with payloads of 1 to 200 bytes, read in chunks of the link threads' 1024 bytes.
void BM_ParseStream(benchmark::State &state)
{
    std::vector<uint8_t> stream;
    std::mt19937 rng(2);
    uint8_t frame[API_FRAME_OVERHEAD + API_RX_PAYLOAD_MAX];
    int frames = 0;
    while (stream.size() < (1u << 20)) {
        // rng() % 200 is 0 to 199, so n is 1 to 200 and never above API_RX_PAYLOAD_MAX, so no
        // frame is dropped for length.
        uint16_t n = static_cast<uint16_t>(1 + rng() % API_RX_PAYLOAD_MAX);
        auto payload = randomBytes(n);
        // The frame counter cut to a byte is the seq, so consecutive frames differ and the seq
        // wraps after 255.
        uint16_t len = apiBuildFrame(frame, static_cast<uint8_t>(frames), 1, API_CO, 210, payload.data(), n);
        stream.insert(stream.end(), frame, frame + len);
        ++frames;
    }
    // Zeroed registration: no send ports, and openFlag 0, so the channel has neither a file stream
    // nor the duplicate filter.
    ApiProtocolRegistHandleinfo reg {};
    reg.cmdProtocolMax = 1024;
    ApiProtocolHandle *ch = openApiChannel(&reg);
    // Set after opening, because the registration's callback is ignored; each dispatched frame
    // then only bumps framesSeen.
    ch->apiCmdParseCallBack = countFrame;
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        framesSeen = 0;
        // With 64-byte chunks most frames span two calls, so reassembly is timed too; the stream
        // ends on a frame boundary, so nothing is left pending between passes.
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            std::size_t n = std::min(chunk, stream.size() - at);
            processProtocolStream(ch, stream.data() + at, static_cast<uint16_t>(n));
        }
        if (framesSeen != frames)
            state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames);
    closeApiChannel(ch);
}

BENCHMARK(BM_ParseStream)->Arg(64)->Arg(1024);

} // namespace

BENCHMARK_MAIN();
