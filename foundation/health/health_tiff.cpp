// The per-capture snapshot of the sensor cache, and the records the metadata record points at.
#include "health.h"

#include "calibration.h"
#include "config.h"
#include "peripheral_cache.h"
#include "photo_records.h"

namespace {

// The calibration records the metadata record points at for the life of the process.
CAMERA_CALIBRATION_PARA calibrationRecords[CAMERA_BAND_NUM];

} // namespace

int getTiffInfo(CameraTiffInfo *info)
{
    if (!info)
        return -1;
    TiffLockGuard guard;
    info->tiff_comcu = peripheralCache.tiff_comcu;
    info->tiff_dls = peripheralCache.tiff_dls;
    info->rtk_info = peripheralCache.rtk_info;
    return 0;
}

int handTiffRecords(CameraTiffInfo *rec)
{
    if (!rec)
        return -1;
    getCameraInfo(&rec->camera_product_info);
    getCalibrationData(calibrationRecords);
    rec->pstCameraCalibrationParaDeliver = calibrationRecords;
    return 0;
}
