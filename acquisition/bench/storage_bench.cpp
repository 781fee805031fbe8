// Storage benchmark: captures handed to picture making as fast as it takes them (six band TIFFs
// with their metadata, each written whole and fsync'ed), against a plain writer that puts the
// same bytes in the same number of files on the same file system with an fsync per file.
//
//   storage_bench [--captures N] [--dir DIR]     (DIR: where the card's root is made; default /tmp)
//
// Prints captures per second and bytes per second for both, and the ratio (target: at least 80 %).
#include "board.h"
#include "capture.h"
#include "config.h"
#include "fpga.h"
#include "health.h"
#include "mempool.h"
#include "msgbox.h"
#include "picture_make.h"
#include "storage.h"
#include "virtual_fpga.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BANDS = 6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stdout of the daemon's code (folder lines, "access", save lines) off the measurement's terminal.
class Quiet {
public:
    Quiet()
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

MsgBoxMsgInfo rawCapture(int n)
{
    MsgBoxMsgInfo m;
    std::memset(&m, 0, sizeof m);
    m.msg_type = PIC_TIF_SAVE;
    m.streamProfile = DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW;
    m.saveImageNum = BANDS;
    m.gpuRawMemType = MEMP_RAW;
    m.viRaw_Atomic = initMsgAtomicLock(DISPATCH_STREAM_VI_TO_RAWTIF);
    for (int i = 0; i < BANDS; ++i) {
        while (!(m.vipipe[i].Raw = memp_malloc(MEMP_RAW)))
            ::usleep(1000);
        auto *px = static_cast<uint16_t *>(m.vipipe[i].Raw);
        for (std::size_t k = 0; k < VIDEO_FRAME_BYTES / 2; k += 97)
            px[k] = static_cast<uint16_t>(4096 + n * 7 + i * 13 + k);
        m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
        m.vipipe[i].gain = 2;
        m.vipipe[i].time = 1.2f;
        m.chnNum[i] = static_cast<uint8_t>(i);
    }
    return m;
}

// The same bytes in the same number of files, an fsync per file, nothing else.
Clock::duration plainWriter(const fs::path &dir, const std::vector<std::uintmax_t> &sizes, int round)
{
    static std::vector<char> bytes;
    std::uintmax_t biggest = *std::max_element(sizes.begin(), sizes.end());
    if (bytes.size() < biggest)
        bytes.assign(biggest, 0x5a);
    auto t0 = Clock::now();
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        std::string path = (dir / ("plain_" + std::to_string(round) + "_" + std::to_string(f) + ".tif")).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), sizes[f]) != static_cast<ssize_t>(sizes[f]) || ::fsync(fd) != 0) {
            std::perror(path.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
    return Clock::now() - t0;
}

// Sizes of the band files of the newest capture.
std::vector<std::uintmax_t> newestCapture(const std::string &card, int n)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "ZQ350_%04d_", n);
    std::vector<std::uintmax_t> sizes;
    for (const auto &e : fs::recursive_directory_iterator(card))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            sizes.push_back(e.file_size());
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    int captures = 40;
    std::string base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--captures") && i + 1 < argc)
            captures = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
            base = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--captures N] [--dir DIR]\n", argv[0]);
            return 2;
        }
    }
    std::string tmpl = base + "/zqsb-XXXXXX"; // the camera keeps folder names under 60 characters
    if (!::mkdtemp(tmpl.data())) {
        std::perror(tmpl.c_str());
        return 1;
    }
    std::string root = tmpl;
    ::setenv("ZQCAM_ROOT", root.c_str(), 1);

    VirtualFpga fpga;
    std::unique_ptr<VirtualDevice> dev;
    {
        Quiet quiet;
        if (initBoardRoot(root, true) != 0)
            return 1;
        dev = std::make_unique<VirtualDevice>(root + "/dev/fpga", fpga);
        if (!dev->start())
            return 1;
        memp_init();
        loadConfig();
        checkSdCardStatus();
        setFPGAMsgExternal();
        resetPicDir();
        resetcaptureNum();
        setStorageCheckFlag();
    }

    // Frames are prepared outside the clock: only picture making is measured. The plain writer
    // runs after each capture with that capture's file sizes, so both see the same disk state.
    fs::path plainDir = fs::path(root) / "plain";
    fs::create_directories(plainDir);
    std::string card = root + "/run/media/mmcblk0p1";
    Clock::duration camera {}, plain {};
    std::uintmax_t total = 0;
    std::vector<std::uintmax_t> lastSizes;
    for (int n = 1; n <= captures; ++n) {
        MsgBoxMsgInfo m = rawCapture(n);
        // Every other round the plain writer goes first (with the previous capture's sizes), so
        // neither side always meets the other's write-back.
        bool plainFirst = n % 2 == 0 && !lastSizes.empty();
        if (plainFirst)
            plain += plainWriter(plainDir, lastSizes, n);
        {
            Quiet quiet;
            auto t0 = Clock::now();
            pictureMakeHandle(&m);
            camera += Clock::now() - t0;
        }
        std::vector<std::uintmax_t> sizes = newestCapture(card, n);
        if (sizes.size() != BANDS) {
            std::fprintf(stderr, "storage_bench: capture %d gave %zu files, expected %d\n", n, sizes.size(), BANDS);
            return 1;
        }
        for (auto sz : sizes)
            total += sz;
        if (!plainFirst)
            plain += plainWriter(plainDir, sizes, n);
        lastSizes = sizes;
    }
    fs::remove_all(root);

    double camS = seconds(camera), plainS = seconds(plain);
    std::printf("storage_bench: %d captures of %d band TIFFs (%.2f MB a capture) under %s\n", captures, BANDS,
                total / 1e6 / captures, base.c_str());
    std::printf("  %-36s %8.2f captures/s %9.1f MB/s\n", "picture making (TIFF + metadata):", captures / camS,
                total / 1e6 / camS);
    std::printf("  %-36s %8.2f captures/s %9.1f MB/s\n", "plain writer (write + fsync):", captures / plainS,
                total / 1e6 / plainS);
    std::printf("  ratio %.0f %% (target at least 80 %%)\n", 100.0 * plainS / camS);
    return 0;
}
