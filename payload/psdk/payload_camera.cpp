// The payload camera: handler tables, the camera task, the hybrid zoom and the live-view task.
#include "payload_camera.h"

#include "log.h"
#include "osal.h"
#include "sdk_core.h"
#include "sdk_platform.h"
#include "sysutils.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The camera task steps every 10 ms, so a single or burst shot ends on the 51st step after it
// started, about 0.5 s.
constexpr uint32_t STEPS_PER_SHOT = 50;      // about 0.5 s from the shutter to the capture
// payloadCameraStep marks the card full once free space is 100 MB or less at the end of a shot.
constexpr uint32_t CARD_FULL_BELOW_MB = 101; // free space that no longer takes a capture
// tapZoomTick returns the tap-zoom state to idle once this many milliseconds have passed since the
// tap zoom started.
constexpr uint32_t TAP_ZOOM_MS = 2000;       // how long a tap zoom runs
// Reported as the focus ring's upper bound; stored ring values are not compared with it.
constexpr uint32_t FOCUS_RING_UPPER_BOUND = 1000;
constexpr uint16_t FOCAL_MIN = 10, FOCAL_MAX = 300, FOCAL_STEP = 10;
// Caps the digital factor during continuous zoom only; DjiTest_CameraHybridZoom can set a larger
// one.
constexpr float DIGITAL_MAX = 6.0f;
// A capture count of this value makes interval shooting endless, because intervalTick never counts
// it down.
constexpr uint8_t INTERVAL_FOREVER = 255;
// payloadCameraSendNextPicture skips preview files larger than this.
constexpr uint32_t VIDEO_BUFFER = 524288;       // the largest picture the live view sends
// DjiPayloadCamera_SendVideoFrame rejects a frame when its length plus the 6 delimiter bytes
// exceeds this.
constexpr uint32_t VIDEO_FRAME_LIMIT = 1048576; // what the SDK takes as one frame, with the delimiter
// Frames go to DjiPayloadCamera_SendVideoStream in pieces of at most this many bytes.
constexpr uint32_t VIDEO_PIECE = 65000;         // fits the SDK call's 16-bit length
// Appended after each frame in the DJI stream format; the live-view buffer keeps these 6 bytes
// spare past its largest picture.
constexpr uint8_t ACCESS_UNIT_DELIMITER[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};

std::mutex s_commonMutex;  // camera and storage state, shooting settings
std::mutex s_zoomMutex;    // zoom values
std::mutex s_tapZoomMutex; // tap-zoom values (taken after the zoom lock when both are needed)

// Replaced by setPayloadCameraPorts and read only through currentPorts, which copies it so
// callbacks run without portsLock held.
PayloadCameraPorts ports;
std::mutex portsLock;

// Under s_commonMutex.
T_DjiCameraSystemState s_cameraState {};
// The card state served to the SDK; payloadCameraStep refreshes its space fields from storage on
// every step.
T_DjiCameraSDCardState s_cameraSDCardState {};
E_DjiCameraShootPhotoMode s_cameraShootPhotoMode = DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE;
E_DjiCameraBurstCount s_cameraBurstCount = DJI_CAMERA_BURST_COUNT_2;
T_DjiCameraPhotoTimeIntervalSettings s_cameraPhotoTimeIntervalSettings {INTERVAL_FOREVER, 20};
// The last storage reading, kept by payloadCameraStep.
SDStatus s_sdStatus {};
uint32_t s_shootSteps = 0; // steps since shooting started
// True once the current interval run has shot; false makes intervalTick shoot on its next tick
// instead of waiting a full interval.
bool s_intervalFirstShotTaken = false;
E_DjiCameraMeteringMode s_meteringMode = DJI_CAMERA_METERING_MODE_CENTER;
T_DjiCameraSpotMeteringTarget s_spotTarget {};
E_DjiCameraFocusMode s_focusMode = DJI_CAMERA_FOCUS_MODE_AUTO;
T_DjiCameraPointInScreen s_focusTarget {};
T_DjiCameraFocusAssistantSettings s_focusAssistant {};
uint32_t s_focusRingValue = 0;

// Under s_zoomMutex.
uint16_t s_opticalFocalLength = FOCAL_MIN;
// 1.0 means no digital zoom; the effective focal length is s_opticalFocalLength times this.
float s_digitalFactor = 1.0f;
bool s_continuousZoom = false;
E_DjiCameraZoomDirection s_zoomDirection = DJI_CAMERA_ZOOM_DIRECTION_IN;
E_DjiCameraZoomSpeed s_zoomSpeed = DJI_CAMERA_ZOOM_SPEED_NORMAL;
// Switches continuous zoom from changing the focal length to changing the digital factor; set on
// reaching FOCAL_MAX and cleared when the factor falls back to 1.
bool s_opticalLimitReached = false;

// Under s_tapZoomMutex.
bool s_tapZoomEnabled = false;
uint8_t s_tapZoomMultiplier = 1;
T_DjiCameraTapZoomState s_tapZoomState {DJI_CAMERA_TAP_ZOOM_STATE_IDLE, 0};
T_DjiCameraPointInScreen s_tapZoomTarget {};
bool s_tapZoomNew = false;     // a target is waiting for the task
bool s_tapZoomRunning = false; // a tap zoom started and has not ended
// nowMs at the start of the running tap zoom; the elapsed time is an unsigned subtraction, so it
// stays right across a clock wrap.
uint32_t s_tapZoomStartMs = 0;

// Counted by payloadCameraStep; s_step % 10 and s_step % 100 pick its 100 ms and 1 s ticks.
uint32_t s_step = 0; // the camera task's steps
// Set at the end of a successful DjiTest_CameraInit; until then the stream type cannot be read and
// no frame is sent.
std::atomic<bool> s_inited {false};
// -1 until DjiTest_CameraInit picks the stream type.
std::atomic<int> s_videoStreamType {-1};
// Pictures sent and skipped by the live view since start, read by payloadVideoStats.
std::atomic<uint64_t> s_videoSent {0}, s_videoSkipped {0};
// Kept only until resetPayloadCamera clears them.
T_DjiTaskHandle s_cameraTask = nullptr, s_videoTask = nullptr;

// Copies the ports under their lock; callers then call the copy's callbacks without holding it.
PayloadCameraPorts currentPorts()
{
    std::lock_guard<std::mutex> g(portsLock);
    return ports;
}

// Uses the storage port when one is set, getcameraSdStatus otherwise.
void readStorage(SDStatus *out)
{
    auto p = currentPorts();
    if (p.storage)
        p.storage(out);
    else
        getcameraSdStatus(out);
}

// Uses the clock port when one is set, the OSAL clock otherwise; gives 0 when there is no OSAL
// handler or GetTimeMs writes nothing.
uint32_t nowMs()
{
    auto p = currentPorts();
    if (p.nowMs)
        return p.nowMs();
    uint32_t ms = 0;
    if (T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler())
        osal->GetTimeMs(&ms);
    return ms;
}

// Does nothing when no single-capture port is set; called with no camera lock held.
void triggerOneCapture()
{
    auto p = currentPorts();
    if (p.triggerSingle)
        p.triggerSingle();
}

// ---- common handler ----

T_DjiReturnCode getSystemState(T_DjiCameraSystemState *state)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *state = s_cameraState;
    return 0;
}

T_DjiReturnCode setMode(E_DjiCameraMode mode)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    s_cameraState.cameraMode = mode;
    lg_printf(LG_LOG_INFO, "[%s:%d) set camera mode:%d\n", __FUNCTION__, __LINE__, mode);
    return 0;
}

T_DjiReturnCode getMode(E_DjiCameraMode *mode)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *mode = s_cameraState.cameraMode;
    return 0;
}

T_DjiReturnCode startRecordVideo()
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    // A second start is refused with the current-state error; only the state flag changes.
    if (s_cameraState.isRecording) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) camera is already in recording state\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    }
    s_cameraState.isRecording = true;
    lg_printf(LG_LOG_INFO, "[%s:%d) start record video\n", __FUNCTION__, __LINE__);
    return 0;
}

T_DjiReturnCode stopRecordVideo()
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    if (!s_cameraState.isRecording) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) camera is not in recording state\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    }
    s_cameraState.isRecording = false;
    s_cameraState.currentVideoRecordingTimeInSeconds = 0;
    lg_printf(LG_LOG_INFO, "[%s:%d) stop record video\n", __FUNCTION__, __LINE__);
    return 0;
}

T_DjiReturnCode startShootPhoto()
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    lg_printf(LG_LOG_INFO, "[%s:%d) start shoot photo\n", __FUNCTION__, __LINE__);
    s_cameraState.isStoring = true;
    // Restarting the step count makes payloadCameraStep end this shot 51 steps later.
    s_shootSteps = 0;
    switch (s_cameraShootPhotoMode) {
    case DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE: s_cameraState.shootingState = DJI_CAMERA_SHOOTING_SINGLE_PHOTO; break;
    case DJI_CAMERA_SHOOT_PHOTO_MODE_BURST: s_cameraState.shootingState = DJI_CAMERA_SHOOTING_BURST_PHOTO; break;
    case DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL:
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_INTERVAL_PHOTO;
        s_cameraState.isShootingIntervalStart = true;
        s_cameraState.currentPhotoShootingIntervalTimeInSeconds = s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds;
        // A new run takes the whole count again; left at 0 after the last run, the count would
        // otherwise wrap below zero at the first shot and shoot without end.
        s_cameraState.currentPhotoShootingIntervalCount = s_cameraPhotoTimeIntervalSettings.captureCount;
        // Cleared so intervalTick shoots on its next 1 s tick rather than after a full interval.
        s_intervalFirstShotTaken = false;
        break;
    // Other modes start storing without changing the shooting state.
    default: break;
    }
    return 0;
}

T_DjiReturnCode stopShootPhoto()
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    lg_printf(LG_LOG_INFO, "[%s:%d) stop shoot photo\n", __FUNCTION__, __LINE__);
    // Clearing the interval flag also makes intervalTick clear s_intervalFirstShotTaken on its
    // next tick.
    s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
    s_cameraState.isStoring = false;
    s_cameraState.isShootingIntervalStart = false;
    return 0;
}

T_DjiReturnCode setShootPhotoMode(E_DjiCameraShootPhotoMode mode)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    // payloadCameraStep and intervalTick read the mode on their next ticks, so a change reaches a
    // run that has already started.
    s_cameraShootPhotoMode = mode;
    lg_printf(LG_LOG_INFO, "[%s:%d) set shoot photo mode:%d\n", __FUNCTION__, __LINE__, mode);
    return 0;
}

T_DjiReturnCode getShootPhotoMode(E_DjiCameraShootPhotoMode *mode)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *mode = s_cameraShootPhotoMode;
    return 0;
}

T_DjiReturnCode setPhotoBurstCount(E_DjiCameraBurstCount count)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    s_cameraBurstCount = count;
    lg_printf(LG_LOG_INFO, "[%s:%d) set photo burst count:%d\n", __FUNCTION__, __LINE__, count);
    return 0;
}

T_DjiReturnCode getPhotoBurstCount(E_DjiCameraBurstCount *count)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *count = s_cameraBurstCount;
    return 0;
}

T_DjiReturnCode setPhotoTimeIntervalSettings(T_DjiCameraPhotoTimeIntervalSettings settings)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    s_cameraPhotoTimeIntervalSettings = settings;
    // Also reloads the remaining count, which a running interval run then counts down from.
    s_cameraState.currentPhotoShootingIntervalCount = settings.captureCount;
    lg_printf(LG_LOG_INFO, "[%s:%d) set photo interval settings count:%d seconds:%d\n", __FUNCTION__, __LINE__,
              settings.captureCount, settings.timeIntervalSeconds);
    return 0;
}

T_DjiReturnCode getPhotoTimeIntervalSettings(T_DjiCameraPhotoTimeIntervalSettings *settings)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *settings = s_cameraPhotoTimeIntervalSettings;
    return 0;
}

T_DjiReturnCode getSDCardState(T_DjiCameraSDCardState *state)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *state = s_cameraSDCardState;
    return 0;
}

// Starts the format through the port or beginToFormatSDCard before taking the lock, then reports
// fixed card values; the next step replaces the space, time and count fields from storage.
T_DjiReturnCode formatSDCard()
{
    lg_printf(LG_LOG_INFO, "[%s:%d) format sdcard\n", __FUNCTION__, __LINE__);
    auto p = currentPorts();
    if (p.beginFormat)
        p.beginFormat();
    else
        beginToFormatSDCard();
    std::lock_guard<std::mutex> g(s_commonMutex);
    s_cameraSDCardState = {};
    s_cameraSDCardState.isInserted = true;
    s_cameraSDCardState.isVerified = true;
    s_cameraSDCardState.totalSpaceInMB = 32768;
    s_cameraSDCardState.remainSpaceInMB = 32768;
    s_cameraSDCardState.availableCaptureCount = 2340;
    s_cameraSDCardState.availableRecordingTimeInSeconds = 16384;
    return 0;
}

// Aggregate initialisation is positional, so the order must follow the fields of
// T_DjiCameraCommonHandler.
const T_DjiCameraCommonHandler commonHandler = {
    getSystemState,
    setMode,
    getMode,
    startRecordVideo,
    stopRecordVideo,
    startShootPhoto,
    stopShootPhoto,
    setShootPhotoMode,
    getShootPhotoMode,
    setPhotoBurstCount,
    getPhotoBurstCount,
    setPhotoTimeIntervalSettings,
    getPhotoTimeIntervalSettings,
    getSDCardState,
    formatSDCard,
};

// ---- metering and focus: remembered values ----

template <typename T> T_DjiReturnCode store(T &slot, T value)
{
    // One lock, the camera state's, covers all metering and focus values.
    std::lock_guard<std::mutex> g(s_commonMutex);
    slot = value;
    return 0;
}

template <typename T> T_DjiReturnCode load(const T &slot, T *out)
{
    std::lock_guard<std::mutex> g(s_commonMutex);
    *out = slot;
    return 0;
}

// Capture-less lambdas convert to the handler's function pointers; the function name is written
// out because __FUNCTION__ inside a lambda names its call operator.
const T_DjiCameraExposureMeteringHandler meteringHandler = {
    [](E_DjiCameraMeteringMode mode) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set metering mode:%d\n", "SetMeteringMode", __LINE__, mode);
        return store(s_meteringMode, mode);
    },
    [](E_DjiCameraMeteringMode *mode) { return load(s_meteringMode, mode); },
    [](T_DjiCameraSpotMeteringTarget target) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set spot metering area col:%d row:%d\n", "SetSpotMeteringTarget", __LINE__,
                  target.col, target.row);
        return store(s_spotTarget, target);
    },
    [](T_DjiCameraSpotMeteringTarget *target) { return load(s_spotTarget, target); },
};

const T_DjiCameraFocusHandler focusHandler = {
    [](E_DjiCameraFocusMode mode) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set focus mode:%d\n", "SetFocusMode", __LINE__, mode);
        return store(s_focusMode, mode);
    },
    [](E_DjiCameraFocusMode *mode) { return load(s_focusMode, mode); },
    [](T_DjiCameraPointInScreen target) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set focus target x:%.2f y:%.2f\n", "SetFocusTarget", __LINE__,
                  static_cast<double>(target.focusX), static_cast<double>(target.focusY));
        return store(s_focusTarget, target);
    },
    [](T_DjiCameraPointInScreen *target) { return load(s_focusTarget, target); },
    [](T_DjiCameraFocusAssistantSettings s) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set focus assistant setting MF:%d AF:%d\n", "SetFocusAssistantSettings",
                  __LINE__, s.isEnabledMF, s.isEnabledAF);
        return store(s_focusAssistant, s);
    },
    [](T_DjiCameraFocusAssistantSettings *s) { return load(s_focusAssistant, s); },
    [](uint32_t value) {
        lg_printf(LG_LOG_INFO, "[%s:%d) set focus ring value:%d\n", "SetFocusRingValue", __LINE__,
                  static_cast<int>(value));
        return store(s_focusRingValue, value);
    },
    [](uint32_t *value) { return load(s_focusRingValue, value); },
    [](uint32_t *value) -> T_DjiReturnCode {
        *value = FOCUS_RING_UPPER_BOUND;
        return 0;
    },
};

// ---- zoom ----

const T_DjiCameraDigitalZoomHandler digitalZoomHandler = {
    [](float factor) -> T_DjiReturnCode {
        // Stored as given with no range check; continuous zoom later keeps it within 1 to 6.
        std::lock_guard<std::mutex> g(s_zoomMutex);
        s_digitalFactor = factor;
        lg_printf(LG_LOG_INFO, "[%s:%d) set digital zoom factor:%.2f\n", "SetDigitalZoomFactor", __LINE__,
                  static_cast<double>(factor));
        return 0;
    },
    [](float *factor) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        *factor = s_digitalFactor;
        return 0;
    },
};

const T_DjiCameraOpticalZoomHandler opticalZoomHandler = {
    [](uint32_t focalLength) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        lg_printf(LG_LOG_INFO, "[%s:%d) set optical zoom focal length:%d\n", "SetOpticalZoomFocalLength", __LINE__,
                  static_cast<int>(focalLength));
        // There is no zoom lens: whatever was asked, the camera stays at its one focal length.
        s_opticalFocalLength = FOCAL_MIN;
        s_digitalFactor = 1.0f;
        s_opticalLimitReached = false;
        return 0;
    },
    [](uint32_t *focalLength) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        *focalLength = s_opticalFocalLength;
        return 0;
    },
    [](float *factor) -> T_DjiReturnCode {
        // The optical factor is the focal length over FOCAL_MIN: 10 gives 1.0, 300 gives 30.0.
        std::lock_guard<std::mutex> g(s_zoomMutex);
        *factor = static_cast<float>(s_opticalFocalLength) / FOCAL_MIN;
        return 0;
    },
    [](T_DjiCameraOpticalZoomSpec *spec) -> T_DjiReturnCode {
        *spec = {FOCAL_MAX, FOCAL_MIN, FOCAL_STEP};
        return 0;
    },
    [](E_DjiCameraZoomDirection direction, E_DjiCameraZoomSpeed speed) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        lg_printf(LG_LOG_INFO, "[%s:%d) start continuous optical zoom direction:%d speed:%d\n",
                  "StartContinuousOpticalZoom", __LINE__, direction, speed);
        // continuousZoomTick applies the direction and speed every 100 ms until the stop handler
        // clears this.
        s_continuousZoom = true;
        s_zoomDirection = direction;
        s_zoomSpeed = speed;
        return 0;
    },
    []() -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        lg_printf(LG_LOG_INFO, "[%s:%d) stop continuous optical zoom\n", "StopContinuousOpticalZoom", __LINE__);
        s_continuousZoom = false;
        return 0;
    },
};

const T_DjiCameraTapZoomHandler tapZoomHandler = {
    [](T_DjiCameraTapZoomState *state) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        *state = s_tapZoomState;
        return 0;
    },
    [](bool enabled) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        s_tapZoomEnabled = enabled;
        lg_printf(LG_LOG_INFO, "[%s:%d) set tap zoom enabled flag: %d.\n", "SetTapZoomEnabled", __LINE__, enabled);
        return 0;
    },
    [](bool *enabled) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        *enabled = s_tapZoomEnabled;
        return 0;
    },
    [](uint8_t multiplier) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        s_tapZoomMultiplier = multiplier;
        lg_printf(LG_LOG_INFO, "[%s:%d) set tap zoom multiplier: %d.\n", "SetTapZoomMultiplier", __LINE__, multiplier);
        return 0;
    },
    [](uint8_t *multiplier) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        *multiplier = s_tapZoomMultiplier;
        return 0;
    },
    [](T_DjiCameraPointInScreen target) -> T_DjiReturnCode {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        s_tapZoomTarget = target;
        // tapZoomTick consumes the flag on its next 100 ms tick; a second target before then
        // replaces the first.
        s_tapZoomNew = true;
        return 0;
    },
};

T_DjiReturnCode rotateGimbalToward(T_DjiCameraPointInScreen target)
{
    // Only Skyport V2 and XPort adapters rotate; any other type gets the timeout code.
    T_DjiAircraftInfoBaseInfo info {};
    T_DjiReturnCode rc = DjiAircraftInfo_GetBaseInfo(&info);
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) get aircraft information error: 0x%08llX.\n", __FUNCTION__, __LINE__,
                  static_cast<unsigned long long>(rc));
        return rc;
    }
    if (info.djiAdapterType != DJI_SDK_ADAPTER_TYPE_SKYPORT_V2 && info.djiAdapterType != DJI_SDK_ADAPTER_TYPE_XPORT) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) PSDK adapter type is invalid: %d.\n", __FUNCTION__, __LINE__,
                  info.djiAdapterType);
        return DJI_ERROR_SYSTEM_MODULE_CODE_TIMEOUT;
    }
    auto p = currentPorts();
    // Without a gimbal port the rotation fails with the current-state error.
    rc = p.rotateGimbal ? p.rotateGimbal(info.djiAdapterType, target)
                        : DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    if (rc != 0)
        lg_printf(LG_LOG_ERROR,
                  info.djiAdapterType == DJI_SDK_ADAPTER_TYPE_XPORT ? "[%s:%d) rotate XPort error: 0x%08llX.\n"
                                                                    : "[%s:%d) rotate gimbal error: 0x%08llX.\n",
                  __FUNCTION__, __LINE__, static_cast<unsigned long long>(rc));
    return rc;
}

// The continuous zoom, one 100 ms tick; under s_zoomMutex.
void continuousZoomTick()
{
    if (!s_continuousZoom)
        return;
    // The speed's enum value sets the step: a value of 74 gives (74 - 71) * 5 = 15 per tick,
    // negated when zooming out.
    int delta = (static_cast<int>(s_zoomSpeed) - 71) * 5;
    if (s_zoomDirection == DJI_CAMERA_ZOOM_DIRECTION_OUT)
        delta = -delta;
    // In the optical phase the focal length moves within 10..300; only reaching 300 hands over to
    // the digital phase, so zooming out stops at 10.
    if (!s_opticalLimitReached) {
        int f = std::clamp(static_cast<int>(s_opticalFocalLength) + delta, static_cast<int>(FOCAL_MIN),
                           static_cast<int>(FOCAL_MAX));
        s_opticalFocalLength = static_cast<uint16_t>(f);
        if (f >= FOCAL_MAX)
            s_opticalLimitReached = true;
        return;
    }
    // In the digital phase the factor moves 0.1 per tick, capped at 6, so ten ticks zooming in
    // from 300 mm raise it from 1.0 to 2.0; dropping below 1 returns to the optical phase.
    float factor = s_digitalFactor + (s_zoomDirection == DJI_CAMERA_ZOOM_DIRECTION_IN ? 0.1f : -0.1f);
    if (factor > DIGITAL_MAX)
        factor = DIGITAL_MAX;
    if (factor < 1.0f) {
        factor = 1.0f;
        s_opticalLimitReached = false;
    }
    s_digitalFactor = factor;
}

// A tap zoom: starts a new one, ends the running one after its time. Takes the tap-zoom lock
// itself and never holds it while the zoom lock is taken.
void tapZoomTick()
{
    uint32_t now = nowMs();
    T_DjiCameraPointInScreen target {};
    uint8_t multiplier = 1;
    {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        if (!s_tapZoomNew) {
            // Without a new target, the running tap zoom goes idle 2000 ms after it began.
            if (s_tapZoomRunning && now - s_tapZoomStartMs >= TAP_ZOOM_MS) {
                s_tapZoomRunning = false;
                s_tapZoomState = {DJI_CAMERA_TAP_ZOOM_STATE_IDLE, 0};
            }
            return;
        }
        // The target and multiplier are copied so the gimbal and zoom work runs with the lock
        // released.
        s_tapZoomNew = false;
        s_tapZoomRunning = true;
        s_tapZoomStartMs = now;
        target = s_tapZoomTarget;
        multiplier = s_tapZoomMultiplier;
    }
    // The rotation's result only sets the moving flag; the zoom goes ahead either way.
    bool moving = rotateGimbalToward(target) == 0;
    float current;
    {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        // The effective focal length: 100 mm at digital 1.5 gives 150.
        current = s_opticalFocalLength * s_digitalFactor;
    }
    // Truncated to whole units: 150 with a multiplier of 3 gives 450, which
    // DjiTest_CameraHybridZoom turns into 300 mm at digital 1.5.
    uint32_t focal = static_cast<uint32_t>(current * multiplier);
    // Takes the zoom lock itself, so no lock is held across this call.
    T_DjiReturnCode rc = DjiTest_CameraHybridZoom(focal);
    std::lock_guard<std::mutex> g(s_tapZoomMutex);
    // isGimbalMoving is set here and cleared only when the tap zoom goes idle.
    if (moving)
        s_tapZoomState.isGimbalMoving = 1;
    // A multiplier of 1 leaves focal at or below current and reports zoom out; a multiplier of 0
    // gives 0, which is out of range and reports limited.
    if (rc == 0)
        s_tapZoomState.zoomState = static_cast<float>(focal) <= current ? DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_OUT
                                                                        : DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_IN;
    else if (rc == DJI_ERROR_SYSTEM_MODULE_CODE_OUT_OF_RANGE) {
        s_tapZoomState.zoomState = DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_LIMITED;
        lg_printf(LG_LOG_ERROR, "[%s:%d) hybrid zoom focal length beyond limit.\n", __FUNCTION__, __LINE__);
    } else
        lg_printf(LG_LOG_ERROR, "[%s:%d) hybrid zoom error: 0x%08llX.\n", __FUNCTION__, __LINE__,
                  static_cast<unsigned long long>(rc));
}

// Interval shooting, one 1 s tick; under s_commonMutex. True when a shot is due.
bool intervalTick()
{
    // With a 3 s interval and a count of 2, the first tick counts 3 down to 2 and shoots because
    // no shot was taken yet. That resets the countdown to 3 and the count to 1. The fourth tick
    // reaches 0, shoots the last one and ends the run.
    auto &st = s_cameraState;
    const auto &set = s_cameraPhotoTimeIntervalSettings;
    // Any tick outside a run re-arms the immediate first shot for the next run.
    if (!st.isShootingIntervalStart)
        s_intervalFirstShotTaken = false;
    // A zero count or a zero interval never shoots, even in a started run.
    if (s_cameraShootPhotoMode != DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL || !st.isShootingIntervalStart ||
        set.captureCount == 0 || set.timeIntervalSeconds == 0)
        return false;
    if (st.currentPhotoShootingIntervalTimeInSeconds > 0)
        --st.currentPhotoShootingIntervalTimeInSeconds;
    bool due = (st.currentPhotoShootingIntervalTimeInSeconds == 0 && st.currentPhotoShootingIntervalCount > 0) ||
        !s_intervalFirstShotTaken;
    if (!due)
        return false;
    s_intervalFirstShotTaken = true;
    std::printf("Pro take photos..\n");
    st.shootingState = DJI_CAMERA_SHOOTING_INTERVAL_PHOTO;
    st.isStoring = true;
    // Each shot restarts the countdown at a full interval.
    st.currentPhotoShootingIntervalTimeInSeconds = set.timeIntervalSeconds;
    s_shootSteps = 0;
    // Finite counts go down by one per shot, and the last shot sets the run idle at once.
    if (set.captureCount < INTERVAL_FOREVER) {
        lg_printf(LG_LOG_INFO, "[%s:%d) interval taking photograph count:%d interval_time:%ds\n", __FUNCTION__,
                  __LINE__, set.captureCount - st.currentPhotoShootingIntervalCount + 1, set.timeIntervalSeconds);
        if (st.currentPhotoShootingIntervalCount > 0)
            --st.currentPhotoShootingIntervalCount;
        if (st.currentPhotoShootingIntervalCount == 0) {
            st.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
            st.isStoring = false;
            st.isShootingIntervalStart = false;
        }
    } else {
        lg_printf(LG_LOG_INFO, "[%s:%d) interval taking photograph always, interval_time:%ds\n", __FUNCTION__, __LINE__,
                  set.timeIntervalSeconds);
    }
    return true;
}

void *cameraTask(void *)
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // Steps every 10 ms until the sleep reports that the task is being stopped.
    while (osal->TaskSleepMs(10) == 0)
        payloadCameraStep();
    return nullptr;
}

} // namespace

void setPayloadCameraPorts(PayloadCameraPorts p)
{
    std::lock_guard<std::mutex> g(portsLock);
    // Replaces every port at once; a step that already copied the old set finishes with it.
    ports = std::move(p);
}

void payloadCameraStep()
{
    ++s_step;
    SDStatus sd {};
    // Storage is read before the lock, so a slow storage port does not hold up the handlers.
    readStorage(&sd);
    bool shoot = false;
    {
        std::lock_guard<std::mutex> g(s_commonMutex);
        s_sdStatus = sd;
        auto &card = s_cameraSDCardState;
        // Health 0 marks the card removed and 1 inserted and verified; other values leave both
        // flags as they were.
        if (sd.sdCardHealth == 0) {
            card.isInserted = false;
            card.isVerified = false;
        } else if (sd.sdCardHealth == 1) {
            card.isInserted = true;
            card.isVerified = true;
        }
        card.totalSpaceInMB = sd.totalCapacity;
        card.remainSpaceInMB = sd.freeCapacity;
        // Derived from free megabytes: 1400 MB gives 700 s of recording and 100 captures.
        card.availableRecordingTimeInSeconds = sd.freeCapacity / 2;
        card.availableCaptureCount = sd.freeCapacity / 14;

        auto &st = s_cameraState;
        // Steps are counted only while shooting; the 51st counted step ends the shot.
        if (st.shootingState != DJI_CAMERA_SHOOTING_PHOTO_IDLE && ++s_shootSteps > STEPS_PER_SHOT) {
            s_shootSteps = 0;
            // Single and burst shots both end with one capture trigger.
            if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE ||
                s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_BURST) {
                st.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
                st.isStoring = false;
                shoot = true;
            } else if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL && s_intervalFirstShotTaken) {
                st.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
                st.isStoring = false;
            }
            // isFull is only set here; formatSDCard and resetPayloadCamera clear it.
            if (sd.freeCapacity < CARD_FULL_BELOW_MB)
                card.isFull = true;
        }
    }
    // Triggered after the lock is released, so the capture port runs without s_commonMutex.
    if (shoot)
        triggerOneCapture();

    // Every 10 steps, about 100 ms, the continuous zoom runs under the zoom lock, then the tap
    // zoom runs and takes its own locks.
    if (s_step % 10 == 0) {
        {
            std::lock_guard<std::mutex> g(s_zoomMutex);
            continuousZoomTick();
        }
        tapZoomTick();
    }
    // Every 100 steps, about 1 s, interval shooting runs, and its capture is triggered outside the
    // lock.
    if (s_step % 100 == 0) {
        bool due;
        {
            std::lock_guard<std::mutex> g(s_commonMutex);
            due = intervalTick();
        }
        if (due)
            triggerOneCapture();
    }
}

T_DjiReturnCode DjiTest_CameraHybridZoom(uint32_t focalLength)
{
    std::lock_guard<std::mutex> g(s_zoomMutex);
    // Within 10..300 the focal length is optical alone. Above that, the optical part stays at 300
    // and the rest becomes digital, so 900 gives 3.0, with no cap at DIGITAL_MAX.
    if (focalLength >= FOCAL_MIN && focalLength <= FOCAL_MAX) {
        s_opticalFocalLength = static_cast<uint16_t>(focalLength);
        s_digitalFactor = 1.0f;
    } else if (focalLength > FOCAL_MAX) {
        s_opticalFocalLength = FOCAL_MAX;
        s_digitalFactor = static_cast<float>(focalLength) / FOCAL_MAX;
    } else {
        // Below 10 the zoom resets to 10 at digital 1 and still reports out of range.
        s_opticalFocalLength = FOCAL_MIN;
        s_digitalFactor = 1.0f;
        lg_printf(LG_LOG_ERROR, "[%s:%d) focal length %d is smaller than min optical focal length %d.\n", __FUNCTION__,
                  __LINE__, static_cast<int>(focalLength), FOCAL_MIN);
        return DJI_ERROR_SYSTEM_MODULE_CODE_OUT_OF_RANGE;
    }
    return 0;
}

// References to this file's handler tables, for callers outside it.
const T_DjiCameraCommonHandler &payloadCameraCommonHandler() { return commonHandler; }
const T_DjiCameraExposureMeteringHandler &payloadCameraMeteringHandler() { return meteringHandler; }
const T_DjiCameraFocusHandler &payloadCameraFocusHandler() { return focusHandler; }
const T_DjiCameraDigitalZoomHandler &payloadCameraDigitalZoomHandler() { return digitalZoomHandler; }
const T_DjiCameraOpticalZoomHandler &payloadCameraOpticalZoomHandler() { return opticalZoomHandler; }
const T_DjiCameraTapZoomHandler &payloadCameraTapZoomHandler() { return tapZoomHandler; }

T_DjiReturnCode DjiTest_CameraInit()
{
    // The order is the SDK camera module first, then handlers before the camera task, then stream
    // type and remote address; s_inited is set only after all of them succeed.
    T_DjiReturnCode rc = DjiPayloadCamera_Init();
    if (rc != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) init payload camera error:0x%08llX\n", __FUNCTION__, __LINE__,
                  static_cast<unsigned long long>(rc));
        return rc;
    }
    {
        SDStatus sd {};
        readStorage(&sd);
        std::lock_guard<std::mutex> g(s_commonMutex);
        s_cameraSDCardState = {};
        s_cameraSDCardState.totalSpaceInMB = sd.totalCapacity;
        // Remaining space starts as the total; the first step replaces it with the free capacity.
        s_cameraSDCardState.remainSpaceInMB = sd.totalCapacity;
        s_cameraSDCardState.availableCaptureCount = sd.totalCapacity / 14;
        s_cameraSDCardState.availableRecordingTimeInSeconds = sd.totalCapacity / 2;
    }
    // A failed common handler is only logged; the other registrations stop at the first failure.
    if ((rc = DjiPayloadCamera_RegCommonHandler(&commonHandler)) != 0)
        lg_printf(LG_LOG_ERROR, "[%s:%d) camera register common handler error:0x%08llX\n", __FUNCTION__, __LINE__,
                  static_cast<unsigned long long>(rc));
    struct Step {
        T_DjiReturnCode (*reg)();
        const char *error;
    };
    // Capture-less lambdas, so they convert to the plain function pointer in Step.
    const Step steps[] = {
        {[] { return DjiPayloadCamera_RegExposureMeteringHandler(&meteringHandler); },
         "[%s:%d) camera register exposure metering handler error:0x%08llX\n"},
        {[] { return DjiPayloadCamera_RegFocusHandler(&focusHandler); },
         "[%s:%d) camera register adjustable focal point handler error:0x%08llX\n"},
        {[] { return DjiPayloadCamera_RegDigitalZoomHandler(&digitalZoomHandler); },
         "[%s:%d) camera register digital zoom handler error:0x%08llX\n"},
        {[] { return DjiPayloadCamera_RegOpticalZoomHandler(&opticalZoomHandler); },
         "[%s:%d) camera register optical zoom handler error:0x%08llX\n"},
        {[] { return DjiPayloadCamera_RegTapZoomHandler(&tapZoomHandler); },
         "[%s:%d) camera register tap zoom handler error:0x%08llX\n"},
    };
    for (const Step &s : steps) {
        if ((rc = s.reg()) != 0) {
            lg_printf(LG_LOG_ERROR, s.error, __FUNCTION__, __LINE__, static_cast<unsigned long long>(rc));
            return rc;
        }
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // Failures from here on return with the handlers still registered, and after this point with
    // the camera task running.
    if (!osal || osal->TaskCreate("user_camera_task", cameraTask, 2048, nullptr, &s_cameraTask) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) user camera taskHandle create error\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    T_DjiAircraftInfoBaseInfo info {};
    if (DjiAircraftInfo_GetBaseInfo(&info) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) get aircraft information error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    // M300 RTK and M350 RTK take the custom H.264 format; every other aircraft takes the DJI
    // format, whose frames get the delimiter appended.
    E_DjiCameraVideoStreamType type =
        info.aircraftType == DJI_AIRCRAFT_TYPE_M300_RTK || info.aircraftType == DJI_AIRCRAFT_TYPE_M350_RTK
        ? DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT
        : DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT;
    if (DjiPayloadCamera_SetVideoStreamType(type) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) psdk camera set video stream error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    s_videoStreamType.store(type);
    // 16 characters hold a dotted IPv4 address with its terminator.
    char ip[16] = {};
    uint16_t port = 0;
    if (DjiPayloadCamera_GetVideoStreamRemoteAddress(ip, &port) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) get video stream remote address error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    lg_printf(LG_LOG_INFO, "[%s:%d) Get video stream remote address: %s, port: %d\n", __FUNCTION__, __LINE__, ip, port);
    s_inited.store(true);
    return 0;
}

T_DjiReturnCode DjiTest_CameraGetMode(E_DjiCameraMode *mode) { return getMode(mode); }

T_DjiReturnCode DjiTest_CameraGetVideoStreamType(E_DjiCameraVideoStreamType *type)
{
    // Until DjiTest_CameraInit finishes, this returns the current-state error, so no frame is
    // sent.
    if (!s_inited.load())
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    *type = static_cast<E_DjiCameraVideoStreamType>(s_videoStreamType.load());
    return 0;
}

bool DjiTest_CameraIsInited() { return s_inited.load(); }

T_DjiReturnCode DjiPayloadCamera_SendVideoFrame(uint8_t *frame, uint32_t len)
{
    // The caller must leave 6 writable bytes after len, because the DJI format appends the
    // delimiter in place.
    if (len + sizeof ACCESS_UNIT_DELIMITER > VIDEO_FRAME_LIMIT)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    E_DjiCameraVideoStreamType type = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT;
    if (DjiTest_CameraGetVideoStreamType(&type) != 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    if (type == DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT) {
        std::memcpy(frame + len, ACCESS_UNIT_DELIMITER, sizeof ACCESS_UNIT_DELIMITER);
        len += sizeof ACCESS_UNIT_DELIMITER;
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // 150006 bytes go as 65000, 65000 and 20006.
    for (uint32_t at = 0; at < len;) {
        uint16_t n = static_cast<uint16_t>(std::min(VIDEO_PIECE, len - at));
        T_DjiReturnCode rc = DjiPayloadCamera_SendVideoStream(frame + at, n);
        // A failed piece is retried every 100 ms until it goes through; a stop during the wait
        // returns the SDK's error.
        if (rc == 0) {
            at += n;
            continue;
        }
        // The aircraft takes the piece once it has room again; a task being stopped gives up.
        if (!osal || osal->TaskSleepMs(100) != 0)
            return rc;
    }
    return 0;
}

bool payloadCameraSendNextPicture()
{
    // One buffer is kept between calls, sized for the largest picture plus the delimiter.
    static std::vector<uint8_t> buffer(VIDEO_BUFFER + sizeof ACCESS_UNIT_DELIMITER);
    auto p = currentPorts();
    // With no file waiting, false is returned, which lets the video task sleep.
    const char *path = p.nextPreviewFile ? p.nextPreviewFile() : nullptr;
    if (!path)
        return false;
    // A picture that cannot be sent is passed over: left in the ring it would be met again at
    // once, and the live view would stop for good.
    auto skip = [&](const char *why) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) live view picture %s %s, skipped\n", __FUNCTION__, __LINE__, path, why);
        s_videoSkipped.fetch_add(1);
        if (p.previewFileDone)
            p.previewFileDone();
        return true;
    };
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return skip("cannot be opened");
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    // Empty, unreadable or oversize files are skipped without being read.
    if (size <= 0 || static_cast<unsigned long>(size) > VIDEO_BUFFER) {
        std::fclose(f);
        return skip(size <= 0 ? "is empty or unreadable" : "is larger than the send buffer");
    }
    std::rewind(f);
    size_t got = std::fread(buffer.data(), 1, static_cast<size_t>(size), f);
    std::fclose(f);
    if (got != static_cast<size_t>(size))
        return skip("could not be read");
    // The file is released once read and before sending, so a failed send does not hold it.
    if (p.previewFileDone)
        p.previewFileDone();
    // Only frames the aircraft took count as sent; a failed send is not counted as skipped either.
    if (DjiPayloadCamera_SendVideoFrame(buffer.data(), static_cast<uint32_t>(got)) == 0)
        s_videoSent.fetch_add(1);
    return true;
}

void *UserCameraMedia_SendVideoTask(void *)
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    while (true) {
        // Sleeps 50 ms only when no picture was waiting; a stop during that sleep ends the task.
        if (!payloadCameraSendNextPicture() && osal->TaskSleepMs(50) != 0)
            break;
        // The stop token is checked after every pass, so the task still ends under a steady stream
        // of pictures.
        if (osalTaskStopToken().stopRequested())
            break;
    }
    return nullptr;
}

T_DjiReturnCode startCameraVideoTask()
{
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    if (!osal ||
        osal->TaskCreate("user_camera_media_task", UserCameraMedia_SendVideoTask, 2048, nullptr, &s_videoTask) != 0) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) user send video task create error.\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_UNKNOWN;
    }
    return 0;
}

PayloadVideoStats payloadVideoStats() { return {s_videoSent.load(), s_videoSkipped.load()}; }

void resetPayloadCamera()
{
    // The SDK camera module is deinitialised first, then each group of values goes back to its
    // start under its own lock; the ports are kept.
    DjiPayloadCamera_DeInit();
    {
        std::lock_guard<std::mutex> g(s_commonMutex);
        s_cameraState = {};
        s_cameraSDCardState = {};
        s_cameraShootPhotoMode = DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE;
        s_cameraBurstCount = DJI_CAMERA_BURST_COUNT_2;
        s_cameraPhotoTimeIntervalSettings = {INTERVAL_FOREVER, 20};
        s_shootSteps = 0;
        s_intervalFirstShotTaken = false;
        s_meteringMode = DJI_CAMERA_METERING_MODE_CENTER;
        s_spotTarget = {};
        s_focusMode = DJI_CAMERA_FOCUS_MODE_AUTO;
        s_focusTarget = {};
        s_focusAssistant = {};
        s_focusRingValue = 0;
    }
    {
        std::lock_guard<std::mutex> g(s_zoomMutex);
        s_opticalFocalLength = FOCAL_MIN;
        s_digitalFactor = 1.0f;
        s_continuousZoom = false;
        s_opticalLimitReached = false;
    }
    {
        std::lock_guard<std::mutex> g(s_tapZoomMutex);
        s_tapZoomEnabled = false;
        s_tapZoomMultiplier = 1;
        s_tapZoomState = {DJI_CAMERA_TAP_ZOOM_STATE_IDLE, 0};
        s_tapZoomNew = s_tapZoomRunning = false;
    }
    s_step = 0;
    s_inited.store(false);
    s_videoStreamType.store(-1);
    s_videoSent.store(0);
    s_videoSkipped.store(0);
    // The task handles are only forgotten here, not deleted.
    s_cameraTask = s_videoTask = nullptr;
}
