// Test captures for libgpucalc: a field with a road and a pond seen through six vignetted bands.
#include "capture.h"

#include "gpucalc_paths.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace gpucalc_test {

std::vector<float> correctionPlane(double x0, double y0, const double (&k)[7], double a0)
{
    std::vector<float> plane(gpucalc::PIXELS);
    for (int y = 0; y < gpucalc::HEIGHT; ++y) {
        for (int x = 0; x < gpucalc::WIDTH; ++x) {
            double r = std::hypot(x + 1 - x0, y + 1 - y0);
            double p = 0, rn = 1;
            for (double c : k) {
                p += c * rn;
                rn *= r;
            }
            plane[static_cast<size_t>(y) * gpucalc::WIDTH + x] = static_cast<float>(1.0 / (a0 / p));
        }
    }
    return plane;
}

Capture syntheticCapture(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> unit(0.0, 1.0);
    Capture cap;
    for (int s = 0; s < 6; ++s) {
        Band &b = cap[s];
        b.dark = static_cast<uint16_t>(3200 + 8 * (s - 2));
        const double k[7] = {1.0, 2.0e-5 * s, 1.03e-6, -2.1e-10, 0, 0, 0};
        const double a0 = 40.0 + 5.0 * s;
        b.plane = correctionPlane(636.25 + 3 * s, 482.0 - 2 * s, k, a0);
        const double c1 = 0.45 + 0.05 * s, c2 = 0.02, t = 1.2, g = 1.0;
        const double F = 1.0 / (c1 * t * g + c2);
        b.radianceFactor = static_cast<float>(F);
        // Signal above black for reflectance 1 at the vignetting centre, where P(r) = k0 = 1.
        const double full = 30000.0 + 3000.0 * s;
        // A board of reflectance 0.6 measures a radiance of 0.6 x full x (1 / a0) x F, so the
        // reflectance factor 0.6 / that radiance makes every pixel's result its true reflectance.
        b.reflectanceFactor = static_cast<float>(0.6 / (0.6 * full / a0 * F));

        // Vegetation is bright in the near infrared (the last two bands), water dark everywhere.
        b.raw.resize(gpucalc::PIXELS);
        for (int y = 0; y < gpucalc::HEIGHT; ++y) {
            for (int x = 0; x < gpucalc::WIDTH; ++x) {
                const size_t i = static_cast<size_t>(y) * gpucalc::WIDTH + x;
                double refl;
                if (std::hypot(x - 900.0, y - 300.0) < 120) {
                    refl = 0.0005; // pond: a few DN above black, noise takes many below
                } else if (std::abs(x - 0.4 * y - 300.0) < 25) {
                    refl = 0.25; // road
                } else {
                    refl = s >= 4 ? 0.45 + 0.05 * std::sin(x * 0.05) : 0.06 + 0.02 * std::sin(y * 0.03);
                }
                if (x > 1200 && y < 40) {
                    refl = 5.0; // a glint, saturating
                }
                const double vignetted = full * refl / (a0 * b.plane[i]); // light times 1 / P(r)
                const double noisy = b.dark + vignetted + unit(rng) * std::sqrt(4.0 * vignetted + 36.0);
                b.raw[i] = static_cast<uint16_t>(std::clamp(std::lround(noisy), 0L, 65535L));
            }
        }
    }
    return cap;
}

} // namespace gpucalc_test
