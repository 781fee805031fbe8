// The camera as the drone sees it: the SDK camera's handler tables (state, storage, shooting,
// and the remembered metering, focus, zoom and tap-zoom values of a camera that has none of that
// hardware), the camera task that refreshes the storage figures and turns the pilot's shutter,
// burst and interval requests into captures, and the live-view task that sends each encoded
// preview picture to the aircraft.
#pragma once

#include "sdk_camera.h"
#include "storage.h"

#include <cstdint>
#include <functional>

// What the camera reaches outside the payload layer; start-up sets them before the SDK starts.
struct PayloadCameraPorts {
    // One capture of every band (the capture arbitration, as a single shot from the aircraft).
    std::function<void()> triggerSingle;
    // The health monitor's newest storage figures.
    std::function<void(SDStatus *)> storage;
    // Starts an SD format without waiting for it.
    std::function<void()> beginFormat;
    // The encoder's ring: the next finished picture file (null when none), and moving past it.
    std::function<const char *()> nextPreviewFile;
    std::function<void()> previewFileDone;
    // Turns the gimbal toward a tap-zoom target on the adapter type given; 0 or the SDK's code.
    std::function<T_DjiReturnCode(int adapterType, T_DjiCameraPointInScreen target)> rotateGimbal;
    // OSAL milliseconds (the tap zoom's 2 s).
    std::function<uint32_t()> nowMs;
};
// Unset members fall back to the camera's own (the storage readings, the SD format, the OSAL clock);
// without a trigger or a ring the shots and pictures go nowhere.
void setPayloadCameraPorts(PayloadCameraPorts ports);

// From the SDK start-up: registers the tables, starts "user_camera_task" and chooses the live
// view's format by aircraft. 0 or the failing step's code (each logged).
T_DjiReturnCode DjiTest_CameraInit();
T_DjiReturnCode DjiTest_CameraGetMode(E_DjiCameraMode *mode);
// 228 until the initialisation has finished.
T_DjiReturnCode DjiTest_CameraGetVideoStreamType(E_DjiCameraVideoStreamType *type);
bool DjiTest_CameraIsInited();
// 10..300 optical with digital 1.0, above 300 optical 300 and digital target / 300; below 10
// logs and returns 257.
T_DjiReturnCode DjiTest_CameraHybridZoom(uint32_t focalLength);

// Sends one encoded picture as the live view (6 bytes of access-unit delimiter behind it in the
// SDK's format), in pieces of at most 65,000 bytes, retrying a refused piece every 100 ms until it
// is taken or the calling task is stopped. `frame` must have room for 6 bytes behind `len`.
T_DjiReturnCode DjiPayloadCamera_SendVideoFrame(uint8_t *frame, uint32_t len);
// The live-view task body ("user_camera_media_task").
void *UserCameraMedia_SendVideoTask(void *arg);
// Creates the live-view task (the media side's start-up).
T_DjiReturnCode startCameraVideoTask();

// The camera task's handlers, for tests; the task calls them every 10 ms.
const T_DjiCameraCommonHandler &payloadCameraCommonHandler();
const T_DjiCameraExposureMeteringHandler &payloadCameraMeteringHandler();
const T_DjiCameraFocusHandler &payloadCameraFocusHandler();
const T_DjiCameraDigitalZoomHandler &payloadCameraDigitalZoomHandler();
const T_DjiCameraOpticalZoomHandler &payloadCameraOpticalZoomHandler();
const T_DjiCameraTapZoomHandler &payloadCameraTapZoomHandler();
// One 10 ms step of the camera task.
void payloadCameraStep();
// One pass of the live-view task: sends the next finished picture, if any. True when a file was
// taken from the ring (sent or skipped).
bool payloadCameraSendNextPicture();
// Back to the state before DjiTest_CameraInit (tests, and the SDK's stop).
void resetPayloadCamera();
// Pictures sent and skipped by the live-view task since the reset.
struct PayloadVideoStats {
    uint64_t sent = 0;
    uint64_t skipped = 0;
};
PayloadVideoStats payloadVideoStats();
