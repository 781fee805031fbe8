// The media side's start-up.
#include "camera_media.h"

#include "log.h"
#include "payload_camera.h"

T_DjiReturnCode DjiTest_CameraMediaInit()
{
    lg_printf(LG_LOG_INFO, "startup: the media library's handlers not built yet\n");
    // The live view runs whether or not the media library does.
    startCameraVideoTask();
    return 0;
}
