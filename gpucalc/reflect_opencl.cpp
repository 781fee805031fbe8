// The OpenCL path: the device, its queue and the reflectance kernel, built once; per band either
// the caller's buffers wrapped for the device (shared memory, no copy) or copies through device
// buffers made once.
#include "gpucalc_paths.h"

#if GPUCALC_HAVE_OPENCL

#include <CL/cl.h>

#include <vector>

namespace gpucalc {
namespace {

// Same order of operations as reflectanceCpp, so both paths give the same floats.
const char *const KERNEL_SOURCE = R"CLC(
__kernel void reflectance(__global const ushort *raw, const int dark, const float factor,
                          __global const float *plane, __global float *out)
{
    size_t i = get_global_id(0);
    int above = max((int)raw[i] - dark, 0);
    float v = (float)above * plane[i] * factor;
    out[i] = (v > 0.0f && v <= FLT_MAX) ? v : 0.0f;
}
)CLC";

// Builds the text for `why`; for example clError("clCreateContext", -6) gives "clCreateContext:
// error -6", and the dispatcher puts that into its log line.
std::string clError(const char *what, cl_int err) { return std::string(what) + ": error " + std::to_string(err); }

// Releases an OpenCL object when it goes out of scope.
template <typename T, cl_int (*Release)(T)> class Handle {
public:
    Handle() = default;
    explicit Handle(T h) : h_(h) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }
    // Releases the object already held before taking `h`, so re-seating a handle frees the old
    // object and reset() with no argument just releases. Copying is deleted, so each object is
    // released exactly once.
    void reset(T h = nullptr)
    {
        if (h_) {
            Release(h_);
        }
        h_ = h;
    }
    T get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    T h_ = nullptr;
};
using Context = Handle<cl_context, clReleaseContext>;
using Queue = Handle<cl_command_queue, clReleaseCommandQueue>;
using Program = Handle<cl_program, clReleaseProgram>;
using Kernel = Handle<cl_kernel, clReleaseKernel>;
using Mem = Handle<cl_mem, clReleaseMemObject>;

// Two-call query: the first call asks only for the size, the second fills a string of that size.
// The size counts the terminating NUL, so for a five-letter name size is 6 and the resize cuts the
// string back to 5 characters. Gives "?" when the size query fails or reports nothing.
std::string deviceInfo(cl_device_id dev, cl_device_info what)
{
    size_t size = 0;
    if (clGetDeviceInfo(dev, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
        return "?";
    }
    std::string s(size, '\0');
    clGetDeviceInfo(dev, what, size, s.data(), nullptr);
    s.resize(s.find('\0') == std::string::npos ? s.size() : s.find('\0'));
    return s;
}

// The first GPU of any platform, else the first device of any type.
cl_device_id pickDevice(std::string &why)
{
    // Counts the platforms first so the vector below can be sized to hold them all.
    cl_uint count = 0;
    cl_int err = clGetPlatformIDs(0, nullptr, &count);
    if (err != CL_SUCCESS || count == 0) {
        // The ICD loader's CL_PLATFORM_NOT_FOUND_KHR (-1001): no vendor is installed.
        why = err != CL_SUCCESS && err != -1001 ? clError("clGetPlatformIDs", err) : "no OpenCL platform installed";
        return nullptr;
    }
    std::vector<cl_platform_id> platforms(count);
    clGetPlatformIDs(count, platforms.data(), nullptr);
    // Two passes, GPUs on every platform before any device on any platform. A GPU on the second
    // platform therefore wins over a CPU device on the first.
    for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_ALL)}) {
        for (cl_platform_id p : platforms) {
            cl_device_id dev = nullptr;
            cl_uint n = 0;
            // Asks for at most one device per platform and type, and takes the first one that
            // answers.
            if (clGetDeviceIDs(p, type, 1, &dev, &n) == CL_SUCCESS && n > 0) {
                return dev;
            }
        }
    }
    why = "no OpenCL device";
    return nullptr;
}

// The OpenCL backend: open() builds everything once, and compute() then runs one band per call on
// the single queue, through per-call wrapped buffers or the three reused device buffers.
class OpenClBackend : public Backend {
public:
    // Each step needs the one before it: device, context, queue, program, build, kernel, then the
    // buffers. The first failure returns false with the reason; openOpenCl then drops the object,
    // and its handles release whatever was already made.
    bool open(Transfer transfer, std::string &why)
    {
        device_ = pickDevice(why);
        if (!device_) {
            return false;
        }
        name_ = deviceInfo(device_, CL_DEVICE_NAME);
        cl_int err = CL_SUCCESS;
        context_.reset(clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err));
        if (!context_) {
            why = clError("clCreateContext", err);
            return false;
        }
        queue_.reset(clCreateCommandQueue(context_.get(), device_, 0, &err));
        if (!queue_) {
            why = clError("clCreateCommandQueue", err);
            return false;
        }
        const char *source = KERNEL_SOURCE;
        program_.reset(clCreateProgramWithSource(context_.get(), 1, &source, nullptr, &err));
        if (!program_) {
            why = clError("clCreateProgramWithSource", err);
            return false;
        }
        // A failed build appends the compiler's log to the reason, so the dispatcher's log line
        // shows why the kernel did not compile.
        err = clBuildProgram(program_.get(), 1, &device_, "", nullptr, nullptr);
        if (err != CL_SUCCESS) {
            why = clError("clBuildProgram", err) + " " + buildLog();
            return false;
        }
        kernel_.reset(clCreateKernel(program_.get(), "reflectance", &err));
        if (!kernel_) {
            why = clError("clCreateKernel", err);
            return false;
        }
        // Auto asks whether the device shares memory with the host: shared memory gives Wrap, any
        // other answer gives Copy. If the query fails, `unified` keeps CL_FALSE and Copy is
        // chosen.
        if (transfer == Transfer::Auto) {
            cl_bool unified = CL_FALSE;
            clGetDeviceInfo(device_, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
            transfer = unified ? Transfer::Wrap : Transfer::Copy;
        }
        wrap_ = transfer == Transfer::Wrap;
        if (!wrap_) {
            // The error code is checked before each later buffer, so the first failed allocation
            // stops the rest and is the one reported. Each buffer holds exactly one band.
            rawBuf_.reset(clCreateBuffer(context_.get(), CL_MEM_READ_ONLY, PIXELS * sizeof(uint16_t), nullptr, &err));
            if (err == CL_SUCCESS) {
                planeBuf_.reset(
                    clCreateBuffer(context_.get(), CL_MEM_READ_ONLY, PIXELS * sizeof(float), nullptr, &err));
            }
            if (err == CL_SUCCESS) {
                outBuf_.reset(clCreateBuffer(context_.get(), CL_MEM_WRITE_ONLY, PIXELS * sizeof(float), nullptr, &err));
            }
            if (err != CL_SUCCESS) {
                why = clError("clCreateBuffer", err);
                return false;
            }
        }
        return true;
    }

    // A device named "X" opened for Copy is reported as "X (copied buffers)"; Dispatcher::path and
    // the init log line show this text.
    std::string name() const override { return name_ + (wrap_ ? " (shared buffers)" : " (copied buffers)"); }

    bool compute(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out,
                 std::string &why) override
    {
        return wrap_ ? computeWrapped(raw, dark, factor, plane, out, why)
                     : computeCopied(raw, dark, factor, plane, out, why);
    }

private:
    // Same two-call pattern as deviceInfo. Returning through c_str() ends the text at the first
    // NUL, which drops the terminator the size includes.
    std::string buildLog()
    {
        size_t size = 0;
        clGetProgramBuildInfo(program_.get(), device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
        std::string s(size, '\0');
        clGetProgramBuildInfo(program_.get(), device_, CL_PROGRAM_BUILD_LOG, size, s.data(), nullptr);
        return s.c_str();
    }

    // The five argument results are OR-ed together, which shows only whether any call failed, not
    // which one; hence the one generic message. The kernel is only enqueued here, with PIXELS work
    // items and a local size left to the implementation. Callers wait through a blocking map or
    // read, or through clFinish.
    bool run(cl_mem raw, uint16_t dark, float factor, cl_mem plane, cl_mem out, std::string &why)
    {
        // Widened to cl_int to match the kernel's `const int dark` parameter, since an argument's
        // size must match the parameter's.
        const cl_int d = dark;
        cl_int err = clSetKernelArg(kernel_.get(), 0, sizeof raw, &raw);
        err |= clSetKernelArg(kernel_.get(), 1, sizeof d, &d);
        err |= clSetKernelArg(kernel_.get(), 2, sizeof factor, &factor);
        err |= clSetKernelArg(kernel_.get(), 3, sizeof plane, &plane);
        err |= clSetKernelArg(kernel_.get(), 4, sizeof out, &out);
        if (err != CL_SUCCESS) {
            why = "clSetKernelArg failed";
            return false;
        }
        const size_t global = PIXELS;
        err = clEnqueueNDRangeKernel(queue_.get(), kernel_.get(), 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
        if (err != CL_SUCCESS) {
            why = clError("clEnqueueNDRangeKernel", err);
            return false;
        }
        return true;
    }

    // The three buffers are made on each call around the caller's memory and released when the Mem
    // handles go out of scope at return. Each failure after enqueueing calls clFinish first, so no
    // queued work still refers to the caller's buffers once the call has returned.
    bool computeWrapped(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out,
                        std::string &why)
    {
        // The device only reads the inputs (CL_MEM_READ_ONLY), so handing it the const buffers is sound.
        cl_int err = CL_SUCCESS;
        Mem rawMem(clCreateBuffer(context_.get(), CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, PIXELS * sizeof(uint16_t),
                                  const_cast<uint16_t *>(raw), &err));
        Mem planeMem;
        Mem outMem;
        if (err == CL_SUCCESS) {
            planeMem.reset(clCreateBuffer(context_.get(), CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                                          PIXELS * sizeof(float), const_cast<float *>(plane), &err));
        }
        if (err == CL_SUCCESS) {
            outMem.reset(clCreateBuffer(context_.get(), CL_MEM_WRITE_ONLY | CL_MEM_USE_HOST_PTR, PIXELS * sizeof(float),
                                        out, &err));
        }
        if (err != CL_SUCCESS) {
            why = clError("clCreateBuffer", err);
            return false;
        }
        if (!run(rawMem.get(), dark, factor, planeMem.get(), outMem.get(), why)) {
            clFinish(queue_.get());
            return false;
        }
        // Mapping the output is what makes the device's results visible in the caller's memory
        // (free where the memory is shared).
        void *mapped = clEnqueueMapBuffer(queue_.get(), outMem.get(), CL_TRUE, CL_MAP_READ, 0, PIXELS * sizeof(float),
                                          0, nullptr, nullptr, &err);
        if (!mapped) {
            why = clError("clEnqueueMapBuffer", err);
            clFinish(queue_.get());
            return false;
        }
        err = clEnqueueUnmapMemObject(queue_.get(), outMem.get(), mapped, 0, nullptr, nullptr);
        cl_int fin = clFinish(queue_.get());
        if (err != CL_SUCCESS || fin != CL_SUCCESS) {
            why = clError("clEnqueueUnmapMemObject/clFinish", err != CL_SUCCESS ? err : fin);
            return false;
        }
        return true;
    }

    // The writes are non-blocking, but the queue was created without out-of-order execution, so
    // they complete before the kernel runs. The blocking read at the end waits for all three
    // steps, which is what lets the caller's `raw` and `plane` be reused once the call returns.
    bool computeCopied(const uint16_t *raw, uint16_t dark, float factor, const float *plane, float *out,
                       std::string &why)
    {
        cl_int err = clEnqueueWriteBuffer(queue_.get(), rawBuf_.get(), CL_FALSE, 0, PIXELS * sizeof(uint16_t), raw, 0,
                                          nullptr, nullptr);
        if (err == CL_SUCCESS) {
            err = clEnqueueWriteBuffer(queue_.get(), planeBuf_.get(), CL_FALSE, 0, PIXELS * sizeof(float), plane, 0,
                                       nullptr, nullptr);
        }
        if (err != CL_SUCCESS) {
            why = clError("clEnqueueWriteBuffer", err);
            clFinish(queue_.get());
            return false;
        }
        if (!run(rawBuf_.get(), dark, factor, planeBuf_.get(), outBuf_.get(), why)) {
            clFinish(queue_.get());
            return false;
        }
        err = clEnqueueReadBuffer(queue_.get(), outBuf_.get(), CL_TRUE, 0, PIXELS * sizeof(float), out, 0, nullptr,
                                  nullptr);
        if (err != CL_SUCCESS) {
            why = clError("clEnqueueReadBuffer", err);
            clFinish(queue_.get());
            return false;
        }
        return true;
    }

    cl_device_id device_ = nullptr;
    std::string name_;
    // Set once by open(); it chooses both compute()'s route and the suffix that name() adds.
    bool wrap_ = true;
    // Declared in dependency order, so destruction runs in reverse: the buffers and kernel are
    // released first and the context last.
    Context context_;
    Queue queue_;
    Program program_;
    Kernel kernel_;
    Mem rawBuf_, planeBuf_, outBuf_; // Copy only: one band's worth, reused by every call
};

} // namespace

// On failure the half-opened backend is destroyed here, and only the reason in `why` remains for
// the caller.
std::unique_ptr<Backend> openOpenCl(std::string &why, Transfer transfer)
{
    auto backend = std::make_unique<OpenClBackend>();
    if (!backend->open(transfer, why)) {
        return nullptr;
    }
    return backend;
}

} // namespace gpucalc

#else

namespace gpucalc {

// Without OpenCL support compiled in, every open fails with a fixed reason, so the dispatcher
// stays on the C++ path.
std::unique_ptr<Backend> openOpenCl(std::string &why, Transfer)
{
    why = "library built without OpenCL";
    return nullptr;
}

} // namespace gpucalc

#endif
