// A six-band capture as the camera hands it to libgpucalc, drawn at test time: 16-bit frames over
// a black level near 3200 with shot and read noise (dark water under the black level, a few
// saturated pixels), each band's correction plane from the calibration file's vignetting model,
// and radiance and reflectance factors of a plausible calibration.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace gpucalc_test {

struct Band {
    std::vector<uint16_t> raw;   // 1280 x 960, row-major
    std::vector<float> plane;    // P(r) / a0 per pixel
    uint16_t dark = 0;           // black level, DN
    float radianceFactor = 0;    // F = 1 / (c1 t g + c2)
    float reflectanceFactor = 0; // R = board reflectance / board radiance
};

using Capture = std::array<Band, 6>;

// The same capture for the same seed.
Capture syntheticCapture(uint32_t seed = 1);

// The correction plane of the new vignetting model: P(r) = k0 + k1 r + ... + k6 r^6 with r from
// (x0, y0), pixels counted from 1, divided by a0.
std::vector<float> correctionPlane(double x0, double y0, const double (&k)[7], double a0);

} // namespace gpucalc_test
