// The payload camera module: the registered tables, the pilot application's calls decoded from
// the aircraft's pushes and answered, the stream type and address, and the live-view bytes.
#include "sdk_camera.h"

#include "core_link.h"
#include "core_log.h"
#include "core_modules.h"
#include "sdk_core.h"
#include "service_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace {

// Guards inited, streamType and the six handler tables. dispatch copies the tables under it and
// runs them after releasing it.
std::mutex lock;
// Set by DjiPayloadCamera_Init once the aircraft accepts SDK_CAMERA_INIT, and cleared by
// cameraReset. While it is false, reg, dispatch, SetVideoStreamType and SendVideoStream all answer
// NOT_NOW.
bool inited = false;
// Stays empty until the aircraft has accepted a stream type. SendVideoStream refuses to send
// before then.
std::optional<E_DjiCameraVideoStreamType> streamType;
// Each table stays empty until it is registered, and a second registration replaces the first.
// dispatch answers NOT_NOW for any call whose table is empty.
std::optional<T_DjiCameraCommonHandler> common;
std::optional<T_DjiCameraExposureMeteringHandler> metering;
std::optional<T_DjiCameraFocusHandler> focus;
std::optional<T_DjiCameraDigitalZoomHandler> digitalZoom;
std::optional<T_DjiCameraOpticalZoomHandler> opticalZoom;
std::optional<T_DjiCameraTapZoomHandler> tapZoom;

constexpr T_DjiReturnCode NOT_NOW = DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
constexpr T_DjiReturnCode BAD_ARGS = DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;

// Every function of a table must be there: the pilot's application may call any of them.
template <typename Table> bool complete(const Table &t)
{
    // The table is treated as an array of pointers: its bytes are copied into void pointers rather
    // than read through a cast. For example, six function pointers on a 64-bit build make 48
    // bytes, which is six slots to check. The static_assert rejects any table whose size is not a
    // whole number of pointers.
    static_assert(sizeof(Table) % sizeof(void *) == 0);
    void *slots[sizeof(Table) / sizeof(void *)];
    std::memcpy(slots, &t, sizeof slots);
    for (void *s : slots)
        if (!s)
            return false;
    return true;
}

// Checks run in a fixed order. A null or incomplete table gets BAD_ARGS without taking the lock,
// and only then is inited checked. The table is stored by value, so the caller's struct need not
// outlive the call.
template <typename Table> T_DjiReturnCode reg(std::optional<Table> &slot, const Table *table)
{
    if (!table || !complete(*table))
        return BAD_ARGS;
    std::lock_guard<std::mutex> g(lock);
    if (!inited)
        return NOT_NOW;
    slot = *table;
    return 0;
}

// Reads the call's arguments in order; a short payload fails the whole call.
class Args {
public:
    // Holds the bytes that follow the SdkCameraCall header.
    explicit Args(std::span<const uint8_t> in) : in_(in) {}
    // The offset advances by sizeof(T) even when sdkGet fails, so every later read fails too. The
    // value starts zeroed.
    template <typename T> T get()
    {
        T v {};
        if (!sdkGet(in_, at_, v))
            ok_ = false;
        at_ += sizeof(T);
        return v;
    }
    // Every byte must be used, so extra bytes fail as well. For example, SET_MODE reads one
    // uint8_t, so a 2-byte payload leaves at_ at 1 of 2 and the call gets BAD_ARGS.
    bool ok() const { return ok_ && at_ == in_.size(); }

private:
    std::span<const uint8_t> in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Enum fields are narrowed to one byte each. The other fields are assigned straight across.
SdkCameraSystemState wireOf(const T_DjiCameraSystemState &s)
{
    SdkCameraSystemState w {};
    w.cameraMode = static_cast<uint8_t>(s.cameraMode);
    w.shootingState = static_cast<uint8_t>(s.shootingState);
    w.isStoring = s.isStoring;
    w.isShootingIntervalStart = s.isShootingIntervalStart;
    w.intervalTimeSeconds = s.currentPhotoShootingIntervalTimeInSeconds;
    w.intervalCount = s.currentPhotoShootingIntervalCount;
    w.isRecording = s.isRecording;
    w.recordingTimeSeconds = s.currentVideoRecordingTimeInSeconds;
    w.isOverheating = s.isOverheating;
    w.hasError = s.hasError;
    return w;
}

// Bit i of flags is bits[i], so isInserted is bit 0 and hasError is bit 7. For example, a card
// that is inserted and full gives 0x01 | 0x20 = 0x21.
SdkCameraSdCardState wireOf(const T_DjiCameraSDCardState &s)
{
    SdkCameraSdCardState w {};
    const bool bits[] = {s.isInserted,   s.isVerified, s.isInitializing,  s.isReadOnly,
                         s.isFormatting, s.isFull,     s.isInvalidFormat, s.hasError};
    for (int i = 0; i < 8; ++i)
        w.flags |= static_cast<uint8_t>(bits[i] ? 1u << i : 0u);
    w.totalMB = s.totalSpaceInMB;
    w.remainMB = s.remainSpaceInMB;
    w.availableCaptures = s.availableCaptureCount;
    w.availableRecordingSeconds = s.availableRecordingTimeInSeconds;
    return w;
}

// Runs one handler: its return code, its results appended to `out`.
T_DjiReturnCode dispatch(uint8_t handler, Args &a, std::vector<uint8_t> &out)
{
    // The tables are copied under the lock and called without it: a handler may take its time.
    std::optional<T_DjiCameraCommonHandler> c;
    std::optional<T_DjiCameraExposureMeteringHandler> m;
    std::optional<T_DjiCameraFocusHandler> f;
    std::optional<T_DjiCameraDigitalZoomHandler> dz;
    std::optional<T_DjiCameraOpticalZoomHandler> oz;
    std::optional<T_DjiCameraTapZoomHandler> tz;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return NOT_NOW;
        // A table registered or reset after this copy does not affect the call already in
        // progress.
        c = common, m = metering, f = focus, dz = digitalZoom, oz = opticalZoom, tz = tapZoom;
    }
    // Arguments first, then the table: a malformed call is refused before anything runs.
    auto need = [&](bool registered) -> T_DjiReturnCode { return !a.ok() ? BAD_ARGS : registered ? 0 : NOT_NOW; };
    T_DjiReturnCode rc = 0;
    // Setters read their arguments before calling need, so ok() can see that everything was used.
    // Getters call need straight away, so any argument byte sent to a getter makes it fail with
    // BAD_ARGS.
    switch (handler) {
    // Results are appended only when the handler returns 0. On failure out stays empty.
    case SDK_CAM_GET_SYSTEM_STATE: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        T_DjiCameraSystemState s {};
        if ((rc = c->GetSystemState(&s)) == 0)
            sdkPut(out, wireOf(s));
        return rc;
    }
    case SDK_CAM_SET_MODE: {
        auto mode = static_cast<E_DjiCameraMode>(a.get<uint8_t>());
        return (rc = need(c.has_value())) != 0 ? rc : c->SetMode(mode);
    }
    case SDK_CAM_GET_MODE: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        E_DjiCameraMode mode {};
        if ((rc = c->GetMode(&mode)) == 0)
            sdkPut(out, static_cast<uint8_t>(mode));
        return rc;
    }
    // These calls take no arguments, so they pass only with an empty argument payload.
    case SDK_CAM_START_RECORD_VIDEO: return (rc = need(c.has_value())) != 0 ? rc : c->StartRecordVideo();
    case SDK_CAM_STOP_RECORD_VIDEO: return (rc = need(c.has_value())) != 0 ? rc : c->StopRecordVideo();
    case SDK_CAM_START_SHOOT_PHOTO: return (rc = need(c.has_value())) != 0 ? rc : c->StartShootPhoto();
    case SDK_CAM_STOP_SHOOT_PHOTO: return (rc = need(c.has_value())) != 0 ? rc : c->StopShootPhoto();
    case SDK_CAM_SET_SHOOT_PHOTO_MODE: {
        auto mode = static_cast<E_DjiCameraShootPhotoMode>(a.get<uint8_t>());
        return (rc = need(c.has_value())) != 0 ? rc : c->SetShootPhotoMode(mode);
    }
    case SDK_CAM_GET_SHOOT_PHOTO_MODE: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        E_DjiCameraShootPhotoMode mode {};
        if ((rc = c->GetShootPhotoMode(&mode)) == 0)
            sdkPut(out, static_cast<uint8_t>(mode));
        return rc;
    }
    case SDK_CAM_SET_BURST_COUNT: {
        auto n = static_cast<E_DjiCameraBurstCount>(a.get<uint8_t>());
        return (rc = need(c.has_value())) != 0 ? rc : c->SetPhotoBurstCount(n);
    }
    case SDK_CAM_GET_BURST_COUNT: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        E_DjiCameraBurstCount n {};
        if ((rc = c->GetPhotoBurstCount(&n)) == 0)
            sdkPut(out, static_cast<uint8_t>(n));
        return rc;
    }
    case SDK_CAM_SET_INTERVAL: {
        auto w = a.get<SdkCameraInterval>();
        // The interval arrives as one whole struct, and its two fields are passed to the handler
        // in the order shown.
        return (rc = need(c.has_value())) != 0 ? rc : c->SetPhotoTimeIntervalSettings({w.captureCount, w.seconds});
    }
    case SDK_CAM_GET_INTERVAL: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        T_DjiCameraPhotoTimeIntervalSettings s {};
        if ((rc = c->GetPhotoTimeIntervalSettings(&s)) == 0)
            sdkPut(out, SdkCameraInterval {s.captureCount, s.timeIntervalSeconds});
        return rc;
    }
    case SDK_CAM_GET_SD_CARD_STATE: {
        if ((rc = need(c.has_value())) != 0)
            return rc;
        T_DjiCameraSDCardState s {};
        if ((rc = c->GetSDCardState(&s)) == 0)
            sdkPut(out, wireOf(s));
        return rc;
    }
    case SDK_CAM_FORMAT_SD_CARD: return (rc = need(c.has_value())) != 0 ? rc : c->FormatSDCard();
    case SDK_CAM_SET_METERING_MODE: {
        auto mode = static_cast<E_DjiCameraMeteringMode>(a.get<uint8_t>());
        return (rc = need(m.has_value())) != 0 ? rc : m->SetMeteringMode(mode);
    }
    case SDK_CAM_GET_METERING_MODE: {
        if ((rc = need(m.has_value())) != 0)
            return rc;
        E_DjiCameraMeteringMode mode {};
        if ((rc = m->GetMeteringMode(&mode)) == 0)
            sdkPut(out, static_cast<uint8_t>(mode));
        return rc;
    }
    case SDK_CAM_SET_SPOT_TARGET: {
        // A braced initializer evaluates its items left to right, so the first argument byte fills
        // the first member.
        T_DjiCameraSpotMeteringTarget t {a.get<uint8_t>(), a.get<uint8_t>()};
        return (rc = need(m.has_value())) != 0 ? rc : m->SetSpotMeteringTarget(t);
    }
    case SDK_CAM_GET_SPOT_TARGET: {
        if ((rc = need(m.has_value())) != 0)
            return rc;
        T_DjiCameraSpotMeteringTarget t {};
        if ((rc = m->GetSpotMeteringTarget(&t)) == 0)
            sdkPut(out, t);
        return rc;
    }
    case SDK_CAM_SET_FOCUS_MODE: {
        auto mode = static_cast<E_DjiCameraFocusMode>(a.get<uint8_t>());
        return (rc = need(f.has_value())) != 0 ? rc : f->SetFocusMode(mode);
    }
    case SDK_CAM_GET_FOCUS_MODE: {
        if ((rc = need(f.has_value())) != 0)
            return rc;
        E_DjiCameraFocusMode mode {};
        if ((rc = f->GetFocusMode(&mode)) == 0)
            sdkPut(out, static_cast<uint8_t>(mode));
        return rc;
    }
    case SDK_CAM_SET_FOCUS_TARGET: {
        // Left-to-right evaluation again: the first float fills the first member of the point.
        T_DjiCameraPointInScreen p {a.get<float>(), a.get<float>()};
        return (rc = need(f.has_value())) != 0 ? rc : f->SetFocusTarget(p);
    }
    case SDK_CAM_GET_FOCUS_TARGET: {
        if ((rc = need(f.has_value())) != 0)
            return rc;
        T_DjiCameraPointInScreen p {};
        if ((rc = f->GetFocusTarget(&p)) == 0)
            sdkPut(out, p);
        return rc;
    }
    case SDK_CAM_SET_FOCUS_ASSISTANT: {
        // Any nonzero byte counts as true. The two bytes fill the members in declaration order.
        T_DjiCameraFocusAssistantSettings s {a.get<uint8_t>() != 0, a.get<uint8_t>() != 0};
        return (rc = need(f.has_value())) != 0 ? rc : f->SetFocusAssistantSettings(s);
    }
    case SDK_CAM_GET_FOCUS_ASSISTANT: {
        if ((rc = need(f.has_value())) != 0)
            return rc;
        T_DjiCameraFocusAssistantSettings s {};
        if ((rc = f->GetFocusAssistantSettings(&s)) == 0) {
            // The getter writes MF first, then AF, one byte each.
            sdkPut(out, static_cast<uint8_t>(s.isEnabledMF));
            sdkPut(out, static_cast<uint8_t>(s.isEnabledAF));
        }
        return rc;
    }
    case SDK_CAM_SET_FOCUS_RING: {
        auto v = a.get<uint32_t>();
        return (rc = need(f.has_value())) != 0 ? rc : f->SetFocusRingValue(v);
    }
    // Both calls share this body, and handler picks which getter runs. Each answers one uint32_t.
    case SDK_CAM_GET_FOCUS_RING:
    case SDK_CAM_GET_FOCUS_RING_BOUND: {
        if ((rc = need(f.has_value())) != 0)
            return rc;
        uint32_t v = 0;
        rc = handler == SDK_CAM_GET_FOCUS_RING ? f->GetFocusRingValue(&v) : f->GetFocusRingValueUpperBound(&v);
        if (rc == 0)
            sdkPut(out, v);
        return rc;
    }
    case SDK_CAM_SET_DIGITAL_ZOOM: {
        auto v = a.get<float>();
        return (rc = need(dz.has_value())) != 0 ? rc : dz->SetDigitalZoomFactor(v);
    }
    case SDK_CAM_GET_DIGITAL_ZOOM: {
        if ((rc = need(dz.has_value())) != 0)
            return rc;
        float v = 0;
        if ((rc = dz->GetDigitalZoomFactor(&v)) == 0)
            sdkPut(out, v);
        return rc;
    }
    case SDK_CAM_SET_OPTICAL_FOCAL: {
        auto v = a.get<uint32_t>();
        return (rc = need(oz.has_value())) != 0 ? rc : oz->SetOpticalZoomFocalLength(v);
    }
    case SDK_CAM_GET_OPTICAL_FOCAL: {
        if ((rc = need(oz.has_value())) != 0)
            return rc;
        uint32_t v = 0;
        if ((rc = oz->GetOpticalZoomFocalLength(&v)) == 0)
            sdkPut(out, v);
        return rc;
    }
    case SDK_CAM_GET_OPTICAL_FACTOR: {
        if ((rc = need(oz.has_value())) != 0)
            return rc;
        float v = 0;
        if ((rc = oz->GetOpticalZoomFactor(&v)) == 0)
            sdkPut(out, v);
        return rc;
    }
    case SDK_CAM_GET_OPTICAL_SPEC: {
        if ((rc = need(oz.has_value())) != 0)
            return rc;
        T_DjiCameraOpticalZoomSpec s {};
        if ((rc = oz->GetOpticalZoomSpec(&s)) == 0)
            sdkPut(out, s);
        return rc;
    }
    case SDK_CAM_START_CONTINUOUS_ZOOM: {
        auto dir = static_cast<E_DjiCameraZoomDirection>(a.get<uint8_t>());
        auto speed = static_cast<E_DjiCameraZoomSpeed>(a.get<uint8_t>());
        return (rc = need(oz.has_value())) != 0 ? rc : oz->StartContinuousOpticalZoom(dir, speed);
    }
    case SDK_CAM_STOP_CONTINUOUS_ZOOM: return (rc = need(oz.has_value())) != 0 ? rc : oz->StopContinuousOpticalZoom();
    case SDK_CAM_GET_TAP_ZOOM_STATE: {
        if ((rc = need(tz.has_value())) != 0)
            return rc;
        T_DjiCameraTapZoomState s {};
        if ((rc = tz->GetTapZoomState(&s)) == 0) {
            sdkPut(out, static_cast<uint8_t>(s.zoomState));
            // zoomState is narrowed to a byte, but isGimbalMoving is written with its own type.
            sdkPut(out, s.isGimbalMoving);
        }
        return rc;
    }
    case SDK_CAM_SET_TAP_ZOOM_ENABLED: {
        bool on = a.get<uint8_t>() != 0;
        return (rc = need(tz.has_value())) != 0 ? rc : tz->SetTapZoomEnabled(on);
    }
    case SDK_CAM_GET_TAP_ZOOM_ENABLED: {
        if ((rc = need(tz.has_value())) != 0)
            return rc;
        bool on = false;
        if ((rc = tz->GetTapZoomEnabled(&on)) == 0)
            sdkPut(out, static_cast<uint8_t>(on));
        return rc;
    }
    case SDK_CAM_SET_TAP_ZOOM_MULTIPLIER: {
        auto v = a.get<uint8_t>();
        return (rc = need(tz.has_value())) != 0 ? rc : tz->SetTapZoomMultiplier(v);
    }
    case SDK_CAM_GET_TAP_ZOOM_MULTIPLIER: {
        if ((rc = need(tz.has_value())) != 0)
            return rc;
        uint8_t v = 0;
        if ((rc = tz->GetTapZoomMultiplier(&v)) == 0)
            sdkPut(out, v);
        return rc;
    }
    case SDK_CAM_TAP_ZOOM_AT_TARGET: {
        T_DjiCameraPointInScreen p {a.get<float>(), a.get<float>()};
        return (rc = need(tz.has_value())) != 0 ? rc : tz->TapZoomAtTarget(p);
    }
    // An unknown handler id gets NOT_FOUND before its arguments are looked at.
    default: return DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND;
    }
}

// onPush has already checked that the call header parses, so this read succeeds. The reply always
// carries the caller's token and the return code. Result bytes follow only when rc is 0, so a
// failed call's reply is the header alone. The result of the push is not checked.
void answer(std::span<const uint8_t> payload)
{
    SdkCameraCall call {};
    sdkGet(payload, 0, call);
    Args args(payload.subspan(sizeof call));
    std::vector<uint8_t> results;
    T_DjiReturnCode rc = dispatch(call.handler, args, results);
    std::vector<uint8_t> p;
    sdkPut(p, SdkCameraReturn {call.token, static_cast<uint32_t>(rc)});
    if (rc == 0)
        p.insert(p.end(), results.begin(), results.end());
    coreLink().push(SDK_SET_CAMERA, SDK_CAMERA_RETURN, p);
}

// The calls are answered on a worker of their own, never on the link's reader: a handler may take
// its time, and a reader that writes can meet an aircraft that is itself blocked writing to it.
std::mutex callsLock;
std::condition_variable callsChanged;
std::deque<std::vector<uint8_t>> calls;
ServiceThread callWorker;
// Caps the queue. onPush drops calls that arrive while 64 are waiting.
constexpr std::size_t CALLS_QUEUED_MAX = 64;

// The wait wakes every 200 ms even without a notification, so a stop request is seen promptly.
// Stop is checked before a call is taken, so calls still queued are left for cameraReset to clear.
// Calls are answered one at a time, in the order they arrived.
void callLoop(const StopToken &stop)
{
    for (;;) {
        std::vector<uint8_t> call;
        {
            std::unique_lock<std::mutex> g(callsLock);
            while (calls.empty() && !stop.stopRequested())
                callsChanged.wait_for(g, std::chrono::milliseconds(200));
            if (stop.stopRequested())
                return;
            call = std::move(calls.front());
            calls.pop_front();
        }
        answer(call);
    }
}

// Runs on the link's reader. It only checks the call and copies it into the queue. A call with the
// wrong cmdId, a short header or a full queue is logged and dropped, and no reply is ever pushed
// for it.
void onPush(const SdkFrameView &frame)
{
    SdkCameraCall call {};
    if (frame.header.cmdId != SDK_CAMERA_CALL || !sdkGet(frame.payload, 0, call)) {
        sdkCoreLog(1, "camera: a malformed call from the aircraft was dropped");
        return;
    }
    std::lock_guard<std::mutex> g(callsLock);
    if (calls.size() >= CALLS_QUEUED_MAX) {
        sdkCoreLog(1, "camera: too many calls waiting, one from the aircraft was dropped");
        return;
    }
    calls.emplace_back(frame.payload.begin(), frame.payload.end());
    callsChanged.notify_one();
}

} // namespace

// The worker is stopped first, so no answer runs while the state is cleared. Queued calls are then
// discarded, and finally the tables, the stream type and inited are reset under lock.
void cameraReset()
{
    callWorker.stop();
    {
        std::lock_guard<std::mutex> g(callsLock);
        calls.clear();
    }
    std::lock_guard<std::mutex> g(lock);
    inited = false;
    streamType.reset();
    common.reset(), metering.reset(), focus.reset();
    digitalZoom.reset(), opticalZoom.reset(), tapZoom.reset();
}

// The core must be started and the aircraft must accept SDK_CAMERA_INIT before inited is set. The
// worker is started only if it is not already running, so a repeated Init does not start a second
// one. The push handler goes in last. Calls that arrive before any table is registered are
// answered NOT_NOW.
T_DjiReturnCode DjiPayloadCamera_Init()
{
    if (!DjiCore_IsStarted())
        return NOT_NOW;
    T_DjiReturnCode rc = coreLink().request(SDK_SET_CAMERA, SDK_CAMERA_INIT, {});
    if (rc != 0)
        return rc;
    {
        std::lock_guard<std::mutex> g(lock);
        inited = true;
    }
    if (!callWorker.running())
        callWorker.start("", callLoop);
    coreLink().setPushHandler(SDK_SET_CAMERA, onPush);
    return 0;
}

// The push handler is removed first so no new calls are queued while cameraReset runs.
T_DjiReturnCode DjiPayloadCamera_DeInit()
{
    coreLink().setPushHandler(SDK_SET_CAMERA, nullptr);
    cameraReset();
    return 0;
}

// Each registration fails with NOT_NOW before Init, and the tables are cleared again by DeInit.
T_DjiReturnCode DjiPayloadCamera_RegCommonHandler(const T_DjiCameraCommonHandler *h) { return reg(common, h); }
T_DjiReturnCode DjiPayloadCamera_RegExposureMeteringHandler(const T_DjiCameraExposureMeteringHandler *h)
{
    return reg(metering, h);
}
T_DjiReturnCode DjiPayloadCamera_RegFocusHandler(const T_DjiCameraFocusHandler *h) { return reg(focus, h); }
T_DjiReturnCode DjiPayloadCamera_RegDigitalZoomHandler(const T_DjiCameraDigitalZoomHandler *h)
{
    return reg(digitalZoom, h);
}
T_DjiReturnCode DjiPayloadCamera_RegOpticalZoomHandler(const T_DjiCameraOpticalZoomHandler *h)
{
    return reg(opticalZoom, h);
}
T_DjiReturnCode DjiPayloadCamera_RegTapZoomHandler(const T_DjiCameraTapZoomHandler *h) { return reg(tapZoom, h); }

// Only the two H264 types are accepted. The lock is released during the request, and the type is
// stored only after the aircraft accepts it.
T_DjiReturnCode DjiPayloadCamera_SetVideoStreamType(E_DjiCameraVideoStreamType type)
{
    if (type != DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT && type != DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT)
        return BAD_ARGS;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited)
            return NOT_NOW;
    }
    std::vector<uint8_t> p;
    sdkPut(p, SdkVideoStreamType {static_cast<uint8_t>(type)});
    T_DjiReturnCode rc = coreLink().request(SDK_SET_CAMERA, SDK_CAMERA_STREAM_TYPE, p);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(lock);
        streamType = type;
    }
    return rc;
}

// Neither Init nor the core's state is checked; the request itself fails if the link is closed.
// The caller's ipAddr buffer must hold sizeof a.ip bytes, because that many bytes are copied and
// the last is forced to 0.
T_DjiReturnCode DjiPayloadCamera_GetVideoStreamRemoteAddress(char *ipAddr, uint16_t *port)
{
    if (!ipAddr || !port)
        return BAD_ARGS;
    std::vector<uint8_t> answer;
    T_DjiReturnCode rc = coreLink().request(SDK_SET_CAMERA, SDK_CAMERA_STREAM_ADDRESS, {}, &answer);
    if (rc != 0)
        return rc;
    SdkVideoAddress a {};
    if (!sdkGet(answer, 0, a))
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    std::memcpy(ipAddr, a.ip, sizeof a.ip);
    ipAddr[sizeof a.ip - 1] = 0;
    *port = a.port;
    return 0;
}

// len is a uint16_t, so at most 65535 bytes come in per call. They go out as pushes of at most
// SDK_FRAME_MAX_PAYLOAD bytes each: with a 1000-byte limit, 2500 bytes would go as 1000, 1000 and
// 500. The first failing push ends the call, and the chunks before it have already been sent.
T_DjiReturnCode DjiPayloadCamera_SendVideoStream(const uint8_t *data, uint16_t len)
{
    if (!data || len == 0)
        return BAD_ARGS;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!inited || !streamType)
            return NOT_NOW;
    }
    for (std::size_t at = 0; at < len; at += SDK_FRAME_MAX_PAYLOAD) {
        std::size_t n = std::min<std::size_t>(SDK_FRAME_MAX_PAYLOAD, len - at);
        T_DjiReturnCode rc = coreLink().push(SDK_SET_CAMERA, SDK_CAMERA_VIDEO, {data + at, n});
        if (rc != 0)
            return rc;
    }
    return 0;
}
