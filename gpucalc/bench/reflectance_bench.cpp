// Reflectance of one six-band capture through each path of libgpucalc, next to the memory
// traffic the same bytes need (per band and pixel: 2 B raw and 4 B plane read, 4 B written),
// which bounds how fast any path can be on a CPU.
#include "capture.h"
#include "gpucalc.h"
#include "gpucalc_paths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

using gpucalc::PIXELS;

constexpr int64_t BYTES_PER_CAPTURE = 6 * int64_t(PIXELS) * (2 + 4 + 4);

struct Fixture {
    gpucalc_test::Capture cap = gpucalc_test::syntheticCapture();
    std::array<std::vector<float>, 6> out;
    Fixture()
    {
        for (auto &o : out) {
            o.assign(PIXELS, 0.0f);
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_CaptureCpp(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        for (int s = 0; s < 6; ++s) {
            const auto &b = f.cap[s];
            gpucalc::reflectanceCpp(b.raw.data(), b.dark, b.radianceFactor * b.reflectanceFactor, b.plane.data(),
                                    f.out[s].data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BYTES_PER_CAPTURE);
}
BENCHMARK(BM_CaptureCpp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureOpenCl(benchmark::State &state)
{
    const auto transfer = static_cast<gpucalc::Transfer>(state.range(0));
    std::string why;
    auto backend = gpucalc::openOpenCl(why, transfer);
    if (!backend) {
        state.SkipWithError(("no OpenCL: " + why).c_str());
        return;
    }
    state.SetLabel(backend->name());
    Fixture &f = fixture();
    for (auto _ : state) {
        for (int s = 0; s < 6; ++s) {
            const auto &b = f.cap[s];
            if (!backend->compute(b.raw.data(), b.dark, b.radianceFactor * b.reflectanceFactor, b.plane.data(),
                                  f.out[s].data(), why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * BYTES_PER_CAPTURE);
}
BENCHMARK(BM_CaptureOpenCl)
    ->Arg(int(gpucalc::Transfer::Wrap))
    ->Arg(int(gpucalc::Transfer::Copy))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Through the exported entry points, as the daemon calls them: the path initOpenCL chose (set
// ZQ_GPUCALC=cpp or opencl to force one), with the dispatcher's checks and lock.
void BM_CaptureEntryPoints(benchmark::State &state)
{
    initOpenCL();
    const char *choice = std::getenv("ZQ_GPUCALC");
    state.SetLabel(std::string("ZQ_GPUCALC=") + (choice ? choice : ""));
    Fixture &f = fixture();
    for (auto _ : state) {
        for (int s = 0; s < 6; ++s) {
            auto &b = f.cap[s];
            computeReflectivity(b.raw.data(), &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(),
                                f.out[s].data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BYTES_PER_CAPTURE);
}
BENCHMARK(BM_CaptureEntryPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes with next to no arithmetic: a STREAM-like triad reading a 16-bit and a float
// plane and writing a float plane per band.
void BM_BandwidthTriad(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        for (int s = 0; s < 6; ++s) {
            const uint16_t *__restrict raw = f.cap[s].raw.data();
            const float *__restrict plane = f.cap[s].plane.data();
            float *__restrict out = f.out[s].data();
            for (size_t i = 0; i < PIXELS; ++i) {
                out[i] = plane[i] + 0.5f * raw[i];
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BYTES_PER_CAPTURE);
}
BENCHMARK(BM_BandwidthTriad)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy of the plane and the raw frame into the output buffers: the C library's best at moving
// the same number of bytes.
void BM_BandwidthMemcpy(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        for (int s = 0; s < 6; ++s) {
            std::memcpy(f.out[s].data(), f.cap[s].plane.data(), PIXELS * sizeof(float));
            std::memcpy(f.out[(s + 1) % 6].data(), f.cap[s].raw.data(), PIXELS * sizeof(uint16_t));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 6 * int64_t(PIXELS) * (4 + 4 + 2 + 2));
}
BENCHMARK(BM_BandwidthMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
