// The virtual ground: materials laid out on a 1280 x 960 view, their spectra, and patches.
#include "scene.h"

#include <algorithm>
#include <cmath>

namespace {

// Typical field spectra: vegetation with its red trough and red-edge rise, soil rising slowly
// towards the infrared, water dark and darker in the infrared.
const Spectrum SPECTRA[MAT_COUNT] = {
    {{400, 0.040},
     {450, 0.045},
     {500, 0.070},
     {550, 0.110},
     {600, 0.070},
     {660, 0.045},
     {680, 0.045},
     {700, 0.120},
     {720, 0.250},
     {750, 0.420},
     {800, 0.470},
     {850, 0.480},
     {950, 0.470}},
    {{400, 0.060},
     {450, 0.070},
     {500, 0.090},
     {550, 0.120},
     {600, 0.110},
     {660, 0.100},
     {700, 0.160},
     {720, 0.220},
     {750, 0.300},
     {800, 0.330},
     {850, 0.340},
     {950, 0.340}},
    {{400, 0.080},
     {450, 0.100},
     {500, 0.120},
     {550, 0.140},
     {600, 0.170},
     {660, 0.200},
     {700, 0.220},
     {750, 0.240},
     {800, 0.260},
     {850, 0.270},
     {950, 0.280}},
    {{400, 0.060},
     {450, 0.060},
     {500, 0.055},
     {550, 0.050},
     {600, 0.035},
     {660, 0.025},
     {700, 0.020},
     {750, 0.015},
     {800, 0.012},
     {850, 0.010},
     {950, 0.008}},
    {{400, 0.180}, {500, 0.200}, {600, 0.220}, {700, 0.240}, {800, 0.250}, {950, 0.260}},
};

constexpr double PI = 3.14159265358979323846;

} // namespace

// Interpolates linearly between the two points around `nm`. For example, the first (vegetation)
// spectrum at 710 nm lies between 700 (0.120) and 720 (0.250), so f = 0.5 and the result is 0.185.
// An empty spectrum gives 0. Below the first point or beyond the last, the end value holds. A
// repeated wavelength never reaches the division, because the earlier point already matched.
double spectrumAt(const Spectrum &s, double nm)
{
    if (s.empty())
        return 0.0;
    if (nm <= s.front().first)
        return s.front().second;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (nm <= s[i].first) {
            double f = (nm - s[i - 1].first) / (s[i].first - s[i - 1].first);
            return s[i - 1].second + f * (s[i].second - s[i - 1].second);
        }
    }
    return s.back().second;
}

// SPECTRA rows follow the enum order: crop, sparse, soil, water, road. Any value at or above
// MAT_COUNT falls back to the soil spectrum rather than reading past the table.
const Spectrum &materialSpectrum(SceneMaterial m) { return SPECTRA[m < MAT_COUNT ? m : MAT_SOIL]; }

Scene::Scene() : material_(WIDTH * HEIGHT), texture_(WIDTH * HEIGHT)
{
    // Each pixel starts as textured soil, and later tests override earlier ones. Crop takes the
    // top-left, sparse vegetation the top-right, the road crosses both, and the pond overrides
    // everything, road included.
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            SceneMaterial m = MAT_SOIL;
            double t = 1.0 + 0.05 * std::sin(x / 37.0) * std::sin(y / 23.0); // soil grain
            if (x < 700 && y < 500) {
                m = MAT_CROP;
                // Crop rows repeat every 14 pixels across x, varying the brightness by ±12%.
                t = 1.0 + 0.12 * std::sin(2 * PI * x / 14.0); // crop rows
            } else if (x >= 700 && y < 430) {
                m = MAT_SPARSE;
                t = 1.0 + 0.08 * std::sin(2 * PI * (x + y) / 20.0);
            }
            // The road is a 32-pixel-tall diagonal band around y = 470 + 0.12 x. At x = 1000 it is
            // centred on y = 590.
            if (std::fabs(y - (470.0 + 0.12 * x)) < 16.0) {
                m = MAT_ROAD;
                t = 1.0;
            }
            // The pond is an ellipse centred at (960, 740) with half-axes of 170 by 110 pixels.
            // Road and water get texture 1, so they show their bare spectra.
            double ex = (x - 960.0) / 170.0, ey = (y - 740.0) / 110.0;
            if (ex * ex + ey * ey < 1.0) {
                m = MAT_WATER;
                t = 1.0;
            }
            material_[idx(x, y)] = m;
            texture_[idx(x, y)] = static_cast<float>(t);
        }
    }
}

void Scene::addPatch(ScenePatch p)
{
    patches_.push_back(std::move(p));
    // The bump tells each SensorHead::refresh that its light planes are stale.
    ++version_;
}

bool Scene::removePatch(const std::string &name)
{
    // Every patch with that name goes, not just the first. When none matches, the version is left
    // alone, so renderers keep their planes.
    auto gone = std::remove_if(patches_.begin(), patches_.end(), [&](const ScenePatch &p) { return p.name == name; });
    if (gone == patches_.end())
        return false;
    patches_.erase(gone, patches_.end());
    ++version_;
    return true;
}

// Checks the patch rectangles only, whatever their masks say. Coordinates outside the scene are
// allowed here.
bool Scene::onPatch(int x, int y) const
{
    for (const ScenePatch &p : patches_)
        if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h)
            return true;
    return false;
}

void Scene::clearPatches()
{
    patches_.clear();
    ++version_;
}

double Scene::reflectance(int x, int y, double nm) const
{
    // The search runs from the last added patch backwards, so the newest overlapping patch wins.
    // This matches fillBand, where later patches overwrite earlier ones.
    for (auto it = patches_.rbegin(); it != patches_.rend(); ++it) {
        const ScenePatch &p = *it;
        if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h) {
            // The mask is row-major within the patch. A mask shorter than w * h leaves its missing
            // pixels unmarked, showing `surface`.
            std::size_t k = static_cast<std::size_t>((y - p.y) * p.w + (x - p.x));
            bool marked = k < p.mask.size() && p.mask[k];
            // Patch pixels take their spectrum as is, without the ground texture.
            return spectrumAt(marked ? p.marked : p.surface, nm);
        }
    }
    // (x, y) must lie inside WIDTH x HEIGHT, since idx does no bounds check on the plane vectors.
    return spectrumAt(materialSpectrum(materialAt(x, y)), nm) * texture_[idx(x, y)];
}

void Scene::fillBand(double nm, float *out) const
{
    // Each material's spectrum is evaluated once per band, so the per-pixel loop is a table lookup
    // times the texture.
    float refl[MAT_COUNT];
    for (int m = 0; m < MAT_COUNT; ++m)
        refl[m] = static_cast<float>(spectrumAt(SPECTRA[m], nm));
    for (int i = 0; i < WIDTH * HEIGHT; ++i)
        out[i] = refl[material_[i]] * texture_[i];
    for (const ScenePatch &p : patches_) {
        float surface = static_cast<float>(spectrumAt(p.surface, nm));
        float marked = static_cast<float>(spectrumAt(p.marked, nm));
        // The patch is clipped to the plane, but k is still measured from the unclipped origin, so
        // the mask stays aligned. For a patch at x = -10, pixel column 0 uses mask column 10.
        for (int y = std::max(p.y, 0); y < std::min(p.y + p.h, HEIGHT); ++y) {
            for (int x = std::max(p.x, 0); x < std::min(p.x + p.w, WIDTH); ++x) {
                std::size_t k = static_cast<std::size_t>((y - p.y) * p.w + (x - p.x));
                out[idx(x, y)] = k < p.mask.size() && p.mask[k] ? marked : surface;
            }
        }
    }
}
