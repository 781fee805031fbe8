// `zqsim run`: the scenario runner and the checks of the pictures it produced.
#include "run.h"

#include "board.h"
#include "virtual_board.h"

#include <sqlite3.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FRAME_W = 1280, FRAME_H = 960;
constexpr std::size_t FRAME_BYTES = static_cast<std::size_t>(FRAME_W) * FRAME_H * 2;
constexpr int BAND_FILES = 6;
constexpr auto CAMERA_READY_TIMEOUT = std::chrono::seconds(60);
constexpr auto CAPTURE_TIMEOUT = std::chrono::seconds(20);

std::atomic<bool> interrupted{false};

void onInterrupt(int)
{
    interrupted = true;
}

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A program of the build or the installation: the variable `env` when set, else beside this
// program in the build tree (`relFromSelf`) or in the same folder, else `name` on the PATH.
std::string findProgram(const char *env, const char *relFromSelf, const char *name)
{
    if (const char *e = std::getenv(env); e && *e)
        return e;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        fs::path dir = fs::path(self).parent_path();
        for (const fs::path &p : {dir / relFromSelf, dir / name})
            if (::access(p.c_str(), X_OK) == 0)
                return fs::weakly_canonical(p).string();
    }
    return name;
}

// A daemon of the board, with ZQCAM_ROOT set and its output in a log file in the root. It dies
// with this process, so an interrupted run leaves nothing behind.
class Child {
public:
    Child(std::string name, std::string program, std::string root)
        : name_(std::move(name)), program_(std::move(program)), root_(std::move(root))
    {
    }
    ~Child() { stop(); }

    bool start()
    {
        std::string log = logPath();
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setenv("ZQCAM_ROOT", root_.c_str(), 1);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            char *argv[] = {const_cast<char *>(program_.c_str()), nullptr};
            ::execvp(argv[0], argv);
            std::fprintf(stderr, "zqsim: cannot run %s: %s\n", program_.c_str(), std::strerror(errno));
            ::_exit(127);
        }
        return true;
    }

    // False once the process has ended; `status` then tells how.
    bool alive(std::string &status)
    {
        if (pid_ <= 0)
            return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_)
            return true;
        pid_ = -1;
        status = WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                               : std::string("signal ") + strsignal(WTERMSIG(st));
        return false;
    }

    // SIGTERM, then SIGKILL after `grace`; `hard` goes straight to SIGKILL (a board reset).
    void stop(bool hard = false, std::chrono::milliseconds grace = std::chrono::seconds(5))
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, hard ? SIGKILL : SIGTERM);
        auto deadline = Clock::now() + grace;
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    std::string logPath() const { return root_ + "/" + name_ + ".log"; }
    const std::string &program() const { return program_; }

private:
    std::string name_, program_, root_;
    pid_t pid_ = -1;
};

// External-signal mode, and the sensor bands forgotten so that the camera reads them from the
// sensors at start, as a freshly assembled camera does.
bool prepareSettings(const std::string &root, std::string &error)
{
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return false;
    }
    const char *sql = "UPDATE trigger SET value='2' WHERE item='PhotoMode';"
                      "UPDATE trigger SET value='0' WHERE item='SignalTrigType';"
                      "UPDATE config SET value='0' WHERE item LIKE 'Cmos_Band';";
    char *msg = nullptr;
    bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK;
    if (!ok)
        error = std::string("cannot set the trigger mode in ") + path + ": " + (msg ? msg : "?");
    sqlite3_free(msg);
    sqlite3_close(db);
    return ok;
}

// The sensor bands the camera wrote to its settings at start, in sensor order; empty when unreadable.
std::vector<int> storedBands(const std::string &root)
{
    std::vector<int> bands;
    std::string path = root + "/opt/vtx/config/config.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM config WHERE item = ?", -1, &st, nullptr) == SQLITE_OK) {
            for (int s = 1; s <= 6; ++s) {
                std::string item = "Cmos" + std::to_string(s) + "Band";
                sqlite3_bind_text(st, 1, item.c_str(), -1, SQLITE_TRANSIENT);
                const unsigned char *v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
                bands.push_back(v ? std::atoi(reinterpret_cast<const char *>(v)) : 0);
                sqlite3_reset(st);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return bands;
}

std::string tail(const std::string &path, std::size_t lines)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);)
        all.push_back(l);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += "    " + all[i] + "\n";
    return out;
}

// The band files of picture number `n` on the card, in any set folder.
std::vector<fs::path> captureFiles(const fs::path &card, int n)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "ZQ350_%04d_", n);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &dir : fs::directory_iterator(card, ec)) {
        if (dir.path().filename().string().rfind("IMG_SET_", 0) != 0)
            continue;
        for (const auto &f : fs::directory_iterator(dir.path(), ec)) {
            std::string name = f.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && f.path().extension() == ".tif")
                files.push_back(f.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What the board recorded of one capture: the frame each band went to.
struct DumpedCapture {
    std::map<int, std::vector<int>> framesOfBand; // band nm -> frame numbers, in order
};

bool readDump(const fs::path &dumpDir, uint64_t capture, DumpedCapture &out)
{
    char name[64];
    std::snprintf(name, sizeof name, "capture_%04llu.txt", static_cast<unsigned long long>(capture));
    std::ifstream in(dumpDir / name);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        int frame, sensor, band;
        if (std::sscanf(line.c_str(), "frame %d sensor %d band %d", &frame, &sensor, &band) == 3)
            out.framesOfBand[band].push_back(frame);
    }
    return !out.framesOfBand.empty();
}

thread_local std::string tiffMessages;

void collectTiffMessage(const char *module, const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    tiffMessages += std::string(module ? module : "libtiff") + ": " + buf + "; ";
}

// One band file against the frame the board rendered: a clean 1280 x 960 16-bit TIFF whose pixels
// are that frame, with the band and the picture number in its XMP. "" when it passes.
std::string checkFile(const fs::path &file, int n, const DumpedCapture &dump, const fs::path &dumpDir,
                      uint64_t capture)
{
    // "ZQ350_0001_450nm.tif", or "ZQ350_0001_720nm(3).tif" for a band fitted twice.
    int idx = 0, band = 0, position = -1;
    std::string name = file.filename().string();
    if (std::sscanf(name.c_str(), "ZQ350_%d_%dnm(%d).tif", &idx, &band, &position) < 2 || idx != n)
        return "unexpected name";
    auto it = dump.framesOfBand.find(band);
    if (it == dump.framesOfBand.end())
        return "no rendered frame of band " + std::to_string(band);
    int frame = position >= 0 ? position : it->second.front();

    tiffMessages.clear();
    TIFF *tif = TIFFOpen(file.c_str(), "r");
    if (!tif)
        return "not a TIFF: " + tiffMessages;
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    std::string error;
    std::vector<uint8_t> pixels(FRAME_BYTES);
    if (w != FRAME_W || h != FRAME_H || bps != 16 || spp != 1) {
        error = "image is " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(bps) + "-bit";
    } else {
        for (uint32_t row = 0; row < h && error.empty(); ++row)
            if (TIFFReadScanline(tif, pixels.data() + static_cast<std::size_t>(row) * FRAME_W * 2, row) < 0)
                error = "unreadable row " + std::to_string(row);
    }
    uint32_t xmpLen = 0;
    void *xmp = nullptr;
    std::string packet;
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpLen, &xmp) && xmp)
        packet.assign(static_cast<const char *>(xmp), xmpLen);
    TIFFClose(tif);
    if (!error.empty())
        return error;
    if (!tiffMessages.empty())
        return "libtiff: " + tiffMessages;

    char raw[64];
    std::snprintf(raw, sizeof raw, "capture_%04llu_frame_%d.raw", static_cast<unsigned long long>(capture), frame);
    std::ifstream in(dumpDir / raw, std::ios::binary);
    std::vector<uint8_t> rendered(FRAME_BYTES);
    if (!in.read(reinterpret_cast<char *>(rendered.data()), static_cast<std::streamsize>(rendered.size())))
        return std::string("rendered frame missing: ") + raw;
    if (pixels != rendered)
        return "pixels differ from the rendered frame " + std::to_string(frame);
    if (packet.find("<Camera:CentralWavelength>" + std::to_string(band) + "<") == std::string::npos)
        return "XMP lacks the band";
    if (packet.find("CaptureId>" + std::to_string(n) + "<") == std::string::npos)
        return "XMP lacks the capture number";
    return {};
}

} // namespace

int runScenario(const RunOptions &opts, RunResult &result)
{
    result = RunResult{};
    std::string root = opts.root;
    if (root.empty()) {
        char tmpl[] = "/tmp/zqsim-run-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::fprintf(stderr, "zqsim: cannot make a folder under /tmp: %s\n", std::strerror(errno));
            return 1;
        }
        root = tmpl;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    root = fs::weakly_canonical(root, ec).string();
    result.root = root;
    // The camera keeps a picture folder's name in 60 bytes and drops captures it cannot name.
    if (std::string folder = root + "/run/media/mmcblk0p1/IMG_SET_000"; folder.size() >= 60) {
        std::fprintf(stderr, "zqsim: %s is too long a root: the camera's picture folders (%s) must stay under 60 "
                             "characters; choose a shorter --root\n", root.c_str(), folder.c_str());
        return 2;
    }
    if (initBoardRoot(root, opts.force) != 0)
        return 1;
    std::string error;
    if (!prepareSettings(root, error)) {
        std::fprintf(stderr, "zqsim: %s\n", error.c_str());
        return 1;
    }
    fs::path card = root + "/run/media/mmcblk0p1";
    fs::path dumpDir = root + "/run/board/dump";
    result.picturesDir = card.string();

    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    TIFFSetWarningHandler(collectTiffMessage);
    TIFFSetErrorHandler(collectTiffMessage);

    std::atomic<int> watchdogExpired{0};
    VirtualBoardConfig cfg;
    if (!boardBands(root, opts.bands, cfg.bandCodes)) {
        std::fprintf(stderr, "zqsim: bad band list (six of 410..940 nm, 720hp for the wide filter)\n");
        return 2;
    }
    cfg.root = root;
    cfg.seed = opts.seed;
    cfg.onWatchdogExpired = [&](int) { ++watchdogExpired; };
    VirtualBoard board(cfg);
    if (!board.start()) {
        board.stop();
        return 1;
    }
    if (!board.camera().setDumpDir(dumpDir.string())) {
        std::fprintf(stderr, "zqsim: cannot make %s\n", dumpDir.c_str());
        return 1;
    }

    Child server("vtxsysd", findProgram("VTXSYSD", "../vtxsysd/vtxsysd", "vtxsysd"), root);
    Child camera("zqcamd", findProgram("ZQCAMD", "../../app/zqcamd", "zqcamd"), root);
    std::printf("zqsim run: virtual board at %s\n", root.c_str());
    std::printf("  camera %s, command server %s; their output in %s and %s\n", camera.program().c_str(),
                server.program().c_str(), camera.logPath().c_str(), server.logPath().c_str());
    std::fflush(stdout);
    if (!server.start() || !camera.start()) {
        std::fprintf(stderr, "zqsim: cannot start the daemons: %s\n", std::strerror(errno));
        return 1;
    }

    // The camera is ready once it has programmed the co-processor's external-signal input.
    std::string status;
    auto waitStart = Clock::now();
    while (board.co().triggerType() != 0 && error.empty()) {
        if (interrupted)
            error = "interrupted";
        else if (!camera.alive(status))
            error = "the camera daemon ended (" + status + ") before it was ready";
        else if (Clock::now() - waitStart > CAMERA_READY_TIMEOUT)
            error = "the camera did not program the external-signal input within 60 s";
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (error.empty())
        std::printf("  camera ready after %.1f s, external-signal trigger; %d captures, one every %.2f s\n",
                    secondsSince(waitStart), opts.captures, opts.intervalS);
    std::fflush(stdout);

    std::vector<std::pair<int, uint64_t>> taken; // picture number, board capture number
    auto runStart = Clock::now();
    for (int n = 1; n <= opts.captures && error.empty(); ++n) {
        auto pulseAt = runStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      opts.intervalS * (n - 1)));
        while (Clock::now() < pulseAt && !interrupted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (interrupted) {
            error = "interrupted";
            break;
        }
        auto t0 = Clock::now();
        uint64_t before = board.camera().stats().captures;
        if (!board.co().externalSignal()) {
            error = "the co-processor did not pass the pulse to the trigger line";
            break;
        }
        std::vector<fs::path> files;
        for (;;) {
            files = captureFiles(card, n);
            if (files.size() >= BAND_FILES && board.camera().stats().captures > before)
                break;
            if (watchdogExpired.load() > result.watchdogResets) {
                // The real board resets here; the camera starts again from scratch.
                ++result.watchdogResets;
                std::printf("  watchdog ran out: the board resets the camera\n");
                camera.stop(true);
                camera.start();
            }
            if (interrupted) {
                error = "interrupted";
            } else if (!camera.alive(status)) {
                error = "the camera daemon ended (" + status + ")";
            } else if (Clock::now() - t0 > CAPTURE_TIMEOUT) {
                error = "capture " + std::to_string(n) + ": " + std::to_string(files.size()) + " of " +
                        std::to_string(BAND_FILES) + " files after " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CAPTURE_TIMEOUT).count()) +
                        " s";
            }
            if (!error.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!error.empty())
            break;
        taken.emplace_back(n, before + 1);
        result.captures = n;
        result.files += static_cast<int>(files.size());
        std::printf("  capture %d/%d: %zu files in %s (%.0f ms)\n", n, opts.captures, files.size(),
                    files.front().parent_path().filename().c_str(), secondsSince(t0) * 1000.0);
        std::fflush(stdout);
    }
    result.seconds = secondsSince(runStart);

    camera.stop();
    server.stop();
    board.stop();
    if (!error.empty())
        std::printf("  stopped: %s\n%s", error.c_str(), tail(camera.logPath(), 8).c_str());

    // Every file of every capture against what the board rendered.
    for (auto [n, capture] : taken) {
        DumpedCapture dump;
        bool haveDump = readDump(dumpDir, capture, dump);
        for (const fs::path &f : captureFiles(card, n)) {
            result.bytes += fs::file_size(f, ec);
            std::string why = haveDump ? checkFile(f, n, dump, dumpDir, capture) : "no record of its capture";
            if (!why.empty()) {
                ++result.badFiles;
                std::printf("  FAIL %s: %s\n", f.c_str(), why.c_str());
            }
        }
    }
    // The camera forgot its bands before the run and read them from the sensors at start.
    std::vector<int> stored = storedBands(root);
    bool bandsOk = stored.size() == SENSOR_COUNT;
    std::string fitted, read;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        int nm = static_cast<int>(board.sensors().bandNm(s));
        fitted += (s ? "," : "") + std::to_string(nm);
        read += (s ? "," : "") + (bandsOk ? std::to_string(stored[s]) : std::string("?"));
        bandsOk = bandsOk && stored[s] == nm;
    }
    if (!bandsOk) {
        std::printf("  FAIL the camera stored bands %s; the sensors carry %s\n", read.c_str(), fitted.c_str());
        if (error.empty())
            error = "bands not read from the sensors";
    }

    // The rendered frames were only needed for the checks.
    fs::remove_all(dumpDir, ec);

    std::printf("\nzqsim run: %d of %d captures, %d files (%.1f MB) in %.1f s\n", result.captures, opts.captures,
                result.files, result.bytes / 1e6, result.seconds);
    std::printf("  pictures: %s\n", result.picturesDir.c_str());
    if (result.watchdogResets)
        std::printf("  the watchdog reset the camera %d time(s)\n", result.watchdogResets);
    if (bandsOk)
        std::printf("  bands %s nm read from the sensors at start\n", fitted.c_str());
    if (result.badFiles == 0 && result.files > 0)
        std::printf("  every file passed the checks: a 1280x960 16-bit TIFF that libtiff reads without a warning,\n"
                    "  pixels equal to the frame the board rendered, band and capture number in its XMP\n");
    else if (result.badFiles)
        std::printf("  %d file(s) failed the checks\n", result.badFiles);
    bool ok = error.empty() && result.badFiles == 0 && result.captures == opts.captures;
    std::printf("%s\n", ok ? "  result: ok" : "  result: FAILED");
    return ok ? 0 : 1;
}
