// Inside libgpucalc: the two ways of computing a band (plain C++ and OpenCL) and the dispatcher
// behind the exported entry points that chooses between them. For the library's own sources, its
// tests and its benchmark; nothing here is exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace gpucalc {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 960;
constexpr std::size_t PIXELS = static_cast<std::size_t>(WIDTH) * HEIGHT; // 1,228,800 per band

// The per-pixel rule both paths follow, in the same order of operations so they agree:
// v = max(raw - dark, 0) x plane x factor, factor = F x R; out = v when 0 < v <= FLT_MAX, else 0.
// Written branch-free over `n` pixels so the compiler vectorises it.
void reflectanceCpp(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out,
                    std::size_t n = PIXELS);

// A way to compute one whole band that may fail at run time (the OpenCL path).
class Backend {
public:
    virtual ~Backend() = default;
    // False with the reason in `why` when nothing reliable was written to `out`.
    virtual bool compute(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out,
                         std::string &why) = 0;
    virtual std::string name() const = 0;
};

// How the OpenCL path gets the pixels to the device. `Wrap` hands the caller's buffers to the
// device (no copy where host and device share memory, as a CPU device does); `Copy` writes into
// and reads from device buffers made once (for a device with its own memory); `Auto` picks by the
// device's memory.
enum class Transfer { Auto, Wrap, Copy };

// The OpenCL device (a GPU first, else any), its queue and the built kernel. Null with the reason
// in `why` when there is no usable device, or the library was built without OpenCL.
std::unique_ptr<Backend> openOpenCl(std::string &why, Transfer transfer = Transfer::Auto);

// The choice behind initOpenCL/computeReflectivity: the C++ path until init() found a backend; a
// backend's failure computes that call in C++ and is logged once. All calls are serialised.
class Dispatcher {
public:
    using Log = std::function<void(const std::string &)>; // one line, without its newline
    using Opener = std::function<std::unique_ptr<Backend>(std::string &why)>;

    explicit Dispatcher(Log log = nullptr, Opener opener = nullptr);

    // `choice` is the ZQ_GPUCALC value: null or "" (OpenCL when there is a device), "cpp" or
    // "opencl". Only the first call does anything.
    void init(const char *choice);
    void compute(const uint16_t *raw, const float *radianceFactor, const uint16_t *darkLevel,
                 const float *reflectanceFactor, const float *plane, float *out);
    // "cpp" or the backend's name: the path the next call takes.
    std::string path();

private:
    void log(const std::string &line);

    std::mutex lock_;
    Log log_;
    Opener opener_;
    std::unique_ptr<Backend> backend_;
    bool initialised_ = false;
    bool failureLogged_ = false;
};

} // namespace gpucalc
