// The camera end to end on the virtual board: zqsim, vtxsysd and zqcamd as separate processes,
// captures fired on the co-processor's external-signal input, and the band TIFFs on the virtual
// card compared with the frames the board rendered, and read by outside readers.
#include "test_process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// An aircraft without RTK: pictures carry the board clock's time of their exposure, which the
// board's dump gives to the millisecond.
const std::vector<std::string> NO_RTK {"--aircraft", "67"};

const char *BANDS[] = {"450", "555", "660", "720", "750", "840"};

class CameraOnBoard : public ::testing::Test {
protected:
    TestRoot root;
    std::vector<pid_t> procs;

    std::string ctl(const std::string &command) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + command + " 2>&1");
    }
    std::string sql(const std::string &statement) const
    {
        return commandOutput("sqlite3 " + (root / "opt/vtx/config/config.db") + " \"" + statement + "\"");
    }
    std::string card(const std::string &rel) const { return root / ("run/media/mmcblk0p1/" + rel); }

    // Starts the board, the command server and the camera in external-signal mode, and waits until
    // the camera has programmed the co-processor's input. `boardArgs` go to the board.
    void startCamera(const std::vector<std::string> &boardArgs = {})
    {
        ASSERT_EQ(std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()), 0);
        sql("update trigger set value='2' where item='PhotoMode'; update trigger set value='0' where "
            "item='SignalTrigType';");
        std::vector<std::string> board {ZQSIM_BIN, "board", root.path()};
        board.insert(board.end(), boardArgs.begin(), boardArgs.end());
        procs.push_back(spawnProcess(board, root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        ASSERT_TRUE(eventually([&] { return fs::exists(root / "run/board/ctl"); }));
        procs.push_back(spawnProcess({ZQCAMD_BIN}, root / "zqcamd.out"));
        ASSERT_TRUE(eventually([&] { return ctl("status").find("trigger_type=0") != std::string::npos; }, 30000))
            << slurpFile(root / "zqcamd.out");
        ASSERT_NE(ctl("dump " + (root / "dump")).find("ok"), std::string::npos);
    }

    // Every program ends cleanly on SIGTERM; a sanitized daemon also reports nothing.
    void TearDown() override
    {
        for (auto it = procs.rbegin(); it != procs.rend(); ++it)
            EXPECT_EQ(stopProcess(*it), 0) << "process " << *it << "\n" << output();
        for (const char *log : {"zqcamd.out", "zqcamd2.out"}) {
            std::string text = slurpFile(root / log);
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << log << ":\n" << text;
        }
    }

    std::string output() const { return slurpFile(root / "zqcamd.out"); }
    static std::size_t occurrences(const std::string &text, const std::string &what)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Every band TIFF on the card, in every set folder.
    std::vector<fs::path> tiffsOnCard() const
    {
        std::vector<fs::path> files;
        for (const auto &e : fs::recursive_directory_iterator(card("")))
            if (e.path().extension() == ".tif")
                files.push_back(e.path());
        return files;
    }

    bool captureWritten(const std::string &folder, int n) const
    {
        char idx[8];
        std::snprintf(idx, sizeof idx, "%04d", n);
        for (const char *b : BANDS)
            if (!fs::exists(card(folder + "ZQ350_" + idx + "_" + b + "nm.tif")))
                return false;
        return true;
    }

    // The band files of picture number n in any set folder.
    std::vector<fs::path> captureFiles(int n) const
    {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "ZQ350_%04d_", n);
        std::vector<fs::path> files;
        for (const fs::path &f : tiffsOnCard())
            if (f.filename().string().rfind(prefix, 0) == 0)
                files.push_back(f);
        return files;
    }

    // The board's counters from its status line.
    std::map<std::string, long long> boardCounters() const
    {
        std::map<std::string, long long> c;
        std::string s = ctl("status");
        for (const char *key : {"captures", "pulses", "ignored_edges", "busy_edges", "filled", "queued"}) {
            std::smatch m;
            if (std::regex_search(s, m, std::regex(std::string("\\b") + key + "=(\\d+)")))
                c[key] = std::stoll(m[1]);
        }
        return c;
    }
    // Every edge the board latched has been exposed and every frame taken out of the driver.
    bool boardIdle() const
    {
        auto c = boardCounters();
        return c.size() == 6 && c["captures"] == c["pulses"] - c["ignored_edges"] - c["busy_edges"] &&
            c["filled"] == 0 && c["queued"] == 7;
    }

    // Frames the camera says what became of: those of every whole set on the card (six bands and
    // the preview frame), and those its log names as dropped, handed back or lost in the driver.
    long long framesAccountedFor() const
    {
        long long n = 0;
        for (int set : setsOnCard())
            n += static_cast<long long>(captureFiles(set).size() == 6 ? 7 : 0);
        std::string out = output();
        for (const char *line :
             {R"(V4L2 image missing, realRecv=(\d+))", R"(capture: (\d+) frame\(s\) of a dropped capture)",
              R"(capture: (\d+) frame\(s\) of an exposure before the trigger)",
              R"(capture: (\d+) frame\(s\) lost in the video driver)"}) {
            std::regex re(line);
            for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
                n += std::stoll((*it)[1]);
        }
        return n;
    }
    // Every exposure the board took (seven frames each) ends as a whole saved set or in the log.
    bool everyExposureAccountedFor() const
    {
        if (!boardIdle())
            return false;
        return framesAccountedFor() == 7 * boardCounters()["captures"];
    }
    // Waits on the board and the card at a pace that leaves the cores to the camera.
    template <typename Pred> static bool waitUntil(Pred cond, int limitMs)
    {
        return eventually(
            [&] {
                if (cond())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            },
            limitMs);
    }

    // Picture numbers with band files on the card.
    std::vector<int> setsOnCard() const
    {
        std::set<int> n;
        for (const fs::path &f : tiffsOnCard()) {
            int k = 0;
            if (std::sscanf(f.filename().c_str(), "ZQ350_%d_", &k) == 1)
                n.insert(k);
        }
        return {n.begin(), n.end()};
    }

    // What the board dumped for capture m: its frames on demand, the start of its exposure on the
    // wall clock (ms) and the integration time of each band frame (24 us units).
    struct Exposure {
        long long wallMs = 0;
        std::map<int, int> timeVal;
    };
    Exposure exposure(int m) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "dump/capture_%04d.txt", m);
        Exposure e;
        std::ifstream in(root / name);
        std::string line;
        while (std::getline(in, line)) {
            long long ms = 0, wall = 0, wallUs = 0;
            int frame, sensor, band, tv;
            if (std::sscanf(line.c_str(), "exposure monotonic %lld.%*d realtime %lld.%lld", &ms, &wall, &wallUs) == 3)
                e.wallMs = wall * 1000 + wallUs / 1000;
            else if (std::sscanf(line.c_str(), "frame %d sensor %d band %d time_val %d", &frame, &sensor, &band, &tv) ==
                     4)
                e.timeVal[frame] = tv;
        }
        return e;
    }
    std::string dumpedFrame(int m, int k) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "dump/capture_%04d_frame_%d.raw", m, k);
        return slurpFile(root / name);
    }
    static bool endsWith(const std::string &file, const std::string &frame)
    {
        return frame.size() == 2457600u && file.size() > frame.size() &&
            file.compare(file.size() - frame.size(), frame.size(), frame) == 0;
    }

    // Every whole set on the card holds the six band frames of one exposure, a different one for
    // each set, in order, with that exposure's time (to the millisecond, on the board clock,
    // which differs from the wall clock by whole seconds) and, with `registers`, its integration
    // times. Returns how many sets were checked.
    int expectEachSetIsOneExposureOfItsOwn(bool registers) const
    {
        std::vector<int> dumped = dumpedCaptures();
        std::map<int, std::string> firstFrames;
        for (int m : dumped)
            firstFrames[m] = dumpedFrame(m, 0);
        int checked = 0, lastExposure = 0;
        for (int set : setsOnCard()) {
            SCOPED_TRACE("picture " + std::to_string(set));
            char prefix[64];
            std::snprintf(prefix, sizeof prefix, "IMG_SET_000/ZQ350_%04d_", set);
            std::vector<std::string> files;
            for (const char *b : BANDS)
                files.push_back(card(std::string(prefix) + b + "nm.tif"));
            if (captureFiles(set).size() != 6) {
                ADD_FAILURE() << "not a whole set";
                continue;
            }
            std::string band0 = slurpFile(files[0]);
            int m = 0;
            for (const auto &[n, frame] : firstFrames)
                if (endsWith(band0, frame))
                    m = n;
            if (m == 0) {
                ADD_FAILURE() << files[0] << " holds no exposure's first band";
                continue;
            }
            EXPECT_GT(m, lastExposure) << "exposure " << m << " saved again, or out of order";
            lastExposure = m;
            for (int b = 1; b < 6; ++b)
                EXPECT_TRUE(endsWith(slurpFile(files[b]), dumpedFrame(m, b)))
                    << files[b] << " is not band " << b << " of exposure " << m << ": the set mixes exposures";

            Exposure e = exposure(m);
            std::string cmd = "exiftool -T -SubSecDateTimeOriginal -XMP-Camera:IrradianceExposureTime";
            for (const std::string &f : files)
                cmd += " " + f;
            std::istringstream rows(commandOutput(cmd));
            std::string row;
            for (int b = 0; b < 6 && std::getline(rows, row); ++b) {
                std::tm tm {};
                int ms = 0;
                double exposureS = 0;
                if (std::sscanf(row.c_str(), "%d:%d:%d %d:%d:%d.%d\t%lf", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &exposureS) != 8) {
                    ADD_FAILURE() << files[b] << ": no capture time or exposure time: " << row;
                    continue;
                }
                tm.tm_year -= 1900;
                tm.tm_mon -= 1;
                tm.tm_isdst = -1;
                long long savedMs = static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
                long long off = ((savedMs - e.wallMs) % 1000 + 1000) % 1000;
                EXPECT_LE(std::min(off, 1000 - off), 10)
                    << files[b] << ": saved at " << row << ", exposed at wall clock ms " << e.wallMs;
                if (registers) {
                    EXPECT_NEAR(exposureS, e.timeVal[b] * 24e-6, 1e-7) << files[b];
                }
            }
            ++checked;
        }
        return checked;
    }

    // The board's capture numbers that were dumped, in order.
    std::vector<int> dumpedCaptures() const
    {
        std::vector<int> n;
        for (const auto &e : fs::directory_iterator(root / "dump")) {
            int k;
            if (e.path().extension() == ".txt" && std::sscanf(e.path().filename().c_str(), "capture_%d", &k) == 1)
                n.push_back(k);
        }
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(CameraOnBoard, EachSignalBecomesSixBandTiffsWithTheRenderedPixels)
{
    startCamera();
    const int captures = 3;
    for (int k = 1; k <= captures; ++k) {
        ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
        ASSERT_TRUE(eventually([&] { return captureWritten("IMG_SET_000/", k); }, 15000))
            << "capture " << k << "\n"
            << slurpFile(root / "zqcamd.out");
    }
    std::vector<int> dumped = dumpedCaptures();
    ASSERT_EQ(dumped.size(), static_cast<size_t>(captures));

    for (int k = 1; k <= captures; ++k) {
        char prefix[64];
        std::snprintf(prefix, sizeof prefix, "IMG_SET_000/ZQ350_%04d_", k);
        char dumpName[64];
        std::snprintf(dumpName, sizeof dumpName, "dump/capture_%04d", dumped[k - 1]);
        std::ifstream regs(root / (std::string(dumpName) + ".txt"));
        std::map<int, int> timeVal;
        std::string line;
        while (std::getline(regs, line)) {
            int frame, sensor, band, tv;
            if (std::sscanf(line.c_str(), "frame %d sensor %d band %d time_val %d", &frame, &sensor, &band, &tv) == 4)
                timeVal[frame] = tv;
        }
        for (int b = 0; b < 6; ++b) {
            std::string file = card(std::string(prefix) + BANDS[b] + "nm.tif");
            std::string bytes = slurpFile(file);
            std::string frame = slurpFile(root / (std::string(dumpName) + "_frame_" + std::to_string(b) + ".raw"));
            ASSERT_EQ(frame.size(), 2457600u);
            ASSERT_GT(bytes.size(), frame.size());
            EXPECT_TRUE(bytes.compare(bytes.size() - frame.size(), frame.size(), frame) == 0)
                << file << " does not end in the rendered frame";

            std::string info = commandOutput("tiffinfo " + file + " 2>&1");
            EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
            std::string warnings = commandOutput("exiftool -a -Warning -Error " + file);
            EXPECT_EQ(warnings, "") << file;
            std::string xmp = commandOutput("exiftool -s -G1 -XMP-Camera:BandName -XMP-Camera:CentralWavelength "
                                            "-XMP-Camera:IrradianceExposureTime -CaptureId " +
                                            file);
            EXPECT_NE(xmp.find("CentralWavelength               : " + std::string(BANDS[b])), std::string::npos) << xmp;
            EXPECT_NE(xmp.find("CaptureId                       : " + std::to_string(k)), std::string::npos) << xmp;
            // The exposure the sensor rendered this frame with (24 us register units).
            std::smatch m;
            ASSERT_TRUE(std::regex_search(xmp, m, std::regex(R"(IrradianceExposureTime\s+: ([0-9.]+))"))) << xmp;
            EXPECT_NEAR(std::stod(m[1]), timeVal[b] * 24e-6, 1e-7) << file;
        }
    }
}

// Two external pulses back to back, several times: the second arrives while the first one's
// capture is still being routed. Each exposure is saved as a capture of its own (its frames, its
// time, its registers) or dropped with a line in the log; none is left in the driver to be saved
// under the next pulse's name.
TEST_F(CameraOnBoard, PulsesBackToBackEachGiveACaptureOfTheirOwnOrALoggedDrop)
{
    startCamera(NO_RTK);
    // One capture alone first: the automatic exposure settles on it, so that the exposures below
    // keep their integration time whichever moment the camera reads it at.
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return captureWritten("IMG_SET_000/", 1); }, 30000)) << ctl("status") << output();
    for (int pair = 0; pair < 6; ++pair) {
        ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
        // The second edge well clear of the first one's 5 ms on the line, long before its capture
        // is saved.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
        // Not asserted here: an exposure left behind shows in the count below. (A whole exposure
        // the driver had no buffers for is only counted once a later frame shows the gap.)
        waitUntil([&] { return everyExposureAccountedFor(); }, 3000);
    }
    // One pulse alone at the end, as after the burst below: it shows any loss in the last pair.
    ASSERT_TRUE(waitUntil([&] { return boardIdle(); }, 30000)) << ctl("status");
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return everyExposureAccountedFor(); }, 20000))
        << "exposures " << boardCounters()["captures"] << ", frames accounted for " << framesAccountedFor() << "\n"
        << ctl("status") << output();
    EXPECT_GE(boardCounters()["captures"], 7) << "the pulses of a pair came too close for two exposures every time";
    EXPECT_GE(expectEachSetIsOneExposureOfItsOwn(true), 1);
}

// External pulses 50 to 100 ms apart, faster than the camera saves: whatever it cannot keep up
// with is dropped with a line in the log, and every set it saves holds the six bands of one
// exposure, with that exposure's time.
TEST_F(CameraOnBoard, PulsesFiftyToAHundredMillisecondsApartNeverMixExposures)
{
    startCamera(NO_RTK);
    const int pulses = 16;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < pulses; ++k) {
        ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
        next += std::chrono::milliseconds(50 + (k * 37) % 51);
        std::this_thread::sleep_until(next);
    }
    // Once the board and the camera have caught up, one pulse alone: it finds the camera idle,
    // and its frames show any frames of the last burst exposure that the driver lost.
    ASSERT_TRUE(waitUntil([&] { return boardIdle(); }, 60000)) << ctl("status");
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return everyExposureAccountedFor(); }, 60000))
        << "exposures " << boardCounters()["captures"] << ", frames accounted for " << framesAccountedFor() << "\n"
        << ctl("status") << output();
    EXPECT_GE(expectEachSetIsOneExposureOfItsOwn(false), 2);
}

TEST_F(CameraOnBoard, APulledCardDropsCapturesAndTheNextOneGoesToANewFolder)
{
    startCamera();
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return captureWritten("IMG_SET_000/", 1); }, 15000)) << output();

    // Out between captures: the health check notices, the next capture is dropped with its line.
    ASSERT_NE(ctl("card out").find("ok card out"), std::string::npos);
    std::size_t noCard = occurrences(output(), "no sd card!");
    ASSERT_TRUE(eventually([&] { return occurrences(output(), "no sd card!") > noCard; }, 10000));
    const std::string dropped = "SD card can not write, card full or uninserted card";
    std::size_t drops = occurrences(output(), dropped);
    ASSERT_NE(ctl("signal").find("passed"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return occurrences(output(), dropped) > drops; }, 10000)) << output();

    // Out in the middle of writing a capture: whatever was being written is not left looking whole.
    ASSERT_NE(ctl("card in").find("ok card in"), std::string::npos);
    ASSERT_TRUE(eventually(
        [&] {
            ctl("signal");
            return eventually([&] { return !captureFiles(2).empty(); }, 3000);
        },
        20000))
        << output();
    ASSERT_NE(ctl("card out").find("ok"), std::string::npos);
    noCard = occurrences(output(), "no sd card!");
    ASSERT_TRUE(eventually([&] { return occurrences(output(), "no sd card!") > noCard; }, 10000));
    ASSERT_NE(ctl("card in").find("ok"), std::string::npos);

    // Back in: a new folder, the numbering going on, and nothing on the card cut short.
    int next = 0;
    ASSERT_TRUE(eventually(
        [&] {
            ctl("signal");
            return eventually(
                [&] {
                    for (int n = 3; n <= 5; ++n)
                        if (captureWritten("IMG_SET_002/", n))
                            next = n;
                    return next != 0;
                },
                3000);
        },
        30000))
        << output();
    EXPECT_TRUE(captureWritten("IMG_SET_000/", 1)) << "the first capture came back with the card";
    for (const fs::path &f : tiffsOnCard()) {
        std::string info = commandOutput("tiffinfo " + f.string() + " 2>&1");
        EXPECT_EQ(info.find("Warning"), std::string::npos) << f << "\n" << info;
        EXPECT_EQ(info.find("Error"), std::string::npos) << f << "\n" << info;
        EXPECT_GT(fs::file_size(f), 2457600u) << f;
    }
    EXPECT_EQ(::kill(procs.back(), 0), 0) << "the camera is still running";
}

// SIGTERM in the middle of a stream of captures: the camera ends cleanly and soon, leaves only
// whole files, and the next start opens a new folder without touching the old one.
TEST_F(CameraOnBoard, ATermSignalMidStreamLeavesWholeFilesAndTheNextStartANewFolder)
{
    startCamera();
    std::atomic<bool> pulsing {true};
    std::thread pulser([&] {
        while (pulsing)
            ctl("signal"); // back to back: a capture is nearly always on its way
    });
    bool streaming = eventually([&] { return captureWritten("IMG_SET_000/", 2); }, 30000);

    const pid_t camera = procs.back();
    Ending end = signalAndReap(camera, SIGTERM, std::chrono::seconds(5));
    pulsing = false;
    pulser.join();
    procs.pop_back();
    ASSERT_TRUE(streaming) << output();
    ASSERT_TRUE(end.ended) << "zqcamd still running 5 s after SIGTERM\n" << output();
    EXPECT_TRUE(end.cleanExit()) << "status " << end.status << "\n" << output();

    // Every file on the card is whole; no temporary file is left behind.
    std::map<fs::path, std::string> before;
    for (const auto &e : fs::recursive_directory_iterator(card(""))) {
        if (!e.is_regular_file() || e.path().parent_path().filename().string().rfind("IMG_", 0) != 0)
            continue;
        EXPECT_EQ(e.path().extension(), ".tif") << e.path() << " left on the card";
        std::string info = commandOutput("tiffinfo -D " + e.path().string() + " 2>&1 >/dev/null");
        EXPECT_EQ(info, "") << e.path();
        EXPECT_GT(fs::file_size(e.path()), 2457600u) << e.path();
        before[e.path()] = slurpFile(e.path());
    }
    ASSERT_FALSE(before.empty());
    for (const fs::path &f : tiffsOnCard()) {
        int n = 0;
        ASSERT_EQ(std::sscanf(f.filename().c_str(), "ZQ350_%d_", &n), 1) << f;
        EXPECT_EQ(captureFiles(n).size(), 6u) << "capture " << n << " is not whole";
    }

    // Started again, the camera writes into a new folder and leaves the old files as they were.
    procs.push_back(spawnProcess({ZQCAMD_BIN}, root / "zqcamd2.out"));
    ASSERT_TRUE(eventually(
        [&] {
            ctl("signal");
            return eventually([&] { return fs::exists(card("IMG_SET_001")) && !fs::is_empty(card("IMG_SET_001")); },
                              3000);
        },
        60000))
        << slurpFile(root / "zqcamd2.out");
    for (const auto &[path, bytes] : before)
        EXPECT_TRUE(slurpFile(path) == bytes) << path << " changed after the restart";
}

} // namespace
