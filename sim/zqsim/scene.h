// The ground the six sensors look at: fields, bare soil, a road and a pond, each material with a
// known reflectance spectrum, plus patches laid on top (the hook for a grey reference board and
// its printed code). Owns the ground truth that tests check pixels against; not the light, the
// optics or the sensors (sensors.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Reflectance by wavelength: (nm, reflectance 0..1) points, ascending; linear in between, flat
// beyond the ends.
using Spectrum = std::vector<std::pair<double, double>>;
double spectrumAt(const Spectrum &s, double nm);

enum SceneMaterial : uint8_t {
    MAT_CROP = 0,   // dense healthy vegetation
    MAT_SPARSE = 1, // thin, stressed vegetation
    MAT_SOIL = 2,   // bare dry soil
    MAT_WATER = 3,
    MAT_ROAD = 4, // gravel track
    MAT_COUNT = 5,
};
const Spectrum &materialSpectrum(SceneMaterial m);

// A rectangle laid on the ground. Where `mask` (w * h, row-major) is non-zero the pixel takes
// `marked` instead of `surface`, so a board can carry dark code modules.
struct ScenePatch {
    std::string name; // for taking it away again
    int x = 0, y = 0, w = 0, h = 0;
    Spectrum surface;
    std::vector<uint8_t> mask;
    Spectrum marked;
};

class Scene {
public:
    static constexpr int WIDTH = 1280;
    static constexpr int HEIGHT = 960;

    Scene(); // the default survey ground

    void addPatch(ScenePatch p);
    // Takes away the patches of that name; false when there was none.
    bool removePatch(const std::string &name);
    void clearPatches();
    // Whether (x, y) lies on a patch.
    bool onPatch(int x, int y) const;
    // Bumped by every change, so renderers know to rebuild what they derived.
    uint64_t version() const { return version_; }

    SceneMaterial materialAt(int x, int y) const { return static_cast<SceneMaterial>(material_[idx(x, y)]); }
    // The true reflectance of pixel (x, y) at `nm` (material times its texture, or a patch).
    double reflectance(int x, int y, double nm) const;
    // The whole plane at `nm` into `out` (WIDTH * HEIGHT values).
    void fillBand(double nm, float *out) const;

private:
    static int idx(int x, int y) { return y * WIDTH + x; }
    std::vector<uint8_t> material_;
    std::vector<float> texture_; // multiplies the material's reflectance (crop rows, soil grain)
    std::vector<ScenePatch> patches_;
    uint64_t version_ = 1;
};
