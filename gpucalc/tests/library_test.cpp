// The built libgpucalc.so as the daemon meets it: loaded with every symbol resolved, both entry
// points found by their C++ symbol names, nothing else exported, and the reflectance it computes
// before and after initOpenCL.
#include "capture.h"
#include "gpucalc_paths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace {

using InitFn = void (*)();
using ComputeFn = void (*)(unsigned short *, float *, unsigned short *, float *, float *, float *);

TEST(GpucalcSharedLibrary, ExportsTheTwoEntryPointsByTheirSymbolNames)
{
    void *lib = dlopen(GPUCALC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "_Z10initOpenCLv"));
    auto compute = reinterpret_cast<ComputeFn>(dlsym(lib, "_Z19computeReflectivityPtPfS_S0_S0_S0_"));
    ASSERT_NE(init, nullptr) << dlerror();
    ASSERT_NE(compute, nullptr) << dlerror();

    // Before initOpenCL, and after it on whichever path it chose, a capture's band comes out the
    // same as the C++ path computes it here.
    gpucalc_test::Capture cap = gpucalc_test::syntheticCapture(7);
    for (bool initialised : {false, true}) {
        if (initialised) {
            init();
        }
        for (int s : {0, 5}) {
            gpucalc_test::Band &b = cap[s];
            std::vector<float> want(gpucalc::PIXELS), got(gpucalc::PIXELS, -1.0f);
            gpucalc::reflectanceCpp(b.raw.data(), b.dark, b.radianceFactor * b.reflectanceFactor, b.plane.data(),
                                    want.data());
            compute(b.raw.data(), &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(), got.data());
            size_t bad = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                bad += !(std::abs(got[i] - want[i]) <= 1e-5f * std::abs(want[i]));
            }
            EXPECT_EQ(bad, 0u) << "band " << s << (initialised ? " after" : " before") << " initOpenCL";
        }
    }
    dlclose(lib);
}

TEST(GpucalcSharedLibrary, DefinesNoOtherDynamicSymbol)
{
    FILE *p = popen(GPUCALC_NM " -D --defined-only --format=posix " GPUCALC_LIBRARY_PATH, "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        names.insert(name);
    }
    ASSERT_EQ(pclose(p), 0) << "nm failed";
    EXPECT_EQ(names, (std::set<std::string> {"_Z10initOpenCLv", "_Z19computeReflectivityPtPfS_S0_S0_S0_"}));
}

} // namespace
