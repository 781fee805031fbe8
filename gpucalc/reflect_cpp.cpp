// The CPU path: one pass over a band, written so GCC turns it into vector code (no branch, every
// load unconditional, the selection a mask).
#include "gpucalc_paths.h"

#include <cfloat>

namespace gpucalc {

void reflectanceCpp(const uint16_t *__restrict raw, uint16_t dark, float factor, const float *__restrict plane,
                    float *__restrict out, std::size_t n)
{
    const int32_t d = dark;
    for (std::size_t i = 0; i < n; ++i) {
        int32_t above = static_cast<int32_t>(raw[i]) - d;
        above = above > 0 ? above : 0;
        float v = static_cast<float>(above) * plane[i] * factor;
        // NaN fails both comparisons, so a broken plane or factor gives 0 like a dark pixel.
        out[i] = (v > 0.0f && v <= FLT_MAX) ? v : 0.0f;
    }
}

} // namespace gpucalc
