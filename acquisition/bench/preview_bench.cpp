// The preview's cost per picture against the 300 ms ground capture tick: the reduction of a
// preview frame to 8 bits with its framing into the encoder's picture, and the encoding of one
// picture to its H.264 file through the encoder thread (wall time from hand-over until the file
// is in the ring, and the CPU time the whole process spent meanwhile, GStreamer's and the encoder's
// threads included). Pictures are a textured field view and, as the worst case, noise.
#include "preview.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr double CAPTURE_TICK_MS = 300.0;
constexpr double CORES = 2.0;

std::vector<uint8_t> previewFrame(bool noise)
{
    std::vector<uint8_t> f(PREVIEW_FRAME_BYTES);
    uint32_t seed = 7;
    for (int y = 0; y < PREVIEW_HEIGHT; ++y)
        for (int x = 0; x < PREVIEW_WIDTH; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double v = 120 + 50 * std::sin(x * 0.013) * std::cos(y * 0.021) + 25 * std::sin((x + 2 * y) * 0.35) +
                (((x / 64) + (y / 48)) % 2 ? 20 : -20);
            const std::size_t i = (static_cast<std::size_t>(y) * PREVIEW_WIDTH + x) * 2;
            f[i] = static_cast<uint8_t>(seed >> 8);
            f[i + 1] = noise ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(std::lround(v));
        }
    return f;
}

double processCpuMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_ReduceAndFrame(benchmark::State &state)
{
    const std::vector<uint8_t> frame = previewFrame(false);
    std::vector<uint8_t> luma(static_cast<std::size_t>(PREVIEW_PICTURE_WIDTH) * PREVIEW_PICTURE_HEIGHT);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        previewFrameToLuma(frame.data(), luma.data());
        benchmark::DoNotOptimize(luma.data());
        benchmark::ClobberMemory();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PREVIEW_FRAME_BYTES);
    state.counters["wall_ms"] = ms;
    state.counters["of_tick"] = ms / CAPTURE_TICK_MS;
}
BENCHMARK(BM_ReduceAndFrame)->Unit(benchmark::kMillisecond);

// The encoder thread runs in a throw-away board root for the whole program.
struct Encoder {
    std::string root;
    bool ready = false;
    Encoder()
    {
        char tmpl[] = "/tmp/zqcam-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("ZQCAM_ROOT", root.c_str(), 1);
        startGstEncoderThread();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(ready = gstEncoderReady()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Encoder()
    {
        stopGstEncoderThread();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Encoder &encoder()
{
    static Encoder e;
    return e;
}

void BM_EncodePicture(benchmark::State &state)
{
    if (!encoder().ready) {
        state.SkipWithError("the encoder pipeline was not built");
        return;
    }
    std::vector<uint8_t> frame = previewFrame(state.range(0) != 0);
    double wallMs = 0, cpuMs = 0, fileBytes = 0, maxFileBytes = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        if (gstEncodePlayRaw(frame.data(), static_cast<int>(frame.size())) != 0) {
            state.SkipWithError("the encoder refused the picture");
            break;
        }
        while (gstEncoderBusy())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        cpuMs += processCpuMs() - cpu0;
        // The finished file; the reader moves on at once so that every picture gets a fresh slot.
        if (const char *pic = getGstEncoderPic()) {
            struct stat st {};
            if (::stat(pic, &st) == 0) {
                fileBytes += static_cast<double>(st.st_size);
                maxFileBytes = std::max(maxFileBytes, static_cast<double>(st.st_size));
            }
            upRingBuff();
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0)
        return;
    state.counters["wall_ms"] = wallMs / n;
    state.counters["cpu_ms"] = cpuMs / n;
    state.counters["of_tick"] = wallMs / n / CAPTURE_TICK_MS;
    state.counters["cpu_left_2cores"] = 1.0 - cpuMs / n / (CORES * CAPTURE_TICK_MS);
    state.counters["file_kB"] = fileBytes / n / 1000.0;
    state.counters["max_file_kB"] = maxFileBytes / 1000.0;
}
BENCHMARK(BM_EncodePicture)
    ->ArgName("noise")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
