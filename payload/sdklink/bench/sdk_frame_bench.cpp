// Decode throughput of the SDK link: streams of frames of a given payload size, read in pieces the
// size a serial read returns, clean or with line noise between the frames.
#include "sdk_frame.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> makeStream(std::size_t payloadLen, bool noisy, std::size_t &frames)
{
    std::mt19937 rng(1);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> payload(payloadLen);
    frames = 0;
    while (stream.size() < (1u << 20)) {
        for (auto &b : payload)
            b = static_cast<uint8_t>(rng());
        appendSdkFrame(stream, {SDK_MSG_PUSH, 1, 2, static_cast<uint16_t>(frames)}, payload);
        ++frames;
        if (noisy)
            for (int i = 0; i < 8; ++i)
                stream.push_back(static_cast<uint8_t>(rng()));
    }
    return stream;
}

void decodeStream(benchmark::State &state)
{
    const auto payloadLen = static_cast<std::size_t>(state.range(0));
    const auto piece = static_cast<std::size_t>(state.range(1));
    std::size_t frames = 0;
    const auto stream = makeStream(payloadLen, state.range(2) != 0, frames);
    SdkFrameDecoder dec;
    std::size_t seen = 0;
    const SdkFrameDecoder::FrameFn count = [&](const SdkFrameView &f) { seen += f.payload.size(); };
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += piece)
            dec.feed(stream.data() + at, std::min(piece, stream.size() - at), count);
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// Arguments: payload bytes, bytes per read, noise between frames.
BENCHMARK(decodeStream)
    ->Args({48, 256, 0})
    ->Args({48, 1, 0})
    ->Args({48, 256, 1})
    ->Args({1024, 256, 0})
    ->Args({4080, 4096, 0});

} // namespace

BENCHMARK_MAIN();
