// The capture path against the virtual board: zqsim and vtxsysd run as separate processes, and
// this process runs the daemon's own capture modules (camera set-up, capture thread, dispatcher,
// SIGIO hook, trigger thread) and reads the boxes that picture making and the preview read. Every
// frame that reaches them is compared byte for byte with what the board rendered.
//
// The daemon's threads never stop, so they are started once per process and the board stays up
// until the process ends; the cases are written to run one per process (as CTest runs them) or
// all in one, in their order.
#include "capture.h"
#include "config.h"
#include "config_db.h"
#include "drone_link.h"
#include "fpga.h"
#include "log.h"
#include "mempool.h"
#include "msgbox.h"
#include "startup.h"
#include "test_process.h"
#include "test_root.h"
#include "trigger_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct DumpedFrame {
    int sensor = -1; // 1-based; -1 for the preview frame
    unsigned timeVal = 0, gainVal = 0;
};

// The board processes and the daemon modules of this process; made on first use.
class Board {
public:
    TestRoot root;

    static Board &get()
    {
        if (!instance)
            instance = new Board;
        return *instance;
    }
    static void shutdown()
    {
        if (instance)
            for (auto it = instance->procs.rbegin(); it != instance->procs.rend(); ++it)
                stopProcess(*it);
        // The root is left to the TestRoot only when nothing runs against it any more; the
        // daemon threads of this process still do, so it is removed here by hand.
        if (instance) {
            std::error_code ec;
            fs::remove_all(instance->root.path(), ec);
        }
    }

    std::string ctl(const std::string &command) const
    {
        return commandOutput(std::string(ZQSIM_BIN) + " ctl " + root.path() + " " + command + " 2>&1");
    }
    std::string dumpDir() const { return root / "dump"; }
    std::string logFile() const { return root / "run/media/mmcblk0p1/log1.txt"; }

    // The board's capture counter; the next capture it takes is this + 1.
    int captures() const
    {
        std::smatch m;
        std::string s = ctl("status");
        return std::regex_search(s, m, std::regex(R"(captures=(\d+))")) ? std::stoi(m[1]) : -1;
    }

    std::string frame(int capture, int k) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "/capture_%04d_frame_%d.raw", capture, k);
        return slurpFile(dumpDir() + name);
    }
    std::vector<DumpedFrame> registers(int capture) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "/capture_%04d.txt", capture);
        std::ifstream in(dumpDir() + name);
        std::vector<DumpedFrame> out;
        std::string line;
        while (std::getline(in, line)) {
            DumpedFrame f;
            int k, band;
            if (std::sscanf(line.c_str(), "frame %d sensor %d band %d time_val %u gain_val %u", &k, &f.sensor, &band,
                            &f.timeVal, &f.gainVal) == 5 || std::sscanf(line.c_str(), "frame %d preview", &k) == 1)
                out.push_back(f);
        }
        return out;
    }

    bool ready = false;
    std::string failure;

private:
    static inline Board *instance = nullptr;
    std::vector<pid_t> procs;

    Board() { start(); }

    void start()
    {
        if (std::system((std::string(ZQSIM_BIN) + " init " + root.path() + " --force >/dev/null").c_str()) != 0) {
            failure = "zqsim init failed";
            return;
        }
        procs.push_back(spawnProcess({ZQSIM_BIN, "board", root.path()}, root / "board.out"));
        procs.push_back(spawnProcess({VTXSYSD_BIN}, root / "vtxsysd.out"));
        if (!eventually([&] { return fs::exists(root / "run/board/ctl"); }, 10000)) {
            failure = "no board: " + slurpFile(root / "board.out");
            return;
        }
        if (ctl("dump " + dumpDir()).find("ok") == std::string::npos) {
            failure = "dump refused";
            return;
        }

        // As the daemon's start-up does, in its order. The pool and the log first.
        memp_init();
        logLockInit();
        initFPGABandMsg();
        loadConfig();
        initCamera();
        // The consumers' boxes: picture making and the preview create theirs in their threads.
        createMsgBox(&pictureMakeThreadMsgBoxHandle);
        createMsgBox(&previewThreadMsgBoxHandle);
        // SIGIO may interrupt any thread that has it unblocked. This thread (the test's) runs the
        // shell commands and must not see it; the daemon threads started from here do.
        std::thread([] {
            sigset_t io;
            sigemptyset(&io);
            sigaddset(&io, SIGIO);
            pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
            startCaptureThread();
            startViDataDispatchThread();
            key_signal_init();
        }).join();

        // The capture loop has switched binning on and waits for its first trigger.
        bool armed = eventually(
            [&] {
                cameraMsg cam {};
                getCameraMsg(&cam);
                std::smatch m;
                std::string s = ctl("status");
                return cam.picNum == 7 && getFpgaBinningModeFlag() &&
                       std::regex_search(s, m, std::regex(R"(mode=0x([0-9a-f]+))")) && (std::stoul(m[1], nullptr, 16) & 1) &&
                       s.find("streaming=1 buffers=7 queued=7") != std::string::npos;
            },
            15000);
        if (!armed) {
            failure = "capture loop not armed: " + ctl("status");
            return;
        }
        rawFull = memp_free_count(MEMP_RAW);
        smallFull = memp_free_count(MEMP_1K);
        ready = true;
    }

public:
    unsigned rawFull = 0, smallFull = 0;
};

class CaptureOnBoard : public ::testing::Test {
protected:
    Board *board = nullptr;

    void SetUp() override
    {
        board = &Board::get();
        ASSERT_TRUE(board->ready) << board->failure;
        setDroneLinkPorts({});
        setPreviewTriggerFlag(false);
        // Nothing of an earlier case may still be in flight.
        ASSERT_TRUE(eventually([] { return !getTriggerFlag(); }, 3000));
        MsgBoxMsgInfo stale;
        while (fetch(pictureMakeThreadMsgBoxHandle, stale, 0))
            release(stale);
        while (fetch(previewThreadMsgBoxHandle, stale, 0))
            release(stale);
    }

    static bool fetch(threadMsgBoxHandleInfo &box, MsgBoxMsgInfo &m, int waitMs)
    {
        std::memset(&m, 0, sizeof m);
        return fetchMsgByWait(&box, &m, sizeof m, waitMs) == static_cast<int>(sizeof m);
    }

    // What picture making and the preview do with a set once they are done with it.
    static void release(MsgBoxMsgInfo &m)
    {
        if (m.msg_type == PREVIEW_IMAGE_SAVE) {
            if (m.savePreviewMem)
                memp_free(MEMP_RAW, m.savePreviewMem);
        } else {
            releaseViRawConsumer(&m, DISPATCH_STREAM_VI_TO_RAWTIF);
        }
    }

    bool poolsFull() const
    {
        return memp_free_count(MEMP_RAW) == board->rawFull && memp_free_count(MEMP_1K) == board->smallFull;
    }

    static bool same(const void *block, const std::string &dumped)
    {
        return block && dumped.size() == VIDEO_FRAME_BYTES && std::memcmp(block, dumped.data(), dumped.size()) == 0;
    }

    // The saved set of board capture `n`: six band frames with their sensors, gains and times.
    void expectSavedSet(const MsgBoxMsgInfo &m, int n)
    {
        std::vector<DumpedFrame> regs = board->registers(n);
        ASSERT_EQ(regs.size(), 7u) << "capture " << n;
        EXPECT_EQ(m.msg_type, PIC_TIF_SAVE);
        EXPECT_EQ(m.streamProfile, DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW);
        EXPECT_EQ(m.saveImageNum, 6u);
        EXPECT_NE(m.tiff, nullptr);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE("capture " + std::to_string(n) + " frame " + std::to_string(i));
            EXPECT_EQ(m.vipipe[i].index, static_cast<uint32_t>(i));
            EXPECT_EQ(m.vipipe[i].imageSize, VIDEO_FRAME_BYTES);
            EXPECT_TRUE(same(m.vipipe[i].Raw, board->frame(n, i))) << "not the rendered frame";
            EXPECT_EQ(m.chnNum[i], regs[i].sensor - 1);
            // The FPGA's registers for the sensor: time in 24 us steps, gain 2^grade.
            EXPECT_NEAR(m.vipipe[i].time, regs[i].timeVal * 0.024, 1e-4);
            EXPECT_DOUBLE_EQ(m.vipipe[i].gain, static_cast<double>(1u << regs[i].gainVal));
        }
        EXPECT_EQ(m.vipipe[6].Raw, nullptr) << "the preview frame is not saved";
    }

    void expectPreview(const MsgBoxMsgInfo &m, int n)
    {
        EXPECT_EQ(m.msg_type, PREVIEW_IMAGE_SAVE);
        EXPECT_TRUE(same(m.savePreviewMem, board->frame(n, 6))) << "capture " << n << ": not the rendered preview";
    }

    static int fire()
    {
        return tri_capature_IO(TRI_IN, 0);
    }
};

TEST_F(CaptureOnBoard, SavedCapturesReachTheConsumersWithTheRenderedFramesAndTheirExposure)
{
    for (int shot = 0; shot < 3; ++shot) {
        int n = board->captures() + 1;
        setPreviewTriggerFlag(true); // a saved capture, as a granted single shot marks it
        ASSERT_EQ(fire(), 0);
        MsgBoxMsgInfo saved, preview;
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000)) << "capture " << n;
        ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000)) << "capture " << n;
        expectPreview(preview, n);
        expectSavedSet(saved, n);
        EXPECT_TRUE(getPreviewTriggerResult());
        EXPECT_FALSE(getPreviewTriggerFlag());
        release(preview);
        EXPECT_FALSE(poolsFull()) << "picture making still holds the frames";
        release(saved);
        EXPECT_TRUE(poolsFull());
    }
}

TEST_F(CaptureOnBoard, ACaptureMissingAFrameIsDroppedAndEveryBlockComesBack)
{
    // The first band frame, one in the middle, and the preview frame that comes last.
    for (int lost : {0, 3, 6}) {
        SCOPED_TRACE("frame " + std::to_string(lost) + " lost");
        std::string before = slurpFile(board->logFile());
        ASSERT_NE(board->ctl("drop " + std::to_string(lost)).find("ok"), std::string::npos);
        setPreviewTriggerFlag(true);
        ASSERT_EQ(fire(), 0);
        // Dropped: the camera is free again, nothing reached a consumer, the line is logged.
        EXPECT_TRUE(eventually([] { return !getTriggerFlag(); }, 5000));
        EXPECT_TRUE(eventually(
            [&] {
                return slurpFile(board->logFile()).substr(before.size()).find(
                           "V4L2 image missing, realRecv=6, prepareToRecv=7") != std::string::npos;
            },
            2000));
        MsgBoxMsgInfo m;
        EXPECT_FALSE(fetch(previewThreadMsgBoxHandle, m, 0));
        EXPECT_FALSE(fetch(pictureMakeThreadMsgBoxHandle, m, 0));
        EXPECT_TRUE(poolsFull());
        EXPECT_FALSE(getPreviewTriggerFlag()) << "the dropped capture's save request must not pass to the next";

        // The next trigger is taken whole.
        int n = board->captures() + 1;
        setPreviewTriggerFlag(true);
        ASSERT_EQ(fire(), 0);
        MsgBoxMsgInfo saved, preview;
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000));
        ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000));
        expectSavedSet(saved, n);
        release(preview);
        release(saved);
        EXPECT_TRUE(poolsFull());
    }
}

TEST_F(CaptureOnBoard, FramesOfACaptureWhoseStrobeWasLostAreNotTakenForTheNext)
{
    std::string before = slurpFile(board->logFile());
    auto logged = [&](const std::string &line) {
        return slurpFile(board->logFile()).substr(before.size()).find(line) != std::string::npos;
    };
    int lost = board->captures() + 1;
    ASSERT_NE(board->ctl("nostrobe").find("ok"), std::string::npos);
    setPreviewTriggerFlag(true);
    ASSERT_EQ(fire(), 0);
    // The sensors exposed and delivered, but the camera never heard of it: dropped after its wait,
    // and the frames waiting in the driver go back with it.
    EXPECT_TRUE(eventually([&] { return logged("capture: no exposure strobe within 2000 ms, capture dropped"); },
                           8000));
    EXPECT_TRUE(eventually([] { return !getTriggerFlag(); }, 3000));
    EXPECT_TRUE(logged("capture: 7 frame(s) of a dropped capture discarded"));
    MsgBoxMsgInfo m;
    EXPECT_FALSE(fetch(pictureMakeThreadMsgBoxHandle, m, 0));
    EXPECT_TRUE(poolsFull());

    // The next capture is its own, not the lost one's frames under its name.
    int n = board->captures() + 1;
    EXPECT_EQ(n, lost + 1);
    setPreviewTriggerFlag(true);
    ASSERT_EQ(fire(), 0);
    MsgBoxMsgInfo saved, preview;
    ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000));
    ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000));
    expectPreview(preview, n);
    expectSavedSet(saved, n);
    release(preview);
    release(saved);
    EXPECT_TRUE(poolsFull());
}

TEST_F(CaptureOnBoard, TwoTriggersTenMillisecondsApartGiveTwoCapturesInOrder)
{
    int n = board->captures() + 1;
    int first = -1, second = -1;
    std::thread a([&] { first = fire(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread b([&] { second = fire(); });
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0) << "the second trigger waits for the first capture instead of being lost";
    // Neither was marked saved: both are previewed, in the order they were taken.
    for (int k = 0; k < 2; ++k) {
        MsgBoxMsgInfo preview;
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000)) << "capture " << n + k;
        expectPreview(preview, n + k);
        release(preview);
    }
    EXPECT_TRUE(eventually([&] { return board->captures() == n + 1; }, 2000)) << "a capture more than fired";
    MsgBoxMsgInfo m;
    EXPECT_FALSE(fetch(pictureMakeThreadMsgBoxHandle, m, 0));
    EXPECT_TRUE(eventually([&] { return poolsFull(); }, 2000));
}

TEST_F(CaptureOnBoard, ATriggerTheMomentTheLastCaptureIsRoutedIsTaken)
{
    // A command or the aircraft may fire just as the dispatcher lets the camera go; each such
    // trigger is a capture of its own, and the camera never wedges.
    const int shots = 6;
    int n = board->captures() + 1;
    for (int k = 0; k < shots; ++k) {
        auto until = Clock::now() + std::chrono::seconds(3);
        while (getTriggerFlag() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_FALSE(getTriggerFlag()) << "camera wedged before shot " << k;
        ASSERT_EQ(fire(), 0) << "shot " << k;
    }
    for (int k = 0; k < shots; ++k) {
        MsgBoxMsgInfo preview;
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000)) << "capture " << n + k;
        expectPreview(preview, n + k);
        release(preview);
    }
    EXPECT_TRUE(eventually([] { return !getTriggerFlag(); }, 3000));
    EXPECT_TRUE(eventually([&] { return poolsFull(); }, 2000));
}

uint8_t inTheAir()
{
    return FLIGHT_STATUS_IN_AIR;
}

// Runs last when the cases share a process: the trigger thread, once started, never stops.
TEST_F(CaptureOnBoard, TimedModeTakesASavedCaptureEveryTwoSeconds)
{
    // In the air the trigger thread's own tick takes no pictures; only the timer does.
    DroneLinkPorts air {};
    air.flightStatus = inTheAir;
    setDroneLinkPorts(air);
    std::thread([] {
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        pthread_sigmask(SIG_UNBLOCK, &io, nullptr);
        startModeSwitchThread();
    }).detach();
    // The thread applies the stored mode on its first pass (about 5 s after its start); the mode
    // is changed after that, as a command would change it.
    ASSERT_TRUE(eventually([] { return getConfigWriteOkFlag(); }, 8000));
    ASSERT_TRUE(eventually([] { return !getConfigWriteOkFlag(); }, 8000));
    const int n = board->captures() + 1; // nothing fires before the timer
    ASSERT_EQ(UpdateConfigDirect("trigger", "TimeInterval", "2.0"), 0);
    ASSERT_EQ(UpdateConfigDirect("trigger", "PhotoMode", "1"), 0);
    setConfigWriteOkFlag(true);

    std::vector<Clock::time_point> at;
    for (int k = 0; k < 3; ++k) {
        MsgBoxMsgInfo saved, preview;
        ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000)) << "timed capture " << k;
        at.push_back(Clock::now());
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 1000));
        expectSavedSet(saved, n + k);
        release(preview);
        release(saved);
    }
    for (size_t k = 1; k < at.size(); ++k) {
        double s = std::chrono::duration<double>(at[k] - at[k - 1]).count();
        EXPECT_GT(s, 1.6) << "interval " << k;
        EXPECT_LT(s, 2.6) << "interval " << k;
    }
    setDroneLinkPorts({});
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread this one starts inherits it (see Board).
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(SIG_BLOCK, &io, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    Board::shutdown();
    std::fflush(stdout);
    // The daemon threads still run; static destructors must not pull the pool from under them.
    std::_Exit(result);
}
