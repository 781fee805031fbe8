// The exported entry points and the dispatcher behind them: which path computes, serialisation,
// the fallback to the CPU when OpenCL fails, and the checks on what the caller hands in.
#include "gpucalc.h"
#include "gpucalc_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gpucalc {

Dispatcher::Dispatcher(Log log, Opener opener) : log_(std::move(log)), opener_(std::move(opener))
{
    if (!opener_) {
        opener_ = [](std::string &why) { return openOpenCl(why); };
    }
}

void Dispatcher::log(const std::string &line)
{
    if (log_) {
        log_(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void Dispatcher::init(const char *choice)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (initialised_) {
        return;
    }
    initialised_ = true;
    const std::string want = choice ? choice : "";
    if (want == "cpp") {
        log("gpucalc: ZQ_GPUCALC=cpp, reflectance computed on the CPU");
        return;
    }
    if (!want.empty() && want != "opencl") {
        log("gpucalc: ZQ_GPUCALC=" + want + " is neither cpp nor opencl, ignored");
    }
    std::string why;
    backend_ = opener_(why);
    if (backend_) {
        log("gpucalc: reflectance on OpenCL device " + backend_->name());
    } else {
        log("gpucalc: no OpenCL (" + why + "), reflectance computed on the CPU");
    }
}

std::string Dispatcher::path()
{
    std::lock_guard<std::mutex> hold(lock_);
    return backend_ ? backend_->name() : "cpp";
}

void Dispatcher::compute(const uint16_t *raw, const float *radianceFactor, const uint16_t *darkLevel,
                         const float *reflectanceFactor, const float *plane, float *out)
{
    if (!out) {
        log("gpucalc: computeReflectivity without an output plane, band dropped");
        return;
    }
    if (!raw || !radianceFactor || !darkLevel || !reflectanceFactor || !plane) {
        log("gpucalc: computeReflectivity with a null input, band written as zeros");
        std::memset(out, 0, PIXELS * sizeof(float));
        return;
    }
    const float factor = *radianceFactor * *reflectanceFactor;
    const uint16_t dark = *darkLevel;

    std::lock_guard<std::mutex> hold(lock_);
    if (backend_) {
        std::string why;
        if (backend_->compute(raw, dark, factor, plane, out, why)) {
            return;
        }
        if (!failureLogged_) {
            failureLogged_ = true;
            log("gpucalc: OpenCL failed (" + why + "), band computed on the CPU");
        }
    }
    reflectanceCpp(raw, dark, factor, plane, out);
}

} // namespace gpucalc

namespace {

// Never destroyed: the daemon keeps the library loaded until exit, and tearing an OpenCL context
// down from a static destructor races the OpenCL runtime's own teardown.
gpucalc::Dispatcher &dispatcher()
{
    static gpucalc::Dispatcher *d = new gpucalc::Dispatcher();
    return *d;
}

} // namespace

void initOpenCL() { dispatcher().init(std::getenv("ZQ_GPUCALC")); }

void computeReflectivity(unsigned short *raw, float *radianceFactor, unsigned short *darkLevel,
                         float *reflectanceFactor, float *plane, float *out)
{
    dispatcher().compute(raw, radianceFactor, darkLevel, reflectanceFactor, plane, out);
}
