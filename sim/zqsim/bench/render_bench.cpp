// Cost of one capture on the virtual board: rendering the six sensor frames and the preview
// (with and without noise), next to a plain copy of the same bytes.
#include "factory.h"
#include "sensors.h"
#include "virtual_fpga.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

// Builds one sensor head the way the board does: the factory files go into a temporary folder only
// long enough to load the calibration from them, and the bands are the board's default six.
struct Head {
    Scene scene;
    std::array<SensorCalibration, SENSOR_COUNT> cal {};
    std::unique_ptr<SensorHead> head;
    Head()
    {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/zqsim-bench-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        installFactoryFiles(dir);
        loadSensorCalibration(dir + "/calibrationData.ini", cal);
        std::filesystem::remove_all(dir);
        std::array<uint32_t, SENSOR_COUNT> codes {};
        VirtualFpga::parseBandList("450,555,660,720,750,840", codes);
        head = std::make_unique<SensorHead>(scene, cal, codes);
    }
};

// The function-local static is built on first use and then shared by every run of every benchmark,
// which keeps the calibration set-up out of the timed loops.
Head &shared()
{
    static Head h;
    return h;
}

CaptureRegs sevenFrames()
{
    CaptureRegs r;
    // One bit per sensor: 0x3F enables all six.
    r.channelMask = 0x3F;
    r.modeCtrl = 1; // binning: six frames and the preview
    r.funcState = 3;
    r.timeVal.fill(80);
    r.timeTop.fill(208);
    r.minMean.fill(32);
    r.maxMean.fill(80);
    return r;
}

void BM_RenderCapture(benchmark::State &state)
{
    SensorHead &h = *shared().head;
    h.setNoise(state.range(0) != 0);
    RenderedCapture out;
    CaptureRegs regs = sevenFrames();
    uint64_t n = 0;
    for (auto _ : state) {
        // The pre-increment gives each iteration a new capture number, starting at 1.
        h.render(regs, ++n, out);
        // Reading a byte of frame 6 (the seventh frame, the preview) keeps the render from being
        // optimised away.
        benchmark::DoNotOptimize(out.frames[6][1000]);
    }
    // Counted as seven frames per iteration, exactly as in BM_CopySevenFrames, so the two
    // throughputs compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * FRAME_BYTES);
    state.SetLabel(state.range(0) ? "noise" : "no noise");
}
BENCHMARK(BM_RenderCapture)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_CopySevenFrames(benchmark::State &state)
{
    std::vector<uint8_t> src(7 * static_cast<std::size_t>(FRAME_BYTES), 1), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * FRAME_BYTES);
}
BENCHMARK(BM_CopySevenFrames)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
