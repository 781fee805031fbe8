// Virtual sensor physics: light planes per band, exposure, noise, the preview mosaic and the
// automatic exposure.
#include "sensors.h"

#include "ini_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double PI = 3.14159265358979323846;

// Both tables are indexed by the bit position of a band code, as bandOfCode maps it.
const int BAND_NM[18] = {410, 450, 490, 530, 555, 570, 610, 650, 660, 680, 720, 750, 780, 800, 840, 900, 720, 940};
const int BAND_FWHM[18] = {35, 30, 25, 27, 27, 32, 30, 27, 22, 25, 10, 10, 13, 35, 30, 35, 15, 30};

// Ground-level sunlight per nm at 1000 W/m^2 (global), with the water bands near 720 and 940 nm.
const Spectrum SOLAR = {{400, 1.10}, {450, 1.55}, {500, 1.55}, {550, 1.52}, {600, 1.48}, {650, 1.40}, {700, 1.30},
                        {720, 1.10}, {750, 1.25}, {800, 1.12}, {850, 0.98}, {900, 0.75}, {940, 0.30}, {1000, 0.75}};
// Relative quantum efficiency of the silicon sensors.
const Spectrum QE = {{400, 0.55}, {450, 0.75}, {500, 0.88}, {550, 0.95}, {600, 0.92}, {650, 0.85},
                     {700, 0.75}, {750, 0.62}, {800, 0.50}, {850, 0.40}, {900, 0.30}, {950, 0.20}};

// DN per (W/m^2/sr/nm x ms) for a 30 nm filter at full quantum efficiency and gain 1: a bright
// day gives the automatic exposure times of about a millisecond.
constexpr double RESPONSIVITY = 2.2e5;
// One time unit is 0.024 ms, so the 16-bit ceiling TIME_MAX (65535) is about 1572.8 ms.
constexpr double TIME_UNIT_MS = 0.024;
constexpr uint32_t TIME_MAX = 0xFFFF;

// Standard normal values at evenly spaced quantiles: a noise sample is one random index.
struct GaussTable {
    float v[4096];
    // Each entry is the normal quantile at the midpoint (i + 0.5) / 4096. The 4096 entries are
    // addressed by 12 random bits in renderSensor.
    GaussTable()
    {
        // Inverse normal CDF by bisection on erfc: exact enough and reproducible everywhere.
        for (int i = 0; i < 4096; ++i) {
            double p = (i + 0.5) / 4096.0, lo = -6, hi = 6;
            // 0.5 erfc(-x / sqrt 2) is the normal CDF. Sixty halvings of the [-6, 6] interval
            // leave a width far below float precision.
            for (int it = 0; it < 60; ++it) {
                double mid = 0.5 * (lo + hi);
                (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
            }
            v[i] = static_cast<float>(0.5 * (lo + hi));
        }
    }
};
const GaussTable &gauss()
{
    // The table is built once, on first use; C++ makes this function-local static initialisation
    // thread-safe.
    static const GaussTable table;
    return table;
}

// Mixes a 64-bit value so that nearby inputs give unrelated outputs. renderSensor uses it to
// derive a distinct stream for each capture and sensor.
uint64_t splitmix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

// Sums k[n] r^n with a running power. With k = {1, 0.001} and r = 100, P = 1.1.
double SensorCalibration::correction(double r) const
{
    double p = 0, rn = 1;
    for (double c : k) {
        p += c * rn;
        rn *= r;
    }
    return p;
}

bool loadSensorCalibration(const std::string &iniPath, std::array<SensorCalibration, SENSOR_COUNT> &out)
{
    std::vector<char> buf(INI_MAX_FILE_SIZE, 0);
    int len = 0;
    // The whole file goes into a buffer of INI_MAX_FILE_SIZE. Only a return of 1 counts as read.
    if (load_ini_file(iniPath.c_str(), buf.data(), &len) != 1)
        return false;
    char key[64], value[32];
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        char section[40];
        // Sections are numbered from 1, so sensor 0 reads CalibrationCoefficient1.
        std::snprintf(section, sizeof section, "CalibrationCoefficient%d", s + 1);
        SensorCalibration c;
        double nm[7];
        bool anyNew = false;
        // New-model keys run from 0 to 6. Any non-zero value selects the new model for this
        // sensor, so a section with all seven at zero falls back to the old keys.
        for (int i = 0; i < 7; ++i) {
            std::snprintf(key, sizeof key, "VignettingPolynomial%d_new", i);
            nm[i] = read_profile_double(section, key, 0.0, buf.data());
            anyNew |= nm[i] != 0.0;
        }
        c.newModel = anyNew;
        if (anyNew) {
            std::copy(nm, nm + 7, c.k);
            c.x0 = read_profile_double(section, "VignettingCenter1_new", c.x0, buf.data());
            c.y0 = read_profile_double(section, "VignettingCenter2_new", c.y0, buf.data());
        } else {
            // The old model fixes the constant term at 1 and reads only the keys numbered 1 to 6.
            c.k[0] = 1.0;
            for (int i = 1; i <= 6; ++i) {
                std::snprintf(key, sizeof key, "VignettingPolynomial%d", i);
                c.k[i] = read_profile_double(section, key, 0.0, buf.data());
            }
            c.x0 = read_profile_double(section, "VignettingCenter1", c.x0, buf.data());
            c.y0 = read_profile_double(section, "VignettingCenter2", c.y0, buf.data());
        }
        const char *suffix = anyNew ? "_new" : "";
        std::snprintf(key, sizeof key, "RadiometricCalibration2%s", suffix);
        c.c1 = read_profile_double(section, key, c.c1, buf.data());
        std::snprintf(key, sizeof key, "RadiometricCalibration3%s", suffix);
        c.c2 = read_profile_double(section, key, c.c2, buf.data());
        if (read_profile_string(section, "BlackLevel", value, sizeof value, nullptr, buf.data()))
            c.blackLevel = static_cast<uint16_t>(std::clamp(std::atoi(value), 0, 65535));
        // Starting from a default-constructed value, any key missing from a section keeps its
        // default.
        out[s] = c;
    }
    return true;
}

bool bandOfCode(uint32_t code, int &nm, int &fwhm)
{
    for (int i = 0; i < 18; ++i) {
        // The shift leaves exactly 1 only at the highest set bit. For example, 0x400 (bit 10)
        // gives 720 nm with a 10 nm width. A code of 0, or one whose top bit is 18 or more,
        // matches nothing.
        if ((code >> i) == 1) {
            nm = BAND_NM[i];
            fwhm = BAND_FWHM[i];
            return true;
        }
    }
    return false;
}

SensorHead::SensorHead(const Scene &scene, const std::array<SensorCalibration, SENSOR_COUNT> &cal,
                       const std::array<uint32_t, SENSOR_COUNT> &bandCodes)
    : scene_(scene), cal_(cal)
{
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        if (!bandOfCode(bandCodes[s], nm_[s], fwhm_[s])) {
            // An unknown band code falls back to a 550 nm, 30 nm-wide filter, so every sensor
            // still gets a plane.
            nm_[s] = 550;
            fwhm_[s] = 30;
        }
    }
    // sceneVersion_ starts at 0 while a Scene starts at 1, so this first call always builds the
    // planes.
    refresh();
}

void SensorHead::refresh()
{
    if (sceneVersion_ == scene_.version())
        return;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        std::vector<float> &plane = light_[s];
        plane.resize(FRAME_PIXELS);
        scene_.fillBand(nm_[s], plane.data());
        const SensorCalibration &c = cal_[s];
        for (int y = 0; y < FRAME_HEIGHT; ++y) {
            // Pixels are counted from 1, so with the default centre of 640.5, pixel column 639
            // lies at dx = -0.5.
            double dy = y + 1 - c.y0;
            for (int x = 0; x < FRAME_WIDTH; ++x) {
                double dx = x + 1 - c.x0;
                double p = c.correction(std::sqrt(dx * dx + dy * dy));
                // Dividing by P applies vignetting as darkening. A P at or below 0.05, including a
                // negative one, is held at a gain of 20 so the division cannot blow up.
                plane[y * FRAME_WIDTH + x] *= static_cast<float>(p > 0.05 ? 1.0 / p : 20.0);
            }
        }
    }
    sceneVersion_ = scene_.version();
}

double SensorHead::signalScale(int s, uint32_t timeVal, uint32_t gainVal) const
{
    // Turns irradiance into radiance per unit reflectance for a Lambertian ground. At a sky of 800
    // and 550 nm this is 0.8 × 1.52 / π ≈ 0.387.
    double radiancePerReflectance = sky_ / 1000.0 * spectrumAt(SOLAR, nm_[s]) / PI;
    double filter = spectrumAt(QE, nm_[s]) * fwhm_[s] / 30.0;
    double gain = std::ldexp(1.0, static_cast<int>(std::min<uint32_t>(gainVal, 7)));
    // At 550 nm with a width of 27, the filter term is 0.95 × 0.9 = 0.855. With timeVal 40 (0.96
    // ms), gain grade 0 and no offset, the scale is about 2.2e5 × 0.855 × 0.387 × 0.96 ≈ 69,900 DN
    // per unit reflectance. A crop pixel at 0.11 therefore sits about 7,700 DN above black.
    return RESPONSIVITY * filter * radiancePerReflectance *
        (timeVal * TIME_UNIT_MS * gain + cal_[s].exposureOffsetMs());
}

void SensorHead::renderSensor(const CaptureRegs &regs, uint64_t number, int s, uint16_t *out, double &mean) const
{
    const float *light = light_[s].data();
    const float scale = static_cast<float>(signalScale(s, regs.timeVal[s], regs.gainVal[s]));
    const float black = cal_[s].blackLevel;
    uint64_t sum = 0;
    if (!noise_) {
        for (int i = 0; i < FRAME_PIXELS; ++i) {
            // Adding 0.5 before truncation rounds to the nearest integer. Light is never negative,
            // so only the top needs clipping.
            float v = std::min(black + light[i] * scale + 0.5f, 65535.0f);
            out[i] = static_cast<uint16_t>(v);
            sum += out[i];
        }
    } else {
        // Shot noise in DN grows with the gain (fewer electrons per DN); read noise too.
        const float gain = std::ldexp(1.0f, static_cast<int>(std::min<uint32_t>(regs.gainVal[s], 7)));
        // The shot-noise variance in DN is sig × conv, and read noise adds in quadrature. At gain
        // 1 (conv 4, read sd 7), a signal of 10000 gets a spread of sqrt(40000 + 49) ≈ 200 DN.
        const float conv = 4.0f * gain;
        const float readSd = 4.0f + 3.0f * gain;
        const float read2 = readSd * readSd;
        const float *g = gauss().v;
        // The stream depends only on the seed, the capture number and the sensor, so re-rendering
        // a capture repeats its noise exactly. OR-ing in 1 keeps the xorshift state non-zero,
        // since a zero state would stay zero.
        uint64_t state = splitmix(seed_ ^ splitmix(number * 8 + static_cast<uint64_t>(s))) | 1;
        // Each 64-bit draw yields four 12-bit table indices, taken from bits 0, 16, 32 and 48.
        // FRAME_PIXELS (1,228,800) divides by 4, so no pixel is left over.
        for (int i = 0; i < FRAME_PIXELS; i += 4) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            uint64_t r = state * 0x2545F4914F6CDD1Dull;
            for (int j = 0; j < 4; ++j) {
                float sig = light[i + j] * scale;
                float v = black + sig + std::sqrt(sig * conv + read2) * g[(r >> (16 * j)) & 4095];
                // Noise can push a dark pixel below zero, so both ends are clamped here.
                v = std::clamp(v + 0.5f, 0.0f, 65535.0f);
                out[i + j] = static_cast<uint16_t>(v);
                sum += out[i + j];
            }
        }
    }
    // The mean is taken over the clipped, rounded samples, as the camera would see them.
    mean = static_cast<double>(sum) / FRAME_PIXELS;
}

void SensorHead::render(const CaptureRegs &regs, uint64_t number, RenderedCapture &out) const
{
    int n = 0;
    for (int s = 0; s < SENSOR_COUNT; ++s)
        n += (regs.channelMask >> s) & 1;
    int total = n + (regs.binning() ? 1 : 0);
    // The frames vector only grows, so its buffers are reused across captures. frameCount says how
    // many of them are valid.
    if (static_cast<int>(out.frames.size()) < total)
        out.frames.resize(total);
    out.number = number;
    out.frameCount = total;
    out.sensorOfFrame.assign(total, -1);
    out.rendered.fill(false);
    out.mean16.fill(0);
    // Sensors left out of the mask stay null here, and binPreview skips them.
    std::array<const uint16_t *, SENSOR_COUNT> bySensor {};
    int k = 0;
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        if (!((regs.channelMask >> s) & 1))
            continue;
        out.frames[k].resize(FRAME_PIXELS);
        renderSensor(regs, number, s, out.frames[k].data(), out.mean16[s]);
        out.rendered[s] = true;
        out.sensorOfFrame[k] = s;
        bySensor[s] = out.frames[k].data();
        ++k;
    }
    // The preview frame follows the sensor frames at index k and has sensorOfFrame -1.
    if (regs.binning()) {
        out.frames[k].resize(FRAME_PIXELS);
        binPreview(bySensor, out.frames[k].data());
    }
}

void binPreview(const std::array<const uint16_t *, SENSOR_COUNT> &frames, uint16_t *out)
{
    // The buffer is zeroed first, so the tiles of absent sensors and rows 640 and beyond stay 0.
    std::memset(out, 0, FRAME_BYTES);
    for (int s = 0; s < SENSOR_COUNT; ++s) {
        const uint16_t *f = frames[s];
        if (!f)
            continue;
        // Sensors 0 to 2 fill the top row of tiles and sensors 3 to 5 the bottom. Sensor 4, for
        // example, starts at (426, 320). Three tiles of 426 cover 1278 columns, so the last two
        // stay 0.
        int ox = (s % 3) * PREVIEW_TILE_W, oy = (s / 3) * PREVIEW_TILE_H;
        for (int ty = 0; ty < PREVIEW_TILE_H; ++ty) {
            const uint16_t *r0 = f + ty * PREVIEW_BIN * FRAME_WIDTH;
            const uint16_t *r1 = r0 + FRAME_WIDTH, *r2 = r1 + FRAME_WIDTH;
            uint16_t *o = out + (oy + ty) * FRAME_WIDTH + ox;
            for (int tx = 0; tx < PREVIEW_TILE_W; ++tx) {
                int x = tx * PREVIEW_BIN;
                uint32_t sum =
                    0u + r0[x] + r0[x + 1] + r0[x + 2] + r1[x] + r1[x + 1] + r1[x + 2] + r2[x] + r2[x + 1] + r2[x + 2];
                // Adding 4 before dividing rounds the 3 x 3 average to the nearest integer.
                o[tx] = static_cast<uint16_t>((sum + 4) / 9);
            }
        }
    }
}

ExposureSetting SensorHead::autoExposure(const CaptureRegs &regs, int s, double mean16, uint16_t black)
{
    // With neither automatic bit set, the registers pass through unchanged.
    uint32_t t = regs.timeVal[s], g = std::min<uint32_t>(regs.gainVal[s], 3);
    if (!(regs.funcState & 3))
        return {regs.timeVal[s], regs.gainVal[s]};
    double lo = regs.minMean[s], hi = regs.maxMean[s];
    // An unset or inverted window becomes 32..80 on the 8-bit scale.
    if (lo >= hi) {
        lo = 32;
        hi = 80;
    }
    double mid = 0.5 * (lo + hi);
    // The dead band is an eighth of the window on each side of the middle. With the default window
    // the middle is 56 and 8-bit means from 50 to 62 keep the setting.
    if (std::fabs(mean16 / 256.0 - mid) <= (hi - lo) / 8.0)
        return {regs.timeVal[s], regs.gainVal[s]};
    double signal = mean16 - black, want = mid * 256.0 - black;
    // The factor is the ratio of wanted to measured signal above black. For example, with black
    // 3200 and a target of 56 the wanted signal is 11136, so a mean of 5000 gives 11136 / 1800 ≈
    // 6.2, clamped to 4. A target at or below black asks for a quarter, and a signal of 1 or less
    // asks for four times.
    double factor = want <= 0 ? 0.25 : (signal > 1.0 ? want / signal : 4.0);
    factor = std::clamp(factor, 0.25, 4.0);
    // The product is the exposure wanted in time units at gain 1. A time of 0 is counted as 1 so
    // the frame can still brighten.
    double product = std::max<uint32_t>(t, 1) * std::ldexp(1.0, static_cast<int>(g)) * factor;
    // A timeTop of 0 means no ceiling beyond TIME_MAX.
    uint32_t top = regs.timeTop[s] ? std::min(regs.timeTop[s], TIME_MAX) : TIME_MAX;
    uint32_t grade = g;
    if (regs.funcState & 2) {
        if (regs.funcState & 1) {
            grade = 0; // the shortest gain that lets the time stay under its ceiling
            // With t = 100, g = 0, a factor of 4 and top = 300, the product 400 is too long at
            // grade 0. Grade 1 needs 200, so grade 1 is chosen.
            while (grade < 3 && product / std::ldexp(1.0, static_cast<int>(grade)) > top)
                ++grade;
        } else {
            // With gain alone automatic, the time is fixed, so the whole change goes into the
            // grade, rounded to the nearest power of two within 0 to 3.
            double steps = std::log2(product / std::max<uint32_t>(t, 1));
            grade = static_cast<uint32_t>(std::clamp(std::lround(steps), 0L, 3L));
        }
    }
    uint32_t time = t;
    if (regs.funcState & 1) {
        double tv = product / std::ldexp(1.0, static_cast<int>(grade));
        // The time absorbs whatever the grade does not, rounded and held between 1 and the
        // ceiling.
        time = static_cast<uint32_t>(std::clamp<double>(std::lround(tv), 1.0, top));
    }
    return {time, grade};
}
