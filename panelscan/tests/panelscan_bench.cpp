// Time of one indentify_process call on a 1280 x 960 frame, with and without the dark-frame
// retry, beside zbar alone and beside zbarimg reading the same picture from a PNG.
#include "fixture.h"
#include "panelscan_steps.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include <unistd.h>

namespace {

fixture::Board boardAt15Degrees()
{
    fixture::Board board;
    board.text = fixture::kNewBoardText;
    board.angle = 15.0;
    board.center = {600, 260};
    board.module = 7;
    return board;
}

// Dark, with a code too fine to survive the smoothing: the first scan fails and the retry runs.
fixture::Board darkUnreadableBoard()
{
    fixture::Board board = boardAt15Degrees();
    board.levels = fixture::kDark;
    board.module = 1;
    board.noise = 3.0;
    return board;
}

void runIdentify(benchmark::State &state, const fixture::Board &board, int expectedRc, int expectedScans)
{
    const cv::Mat frame = fixture::renderFrame(board);
    DataContainer records[PANELSCAN_CONTAINERS] = {};
    PanelScanTrace trace;
    const int rc = indentify_process_traced(frame.ptr<unsigned short>(), records, frame.rows, frame.cols, &trace);
    if (rc != expectedRc || trace.scans != expectedScans) {
        state.SkipWithError("the frame does not take the intended path");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(indentify_process(frame.ptr<unsigned short>(), records, frame.rows, frame.cols, 0));
    }
}

void BM_IdentifyFirstScanReads(benchmark::State &state) { runIdentify(state, boardAt15Degrees(), PANELSCAN_FOUND, 1); }
BENCHMARK(BM_IdentifyFirstScanReads)->Unit(benchmark::kMillisecond);

void BM_IdentifyWithRetry(benchmark::State &state) { runIdentify(state, darkUnreadableBoard(), PANELSCAN_NO_CODE, 2); }
BENCHMARK(BM_IdentifyWithRetry)->Unit(benchmark::kMillisecond);

// The smoothing and zbar scan alone, on the 8-bit frame.
void BM_ScannerImageOnly(benchmark::State &state)
{
    const cv::Mat frame = fixture::renderFrame(boardAt15Degrees());
    cv::Mat gray;
    raw2Mat(frame.ptr<unsigned short>(), frame.rows, frame.cols, gray);
    DataContainer record {};
    cv::Mat work;
    for (auto _ : state) {
        state.PauseTiming();
        gray.copyTo(work); // the scan smooths in place
        state.ResumeTiming();
        benchmark::DoNotOptimize(scannerImage(work, &record, 0));
    }
}
BENCHMARK(BM_ScannerImageOnly)->Unit(benchmark::kMillisecond);

// The outside reader on the same picture: process start, PNG decoding and scan.
void BM_ZbarimgSamePicture(benchmark::State &state)
{
    const std::string png = "/tmp/panelscan_bench_board.png";
    if (!fixture::writePng(fixture::renderFrame(boardAt15Degrees()), png)) {
        state.SkipWithError("cannot write the PNG");
        return;
    }
    const std::string command = "zbarimg --nodbus --quiet --raw " + png + " > /dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zbarimg did not read the code");
            break;
        }
    }
    std::remove(png.c_str());
}
BENCHMARK(BM_ZbarimgSamePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the report to a FILE * kept aside from stdout.
class FileBuf : public std::streambuf {
public:
    explicit FileBuf(std::FILE *file) : file_(file) {}

protected:
    int overflow(int c) override { return c == EOF ? 0 : std::fputc(c, file_); }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
    }
    int sync() override { return std::fflush(file_); }

private:
    std::FILE *file_;
};

} // namespace

int main(int argc, char **argv)
{
    // The library's console lines (three a call) would bury the report: they go to /dev/null
    // and the report to a copy of the original stdout.
    std::fflush(stdout);
    std::FILE *reportFile = fdopen(dup(STDOUT_FILENO), "w");
    if (reportFile == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    FileBuf reportBuf(reportFile);
    std::ostream report(&reportBuf);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();
    std::fclose(reportFile);
    return 0;
}
