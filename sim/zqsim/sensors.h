// The six virtual sensors behind the FPGA: light from the scene under a sky irradiance, through
// each sensor's narrow-band filter and vignetting (the calibration file's model), exposed with the
// FPGA's integration time and gain, with black level and seeded shot and read noise, as 16-bit
// 1280 x 960 frames; the binned preview frame; and the automatic exposure's next setting. Owns the
// optics and the sensor physics; not threads, devices or registers (camera_head.h does that).
#pragma once

#include "scene.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int SENSOR_COUNT = 6;
constexpr int FRAME_WIDTH = 1280;
constexpr int FRAME_HEIGHT = 960;
constexpr int FRAME_PIXELS = FRAME_WIDTH * FRAME_HEIGHT;
constexpr int FRAME_BYTES = FRAME_PIXELS * 2; // 2,457,600
// The preview frame: sensors binned 3 x 3 into a 3 x 2 mosaic of 426 x 320 tiles (sensors 1-3 on
// top), inside the first 1280 x 640 samples of a frame-sized buffer; the rest is zero.
constexpr int PREVIEW_ROWS = 640;
constexpr int PREVIEW_BIN = 3;
constexpr int PREVIEW_TILE_W = FRAME_WIDTH / 3;            // 426
constexpr int PREVIEW_TILE_H = FRAME_HEIGHT / PREVIEW_BIN; // 320

// One sensor's vignetting model, radiometric response and black level from the calibration file.
// The model multiplies light at radius r from the centre (pixels counted from 1) by 1 / P(r). The
// camera takes radiance as (DN - dark) x P(r) / a0 / (c1 t g + c2), so a sensor whose signal grows
// as c1 t g + c2 (t in ms, g the gain factor) gives it the scene's radiance up to one constant per
// band, which the grey board's reference cancels.
struct SensorCalibration {
    double x0 = 640.5, y0 = 480.5;
    double k[7] = {1, 0, 0, 0, 0, 0, 0}; // new model: P = k0 + k1 r + ... + k6 r^6
    bool newModel = true;                // old model: P = 1 + k[1] r + ... + k[6] r^6
    uint16_t blackLevel = 3200;
    double c1 = 1.0, c2 = 0.0;         // radiometric coefficients of the model in use
    double correction(double r) const; // P(r)
    // The response's offset in ms of exposure at gain 1: c2 / c1 (0 without a usable c1).
    double exposureOffsetMs() const { return c1 > 0.0 ? c2 / c1 : 0.0; }
};

// Reads the six sections of a calibration file; a missing file or key keeps the defaults above.
// c1 and c2 come from RadiometricCalibration2/3, with the _new suffix under the new model.
// The model choice follows the file: the new one when any of its seven coefficients is non-zero.
// False when the file cannot be read.
bool loadSensorCalibration(const std::string &iniPath, std::array<SensorCalibration, SENSOR_COUNT> &out);

// Band-table row of a band code (highest set bit below 18) with its centre and width; false for 0.
bool bandOfCode(uint32_t code, int &nm, int &fwhm);

// The FPGA registers one capture depends on, taken at the trigger.
struct CaptureRegs {
    uint32_t channelMask = 0x3F;
    uint32_t modeCtrl = 0;  // bit 0 binning, bit 1 standby
    uint32_t funcState = 0; // bit 0 automatic exposure, bit 1 automatic gain
    std::array<uint32_t, SENSOR_COUNT> timeVal {}, gainVal {}, timeTop {}, minMean {}, maxMean {};
    bool binning() const { return modeCtrl & 1; }
    bool standby() const { return modeCtrl & 2; }
};

struct RenderedCapture {
    uint64_t number = 0;
    int frameCount = 0;
    std::vector<std::vector<uint16_t>> frames;  // frameCount used, each FRAME_PIXELS
    std::vector<int> sensorOfFrame;             // per frame; -1 for the preview
    std::array<double, SENSOR_COUNT> mean16 {}; // mean of each rendered sensor frame
    std::array<bool, SENSOR_COUNT> rendered {};
};

struct ExposureSetting {
    uint32_t timeVal, gainVal;
};

class SensorHead {
public:
    // `bandCodes` as the sensors report them (band-table bits).
    SensorHead(const Scene &scene, const std::array<SensorCalibration, SENSOR_COUNT> &cal,
               const std::array<uint32_t, SENSOR_COUNT> &bandCodes);

    void setSkyIrradiance(double wattsPerM2) { sky_ = wattsPerM2; }
    double skyIrradiance() const { return sky_; }
    void setNoise(bool on) { noise_ = on; }
    bool noise() const { return noise_; }
    void setSeed(uint64_t seed) { seed_ = seed; }
    uint64_t seed() const { return seed_; }

    // Rebuilds the per-band light planes when the scene has changed since the last call.
    void refresh();

    // Frames of capture `number`: the enabled sensors in sensor order, then the preview frame
    // while binning is on. The noise depends only on the seed, the number and the sensor.
    void render(const CaptureRegs &regs, uint64_t number, RenderedCapture &out) const;

    // Signal above black, DN, of a pixel with `light` (the plane value) for sensor `s` at an
    // integration time of `timeVal` units and gain grade `gainVal`, before noise and clipping:
    // proportional to c1 t g + c2 of the calibration file.
    double signalScale(int s, uint32_t timeVal, uint32_t gainVal) const;
    // The light plane of sensor `s`: scene reflectance times vignetting, per pixel.
    const std::vector<float> &lightPlane(int s) const { return light_[s]; }
    const SensorCalibration &calibration(int s) const { return cal_[s]; }
    int bandNm(int s) const { return nm_[s]; }

    // The automatic exposure's setting for the next frame of sensor `s` after one of mean16:
    // aims at the middle of the registers' window of global means (8-bit scale; 32..80 when
    // unset), acting only outside the middle quarter of the window, at most x4 per frame; time
    // first up to TIME_TOP, then the gain grade (up to x8) when automatic gain is on.
    static ExposureSetting autoExposure(const CaptureRegs &regs, int s, double mean16, uint16_t black);

private:
    void renderSensor(const CaptureRegs &regs, uint64_t number, int s, uint16_t *out, double &mean) const;

    const Scene &scene_;
    std::array<SensorCalibration, SENSOR_COUNT> cal_;
    std::array<int, SENSOR_COUNT> nm_ {}, fwhm_ {};
    std::array<std::vector<float>, SENSOR_COUNT> light_;
    uint64_t sceneVersion_ = 0;
    double sky_ = 800.0;
    bool noise_ = true;
    uint64_t seed_ = 1;
};

// The preview mosaic from a capture's sensor frames (null for a sensor not in the capture).
void binPreview(const std::array<const uint16_t *, SENSOR_COUNT> &frames, uint16_t *out);
