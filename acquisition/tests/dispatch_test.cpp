// The camera message and the routing of frame sets to their consumers, with the pool counts that
// show every block coming back exactly when its last consumer lets go; the dispatcher thread and
// the boxes of the frame path handing back what is queued when they stop.
#include "capture.h"
#include "capture_state.h"
#include "config.h"
#include "greyboard_state.h"
#include "mempool.h"
#include "picture_make.h"
#include "settings_root.h"
#include "trigger_mode.h"
#include "trigger_state.h"
#include "virtual_fpga.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

threadMsgBoxHandleInfo *const consumerBoxes[] = {&pictureMakeThreadMsgBoxHandle, &previewThreadMsgBoxHandle,
                                                 &grayThreadMsgBoxHandle, &threadGpuMsgBoxHandle};

class DispatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStdout();
        memp_init();
        testing::internal::GetCapturedStdout();
    }

    SettingsRoot root;
    VirtualFpga fpga;
    std::unique_ptr<VirtualDevice> dev;
    unsigned rawFree = 0, smallFree = 0;

    void SetUp() override
    {
        root.mkdirs("dev");
        dev = std::make_unique<VirtualDevice>(root / "dev/fpga", fpga);
        ASSERT_TRUE(dev->start());
        loadConfig();
        ASSERT_EQ(createFramePathBoxes(), 0);
        for (auto *box : consumerBoxes)
            closeFrameBox(box); // each case opens the readers it plays
        CaptureState::instance().reset();
        TriggerState::instance().reset();
        setGrayBoardProcessing(false);
        rawFree = memp_free_count(MEMP_RAW);
        smallFree = memp_free_count(MEMP_1K);
    }
    void TearDown() override
    {
        for (auto *box : consumerBoxes)
            closeFrameBox(box);
        dev->stop();
    }

    // A captured set of `bands` frames plus the preview frame, with a metadata block.
    MsgBoxMsgInfo frameSet(int bands, uint32_t profile)
    {
        MsgBoxMsgInfo m;
        std::memset(&m, 0, sizeof m);
        m.msg_type = VI_RAW;
        m.streamProfile = profile;
        m.saveImageNum = static_cast<uint32_t>(bands);
        for (int i = 0; i <= bands; ++i) {
            m.vipipe[i].Raw = memp_calloc(MEMP_RAW);
            m.vipipe[i].imageSize = VIDEO_FRAME_BYTES;
            static_cast<uint8_t *>(m.vipipe[i].Raw)[0] = static_cast<uint8_t>(i + 1);
        }
        m.tiff = memp_calloc(MEMP_1K);
        return m;
    }

    static bool fetch(threadMsgBoxHandleInfo &box, MsgBoxMsgInfo &m)
    {
        return fetchMsgByWait(&box, &m, sizeof m, 0) == static_cast<int>(sizeof m);
    }

    bool poolIsWhole() const { return memp_free_count(MEMP_RAW) == rawFree && memp_free_count(MEMP_1K) == smallFree; }
};

// For a child process of a death test: runs `start` where no thread can be created (the process
// leaves root, which is not held to the limit, for good) and returns its result.
int startWithoutThreads(const std::function<int()> &start)
{
    rlimit saved {};
    getrlimit(RLIMIT_NPROC, &saved);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::fprintf(stderr, "cannot leave root\n");
        return -100;
    }
    rlimit none = saved;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NPROC, &none);
    int r = start();
    ::setrlimit(RLIMIT_NPROC, &saved);
    return r;
}

// Ends a death test's child: 0 when every check held; each one that did not is named on stderr.
[[noreturn]] void endChild(std::initializer_list<std::pair<bool, const char *>> checks)
{
    int failed = 0;
    for (const auto &[held, what] : checks)
        if (!held) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failed;
        }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(failed ? 1 : 0);
}

TEST_F(DispatchTest, CameraMessageFollowsTheChannelMaskAndBinning)
{
    struct Case {
        const char *channel;
        bool binning;
        int picNum;
        std::vector<uint8_t> sensors;
    } cases[] = {
        {"3F", true, 7, {1, 2, 3, 4, 5, 6}},
        {"3F", false, 6, {1, 2, 3, 4, 5, 6}},
        {"5", true, 3, {1, 3}},
        {"20", false, 1, {6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        root.set("config.db", "config", "Channel", c.channel);
        loadConfig();
        setFpgaBinningModeFlag(c.binning);
        cameraMsg msg {};
        testing::internal::CaptureStdout();
        ASSERT_EQ(setFPGAMsg(&msg), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg.picNum, c.picNum) << c.channel;
        std::vector<uint8_t> got;
        for (uint8_t n : msg.channelNum)
            if (n)
                got.push_back(n);
        EXPECT_EQ(got, c.sensors) << c.channel;
        EXPECT_EQ(msg.cmosBandMsg[3].band, 720);
    }
}

TEST_F(DispatchTest, RepeatedBandsAreFlaggedForGood)
{
    root.set("config.db", "config", "BandFormConfig", "0"); // bands from the sensors
    loadConfig();
    std::array<uint32_t, 6> codes {};
    ASSERT_TRUE(VirtualFpga::parseBandList("450,555,555,720,750,840", codes));
    fpga.setBandCodes(codes);
    cameraMsg msg {};
    testing::internal::CaptureStdout();
    setFPGAMsg(&msg);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.channelRepeatState[1], 1);
    EXPECT_EQ(msg.channelRepeatState[2], 1);
    EXPECT_EQ(msg.channelRepeatState[0], 0);
    ASSERT_TRUE(VirtualFpga::parseBandList("450,555,660,720,750,840", codes));
    fpga.setBandCodes(codes);
    testing::internal::CaptureStdout();
    setFPGAMsg(&msg);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.cmosBandMsg[2].band, 660);
    EXPECT_EQ(msg.channelRepeatState[2], 1);
}

TEST(StreamProfile, FromPreviewTriggerPhotoFormatAndDimming)
{
    EXPECT_EQ(getMsgStreamProfile(false, 0, false), 8u);
    EXPECT_EQ(getMsgStreamProfile(false, 1, false), 8u);
    EXPECT_EQ(getMsgStreamProfile(true, 0, false), 9u);
    EXPECT_EQ(getMsgStreamProfile(true, 1, false), 28u);
    EXPECT_EQ(getMsgStreamProfile(true, 0, true), 11u);
    EXPECT_EQ(getMsgStreamProfile(false, 0, true), 10u);
}

TEST_F(DispatchTest, PreviewOnlySetsGoBackToThePool)
{
    openFrameBox(&previewThreadMsgBoxHandle);
    MsgBoxMsgInfo m = frameSet(6, DISPATCH_STREAM_VI_TO_PREVIEW);
    setTriggerFlag(true);
    processViRawMsg(&m);
    MsgBoxMsgInfo preview;
    ASSERT_TRUE(fetch(previewThreadMsgBoxHandle, preview));
    EXPECT_EQ(preview.msg_type, PREVIEW_IMAGE_SAVE);
    ASSERT_NE(preview.savePreviewMem, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(preview.savePreviewMem)[0], 7); // a copy of the last frame
    FrameSet(preview).releaseMessage();
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    EXPECT_FALSE(getTriggerFlag());
}

TEST_F(DispatchTest, SavedSetsGoToPictureMakingWhichFreesThem)
{
    openFrameBox(&pictureMakeThreadMsgBoxHandle); // no preview reader: its copy must not leak
    setPreviewTriggerFlag(true);
    MsgBoxMsgInfo m = frameSet(6, DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW);
    processViRawMsg(&m);
    EXPECT_FALSE(getPreviewTriggerFlag());
    EXPECT_TRUE(getPreviewTriggerResult());
    MsgBoxMsgInfo pic;
    ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, pic));
    EXPECT_EQ(pic.msg_type, PIC_TIF_SAVE);
    EXPECT_EQ(pic.vipipe[6].Raw, nullptr); // the preview frame stays behind
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<uint8_t *>(pic.vipipe[i].Raw)[0], i + 1);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree - 6);
    FrameSet(pic).release(DISPATCH_STREAM_VI_TO_RAWTIF);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
}

TEST_F(DispatchTest, GreyBoardNeedsAllSixBandsAndSwitchesThemOn)
{
    for (auto *box : {&pictureMakeThreadMsgBoxHandle, &grayThreadMsgBoxHandle})
        openFrameBox(box);
    root.set("config.db", "config", "Channel", "7");
    loadConfig();
    MsgBoxMsgInfo m =
        frameSet(3, DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_PREVIEW);
    testing::internal::CaptureStdout();
    processViRawMsg(&m);
    testing::internal::GetCapturedStdout();
    MsgBoxMsgInfo any;
    EXPECT_FALSE(fetch(grayThreadMsgBoxHandle, any));
    EXPECT_FALSE(fetch(pictureMakeThreadMsgBoxHandle, any)); // the capture was dropped
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    EXPECT_EQ(fpga.reg(FPGA_CHANNEL), 0x3Fu);
    EXPECT_EQ(root.cli("config.db", "select value from config where item='Channel';"), "3F\n");
    CONFIGURATION cfg {};
    getConfig(&cfg);
    EXPECT_EQ(cfg.channel, 0x3F);
}

TEST_F(DispatchTest, ARefusedGreyBoardDoesNotFreeFramesTheReflectancePipelineHolds)
{
    for (auto *box : {&pictureMakeThreadMsgBoxHandle, &threadGpuMsgBoxHandle, &grayThreadMsgBoxHandle})
        openFrameBox(box);
    root.set("config.db", "config", "Channel", "3F");
    loadConfig();
    setGrayBoardProcessing(true); // busy: refuses this set
    MsgBoxMsgInfo m =
        frameSet(6, DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_GPU_TO_REFJPG);
    testing::internal::CaptureStdout();
    processViRawMsg(&m);
    testing::internal::GetCapturedStdout();
    MsgBoxMsgInfo gpu;
    ASSERT_TRUE(fetch(threadGpuMsgBoxHandle, gpu));
    EXPECT_EQ(gpu.msg_type, VI_RAW_TO_GPU);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree - 7); // six bands with the reflectance thread
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<uint8_t *>(gpu.vipipe[i].Raw)[0], i + 1);
    FrameSet(gpu).releaseFrames(DISPATCH_STREAM_VI_TO_GPU); // the last holder lets go of all seven
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree - 1); // the metadata block waits for the JPEG step
    FrameSet(gpu).releaseTiff(DISPATCH_STREAM_GPU_TO_REFJPG);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    setGrayBoardProcessing(false);
}

TEST_F(DispatchTest, AGreyBoardSetKeepsItsMetadataBlockUntilTheGreyBoardLetsGo)
{
    // The same set saved as pictures and identified: whichever consumer is done first, the
    // metadata block stays until the other has let go too.
    for (bool greyFirst : {false, true}) {
        SCOPED_TRACE(greyFirst ? "grey board first" : "picture making first");
        for (auto *box : {&pictureMakeThreadMsgBoxHandle, &grayThreadMsgBoxHandle})
            openFrameBox(box);
        root.set("config.db", "config", "Channel", "3F");
        loadConfig();
        MsgBoxMsgInfo m =
            frameSet(6, DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_PREVIEW);
        void *const block = m.tiff;
        testing::internal::CaptureStdout();
        processViRawMsg(&m);
        testing::internal::GetCapturedStdout();
        MsgBoxMsgInfo saved, grey;
        ASSERT_TRUE(fetch(pictureMakeThreadMsgBoxHandle, saved));
        ASSERT_TRUE(fetch(grayThreadMsgBoxHandle, grey));
        EXPECT_EQ(grey.tiff, block);
        EXPECT_EQ(memp_free_count(MEMP_1K), smallFree - 1);

        MsgBoxMsgInfo &first = greyFirst ? grey : saved;
        MsgBoxMsgInfo &second = greyFirst ? saved : grey;
        FrameSet(first).releaseMessage();
        EXPECT_EQ(memp_owner(block), MEMP_1K);
        EXPECT_EQ(memp_free_count(MEMP_1K), smallFree - 1) << "freed while a consumer still reads it";
        FrameSet(second).releaseMessage();
        EXPECT_TRUE(poolIsWhole());
        for (auto *box : {&pictureMakeThreadMsgBoxHandle, &grayThreadMsgBoxHandle})
            closeFrameBox(box);
    }
}

TEST_F(DispatchTest, SetsStillQueuedWhenTheirReadersStopGoBackToThePool)
{
    // Every reader is open but none takes its sets: closing the boxes must hand back every block,
    // whichever kind of message holds it.
    root.set("config.db", "config", "Channel", "3F");
    loadConfig();
    const unsigned resultFree = memp_free_count(MEMP_GPU_RT);
    for (auto *box : consumerBoxes)
        openFrameBox(box);
    const uint32_t profiles[] = {
        DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW,
        DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_PREVIEW | DISPATCH_STREAM_GPU_TO_REFJPG,
        DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_VI_TO_PREVIEW,
        DISPATCH_STREAM_VI_TO_GPU | DISPATCH_STREAM_VI_TO_GREYBOARD | DISPATCH_STREAM_GPU_TO_REFJPG,
    };
    testing::internal::CaptureStdout();
    for (uint32_t p : profiles) {
        MsgBoxMsgInfo m = frameSet(6, p);
        processViRawMsg(&m);
    }
    testing::internal::GetCapturedStdout();

    // The reflectance pipeline's result for the first reflectance set, passed on to picture making.
    MsgBoxMsgInfo gpu;
    ASSERT_TRUE(fetch(threadGpuMsgBoxHandle, gpu));
    gpu.gpuResultMemType = MEMP_GPU_RT;
    gpu.gpuResult_Atomic = initMsgAtomicLock(DISPATCH_STREAM_GPU_TO_REFJPG);
    for (void *&result : gpu.gpuResult)
        result = memp_malloc(MEMP_GPU_RT);
    ASSERT_EQ(postViRawToMakePic(&gpu, PIC_REF_JPEG_SAVE), static_cast<int>(sizeof gpu));
    // And a raw set still waiting for the dispatcher.
    openFrameBox(&threadVIMsgBoxHandle);
    MsgBoxMsgInfo raw = frameSet(6, 0);
    ASSERT_EQ(postMsgToDispatch(&raw), static_cast<int>(sizeof raw));
    EXPECT_LT(memp_free_count(MEMP_RAW), rawFree);

    int released = closeFrameBox(&threadVIMsgBoxHandle);
    for (auto *box : consumerBoxes)
        released += closeFrameBox(box);
    // Picture making: two TIFF sets and the reflectance result; the preview: three copies; the
    // grey board: two sets; the reflectance pipeline: the second set; the capture box: one.
    EXPECT_EQ(released, 10);
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    EXPECT_EQ(memp_free_count(MEMP_GPU_RT), resultFree);
    MsgBoxMsgInfo late = frameSet(6, 0);
    EXPECT_EQ(postFrameBox(&pictureMakeThreadMsgBoxHandle, &late), -1) << "a closed box takes nothing";
    FrameSet(late).freeUnshared();
}

TEST_F(DispatchTest, TheDispatcherThreadRoutesEachSetByTheFlagsOfItsMoment)
{
    root.set("config.db", "config", "PhotoFormat", "0");
    loadConfig();
    openFrameBox(&pictureMakeThreadMsgBoxHandle);
    ASSERT_EQ(startViDataDispatchThread(), 0);
    struct Case {
        bool saved;
        uint32_t profile;
    } cases[] = {
        {true, DISPATCH_STREAM_VI_TO_RAWTIF | DISPATCH_STREAM_VI_TO_PREVIEW},
        {false, DISPATCH_STREAM_VI_TO_PREVIEW},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.saved ? "saved" : "previewed");
        CaptureState &state = CaptureState::instance();
        uint64_t done = state.setsDone();
        setPreviewTriggerFlag(c.saved);
        setTriggerFlag(true); // the capture in flight
        MsgBoxMsgInfo m = frameSet(6, 0);
        ASSERT_EQ(postMsgToDispatch(&m), static_cast<int>(sizeof m));
        ASSERT_TRUE(eventually([&] { return state.setsDone() > done; }));
        EXPECT_FALSE(getTriggerFlag()) << "the camera is free once its set is routed";
        MsgBoxMsgInfo pic;
        ASSERT_EQ(fetch(pictureMakeThreadMsgBoxHandle, pic), c.saved);
        if (c.saved) {
            EXPECT_EQ(pic.msg_type, PIC_TIF_SAVE);
            EXPECT_EQ(pic.streamProfile, c.profile);
            FrameSet(pic).releaseMessage();
        }
        EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
        EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    }
    stopViDataDispatchThread();
    MsgBoxMsgInfo late = frameSet(6, 0);
    EXPECT_EQ(postMsgToDispatch(&late), -1) << "nobody routes after the stop";
    FrameSet(late).freeUnshared();
}

// A thread of the frame path that cannot be started is logged and reported, and leaves no capture
// waiting for a routing that will never come.
TEST_F(DispatchTest, ADispatcherThatCannotStartLetsCapturesGoInsteadOfHoldingThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO); // the log line, for the matcher
            CaptureState &state = CaptureState::instance();
            setPreviewTriggerFlag(true);
            setTriggerFlag(true); // the capture in flight, its set posted before the dispatcher started
            const uint64_t done = state.setsDone();
            MsgBoxMsgInfo queued = frameSet(6, 0);
            bool posted = postMsgToDispatch(&queued) == static_cast<int>(sizeof queued);
            int started = startWithoutThreads(startViDataDispatchThread);
            MsgBoxMsgInfo next = frameSet(6, 0);
            bool refused = postMsgToDispatch(&next) == -1;
            FrameSet(next).freeUnshared(); // as the capture loop drops a refused set
            endChild({{posted, "posted"},
                      {started == -1, "failure reported"},
                      {refused, "next capture refused"},
                      {state.setsDone() > done, "waiting capture let go"},
                      {!getTriggerFlag(), "camera free"},
                      {poolIsWhole(), "blocks back"}});
        },
        testing::ExitedWithCode(0), "startViDataDispatchThread\\[[0-9]+\\] thread creat faild!");
}

TEST_F(DispatchTest, PictureMakingThatCannotStartLeavesTheDispatcherRouting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    root.set("config.db", "config", "PhotoFormat", "0");
    loadConfig();
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            CaptureState &state = CaptureState::instance();
            int started = startWithoutThreads(startPictureMakeThread);
            bool dispatching = startViDataDispatchThread() == 0;
            setPreviewTriggerFlag(true); // a saved capture: its bands are for picture making
            setTriggerFlag(true);
            const uint64_t done = state.setsDone();
            MsgBoxMsgInfo m = frameSet(6, 0);
            bool posted = postMsgToDispatch(&m) == static_cast<int>(sizeof m);
            bool routed = eventually([&] { return state.setsDone() > done; });
            endChild({{started == -1, "failure reported"},
                      {dispatching, "dispatcher started"},
                      {posted, "posted"},
                      {routed, "set routed"},
                      {!getTriggerFlag(), "camera free"},
                      {eventually([&] { return poolIsWhole(); }), "blocks back, none kept for picture making"}});
        },
        testing::ExitedWithCode(0), "startPictureMakeThread\\[[0-9]+\\] thread creat faild!");
}

TEST_F(DispatchTest, ADispatcherStoppedBeforeRoutingHandsBackTheQueuedSetsAndFreesTheCamera)
{
    openFrameBox(&threadVIMsgBoxHandle);
    setPreviewTriggerFlag(true);
    setTriggerFlag(true); // the capture in flight, waiting for its set to be routed
    const uint64_t done = CaptureState::instance().setsDone();
    for (int k = 0; k < 2; ++k) {
        MsgBoxMsgInfo m = frameSet(6, 0);
        ASSERT_EQ(postMsgToDispatch(&m), static_cast<int>(sizeof m));
    }
    // Picture making does not run: the dispatcher waits for its box and routes nothing.
    ASSERT_EQ(startViDataDispatchThread(), 0);
    stopViDataDispatchThread();
    EXPECT_EQ(memp_free_count(MEMP_RAW), rawFree);
    EXPECT_EQ(memp_free_count(MEMP_1K), smallFree);
    EXPECT_FALSE(getTriggerFlag());
    EXPECT_FALSE(getPreviewTriggerFlag()) << "the dropped capture's save request must not pass to the next";
    EXPECT_GT(CaptureState::instance().setsDone(), done) << "the capture waiting on its set is let go";
}

} // namespace
