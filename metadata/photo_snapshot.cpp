// Photo writer, the capture snapshot: the per-capture record a picture points at, the band's
// calibration record inside it, and the band's light-sensor irradiances.
#include "photo_internal.h"

#include "log.h"

#include <mutex>

// A band's DLS spectral channel by wavelength / 10; every index not listed gives channel 0.
const uint8_t SPECTRUM_MAP[100] = {
    0,  0, 0,  0, 0,  0,  0, 0, 0,  0, // 0..9
    0,  0, 0,  0, 0,  0,  0, 0, 0,  0, // 10..19
    0,  0, 0,  0, 0,  0,  0, 0, 0,  0, // 20..29
    0,  0, 0,  0, 0,  0,  0, 0, 0,  0, // 30..39
    0,  0, 0,  0, 0,  2,  0, 0, 0,  3, // 40..49: 450 nm, 490 nm
    0,  0, 0,  5, 0,  6,  0, 6, 0,  0, // 50..59: 530, 550, 570 nm
    0,  8, 0,  0, 0,  9,  9, 0, 10, 0, // 60..69: 610, 650, 660, 680 nm
    0,  0, 12, 0, 0,  13, 0, 0, 13, 0, // 70..79: 720, 750, 780 nm
    14, 0, 0,  0, 15, 0,  0, 0, 0,  0, // 80..89: 800, 840 nm
    16, 0, 0,  0, 17, 0,  0, 0, 0,  0, // 90..99: 900, 940 nm
};

namespace {

constexpr unsigned NM_PER_MAP_STEP = 10;

std::once_flag calibrationWarned;

} // namespace

namespace photo {

const CameraTiffInfo *snapshotOf(const m_picData *pic)
{
    return pic ? static_cast<const CameraTiffInfo *>(pic->tiff) : nullptr;
}

const CAMERA_CALIBRATION_PARA &calibrationOf(const m_picData *pic)
{
    static const CAMERA_CALIBRATION_PARA none {};
    const CameraTiffInfo *info = snapshotOf(pic);
    if (info && info->pstCameraCalibrationParaDeliver && pic->iPhotoCaptureId < CAMERA_BAND_NUM)
        return info->pstCameraCalibrationParaDeliver[pic->iPhotoCaptureId];
    // Without calibration records the picture is still worth keeping, with zero coefficients.
    std::call_once(calibrationWarned,
                   [] { lg_printf(LG_LOG_WARNIG, "photo metadata: no calibration records, writing zeros\n"); });
    return none;
}

void bandIrradiance(const m_picData *pic, float &raw, float &adapted)
{
    const m_dls_info &dls = snapshotOf(pic)->tiff_dls;
    unsigned idx = pic->iWaveLength / NM_PER_MAP_STEP;
    unsigned channel = idx < sizeof SPECTRUM_MAP ? SPECTRUM_MAP[idx] : 0;
    raw = dls.dls_irradiance[channel];
    adapted = pic->iPhotoCaptureId < CAMERA_BAND_NUM ? dls.dlsAdaptIrradiance[pic->iPhotoCaptureId] : 0.0f;
}

} // namespace photo
