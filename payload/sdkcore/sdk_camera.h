// The SDK core's payload camera: the handler tables a camera registers, which the pilot's
// application calls through the aircraft (each call crosses the link as a push and its answer
// comes back the same way), the live-view stream's format and address, and the live-view bytes
// themselves. The handlers run on the link's reader task, one call at a time.
#pragma once

#include "sdk_types.h"

#include <cstdint>

typedef enum {
    DJI_CAMERA_MODE_SHOOT_PHOTO = 0,
    DJI_CAMERA_MODE_RECORD_VIDEO = 1,
    DJI_CAMERA_MODE_PLAYBACK = 2,
} E_DjiCameraMode;

typedef enum {
    DJI_CAMERA_SHOOTING_PHOTO_IDLE = 0,
    DJI_CAMERA_SHOOTING_SINGLE_PHOTO = 1,
    DJI_CAMERA_SHOOTING_BURST_PHOTO = 2,
    DJI_CAMERA_SHOOTING_INTERVAL_PHOTO = 6,
} E_DjiCameraShootingState;

typedef enum {
    DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE = 1,
    DJI_CAMERA_SHOOT_PHOTO_MODE_BURST = 4,
    DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL = 6,
} E_DjiCameraShootPhotoMode;

typedef enum {
    DJI_CAMERA_BURST_COUNT_2 = 2,
    DJI_CAMERA_BURST_COUNT_3 = 3,
    DJI_CAMERA_BURST_COUNT_5 = 5,
    DJI_CAMERA_BURST_COUNT_7 = 7,
    DJI_CAMERA_BURST_COUNT_10 = 10,
    DJI_CAMERA_BURST_COUNT_14 = 14,
} E_DjiCameraBurstCount;

typedef enum {
    DJI_CAMERA_METERING_MODE_CENTER = 0,
    DJI_CAMERA_METERING_MODE_AVERAGE = 1,
    DJI_CAMERA_METERING_MODE_SPOT = 2,
} E_DjiCameraMeteringMode;

typedef enum {
    DJI_CAMERA_FOCUS_MODE_MANUAL = 0,
    DJI_CAMERA_FOCUS_MODE_AUTO = 1,
} E_DjiCameraFocusMode;

typedef enum {
    DJI_CAMERA_ZOOM_DIRECTION_OUT = 0,
    DJI_CAMERA_ZOOM_DIRECTION_IN = 1,
} E_DjiCameraZoomDirection;

// The continuous zoom's speeds: the focal length moves by (speed - 71) x 5 per 100 ms.
typedef enum {
    DJI_CAMERA_ZOOM_SPEED_SLOWEST = 72,
    DJI_CAMERA_ZOOM_SPEED_SLOW = 73,
    DJI_CAMERA_ZOOM_SPEED_MODERATELY_SLOW = 74,
    DJI_CAMERA_ZOOM_SPEED_NORMAL = 75,
    DJI_CAMERA_ZOOM_SPEED_MODERATELY_FAST = 76,
    DJI_CAMERA_ZOOM_SPEED_FAST = 77,
    DJI_CAMERA_ZOOM_SPEED_FASTEST = 78,
} E_DjiCameraZoomSpeed;

typedef enum {
    DJI_CAMERA_TAP_ZOOM_STATE_IDLE = 0,
    DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_IN = 1,
    DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_OUT = 2,
    DJI_CAMERA_TAP_ZOOM_STATE_ZOOM_LIMITED = 3,
} E_DjiCameraTapZoomState;

typedef enum {
    DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT = 0,
    DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT = 1,
} E_DjiCameraVideoStreamType;

typedef struct {
    E_DjiCameraMode cameraMode;
    E_DjiCameraShootingState shootingState;
    bool isStoring;
    bool isShootingIntervalStart;
    uint16_t currentPhotoShootingIntervalTimeInSeconds; // countdown to the next interval shot
    uint16_t currentPhotoShootingIntervalCount;         // interval shots left
    bool isRecording;
    uint16_t currentVideoRecordingTimeInSeconds;
    bool isOverheating;
    bool hasError;
} T_DjiCameraSystemState;

typedef struct {
    bool isInserted;
    bool isVerified;
    bool isInitializing;
    bool isReadOnly;
    bool isFormatting;
    bool isFull;
    bool isInvalidFormat;
    bool hasError;
    uint32_t totalSpaceInMB;
    uint32_t remainSpaceInMB;
    uint32_t availableCaptureCount;
    uint32_t availableRecordingTimeInSeconds;
} T_DjiCameraSDCardState;

typedef struct {
    uint8_t captureCount;         // 255: without end
    uint16_t timeIntervalSeconds; // between two shots
} T_DjiCameraPhotoTimeIntervalSettings;

typedef struct {
    uint8_t col;
    uint8_t row;
} T_DjiCameraSpotMeteringTarget;

// A point on the live view, 0..1 from the top left.
typedef struct {
    float focusX;
    float focusY;
} T_DjiCameraPointInScreen;

typedef struct {
    bool isEnabledMF;
    bool isEnabledAF;
} T_DjiCameraFocusAssistantSettings;

typedef struct {
    uint16_t maxFocalLength; // 0.1 mm
    uint16_t minFocalLength;
    uint16_t focalLengthStep;
} T_DjiCameraOpticalZoomSpec;

typedef struct {
    E_DjiCameraTapZoomState zoomState;
    int8_t isGimbalMoving;
} T_DjiCameraTapZoomState;

typedef uint8_t T_DjiCameraTapZoomMultiplier;

typedef struct {
    T_DjiReturnCode (*GetSystemState)(T_DjiCameraSystemState *systemState);
    T_DjiReturnCode (*SetMode)(E_DjiCameraMode mode);
    T_DjiReturnCode (*GetMode)(E_DjiCameraMode *mode);
    T_DjiReturnCode (*StartRecordVideo)();
    T_DjiReturnCode (*StopRecordVideo)();
    T_DjiReturnCode (*StartShootPhoto)();
    T_DjiReturnCode (*StopShootPhoto)();
    T_DjiReturnCode (*SetShootPhotoMode)(E_DjiCameraShootPhotoMode mode);
    T_DjiReturnCode (*GetShootPhotoMode)(E_DjiCameraShootPhotoMode *mode);
    T_DjiReturnCode (*SetPhotoBurstCount)(E_DjiCameraBurstCount burstCount);
    T_DjiReturnCode (*GetPhotoBurstCount)(E_DjiCameraBurstCount *burstCount);
    T_DjiReturnCode (*SetPhotoTimeIntervalSettings)(T_DjiCameraPhotoTimeIntervalSettings settings);
    T_DjiReturnCode (*GetPhotoTimeIntervalSettings)(T_DjiCameraPhotoTimeIntervalSettings *settings);
    T_DjiReturnCode (*GetSDCardState)(T_DjiCameraSDCardState *sdCardState);
    T_DjiReturnCode (*FormatSDCard)();
} T_DjiCameraCommonHandler;

typedef struct {
    T_DjiReturnCode (*SetMeteringMode)(E_DjiCameraMeteringMode mode);
    T_DjiReturnCode (*GetMeteringMode)(E_DjiCameraMeteringMode *mode);
    T_DjiReturnCode (*SetSpotMeteringTarget)(T_DjiCameraSpotMeteringTarget target);
    T_DjiReturnCode (*GetSpotMeteringTarget)(T_DjiCameraSpotMeteringTarget *target);
} T_DjiCameraExposureMeteringHandler;

typedef struct {
    T_DjiReturnCode (*SetFocusMode)(E_DjiCameraFocusMode mode);
    T_DjiReturnCode (*GetFocusMode)(E_DjiCameraFocusMode *mode);
    T_DjiReturnCode (*SetFocusTarget)(T_DjiCameraPointInScreen target);
    T_DjiReturnCode (*GetFocusTarget)(T_DjiCameraPointInScreen *target);
    T_DjiReturnCode (*SetFocusAssistantSettings)(T_DjiCameraFocusAssistantSettings settings);
    T_DjiReturnCode (*GetFocusAssistantSettings)(T_DjiCameraFocusAssistantSettings *settings);
    T_DjiReturnCode (*SetFocusRingValue)(uint32_t value);
    T_DjiReturnCode (*GetFocusRingValue)(uint32_t *value);
    T_DjiReturnCode (*GetFocusRingValueUpperBound)(uint32_t *value);
} T_DjiCameraFocusHandler;

typedef struct {
    T_DjiReturnCode (*SetDigitalZoomFactor)(float factor);
    T_DjiReturnCode (*GetDigitalZoomFactor)(float *factor);
} T_DjiCameraDigitalZoomHandler;

typedef struct {
    T_DjiReturnCode (*SetOpticalZoomFocalLength)(uint32_t focalLength);
    T_DjiReturnCode (*GetOpticalZoomFocalLength)(uint32_t *focalLength);
    T_DjiReturnCode (*GetOpticalZoomFactor)(float *factor);
    T_DjiReturnCode (*GetOpticalZoomSpec)(T_DjiCameraOpticalZoomSpec *spec);
    T_DjiReturnCode (*StartContinuousOpticalZoom)(E_DjiCameraZoomDirection direction, E_DjiCameraZoomSpeed speed);
    T_DjiReturnCode (*StopContinuousOpticalZoom)();
} T_DjiCameraOpticalZoomHandler;

typedef struct {
    T_DjiReturnCode (*GetTapZoomState)(T_DjiCameraTapZoomState *state);
    T_DjiReturnCode (*SetTapZoomEnabled)(bool enabledFlag);
    T_DjiReturnCode (*GetTapZoomEnabled)(bool *enabledFlag);
    T_DjiReturnCode (*SetTapZoomMultiplier)(uint8_t multiplier);
    T_DjiReturnCode (*GetTapZoomMultiplier)(uint8_t *multiplier);
    T_DjiReturnCode (*TapZoomAtTarget)(T_DjiCameraPointInScreen target);
} T_DjiCameraTapZoomHandler;

// Announces the camera to the aircraft. 0; 228 before DjiCore_Init; 224 without an answer.
T_DjiReturnCode DjiPayloadCamera_Init();
// Forgets the registered tables and the stream type (the aircraft's calls are refused with 228).
T_DjiReturnCode DjiPayloadCamera_DeInit();
// Each table is copied; a missing table or a null function is refused with 227, and 228 before
// DjiPayloadCamera_Init. A call to a function that is not registered is answered with 228.
T_DjiReturnCode DjiPayloadCamera_RegCommonHandler(const T_DjiCameraCommonHandler *handler);
T_DjiReturnCode DjiPayloadCamera_RegExposureMeteringHandler(const T_DjiCameraExposureMeteringHandler *handler);
T_DjiReturnCode DjiPayloadCamera_RegFocusHandler(const T_DjiCameraFocusHandler *handler);
T_DjiReturnCode DjiPayloadCamera_RegDigitalZoomHandler(const T_DjiCameraDigitalZoomHandler *handler);
T_DjiReturnCode DjiPayloadCamera_RegOpticalZoomHandler(const T_DjiCameraOpticalZoomHandler *handler);
T_DjiReturnCode DjiPayloadCamera_RegTapZoomHandler(const T_DjiCameraTapZoomHandler *handler);

// The live view's format, told to the aircraft (which splits the stream into pictures by it).
T_DjiReturnCode DjiPayloadCamera_SetVideoStreamType(E_DjiCameraVideoStreamType videoStreamType);
// Where the aircraft receives the live view (for the log).
T_DjiReturnCode DjiPayloadCamera_GetVideoStreamRemoteAddress(char *ipAddr, uint16_t *port);
// Hands `len` bytes of the live view to the aircraft: 0 accepted; 227 for no bytes; 228 before the
// stream type is set; 236 when the line does not take them (the caller tries again later).
T_DjiReturnCode DjiPayloadCamera_SendVideoStream(const uint8_t *data, uint16_t len);
