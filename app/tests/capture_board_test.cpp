// The capture path against the virtual board: zqsim and vtxsysd run as separate processes, and
// this process runs the daemon's own capture modules (camera set-up, capture thread, dispatcher,
// SIGIO hook, trigger thread) and reads the boxes that picture making and the preview read. Every
// frame that reaches them is compared byte for byte with what the board rendered.
//
// The board and the process-wide set-up live for the test suite; each case starts the capture
// thread and the dispatcher and stops them at its end, when every pool block must be back.
#include "capture.h"
#include "capture_state.h"
#include "config.h"
#include "config_db.h"
#include "drone_link.h"
#include "fpga.h"
#include "log.h"
#include "mempool.h"
#include "msgbox.h"
#include "peripheral_cache.h"
#include "photo_records.h"
#include "startup.h"
#include "test_process.h"
#include "test_root.h"
#include "trigger_mode.h"
#include "trigger_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// SIGIO may interrupt any thread that has it unblocked. The test's own thread runs the shell
// commands and must not see it (blocked before the suite starts any thread, so every thread made
// from it inherits the block); the daemon threads run `start` in a thread that lets it in.
void blockSigio(bool block)
{
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &io, nullptr);
}

void startWithSigio(const std::function<void()> &start)
{
    std::thread([&] {
        blockSigio(false);
        start();
    }).join();
}

// The board processes and the process-wide start-up of the daemon modules.
class Board {
public:
    TestRoot root;
    bool ready = false;
    std::string failure;
    unsigned rawFull = 0, smallFull = 0;

    Board() { start(); }
    ~Board()
    {
        for (auto it = procs.rbegin(); it != procs.rend(); ++it)
            stopProcess(*it);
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
                            &f.timeVal, &f.gainVal) == 5 ||
                std::sscanf(line.c_str(), "frame %d preview", &k) == 1)
                out.push_back(f);
        }
        return out;
    }

    // The capture loop has switched binning on (after clearing the trigger flag) and streams.
    bool armed() const
    {
        return eventually(
            [&] {
                cameraMsg cam {};
                getCameraMsg(&cam);
                std::smatch m;
                std::string s = ctl("status");
                return cam.picNum == 7 && getFpgaBinningModeFlag() &&
                    std::regex_search(s, m, std::regex(R"(mode=0x([0-9a-f]+))")) &&
                    (std::stoul(m[1], nullptr, 16) & 1) &&
                    s.find("streaming=1 buffers=7 queued=7") != std::string::npos;
            },
            15000);
    }

private:
    std::vector<pid_t> procs;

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
        // As the daemon's start-up does, in its order. The pool and the log first; the frame
        // path's boxes come with the camera set-up.
        memp_init();
        logLockInit();
        initFPGABandMsg();
        loadConfig();
        initCamera();
        startWithSigio([] { key_signal_init(); });
        rawFull = memp_free_count(MEMP_RAW);
        smallFull = memp_free_count(MEMP_1K);
        ready = true;
    }
};

class CaptureOnBoard : public ::testing::Test {
protected:
    static inline Board *board = nullptr;

    static void SetUpTestSuite()
    {
        blockSigio(true);
        board = new Board;
    }
    static void TearDownTestSuite()
    {
        delete board;
        board = nullptr;
    }

    // This case plays picture making and the preview: it reads their boxes. The capture loop and
    // the dispatcher start afresh.
    void SetUp() override
    {
        ASSERT_TRUE(board->ready) << board->failure;
        setDroneLinkPorts({});
        CaptureState::instance().reset();
        TriggerState::instance().reset();
        openFrameBox(&pictureMakeThreadMsgBoxHandle);
        openFrameBox(&previewThreadMsgBoxHandle);
        int started = -1;
        startWithSigio([&] {
            started = startCaptureThread();
            startViDataDispatchThread();
        });
        ASSERT_EQ(started, 0);
        ASSERT_TRUE(board->armed()) << "capture loop not armed: " << board->ctl("status");
    }

    // Everything this case started stops, and whatever is still queued for the readers it played
    // goes back: then every pool block is home.
    void TearDown() override
    {
        stopCaptureThread();
        stopViDataDispatchThread();
        closeFrameBox(&pictureMakeThreadMsgBoxHandle);
        closeFrameBox(&previewThreadMsgBoxHandle);
        setDroneLinkPorts({});
        if (board->ready) {
            EXPECT_TRUE(poolsFull()) << "a stop left pool blocks out";
        }
    }

    // Takes the next set from a reader's box, waiting up to `waitMs` (scaled).
    static bool fetch(threadMsgBoxHandleInfo &box, MsgBoxMsgInfo &m, int waitMs)
    {
        std::memset(&m, 0, sizeof m);
        int wait = static_cast<int>(testBound(std::chrono::milliseconds(waitMs)).count());
        return fetchMsgByWait(&box, &m, sizeof m, wait) == static_cast<int>(sizeof m);
    }

    // What picture making and the preview do with a set once they are done with it.
    static void release(MsgBoxMsgInfo &m) { FrameSet(m).releaseMessage(); }

    static bool poolsFull()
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

    static int fire() { return tri_capature_IO(TRI_IN, 0); }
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
                return slurpFile(board->logFile())
                           .substr(before.size())
                           .find("V4L2 image missing, realRecv=6, prepareToRecv=7") != std::string::npos;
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
    EXPECT_TRUE(
        eventually([&] { return logged("capture: no exposure strobe within 2000 ms, capture dropped"); }, 8000));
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
        // Spins rather than waiting through eventually(): its 5 ms steps would fire long after the
        // moment this case is about.
        const auto until = Clock::now() + testBound(std::chrono::seconds(3));
        while (getTriggerFlag() && Clock::now() < until) {
        }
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

uint8_t inTheAir() { return FLIGHT_STATUS_IN_AIR; }

// The trigger thread as main runs it (blocking in startModeSwitchThread), ended by a stop request
// from another thread, as the daemon's signal waiter ends it.
class TriggerThread {
public:
    TriggerThread()
        : thread_([] {
              blockSigio(false);
              startModeSwitchThread();
          })
    {
    }
    ~TriggerThread()
    {
        requestModeSwitchStop();
        thread_.join();
    }

private:
    std::thread thread_;
};

// An RTK aircraft: each capture asks for the fix of its own exposure (how long ago the strobe
// was) and takes its time from it; a fix that does not come leaves the board clock's time and no
// RTK position from another exposure.
std::atomic<uint64_t> rtkAgeUs {UINT64_MAX};
std::atomic<bool> rtkAnswers {true};
uint32_t rtkAircraft() { return DJI_AIRCRAFT_TYPE_M300_RTK; }
void noteRtkEvent(uint64_t ageUs) { rtkAgeUs = ageUs; }
bool rtkTime(CURRENT_TIME *t, int)
{
    if (!rtkAnswers)
        return false;
    *t = CURRENT_TIME {2031, 4, 5, 6, 7, 8, 900};
    return true;
}

TEST_F(CaptureOnBoard, AnRtkCaptureTakesTheTimeOfItsOwnFixOrTheBoardClocksWithoutOne)
{
    DroneLinkPorts rtk {};
    rtk.aircraftType = rtkAircraft;
    rtk.rtkPositionEvent = noteRtkEvent;
    rtk.rtkPositionWait = rtkTime;
    setDroneLinkPorts(rtk);
    updateConfiguration([](CONFIGURATION &c) { c.useRtkFlag = 1; });
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "fix in time" : "no fix");
        rtkAnswers = answers;
        rtkAgeUs = UINT64_MAX;
        {
            TiffLockGuard lock;
            peripheralCache.rtk_info.rtk_info_update = true; // an earlier exposure's fix
        }
        setPreviewTriggerFlag(true);
        ASSERT_EQ(fire(), 0);
        MsgBoxMsgInfo saved, preview;
        ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000));
        ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000));
        ASSERT_NE(saved.tiff, nullptr);
        const CameraTiffInfo &info = *static_cast<const CameraTiffInfo *>(saved.tiff);
        EXPECT_LT(rtkAgeUs.load(), 1000000u) << "the event names its strobe";
        if (answers) {
            EXPECT_EQ(info.localTime.iYear, 2031);
            EXPECT_EQ(info.localTime.chSec, 8);
            EXPECT_EQ(info.localTime.chMil, 900);
            EXPECT_TRUE(info.rtk_info.rtk_info_update);
        } else {
            EXPECT_GE(info.localTime.iYear, 2024) << "the board clock's time";
            EXPECT_NE(info.localTime.iYear, 2031);
            EXPECT_FALSE(info.rtk_info.rtk_info_update) << "a fix of another exposure";
        }
        release(preview);
        release(saved);
    }
    updateConfiguration([](CONFIGURATION &c) { c.useRtkFlag = 0; });
    setDroneLinkPorts({});
}

TEST_F(CaptureOnBoard, TimedModeTakesASavedCaptureEveryTwoSeconds)
{
    // In the air the trigger thread's own tick takes no pictures; only the timer does.
    DroneLinkPorts air {};
    air.flightStatus = inTheAir;
    setDroneLinkPorts(air);
    TriggerThread trigger;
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
        EXPECT_LT(s, 2.6 * testTimeScale()) << "interval " << k;
    }
}

TEST_F(CaptureOnBoard, AStopDuringACaptureHandsEveryBlockBackAndTheNextStartTakesItsOwnFrames)
{
    // With three frame blocks left the capture takes them and waits for the pool, holding them.
    std::vector<void *> hoard;
    while (memp_free_count(MEMP_RAW) > 3)
        hoard.push_back(memp_malloc(MEMP_RAW));
    int exposed = board->captures() + 1;
    setPreviewTriggerFlag(true);
    ASSERT_EQ(fire(), 0);
    bool holding = eventually([] { return memp_free_count(MEMP_RAW) == 0; }, 3000);
    // The exposure's frames wait in the driver (stopping streams them off): none may reach the
    // next start.
    EXPECT_TRUE(eventually([&] { return board->ctl("status").find("filled=7") != std::string::npos; }, 5000));
    EXPECT_EQ(board->captures(), exposed);
    stopCaptureThread();
    EXPECT_TRUE(holding) << "the capture did not take the last blocks";
    EXPECT_EQ(memp_free_count(MEMP_RAW), 3u) << "the stopped capture kept blocks";
    for (void *block : hoard)
        memp_free(MEMP_RAW, block);
    EXPECT_TRUE(poolsFull());
    EXPECT_FALSE(getTriggerFlag()) << "a stopped capture must leave the camera free";
    MsgBoxMsgInfo m;
    EXPECT_FALSE(fetch(pictureMakeThreadMsgBoxHandle, m, 0));

    // Started again, the loop takes the next capture whole and as its own.
    CaptureState::instance().reset();
    int started = -1;
    startWithSigio([&] { started = startCaptureThread(); });
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(board->armed());
    int n = board->captures() + 1;
    setPreviewTriggerFlag(true);
    ASSERT_EQ(fire(), 0);
    MsgBoxMsgInfo saved, preview;
    ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview, 5000));
    ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved, 5000));
    expectPreview(preview, n);
    expectSavedSet(saved, n);
    release(preview);
    release(saved);
}

TEST_F(CaptureOnBoard, WithTheDispatcherStoppedACaptureIsDroppedNotWedged)
{
    stopViDataDispatchThread();
    std::string before = slurpFile(board->logFile());
    ASSERT_EQ(fire(), 0);
    EXPECT_TRUE(eventually(
        [&] {
            return slurpFile(board->logFile())
                       .substr(before.size())
                       .find("capture: dispatcher box unavailable, capture dropped") != std::string::npos;
        },
        5000));
    EXPECT_TRUE(eventually([] { return !getTriggerFlag(); }, 3000));
    EXPECT_TRUE(eventually([] { return poolsFull(); }, 2000));
}

} // namespace
