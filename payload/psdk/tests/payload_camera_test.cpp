// The payload camera: shooting through the camera task's steps (single, burst, interval), storage
// figures, recording, zoom and tap zoom on the handlers themselves; then the pilot's application's
// calls and the live view across the SDK link to the aircraft's end.
#include "payload_camera.h"

#include "aircraft_link.h"
#include "psdk.h"

#include "aircraft_pty.h"
#include "test_root.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What the camera reaches outside, recorded: the steps at which captures were triggered, the
// storage it reads, the clock and a ring of picture files.
struct FakeOutside {
    // Guards the fields the camera's code reads through the ports while the test changes them:
    // shots, step, sd, ring and current.
    std::mutex lock;
    std::vector<uint32_t> shots; // step numbers
    uint32_t step = 0;
    // 258000 MB total and 200000 MB free, the figures the SD card state later reports; the other
    // three fields include the health that the storage test sets to 0.
    SDStatus sd {258000, 200000, 1, 1, 1};
    uint32_t nowMs = 1000;
    std::deque<std::string> ring;
    // Holds the string whose c_str() was handed out, so the pointer stays valid after the ring's
    // front is popped.
    std::string current; // the path handed out, kept alive until it is done
    int formats = 0;

    // The lambdas capture this, so the fixtures clear the ports in TearDown before this object is
    // destroyed.
    PayloadCameraPorts ports()
    {
        PayloadCameraPorts p;
        p.triggerSingle = [this] {
            std::lock_guard<std::mutex> g(lock);
            shots.push_back(step);
        };
        p.storage = [this](SDStatus *out) {
            std::lock_guard<std::mutex> g(lock);
            *out = sd;
        };
        p.beginFormat = [this] { ++formats; };
        p.nowMs = [this] { return nowMs; };
        // Hands out the front without removing it; previewFileDone pops it, and an empty ring
        // returns nullptr.
        p.nextPreviewFile = [this]() -> const char * {
            std::lock_guard<std::mutex> g(lock);
            if (ring.empty())
                return nullptr;
            current = ring.front();
            return current.c_str();
        };
        p.previewFileDone = [this] {
            std::lock_guard<std::mutex> g(lock);
            ring.pop_front();
        };
        return p;
    }
    std::vector<uint32_t> shotSteps()
    {
        std::lock_guard<std::mutex> g(lock);
        return shots;
    }
};

// Drives the camera task by hand, with no SDK and no link: every step of time is one
// payloadCameraStep call on the test thread.
class PayloadCameraSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPayloadCamera();
        setPayloadCameraPorts(outside.ports());
    }
    void TearDown() override
    {
        // The ports are cleared before outside is destroyed, because they point into it.
        setPayloadCameraPorts({});
        resetPayloadCamera();
    }
    // The counter is raised before each step, so a capture triggered in the Nth call of a run is
    // recorded as the start step + N.
    void run(uint32_t steps)
    {
        for (uint32_t i = 0; i < steps; ++i) {
            {
                std::lock_guard<std::mutex> g(outside.lock);
                ++outside.step;
            }
            payloadCameraStep();
        }
    }
    T_DjiCameraSystemState state()
    {
        T_DjiCameraSystemState s {};
        EXPECT_EQ(common().GetSystemState(&s), 0u);
        return s;
    }
    T_DjiCameraSDCardState card()
    {
        T_DjiCameraSDCardState s {};
        EXPECT_EQ(common().GetSDCardState(&s), 0u);
        return s;
    }
    static const T_DjiCameraCommonHandler &common() { return payloadCameraCommonHandler(); }

    FakeOutside outside;
};

TEST_F(PayloadCameraSteps, SingleAndBurstShootingTakeExactlyOneCaptureHalfASecondLater)
{
    struct Case {
        E_DjiCameraShootPhotoMode mode;
        E_DjiCameraBurstCount burst;
        E_DjiCameraShootingState during;
    };
    const Case cases[] = {
        {DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE, DJI_CAMERA_BURST_COUNT_2, DJI_CAMERA_SHOOTING_SINGLE_PHOTO},
        {DJI_CAMERA_SHOOT_PHOTO_MODE_BURST, DJI_CAMERA_BURST_COUNT_5, DJI_CAMERA_SHOOTING_BURST_PHOTO},
        {DJI_CAMERA_SHOOT_PHOTO_MODE_BURST, DJI_CAMERA_BURST_COUNT_14, DJI_CAMERA_SHOOTING_BURST_PHOTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " burst " << c.burst);
        outside.shots.clear();
        ASSERT_EQ(common().SetShootPhotoMode(c.mode), 0u);
        ASSERT_EQ(common().SetPhotoBurstCount(c.burst), 0u);
        const uint32_t start = outside.step;
        ASSERT_EQ(common().StartShootPhoto(), 0u);
        EXPECT_EQ(state().shootingState, c.during);
        EXPECT_TRUE(state().isStoring);
        // Half a second is 50 steps, so a step is 10 ms; the capture comes on the 51st step, at
        // start + 51.
        run(50);
        EXPECT_TRUE(outside.shotSteps().empty()) << "not before half a second";
        run(1);
        ASSERT_EQ(outside.shotSteps(), std::vector<uint32_t> {start + 51});
        EXPECT_EQ(state().shootingState, DJI_CAMERA_SHOOTING_PHOTO_IDLE);
        EXPECT_FALSE(state().isStoring);
        run(500);
        EXPECT_EQ(outside.shotSteps().size(), 1u) << "one capture, whatever the burst count";
    }
}

TEST_F(PayloadCameraSteps, IntervalShootingTakesItsCountOneIntervalApartAndCanRunAgain)
{
    ASSERT_EQ(common().SetShootPhotoMode(DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL), 0u);
    // {3, 2}: three captures, two seconds (200 steps) apart.
    ASSERT_EQ(common().SetPhotoTimeIntervalSettings({3, 2}), 0u);
    EXPECT_EQ(state().currentPhotoShootingIntervalCount, 3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        outside.shots.clear();
        // Start just after a whole second of the task: the first shot comes at the next one.
        run(100 - outside.step % 100 + 1);
        const uint32_t start = outside.step;
        ASSERT_EQ(common().StartShootPhoto(), 0u);
        EXPECT_TRUE(state().isShootingIntervalStart);
        run(1000);
        const uint32_t firstTick = start + (100 - start % 100);
        EXPECT_EQ(outside.shotSteps(), (std::vector<uint32_t> {firstTick, firstTick + 200, firstTick + 400}));
        T_DjiCameraSystemState s = state();
        EXPECT_EQ(s.shootingState, DJI_CAMERA_SHOOTING_PHOTO_IDLE);
        EXPECT_FALSE(s.isShootingIntervalStart);
        EXPECT_EQ(s.currentPhotoShootingIntervalCount, 0);
    }
}

TEST_F(PayloadCameraSteps, IntervalShootingWithoutEndStopsOnlyWhenAskedTo)
{
    ASSERT_EQ(common().SetShootPhotoMode(DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL), 0u);
    // A count of 255 runs until stopped; one capture a second over 1000 steps (10 s) gives 10.
    ASSERT_EQ(common().SetPhotoTimeIntervalSettings({255, 1}), 0u);
    ASSERT_EQ(common().StartShootPhoto(), 0u);
    run(1000);
    EXPECT_EQ(outside.shotSteps().size(), 10u);
    ASSERT_EQ(common().StopShootPhoto(), 0u);
    run(500);
    EXPECT_EQ(outside.shotSteps().size(), 10u);
    EXPECT_EQ(state().shootingState, DJI_CAMERA_SHOOTING_PHOTO_IDLE);
}

TEST_F(PayloadCameraSteps, RecordingTwiceOrStoppingTwiceIsRefused)
{
    // 228 is the refusal for a stop with no recording and for a second start.
    EXPECT_EQ(common().StopRecordVideo(), 228u);
    EXPECT_EQ(common().StartRecordVideo(), 0u);
    EXPECT_TRUE(state().isRecording);
    EXPECT_EQ(common().StartRecordVideo(), 228u);
    EXPECT_EQ(common().StopRecordVideo(), 0u);
    EXPECT_FALSE(state().isRecording);
    EXPECT_EQ(common().StopRecordVideo(), 228u);
}

TEST_F(PayloadCameraSteps, StorageFiguresFollowTheHealthMonitorAndALowCardIsFullWhileShooting)
{
    run(1);
    T_DjiCameraSDCardState c = card();
    EXPECT_TRUE(c.isInserted);
    EXPECT_TRUE(c.isVerified);
    EXPECT_EQ(c.totalSpaceInMB, 258000u);
    EXPECT_EQ(c.remainSpaceInMB, 200000u);
    // One capture counts as 14 MB and one second of recording as 2 MB: 200000 / 14 = 14285
    // captures and 200000 / 2 = 100000 s.
    EXPECT_EQ(c.availableCaptureCount, 200000u / 14);
    EXPECT_EQ(c.availableRecordingTimeInSeconds, 100000u);
    EXPECT_FALSE(c.isFull);

    outside.sd.freeCapacity = 101;
    ASSERT_EQ(common().StartShootPhoto(), 0u);
    run(60);
    EXPECT_FALSE(card().isFull) << "101 MB still takes a capture";
    // With 100 MB free the card reads full after a capture, and the capture count is 100 / 14 = 7.
    outside.sd.freeCapacity = 100;
    ASSERT_EQ(common().StartShootPhoto(), 0u);
    run(60);
    EXPECT_TRUE(card().isFull);
    EXPECT_EQ(card().availableCaptureCount, 7u);

    outside.sd.sdCardHealth = 0;
    // One step is enough for the card figures to follow a health of 0.
    run(1);
    EXPECT_FALSE(card().isInserted);

    ASSERT_EQ(common().FormatSDCard(), 0u);
    EXPECT_EQ(outside.formats, 1);
    c = card();
    EXPECT_TRUE(c.isInserted && c.isVerified && !c.isFull);
    // After a format the figures are fixed: 32768 MB, 32768 / 14 = 2340 captures and 32768 / 2 =
    // 16384 s, whatever the storage port reports.
    EXPECT_EQ(c.totalSpaceInMB, 32768u);
    EXPECT_EQ(c.availableCaptureCount, 2340u);
    EXPECT_EQ(c.availableRecordingTimeInSeconds, 16384u);
}

TEST_F(PayloadCameraSteps, HybridAndContinuousZoomStayWithinTheLensLimits)
{
    struct Case {
        uint32_t target;
        T_DjiReturnCode rc;
        uint32_t optical;
        float digital;
    };
    const Case cases[] = {
        {5, 257, 10, 1.0f}, {10, 0, 10, 1.0f}, {150, 0, 150, 1.0f}, {300, 0, 300, 1.0f}, {600, 0, 300, 2.0f}};
    const auto &oz = payloadCameraOpticalZoomHandler();
    const auto &dz = payloadCameraDigitalZoomHandler();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(DjiTest_CameraHybridZoom(c.target), c.rc);
        uint32_t optical = 0;
        float digital = 0;
        oz.GetOpticalZoomFocalLength(&optical);
        dz.GetDigitalZoomFactor(&digital);
        EXPECT_EQ(optical, c.optical);
        EXPECT_FLOAT_EQ(digital, c.digital);
    }

    // Setting a focal length puts the camera back at its one lens, whatever was asked.
    ASSERT_EQ(oz.SetOpticalZoomFocalLength(200), 0u);
    uint32_t optical = 0;
    float digital = 0;
    oz.GetOpticalZoomFocalLength(&optical);
    EXPECT_EQ(optical, 10u);

    // Speed 75 moves 20 per 100 ms: from 10 to 300 in 15 ticks, then digital zoom to its top.
    ASSERT_EQ(oz.StartContinuousOpticalZoom(DJI_CAMERA_ZOOM_DIRECTION_IN, DJI_CAMERA_ZOOM_SPEED_NORMAL), 0u);
    // 140 steps are 14 ticks of 100 ms: 10 + 14 × 20 = 290. The next tick reaches 300, where the
    // optical length stops.
    run(140);
    oz.GetOpticalZoomFocalLength(&optical);
    EXPECT_EQ(optical, 290u);
    run(10);
    oz.GetOpticalZoomFocalLength(&optical);
    EXPECT_EQ(optical, 300u);
    // 100 ticks take digital zoom to its top of 6.0.
    run(10 * 100);
    dz.GetDigitalZoomFactor(&digital);
    EXPECT_FLOAT_EQ(digital, 6.0f);
    // Back out: digital first, down to 1.0, then the optical length again.
    ASSERT_EQ(oz.StartContinuousOpticalZoom(DJI_CAMERA_ZOOM_DIRECTION_OUT, DJI_CAMERA_ZOOM_SPEED_NORMAL), 0u);
    run(10 * 60);
    dz.GetDigitalZoomFactor(&digital);
    EXPECT_FLOAT_EQ(digital, 1.0f);
    // 20 ticks would move 400 down from 300; the length stops at the lens minimum of 10.
    run(10 * 20);
    oz.GetOpticalZoomFocalLength(&optical);
    EXPECT_EQ(optical, 10u);
    ASSERT_EQ(oz.StopContinuousOpticalZoom(), 0u);
}

TEST_F(PayloadCameraSteps, ATapZoomZoomsInByItsMultiplierAndEndsAfterTwoSeconds)
{
    const auto &tz = payloadCameraTapZoomHandler();
    ASSERT_EQ(tz.SetTapZoomEnabled(true), 0u);
    // With multiplier 3 the optical length goes from 10 to 30.
    ASSERT_EQ(tz.SetTapZoomMultiplier(3), 0u);
    ASSERT_EQ(tz.TapZoomAtTarget({0.25f, 0.75f}), 0u);
    run(10);
    T_DjiCameraTapZoomState st {};
    tz.GetTapZoomState(&st);
    EXPECT_EQ(st.zoomState, DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_IN);
    uint32_t optical = 0;
    payloadCameraOpticalZoomHandler().GetOpticalZoomFocalLength(&optical);
    EXPECT_EQ(optical, 30u);
    // The tap zoom ends by the nowMs port, not by step count: 1990 ms later it is still zooming,
    // and at 2000 ms it is idle.
    outside.nowMs += 1990;
    run(10);
    tz.GetTapZoomState(&st);
    EXPECT_EQ(st.zoomState, DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_IN) << "still running";
    outside.nowMs += 10;
    run(10);
    tz.GetTapZoomState(&st);
    EXPECT_EQ(st.zoomState, DJI_CAMERA_TAP_ZOOM_STATE_IDLE);
}

// ---- across the SDK link ----

class PayloadCameraOnLink : public ::testing::TestWithParam<int>, public AircraftPty {
protected:
    void SetUp() override
    {
        // The aircraft's end and the video receiver are set up before psdkInit, and so are the
        // ports, so the camera task has them from its first step.
        ASSERT_TRUE(startAircraft(root, GetParam(), [] { return 0.0; }));
        link->setVideoReceiver([this](const uint8_t *data, std::size_t len) {
            std::lock_guard<std::mutex> g(videoLock);
            video.insert(video.end(), data, data + len);
        });
        setPayloadCameraPorts(outside.ports());
        ASSERT_EQ(psdkInit(), 0);
    }
    void TearDown() override
    {
        // The SDK stops before the aircraft's reader and before the ports are cleared, so no
        // camera task uses a cleared port.
        stopPsdk();
        reader.stop();
        setPayloadCameraPorts({});
    }
    std::vector<uint8_t> received()
    {
        std::lock_guard<std::mutex> g(videoLock);
        return video;
    }
    // The byte pattern depends on the size, so two files of different sizes differ from their
    // first byte.
    std::vector<uint8_t> writeFile(const std::string &name, std::size_t size)
    {
        std::vector<uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + size);
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), size);
        return bytes;
    }
    // Types 60 and 89 stream in the custom format (stream type 0) and get no access unit delimiter
    // after each picture; 67 gets type 1 and the delimiters.
    bool customFormat() const { return GetParam() == 60 || GetParam() == 89; }

    TestRoot root;
    FakeOutside outside;
    std::mutex videoLock;
    std::vector<uint8_t> video;
};

TEST_P(PayloadCameraOnLink, ThePilotsApplicationShootsRecordsAndReadsTheState)
{
    // The camera module starts inside psdkInit's module step, so the test waits until it reports
    // that it is ready.
    ASSERT_TRUE(eventually([] { return DjiTest_CameraIsInited(); }, 10s));
    EXPECT_TRUE(link->status().camera);
    EXPECT_EQ(link->status().videoStreamType, customFormat() ? 0 : 1);

    EXPECT_EQ(link->cameraCall(SDK_CAM_START_RECORD_VIDEO).code, 0u);
    CameraCallResult again = link->cameraCall(SDK_CAM_START_RECORD_VIDEO);
    ASSERT_TRUE(again.answered);
    // A second start is answered across the link with the same 228 the handler returns.
    EXPECT_EQ(again.code, 228u);

    const uint8_t single[] = {DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE};
    EXPECT_EQ(link->cameraCall(SDK_CAM_SET_SHOOT_PHOTO_MODE, single).code, 0u);
    EXPECT_EQ(link->cameraCall(SDK_CAM_START_SHOOT_PHOTO).code, 0u);
    ASSERT_TRUE(eventually([&] { return outside.shotSteps().size() == 1; }, 10s)) << "the camera task shoots";

    CameraCallResult st = link->cameraCall(SDK_CAM_GET_SYSTEM_STATE);
    SdkCameraSystemState s {};
    ASSERT_TRUE(sdkGet(st.data, 0, s));
    EXPECT_EQ(s.isRecording, 1);
    CameraCallResult sd = link->cameraCall(SDK_CAM_GET_SD_CARD_STATE);
    SdkCameraSdCardState c {};
    ASSERT_TRUE(sdkGet(sd.data, 0, c));
    EXPECT_EQ(c.flags & 3, 3) << "inserted and verified";
    EXPECT_EQ(uint32_t {c.remainMB}, 200000u); // a copy: the record is packed

    // Malformed and unknown calls are refused without running anything.
    const uint8_t tooLong[] = {1, 2};
    // 227 is the answer to a call whose argument has the wrong length (two bytes, or one for the
    // interval); 258 is the answer to an unknown call number.
    EXPECT_EQ(link->cameraCall(SDK_CAM_SET_SHOOT_PHOTO_MODE, tooLong).code, 227u);
    EXPECT_EQ(link->cameraCall(SDK_CAM_SET_INTERVAL, single).code, 227u);
    EXPECT_EQ(link->cameraCall(200).code, 258u);
}

TEST_P(PayloadCameraOnLink, TheLiveViewSendsEachPictureOnceAndPassesOverOnesItCannotSend)
{
    ASSERT_TRUE(eventually([] { return DjiTest_CameraIsInited(); }, 10s));
    ::testing::internal::CaptureStdout();
    std::vector<uint8_t> small = writeFile("a.h264", 1000);
    std::vector<uint8_t> large = writeFile("b.h264", 600000);  // beyond the send buffer
    std::vector<uint8_t> pieces = writeFile("c.h264", 524288); // the largest that fits, in 9 pieces
    (void)large;
    {
        std::lock_guard<std::mutex> g(outside.lock);
        // Of the four entries, b is too large and missing.h264 cannot be opened, so two are
        // skipped and two are sent, in ring order.
        outside.ring = {root / "a.h264", root / "b.h264", root / "missing.h264", root / "c.h264"};
    }
    std::vector<uint8_t> expected = small;
    // The delimiter follows each sent picture, and only outside the custom format.
    const uint8_t aud[] = {0, 0, 0, 1, 9, 0x10};
    if (!customFormat())
        expected.insert(expected.end(), aud, aud + 6);
    expected.insert(expected.end(), pieces.begin(), pieces.end());
    if (!customFormat())
        expected.insert(expected.end(), aud, aud + 6);
    // Both waits finish before stdout is read back, so the skip messages are already printed.
    const bool arrived = eventually([&] { return received().size() >= expected.size(); }, 30s);
    const bool passedOver = eventually([&] { return payloadVideoStats().skipped == 2; }, 10s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived) << received().size() << " of " << expected.size();
    ASSERT_TRUE(passedOver);
    EXPECT_TRUE(received() == expected) << "every byte in order, nothing twice";
    EXPECT_EQ(payloadVideoStats().sent, 2u);
    std::lock_guard<std::mutex> g(outside.lock);
    EXPECT_TRUE(outside.ring.empty()) << "the pictures it could not send are passed over";
    EXPECT_NE(out.find("b.h264 is larger than the send buffer, skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("missing.h264 cannot be opened, skipped"), std::string::npos) << out;
}

// 60 covers the custom format and 67 the default one.
INSTANTIATE_TEST_SUITE_P(Aircraft, PayloadCameraOnLink, ::testing::Values(60, 67));

} // namespace
