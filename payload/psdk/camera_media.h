// The camera's media side for the pilot's application: so far the start-up that starts the live
// view's sending task; the media library's handlers (browsing, downloads, playback) come later.
#pragma once

#include "sdk_types.h"

// From the SDK start-up, after the camera: 0 (a task that cannot be created is logged).
T_DjiReturnCode DjiTest_CameraMediaInit();
