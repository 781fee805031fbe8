// libgpucalc's paths against the reflectance rule and against each other: the plain C++ path on a
// capture and on the edge values, the OpenCL path (both ways of moving pixels) on the same, and
// the dispatcher's choice, fallback, input checks and serialisation.
#include "capture.h"
#include "gpucalc.h"
#include "gpucalc_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using gpucalc::PIXELS;
using gpucalc_test::Band;
using gpucalc_test::Capture;

// Built on the first call and kept for the whole test binary, so every test reads the same seed-1
// capture; callers get a const reference and copy a band when they need writable pointers.
const Capture &capture()
{
    static const Capture cap = gpucalc_test::syntheticCapture();
    return cap;
}

// The rule as stated, in double precision: radiance (DN - dark) x plane x F, reflectance x R.
std::vector<float> expectedReflectance(const Band &b)
{
    std::vector<float> out(PIXELS);
    for (size_t i = 0; i < PIXELS; ++i) {
        // Pixels at or below the black level give exactly 0; the rest are worked out in double and
        // only then narrowed to float. For raw 3201, dark 3200, plane 0.03, F 1.6 and R 0.002 the
        // result is 1 x 0.03 x 1.6 x 0.002 = 9.6e-5.
        out[i] = b.raw[i] > b.dark
            ? static_cast<float>((double(b.raw[i]) - b.dark) * b.plane[i] * b.radianceFactor * b.reflectanceFactor)
            : 0.0f;
    }
    return out;
}

// Every element within `rel` of the reference (zeros exactly); names the first that is not.
::testing::AssertionResult closeTo(const std::vector<float> &got, const std::vector<float> &want, double rel)
{
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // A zero in the reference must be matched exactly, so a tiny residue or a NaN where the
        // rule gives 0 fails. Elsewhere a NaN in got makes the comparison false, so it counts as a
        // difference.
        const bool ok =
            want[i] == 0 ? got[i] == 0 : std::abs(double(got[i]) - want[i]) <= rel * std::abs(double(want[i]));
        // bad++ == 0 is true only once, so only the first failing index is kept and the message
        // stays one line however many pixels differ.
        if (!ok && bad++ == 0) {
            first = i;
        }
    }
    if (bad == 0) {
        return ::testing::AssertionSuccess();
    }
    // The index is split back into column and row with WIDTH. For example, 614400 + 640 gives x
    // 640, y 480.
    return ::testing::AssertionFailure() << bad << " of " << want.size() << " values differ; first at pixel " << first
                                         << " (x " << first % gpucalc::WIDTH << ", y " << first / gpucalc::WIDTH
                                         << "): " << got[first] << " instead of " << want[first];
}

// An output plane that does not start zeroed, so an element left unwritten shows.
std::vector<float> poisonedPlane() { return std::vector<float>(PIXELS, -7.0f); }

// Checks that the capture itself reaches each branch: the pond below the black level, pixels
// exactly at it, the glint region (x > 1200, y < 40) driving pixels to 65535, and a plane larger
// at pixel (0, 0) than at index PIXELS / 2 + WIDTH / 2, which is row 480, column 640. If the
// generator stops producing any of these, the tests below no longer exercise them.
TEST(GpucalcCapture, CoversDarkSaturatedAndVignettedPixels)
{
    for (const Band &b : capture()) {
        size_t below = 0, equal = 0, saturated = 0;
        for (uint16_t v : b.raw) {
            below += v < b.dark;
            equal += v == b.dark;
            saturated += v == 65535;
        }
        EXPECT_GT(below, 1000u);
        EXPECT_GT(equal, 10u);
        EXPECT_GT(saturated, 100u);
        EXPECT_GT(b.plane.front(), 1.3f * b.plane[PIXELS / 2 + gpucalc::WIDTH / 2]) << "corners need more correction";
    }
}

TEST(GpucalcCppPath, GivesReflectanceOfEveryBandOfACapture)
{
    for (const Band &b : capture()) {
        std::vector<float> out = poisonedPlane();
        gpucalc::reflectanceCpp(b.raw.data(), b.dark, b.radianceFactor * b.reflectanceFactor, b.plane.data(),
                                out.data());
        EXPECT_TRUE(closeTo(out, expectedReflectance(b), 1e-5));
        // What comes out is the ground's reflectance, vignetting removed: the road (0.25) in the
        // centre and near the bottom edge, the field of a near-infrared band (0.40 there).
        EXPECT_NEAR(out[480 * gpucalc::WIDTH + 492], 0.25, 0.02);
        // Both points lie on the road's centre line |x - 0.4 y - 300| = 0: 492 - 0.4 x 480 - 300 =
        // 0 and 660 - 0.4 x 900 - 300 = 0.
        EXPECT_NEAR(out[900 * gpucalc::WIDTH + 660], 0.25, 0.02);
        // Band 5 is matched by address because the loop walks references into the one static
        // capture. At (100, 600) the field of a band s >= 4 is 0.45 + 0.05 sin(5), about 0.402.
        if (&b == &capture()[5]) {
            EXPECT_NEAR(out[600 * gpucalc::WIDTH + 100], 0.40, 0.02);
        }
    }
}

// One path of the library, by name, for the tests that run on each.
struct PathUnderTest {
    const char *name;
    gpucalc::Transfer transfer; // OpenCL paths only
    // When false, the fixture has no backend, so its compute falls to reflectanceCpp and transfer
    // is never read.
    bool opencl;
};

// googletest finds this overload to print a parameter in failure messages, so a failing case shows
// the path's name instead of the struct's bytes.
void PrintTo(const PathUnderTest &p, std::ostream *os) { *os << p.name; }

// Each test of this suite runs once per PathUnderTest listed below. SetUp opens a fresh OpenCL
// backend with the chosen transfer for every test.
class EveryPath : public ::testing::TestWithParam<PathUnderTest> {
protected:
    void SetUp() override
    {
        if (!GetParam().opencl) {
            return;
        }
        std::string why;
        // On failure openOpenCl leaves its reason in why, which becomes the skip message; a
        // machine without a device skips these tests rather than failing them.
        backend = gpucalc::openOpenCl(why, GetParam().transfer);
        if (!backend) {
            GTEST_SKIP() << "no OpenCL path to test: " << why;
        }
    }

    // Takes F x R already multiplied, the same combined factor reflectanceCpp takes, so one call
    // shape serves every path.
    void compute(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out)
    {
        if (!backend) {
            gpucalc::reflectanceCpp(raw, dark, factor, plane, out);
            return;
        }
        std::string why;
        ASSERT_TRUE(backend->compute(raw, dark, factor, plane, out, why)) << why;
    }

    std::unique_ptr<gpucalc::Backend> backend;
};

// Each case fills a whole frame with one raw value and one plane value, so every pixel and every
// work item meets it, and the output must be that one value everywhere. The saturated case expects
// 65535 - 3200 = 62335 times plane, F and R.
TEST_P(EveryPath, EdgeValuesFollowTheRule)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        uint16_t raw, dark;
        float F, R, plane;
        float expected;
    };
    const Case cases[] = {
        {"raw at the dark level", 3200, 3200, 1.6f, 0.002f, 0.03f, 0.0f},
        {"raw below the dark level", 3100, 3200, 1.6f, 0.002f, 0.03f, 0.0f},
        {"one DN above", 3201, 3200, 1.6f, 0.002f, 0.03f, 1.0f * 0.03f * 1.6f * 0.002f},
        {"saturated", 65535, 3200, 1.6f, 0.002f, 0.03f, 62335.0f * 0.03f * 1.6f * 0.002f},
        {"dark level 0", 1, 0, 1.6f, 0.002f, 0.03f, 0.03f * 1.6f * 0.002f},
        {"dark level 65535", 65535, 65535, 1.6f, 0.002f, 0.03f, 0.0f},
        {"radiance factor 0", 40000, 3200, 0.0f, 0.002f, 0.03f, 0.0f},
        {"reflectance factor 0 (no board radiance yet)", 40000, 3200, 1.6f, 0.0f, 0.03f, 0.0f},
        // c1 t g + c2 = 0 in an unfilled calibration makes F infinite; no pixel is then a reflectance.
        {"radiance factor infinite", 40000, 3200, INF, 0.002f, 0.03f, 0.0f},
        {"radiance factor infinite, reflectance factor 0", 40000, 3200, INF, 0.0f, 0.03f, 0.0f},
        {"plane not a number (a0 = 0 and P(r) = 0)", 40000, 3200, 1.6f, 0.002f, NaN, 0.0f},
        {"plane infinite (a0 = 0)", 40000, 3200, 1.6f, 0.002f, INF, 0.0f},
        {"negative radiance factor", 40000, 3200, -1.6f, 0.002f, 0.03f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> raw(PIXELS, c.raw);
        std::vector<float> plane(PIXELS, c.plane);
        std::vector<float> out = poisonedPlane();
        // The factor is multiplied in float before it is handed on. With infinite F and R = 0 it
        // becomes INF x 0, a NaN, which must still give 0, as must an infinite or NaN plane and a
        // negative factor.
        compute(raw.data(), c.dark, c.F * c.R, plane.data(), out.data());
        EXPECT_TRUE(closeTo(out, std::vector<float>(PIXELS, c.expected), 1e-5));
    }
}

// Held to reflectanceCpp's output rather than to expectedReflectance, so this compares the paths
// with each other rather than with the rule.
TEST_P(EveryPath, AgreesWithTheCppPathOnACapture)
{
    for (const Band &b : capture()) {
        const float factor = b.radianceFactor * b.reflectanceFactor;
        std::vector<float> cpp(PIXELS), out = poisonedPlane();
        gpucalc::reflectanceCpp(b.raw.data(), b.dark, factor, b.plane.data(), cpp.data());
        compute(b.raw.data(), b.dark, factor, b.plane.data(), out.data());
        EXPECT_TRUE(closeTo(out, cpp, 1e-5));
    }
}

// Frames and planes may sit anywhere in the caller's memory blocks, not only at vector-aligned
// addresses: one element past an aligned start gives the same results.
TEST_P(EveryPath, BuffersAtUnalignedAddressesGiveTheSameResult)
{
    const Band &b = capture()[3];
    const float factor = b.radianceFactor * b.reflectanceFactor;
    // Each buffer is one element longer than a frame and the data start at element 1. This shifts
    // the raw frame by 2 bytes and the planes by 4 from the vector's start.
    std::vector<uint16_t> raw(PIXELS + 1);
    std::vector<float> plane(PIXELS + 1), out(PIXELS + 1, -7.0f), cpp(PIXELS);
    std::copy(b.raw.begin(), b.raw.end(), raw.begin() + 1);
    std::copy(b.plane.begin(), b.plane.end(), plane.begin() + 1);
    gpucalc::reflectanceCpp(b.raw.data(), b.dark, factor, b.plane.data(), cpp.data());
    compute(raw.data() + 1, b.dark, factor, plane.data() + 1, out.data() + 1);
    // out[0] keeps its -7 only if nothing is written before the output pointer.
    EXPECT_EQ(out[0], -7.0f) << "nothing written before the output plane";
    EXPECT_TRUE(closeTo(std::vector<float>(out.begin() + 1, out.end()), cpp, 1e-5));
}

// The last argument names each instance after PathUnderTest::name, for example
// Gpucalc/EveryPath.EdgeValuesFollowTheRule/OpenClCopiedBuffers. Cpp's Transfer::Auto is never
// read because opencl is false.
INSTANTIATE_TEST_SUITE_P(Gpucalc, EveryPath,
                         ::testing::Values(PathUnderTest {"Cpp", gpucalc::Transfer::Auto, false},
                                           PathUnderTest {"OpenClSharedBuffers", gpucalc::Transfer::Wrap, true},
                                           PathUnderTest {"OpenClCopiedBuffers", gpucalc::Transfer::Copy, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A backend that fails every call after scribbling over the output, as a half-run kernel might.
class FailingBackend : public gpucalc::Backend {
public:
    bool compute(const uint16_t *, uint16_t, float, const float *, float *out, std::string &why) override
    {
        // Writing 123 first means a passing fallback test shows that the CPU path rewrote every
        // pixel, not that the failed call happened to leave the right values.
        std::fill(out, out + PIXELS, 123.0f);
        why = "enqueue refused";
        ++calls;
        return false;
    }
    std::string name() const override { return "failing"; }
    int calls = 0;
};

class GpucalcDispatcher : public ::testing::Test {
protected:
    gpucalc::Dispatcher::Log logger()
    {
        // The callback captures this and appends each log line to lines; every dispatcher in these
        // tests is local to a test body, so it never outlives the fixture.
        return [this](const std::string &line) { lines.push_back(line); };
    }
    void compute(gpucalc::Dispatcher &d, const Band &b, std::vector<float> &out)
    {
        // Factors and dark level go by pointer, in the argument order of the exported
        // computeReflectivity.
        d.compute(b.raw.data(), &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(), out.data());
    }
    std::vector<std::string> lines;
};

TEST_F(GpucalcDispatcher, ComputesOnTheCpuBeforeInitAndWhenToldTo)
{
    int opened = 0;
    // The opener counts its calls, so the test can show that neither init("cpp") nor a repeated
    // init reaches it.
    gpucalc::Dispatcher d(logger(), [&](std::string &) {
        ++opened;
        return std::unique_ptr<gpucalc::Backend>();
    });
    const Band &b = capture()[2];
    std::vector<float> out = poisonedPlane();
    compute(d, b, out);
    EXPECT_EQ(d.path(), "cpp");
    EXPECT_TRUE(closeTo(out, expectedReflectance(b), 1e-5));

    d.init("cpp");
    d.init("");
    EXPECT_EQ(opened, 0) << "ZQ_GPUCALC=cpp must not open OpenCL, and a second init does nothing";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ZQ_GPUCALC=cpp"), std::string::npos) << lines[0];
}

TEST_F(GpucalcDispatcher, TakesTheOpenClDeviceWhenThereIsOne)
{
    std::string why;
    const bool device = gpucalc::openOpenCl(why) != nullptr;
    // The cast gives the braced list one element type, const char *, so nullptr, the empty string
    // and "opencl" are all tried. Each is expected to pick OpenCL exactly when openOpenCl found a
    // device above.
    for (const char *choice : {static_cast<const char *>(nullptr), "", "opencl"}) {
        gpucalc::Dispatcher d(logger());
        d.init(choice);
        EXPECT_EQ(d.path() != "cpp", device) << (choice ? choice : "unset") << "; " << why;
        const Band &b = capture()[4];
        std::vector<float> out = poisonedPlane();
        compute(d, b, out);
        EXPECT_TRUE(closeTo(out, expectedReflectance(b), 1e-5));
    }
}

TEST_F(GpucalcDispatcher, SaysOnceWhyThereIsNoOpenCl)
{
    gpucalc::Dispatcher d(logger(), [](std::string &why) {
        why = "no OpenCL platform";
        return std::unique_ptr<gpucalc::Backend>();
    });
    d.init(nullptr);
    const Band &b = capture()[0];
    std::vector<float> out = poisonedPlane();
    compute(d, b, out);
    EXPECT_TRUE(closeTo(out, expectedReflectance(b), 1e-5));
    EXPECT_EQ(d.path(), "cpp");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no OpenCL platform"), std::string::npos) << lines[0];
}

TEST_F(GpucalcDispatcher, OpenClFailureComputesThatCallOnTheCpuAndIsLoggedOnce)
{
    // The object is handed to the dispatcher inside a unique_ptr, which then owns it; the test
    // keeps the raw pointer only to read calls while d is alive.
    auto *failing = new FailingBackend;
    gpucalc::Dispatcher d(logger(), [&](std::string &) { return std::unique_ptr<gpucalc::Backend>(failing); });
    d.init("opencl");
    ASSERT_EQ(d.path(), "failing");
    // Clearing after init leaves only what the two compute calls log, so the count checks one line
    // for two failures.
    lines.clear();
    for (const Band &b : {capture()[1], capture()[4]}) {
        std::vector<float> out = poisonedPlane();
        compute(d, b, out);
        EXPECT_TRUE(closeTo(out, expectedReflectance(b), 1e-5));
    }
    EXPECT_EQ(failing->calls, 2) << "each call tries OpenCL again";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("enqueue refused"), std::string::npos) << lines[0];
}

TEST_F(GpucalcDispatcher, NullArgumentsAreLoggedNotFollowed)
{
    gpucalc::Dispatcher d(logger());
    const Band &b = capture()[3];
    std::vector<float> out = poisonedPlane();
    d.compute(b.raw.data(), &b.radianceFactor, nullptr, &b.reflectanceFactor, b.plane.data(), out.data());
    // With dark null the poisoned -7s are expected to be overwritten with zeros. Each of the three
    // null-argument calls is expected to log one line.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    d.compute(nullptr, &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(), out.data());
    d.compute(b.raw.data(), &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(), nullptr);
    EXPECT_EQ(lines.size(), 3u);
}

// The exported entry points from two threads at once (the daemon serialises its calls, a second
// caller in the same process might not): each call gets its own band's result.
TEST(GpucalcEntryPoints, TwoThreadsGetTheirOwnBands)
{
    // These are the exported entry points themselves, not a Dispatcher built by the test.
    initOpenCL();
    auto worker = [](int band, std::vector<float> &out) {
        // Each worker copies its band, so the pointers it passes are its own. Four rounds per
        // thread give the two calls more chances to overlap, and every round writes the same
        // values into that thread's output.
        Band b = capture()[band];
        for (int round = 0; round < 4; ++round) {
            computeReflectivity(b.raw.data(), &b.radianceFactor, &b.dark, &b.reflectanceFactor, b.plane.data(),
                                out.data());
        }
    };
    std::vector<float> out0 = poisonedPlane(), out5 = poisonedPlane();
    std::thread t0(worker, 0, std::ref(out0));
    std::thread t5(worker, 5, std::ref(out5));
    t0.join();
    t5.join();
    EXPECT_TRUE(closeTo(out0, expectedReflectance(capture()[0]), 1e-5));
    EXPECT_TRUE(closeTo(out5, expectedReflectance(capture()[5]), 1e-5));
}

} // namespace
