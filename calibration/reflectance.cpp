// The reflectance pipeline: correction planes, board radiances, libgpucalc and the pipeline thread.
#include "reflectance.h"

#include "calibration.h"
#include "capture.h"
#include "config_db.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "greyboard_state.h"
#include "log.h"
#include "mempool.h"
#include "picture_make.h"
#include "rootpath.h"
#include "service_thread.h"

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <md5.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using initOpenCLFn = void (*)();
using computeReflectivityFn = void (*)(unsigned short *, float *, unsigned short *, float *, float *, float *);

// Exported names that dlsym looks up in initOpenClMethod; when either is missing, both function
// pointers stay null and captures use computeReflectivityBuiltIn instead.
constexpr const char *INIT_OPENCL_SYMBOL = "_Z10initOpenCLv";
constexpr const char *COMPUTE_SYMBOL = "_Z19computeReflectivityPtPfS_S0_S0_S0_";

// Held when the library is initialised and its pointers are published, around every compute call,
// and while resetComputeReflectivity clears the pointers, so a running computation finishes before
// the pointers can change.
std::mutex opencl_lock; // serialises libgpucalc
initOpenCLFn initOpenCL = nullptr;
computeReflectivityFn computeReflectivity = nullptr;

// Filled by getCalibrationData at start-up and indexed by band slot; chooseModel,
// computeAMatrixInverse and radianceOfSlot parse its text fields with number().
CAMERA_CALIBRATION_PARA cameraCalibrationPara[CALIBRATION_BAND_NUM];
// Planes are allocated on demand by allocatePlanes and freed by resetComputeReflectivity; a null
// plane means that slot cannot be corrected, and both getGreyAverageLValue and
// computeCaptureReflectance check for it.
A_MATRIX_PARA A_MatrixPara {};
// Written only by chooseModel and read by GetAValue and radianceOfSlot, so chooseModel must run
// before planes are computed or radiances are formed.
std::atomic<bool> useNewCalibModel {true};

// The board radiances are written by the grey-board and command threads and read per capture.
std::mutex avgLock;
// Indexed by band slot; a value of 0 (or below) counts as no board radiance, and
// computeCaptureReflectance then reuses lastReflectanceFactor.
double avgLValue[REFL_BANDS] = {};
// Set only when start-up read a valid file; together with averageLValueReady it makes
// averageLValueKnown true.
std::atomic<bool> averageLValueFileReady {false};
// Set whenever a board radiance is measured after start, even if writing the file then fails.
std::atomic<bool> averageLValueReady {false};

// The reflectance factor of the last band that had a board radiance, for bands that have none.
float lastReflectanceFactor = 0.0f;

// With no end pointer there is no way to see a parse failure: text that is not a number reads as
// 0.0, so an empty coefficient counts as zero.
double number(const char *text) { return std::strtod(text, nullptr); }

// Console lines of the pipeline's steps (the card log gets only what lg_printf sends it).
__attribute__((format(printf, 1, 2))) void print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
}

// The same formula as libgpucalc, for a board without the library: captures still get their
// reflectance pictures rather than being dropped.
void computeReflectivityBuiltIn(unsigned short *raw, float *factor, unsigned short *dark, float *ref, float *plane,
                                float *out)
{
    // The radiance factor and the reflectance factor are folded into one scale per image. For
    // example, raw 1000, dark 64, plane 0.5 and scale 2e-4 give 936 × 0.5 × 2e-4 = 0.0936.
    const float scale = *factor * *ref;
    const int d = *dark;
    for (std::size_t i = 0; i < REFL_PIXELS; ++i) {
        // The subtraction is done in int so it cannot wrap around; pixels at or below the black
        // level give 0 rather than a negative value.
        const int dn = std::max(int(raw[i]) - d, 0);
        out[i] = float(dn) * plane[i] * scale;
    }
}

// This deleter for std::unique_ptr makes every return path close the file.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Chooses the vignetting model from the seven new-model coefficients of every band slot; the last
// slot's choice stays, as the planes of all slots are evaluated with one model.
void chooseModel()
{
    bool useNew = true;
    for (int s = 0; s < REFL_BANDS; ++s) {
        int modelCount = 0;
        // A slot whose seven new-model coefficients all parse to 0 (for example all empty) counts
        // 7 and selects the old model; any nonzero coefficient selects the new one.
        for (int i = 0; i < 7; ++i) {
            double k = number(cameraCalibrationPara[s].chVignettingPolynomial_NM[i]);
            print("chVignettingPolynomial_NM[%d] = %f\n", i, k);
            if (k == 0.0)
                ++modelCount;
        }
        print("### modelCount = %d\n", modelCount);
        useNew = modelCount != 7;
        print("### useNewCalibModel = %d\n", useNew ? 1 : 0);
    }
    // The atomic is stored once after the loop, so readers never see the values of the earlier
    // slots in between.
    useNewCalibModel = useNew;
}

bool allocatePlanes(A_MATRIX_PARA *para)
{
    // Each pointer is taken by reference so the allocation lands in the struct; planes that
    // already exist are kept and reused instead of being allocated again.
    for (float *&plane : para->a_Matrix) {
        if (!plane)
            plane = static_cast<float *>(std::malloc(REFL_PLANE_BYTES));
        // On failure the planes allocated before it stay in para until freePlanes releases them.
        if (!plane)
            return false;
    }
    return true;
}

void freePlanes(A_MATRIX_PARA *para)
{
    for (float *&plane : para->a_Matrix) {
        // free(nullptr) does nothing, so planes that were never allocated are fine; resetting each
        // pointer lets allocatePlanes allocate it again later.
        std::free(plane);
        plane = nullptr;
    }
}

// Radiance parameters of one band slot with the exposure of one frame.
void radianceOfSlot(RADIANCE_PARA *para, int index, int slot, double time, double gain)
{
    const CAMERA_CALIBRATION_PARA &cal = cameraCalibrationPara[slot];
    // The model also chooses which radiometric text array is used; only entries 1 and 2 are read,
    // as c1 and c2.
    const auto &texts = useNewCalibModel ? cal.chRadiometricCalibration_NM : cal.chRadiometricCalibration;
    para->c1[index] = number(texts[1]);
    para->c2[index] = number(texts[2]);
    para->DN_dark[index] = cal.BlackLevel;
    // Long exposures are capped, so an 8 ms frame is computed as 5 ms.
    para->t[index] = std::min(static_cast<float>(time), RADIANCE_MAX_TIME);
    para->g[index] = static_cast<float>(gain);
}

// A channel number outside the six slots falls back to slot 0 so that per-slot arrays are never
// indexed out of range; chnNum 9 reads slot 0.
int slotOf(const MsgBoxMsgInfo *msg, uint32_t i) { return msg->chnNum[i] < REFL_BANDS ? msg->chnNum[i] : 0; }

void storeAverageLValue(int num, double value)
{
    // The six values are copied under the lock so the file can be written outside it and still
    // holds one consistent set.
    double all[REFL_BANDS];
    {
        std::lock_guard<std::mutex> guard(avgLock);
        avgLValue[num] = value;
        std::copy(avgLValue, avgLValue + REFL_BANDS, all);
    }
    // Set before the file is written, so captures use the new radiance even if the write fails.
    averageLValueReady = true;
    WriteToFile(all, AVERAGE_L_FILE, sizeof all);
}

// Gives back the result planes taken so far and the pipeline's share of the capture.
void releaseCapture(MsgBoxMsgInfo *msg)
{
    // Every result slot is walked, including slots not reached yet, and each pointer is reset so
    // the message holds no freed pointer.
    for (void *&result : msg->gpuResult) {
        memp_free(MEMP_GPU_RT, result);
        result = nullptr;
    }
    // computeCaptureReflectance may already have retyped the message to GPU_KERNEL_RESULT, so the
    // type is set back to the pipeline's input type before the share is released.
    msg->msg_type = VI_RAW_TO_GPU;
    FrameSet(*msg).releaseMessage();
}

void gpuThread(const StopToken &stop)
{
    // Start-up runs on this thread rather than in startOpenclThread; if it fails, the thread still
    // serves the box and computeCaptureReflectance releases each capture it cannot process.
    if (initComputeReflectivity() != 0)
        lg_printf(LG_LOG_ERROR, "openCL: no correction planes; captures are released without reflectance\n");
    else
        lg_printf(LG_LOG_INFO, "gpuThread: reflectance pipeline ready\n");
    // serveFrameBox hands each message to computeCaptureReflectance until stop is requested, and
    // that function takes over the message's shares.
    serveFrameBox(&threadGpuMsgBoxHandle, stop, [](MsgBoxMsgInfo &msg) { computeCaptureReflectance(&msg); });
}

ServiceThread &gpuService()
{
    // Created on first use (function-local statics are initialised once, even across threads) and
    // never deleted, so no destructor runs at exit while the thread may still use it.
    static ServiceThread *service = new ServiceThread; // lives as long as the process's threads
    return *service;
}

} // namespace

// ---- libgpucalc ----

int initOpenClMethod()
{
    const std::string path = boardPath(GPUCALC_LIBRARY);
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at the first call; on success the handle is left open because the function pointers point
    // into it.
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
        lg_printf(LG_LOG_ERROR, "dlopen error! %s\n", dlerror());
        return -1;
    }
    auto init = reinterpret_cast<initOpenCLFn>(dlsym(lib, INIT_OPENCL_SYMBOL));
    if (!init) {
        lg_printf(LG_LOG_ERROR, "initOpenCL not found:%s\n", dlerror());
        dlclose(lib);
        return -2;
    }
    auto compute = reinterpret_cast<computeReflectivityFn>(dlsym(lib, COMPUTE_SYMBOL));
    if (!compute) {
        lg_printf(LG_LOG_ERROR, "computeReflectivity not found:%s\n", dlerror());
        dlclose(lib);
        return -2;
    }
    // init() runs under the lock and both pointers are published together, so no computation can
    // start against a half-initialised library.
    std::lock_guard<std::mutex> guard(opencl_lock);
    init();
    initOpenCL = init;
    computeReflectivity = compute;
    lg_printf(LG_LOG_WARNIG, "initOpenClMethod end\n");
    return 0;
}

// ---- files and digests ----

int WriteToFile(const void *data, const char *path, std::size_t length)
{
    // A new file beside the old one, renamed over it: a power cut never leaves half a file that the
    // next start would take for a whole one.
    const std::string target = boardPath(path);
    // The temporary file sits in the same directory as the target, so rename replaces the target
    // in one step.
    const std::string temp = target + ".tmp";
    File f(std::fopen(temp.c_str(), "wb"));
    if (!f) {
        print("Open the output file error!\n");
        return -1;
    }
    // With size = length and count = 1, fwrite returns 1 only if all bytes were written; a short
    // write, or length 0, gives 0 and counts as failure.
    size_t written = std::fwrite(data, length, 1, f.get());
    // fsync makes sure the data is on disk before the name is switched to point at it.
    bool ok = written == 1 && std::fflush(f.get()) == 0 && ::fsync(fileno(f.get())) == 0;
    // The file is closed before the rename, and before errno is read if closing fails.
    f.reset();
    print("write number:%d\n", static_cast<int>(written));
    // On any failure only the temporary file is removed; the old target stays whole and -1 is
    // returned.
    if (!ok || std::rename(temp.c_str(), target.c_str()) != 0) {
        lg_printf(LG_LOG_ERROR, "calibration: %s not written: %s\n", path, std::strerror(errno));
        ::unlink(temp.c_str());
        return -1;
    }
    return 1;
}

namespace {
void hexDigest(MD5_CTX *ctx, char *out)
{
    // MD5Final fills 16 bytes; each is printed as two hex digits, and a size of 3 leaves room for
    // snprintf's NUL, so out ends as 32 characters and a NUL.
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, ctx);
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
} // namespace

int Compute_file_md5(const char *path, char *out)
{
    // O_CLOEXEC keeps child processes from inheriting the descriptor.
    int fd = ::open(boardPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        return -1;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    // The file is hashed in 64 KiB chunks, so it is never loaded whole into memory.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("read");
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        MD5Update(&ctx, buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    // out is written only after the whole file has been read; on an open or read error it is left
    // untouched.
    hexDigest(&ctx, out);
    return 0;
}

int Compute_string_md5(const uint8_t *data, std::size_t length, char *out)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, length);
    hexDigest(&ctx, out);
    return 0;
}

int checkAMatrixChanges()
{
    // Zero-initialised so the digest string is always terminated.
    char digest[MD5_DIGEST_STRING_LENGTH] = {};
    if (Compute_file_md5(CALIBRATION_INI_FILE, digest) != 0) {
        lg_printf(LG_LOG_ERROR, "compute calibrationData.ini file md5 failed\n");
        return -1;
    }
    print("file md5 = %s\n", digest);
    SettingsDb db;
    if (db.open(CONFIG_DB_PATH) != 0) {
        lg_printf(LG_LOG_ERROR, "opencl: can't open database:%s\n", CONFIG_DB_PATH);
        return -1;
    }
    char stored[CONFIG_TEXT_BUF] = {};
    // Passing size - 1 keeps the final NUL even when the stored text fills the buffer; a missing
    // key leaves stored empty, so the check fails and the planes are recomputed.
    ReadDBItemByName(db.get(), "config", "calibrationDataMD5", stored, sizeof stored - 1);
    // The comparison is case-sensitive, so the stored digest must be lowercase hex, as hexDigest
    // produces.
    if (std::strcmp(stored, digest) == 0) {
        print("MD5 check ok!\n");
        return 0;
    }
    print("MD5 check failed!\n");
    return -1;
}

int computeCalibrationDataMD5()
{
    char digest[MD5_DIGEST_STRING_LENGTH] = {};
    if (Compute_file_md5(CALIBRATION_INI_FILE, digest) != 0) {
        lg_printf(LG_LOG_ERROR, "compute calibrationData.ini file md5 failed\n");
        return -1;
    }
    return UpdateConfigDirect("config", "calibrationDataMD5", digest) == 0 ? 0 : -1;
}

int checkAMatrixExists()
{
    struct stat st {};
    // Only the size is checked: any file of exactly 29,491,200 bytes counts as present.
    if (::stat(boardPath(AMATRIX_FILE).c_str(), &st) != 0)
        return -1;
    return st.st_size == static_cast<off_t>(AMATRIX_FILE_BYTES) ? 0 : -1;
}

int readAverageLValueFromFile(double *out)
{
    File f(std::fopen(boardPath(AVERAGE_L_FILE).c_str(), "rb"));
    if (!f) {
        print("Open the average L value file error!\n");
        return -1;
    }
    double values[REFL_BANDS];
    // One item of 48 bytes is read: a shorter file gives 0 and -1, and a longer file has only its
    // first 48 bytes read.
    if (std::fread(values, sizeof values, 1, f.get()) != 1) {
        lg_printf(LG_LOG_WARNIG, "calibration: averageLValue.dat is shorter than %zu bytes; no board radiances\n",
                  AVERAGE_L_FILE_BYTES);
        return -1;
    }
    for (double v : values) {
        // A single NaN or infinity rejects the whole file, and out is written only when all six
        // values are finite.
        if (!std::isfinite(v)) {
            lg_printf(LG_LOG_WARNIG, "calibration: averageLValue.dat holds a value that is not a number\n");
            return -1;
        }
    }
    std::copy(values, values + REFL_BANDS, out);
    return 0;
}

// ---- correction planes ----

bool getUseNewCalibModel() { return useNewCalibModel; }
const A_MATRIX_PARA &getAMatrixPara() { return A_MatrixPara; }

double GetAValue(int x, int y, double x0, double y0, const double *k, double a0)
{
    // The +1 counts pixels from 1 before measuring the radius; pixel (0, 0) with centre (640.5,
    // 480.5) gives dx = -639.5.
    const double dx = x + 1 - x0, dy = y + 1 - y0;
    const double r = std::sqrt(dx * dx + dy * dy);
    double p;
    // Horner form: the new model has seven coefficients including the constant k[0], while the old
    // model fixes the constant at 1 and uses k[0..5] for r through r^6.
    if (useNewCalibModel)
        p = k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * (k[4] + r * (k[5] + r * k[6])))));
    else
        p = 1 + r * (k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * (k[4] + r * k[5])))));
    // For example, a0 = 2 and p = 0.8 give A = 2.5, which becomes a plane value of 0.4.
    return a0 / p;
}

int computeAMatrixInverse(A_MATRIX_PARA *para)
{
    if (!allocatePlanes(para)) {
        lg_printf(LG_LOG_ERROR, "calibration: no memory for the correction planes\n");
        return -1;
    }
    // The model is chosen before the coefficients are read, so the centre, scale and polynomial
    // come from the same model GetAValue evaluates.
    chooseModel();
    const bool useNew = useNewCalibModel;
    for (int s = 0; s < REFL_BANDS; ++s) {
        const CAMERA_CALIBRATION_PARA &cal = cameraCalibrationPara[s];
        // Zeroed so the old model, which reads only six coefficients, leaves no stale k[6].
        std::fill(std::begin(para->k[s]), std::end(para->k[s]), 0.0);
        if (useNew) {
            para->x0[s] = number(cal.chVignettingCenter_NM[0]);
            para->y0[s] = number(cal.chVignettingCenter_NM[1]);
            para->a0[s] = cal.chRadiometricCalibrationfirst_NM[0];
            for (int i = 0; i < 7; ++i)
                para->k[s][i] = number(cal.chVignettingPolynomial_NM[i]);
        } else {
            para->x0[s] = number(cal.chVignettingCenter[0]);
            para->y0[s] = number(cal.chVignettingCenter[1]);
            para->a0[s] = cal.chRadiometricCalibrationfirst[0];
            for (int i = 0; i < 6; ++i)
                para->k[s][i] = number(cal.chVignettingPolynomial[i]);
        }
        // A band without a scale would give infinite planes; the scale cancels between the board
        // and the capture anyway, so 1 keeps its reflectance right.
        if (!(para->a0[s] > 0.0) || !std::isfinite(para->a0[s])) {
            lg_printf(LG_LOG_WARNIG, "calibration: band slot %d has no radiometric scale; its planes use 1\n", s);
            para->a0[s] = 1.0;
        }
        float *plane = para->a_Matrix[s];
        for (int y = 0; y < REFL_HEIGHT; ++y) {
            for (int x = 0; x < REFL_WIDTH; ++x) {
                double a = GetAValue(x, y, para->x0[s], para->y0[s], para->k[s], para->a0[s]);
                // Stored as 1 / A = P(r) / a0, so each capture multiplies per pixel instead of
                // dividing.
                plane[std::size_t(y) * REFL_WIDTH + x] = static_cast<float>(1.0 / a);
            }
        }
    }
    // The planes are concatenated slot by slot, the same order readAMatrixDataFromFile reads them
    // back in.
    std::vector<uint8_t> file(AMATRIX_FILE_BYTES);
    for (int s = 0; s < REFL_BANDS; ++s)
        std::memcpy(file.data() + s * REFL_PLANE_BYTES, para->a_Matrix[s], REFL_PLANE_BYTES);
    // The write result is not checked: the planes stay in memory and 0 is returned either way, and
    // a missing file is caught by checkAMatrixExists at the next start.
    WriteToFile(file.data(), AMATRIX_FILE, file.size());
    return 0;
}

int readAMatrixDataFromFile(A_MATRIX_PARA *para)
{
    File f(std::fopen(boardPath(AMATRIX_FILE).c_str(), "rb"));
    if (!f) {
        print("Open the A matrix file error!\n");
        return -1;
    }
    // A failed allocation returns -1 without a log line; initComputeReflectivity then computes the
    // planes instead.
    if (!allocatePlanes(para))
        return -1;
    for (int s = 0; s < REFL_BANDS; ++s) {
        // A short read can leave planes partly filled; the caller then recomputes every slot.
        if (std::fread(para->a_Matrix[s], REFL_PLANE_BYTES, 1, f.get()) != 1) {
            lg_printf(LG_LOG_WARNIG, "calibration: Amatrix.dat is shorter than %zu bytes\n", AMATRIX_FILE_BYTES);
            return -1;
        }
    }
    // The file holds only planes, so the model flag is derived again from the calibration records.
    chooseModel();
    return 0;
}

// ---- start-up ----

int initComputeReflectivity()
{
    // The calibration records must be loaded first because chooseModel and the radiance parameters
    // read them; a library failure is ignored, since the built-in formula covers it.
    getCalibrationData(cameraCalibrationPara);
    initOpenClMethod();
    double values[REFL_BANDS];
    if (readAverageLValueFromFile(values) == 0) {
        std::lock_guard<std::mutex> guard(avgLock);
        std::copy(values, values + REFL_BANDS, avgLValue);
        averageLValueFileReady = true;
    }
    // A changed, unreadable or never-stored digest stores the new digest and then rebuilds the
    // planes from the calibration file.
    if (checkAMatrixChanges() != 0) {
        computeCalibrationDataMD5();
        return computeAMatrixInverse(&A_MatrixPara);
    }
    if (checkAMatrixExists() != 0) {
        print("A matrix file no exists\n");
        return computeAMatrixInverse(&A_MatrixPara);
    }
    print("A matrix file exists\n");
    if (readAMatrixDataFromFile(&A_MatrixPara) == 0)
        return 0;
    // A damaged cache is made again rather than leaving the planes half read.
    return computeAMatrixInverse(&A_MatrixPara);
}

void resetComputeReflectivity()
{
    freePlanes(&A_MatrixPara);
    {
        std::lock_guard<std::mutex> guard(avgLock);
        std::fill(std::begin(avgLValue), std::end(avgLValue), 0.0);
    }
    averageLValueFileReady = false;
    averageLValueReady = false;
    lastReflectanceFactor = 0.0f;
    // Taken last, so a computation already running ends before the library pointers are cleared.
    std::lock_guard<std::mutex> guard(opencl_lock);
    initOpenCL = nullptr;
    computeReflectivity = nullptr;
}

// ---- radiance ----

double radianceFactor(double c1, double c2, float t, float g)
{
    // For example, t = 2, c1 = 0.5, g = 1 and c2 = 0 give d = 1 and a factor of 1; a zero,
    // negative or NaN denominator gives 0, which makes that image all zeros.
    const double d = t * c1 * g + c2;
    return d > 0.0 && std::isfinite(d) ? 1.0 / d : 0.0;
}

void getRadiancePara(const MsgBoxMsgInfo *msg, RADIANCE_PARA *para)
{
    // At most six images; para is indexed by image, while the calibration comes from that image's
    // slot.
    const uint32_t n = std::min<uint32_t>(msg->saveImageNum, REFL_BANDS);
    for (uint32_t i = 0; i < n; ++i)
        radianceOfSlot(para, static_cast<int>(i), slotOf(msg, i), msg->vipipe[i].time, msg->vipipe[i].gain);
}

void getGreyRadiancePara(const MsgBoxMsgInfo *msg, RADIANCE_PARA *para)
{
    // A grey-board capture is read as holding slot s in vipipe[s].
    for (int s = 0; s < REFL_BANDS; ++s)
        radianceOfSlot(para, s, s, msg->vipipe[s].time, msg->vipipe[s].gain);
}

void getGreyInfoPara(RADIANCE_PARA *para)
{
    for (int s = 0; s < REFL_BANDS; ++s) {
        double gain = 0.0, time = 0.0;
        getLatestExposure(s, &gain, &time);
        radianceOfSlot(para, s, s, time, gain);
    }
}

double getGreyImageMeanLValue(const uint16_t *data, uint16_t DN_dark, double c1, double c2, float t, float g,
                              const float *plane, int row, int column, double *out)
{
    // The window is kept inside the frame: row 900 becomes 860 (960 - 100), and column 1250
    // becomes 1180.
    const int r0 = std::clamp(row, 0, REFL_HEIGHT - GREY_WINDOW);
    const int c0 = std::clamp(column, 0, REFL_WIDTH - GREY_WINDOW);
    if (r0 != row || c0 != column)
        lg_printf(LG_LOG_WARNIG, "grey board window (%d,%d) moved inside the frame to (%d,%d)\n", row, column, r0, c0);
    const double F = radianceFactor(c1, c2, t, g);
    std::vector<double> values;
    values.reserve(GREY_WINDOW * GREY_WINDOW);
    double sum = 0.0;
    for (int y = r0; y < r0 + GREY_WINDOW; ++y) {
        for (int x = c0; x < c0 + GREY_WINDOW; ++x) {
            const std::size_t i = std::size_t(y) * REFL_WIDTH + x;
            // Pixels at or below the dark level count as 0 and stay in the mean, which pulls it
            // down.
            const double L = data[i] > DN_dark ? (data[i] - DN_dark) * double(plane[i]) * F : 0.0;
            values.push_back(L);
            sum += L;
        }
    }
    // Always divides by the full 10,000 pixels; the median below is only logged.
    const double mean = sum == 0.0 ? 0.0 : sum / (GREY_WINDOW * GREY_WINDOW);
    auto mid = values.begin() + values.size() / 2;
    // nth_element places only the middle value in order, which is cheaper than a full sort.
    std::nth_element(values.begin(), mid, values.end());
    lg_printf(LG_LOG_WARNIG, "meanLValue: %f. median: %f g: %d t: %f\n", mean, *mid, static_cast<int>(g), double(t));
    if (out)
        *out = mean;
    return mean;
}

void getGreyLocation(int slot, int x, int y, int *outX, int *outY)
{
    // Offset per slot of that band's window from the board centre, as (x, y).
    static constexpr int offsets[REFL_BANDS][2] = {{45, 10}, {60, -30}, {0, 0}, {15, -30}, {-10, 30}, {0, -30}};
    // The window starts half its side before the shifted centre: slot 0 with centre (600, 400)
    // shifts to (645, 410) and starts at (595, 360); a start that would be negative keeps the
    // unshifted coordinate instead.
    const int half = GREY_WINDOW / 2;
    int sx = x, sy = y;
    if (slot >= 0 && slot < REFL_BANDS) {
        sx += offsets[slot][0];
        sy += offsets[slot][1];
    }
    *outX = sx - half >= 0 ? sx - half : x;
    *outY = sy - half >= 0 ? sy - half : y;
}

int getGreyAverageLValue(const uint16_t *rawData, const FPGAStatusData *, uint16_t x, uint16_t y, int num,
                         const MsgBoxMsgInfo *msg)
{
    // The slot's plane must exist, so start-up must already have made the planes.
    if (!rawData || !msg || num < 0 || num >= REFL_BANDS || !A_MatrixPara.a_Matrix[num]) {
        lg_printf(LG_LOG_ERROR, "getGreyAverageLValue: band slot %d cannot be measured\n", num);
        return -1;
    }
    int wx = 0, wy = 0;
    getGreyLocation(num, x, y, &wx, &wy);
    print("##getGreyAverageLValue start point x:%d, y:%d ##\n", wx, wy);
    RADIANCE_PARA para {};
    getGreyRadiancePara(msg, &para);
    double mean = 0.0;
    // The row argument is wy and the column argument is wx.
    getGreyImageMeanLValue(rawData, para.DN_dark[num], para.c1[num], para.c2[num], para.t[num], para.g[num],
                           A_MatrixPara.a_Matrix[num], wy, wx, &mean);
    // Only this slot changes; the file is rewritten with all six values each time.
    storeAverageLValue(num, mean);
    return 0;
}

long getGrayRawData(const char *path, uint16_t *out)
{
    // Read as a TIFF rather than at a fixed offset: the pixels are where the file says they are.
    TIFFSetWarningHandler(nullptr);
    // Warnings are silenced before opening so libtiff prints nothing for unusual tags.
    TIFF *tif = TIFFOpen(path, "r");
    if (!tif) {
        lg_printf(LG_LOG_WARNIG, "grey board picture %s cannot be opened\n", path);
        return -1;
    }
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, samples = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    long count = 0;
    // Only an exact 1280 × 960, 16-bit, single-sample picture is read; the scanline size check
    // makes sure rows are unpadded and land one after another in out.
    if (w == REFL_WIDTH && h == REFL_HEIGHT && bits == 16 && samples == 1 &&
        TIFFScanlineSize(tif) == static_cast<tmsize_t>(REFL_WIDTH * 2)) {
        for (uint32_t row = 0; row < h; ++row) {
            // A failing row stops the read, the count falls short and -1 is returned.
            if (TIFFReadScanline(tif, out + std::size_t(row) * REFL_WIDTH, row, 0) < 0)
                break;
            count += REFL_WIDTH * 2;
        }
    } else {
        lg_printf(LG_LOG_WARNIG, "grey board picture %s is not a 1280 x 960 16-bit band picture\n", path);
    }
    TIFFClose(tif);
    print("count:%ld\n", count);
    // A full read returns 2,457,600 bytes.
    return count == long(REFL_PIXELS * 2) ? count : -1;
}

int setGrayBoardInfo(const GRAYPICTURESINFO &info)
{
    RADIANCE_PARA para {};
    getGreyInfoPara(&para);
    std::vector<uint16_t> pixels(REFL_PIXELS);
    double measured[REFL_BANDS];
    for (int n = 0; n < GRAY_PIC_COUNT; ++n) {
        const grayPictureRef pic = grayPicture(info, n);
        std::optional<std::string> path = grayPicturePath(pic);
        // Any picture that cannot be used returns 0 before the lock, so the previous radiances
        // stay in force.
        if (!path || !A_MatrixPara.a_Matrix[n] || getGrayRawData(boardPath(path->c_str()).c_str(), pixels.data()) < 0)
            return 0;
        getGreyImageMeanLValue(pixels.data(), para.DN_dark[n], para.c1[n], para.c2[n], para.t[n], para.g[n],
                               A_MatrixPara.a_Matrix[n], pic.x, pic.y, &measured[n]);
    }
    // All six or none: a half-replaced set would mix two boards.
    {
        std::lock_guard<std::mutex> guard(avgLock);
        std::copy(measured, measured + REFL_BANDS, avgLValue);
    }
    averageLValueReady = true;
    WriteToFile(measured, AVERAGE_L_FILE, sizeof measured);
    return 1;
}

void getAverageLValue(double *out)
{
    std::lock_guard<std::mutex> guard(avgLock);
    std::copy(avgLValue, avgLValue + REFL_BANDS, out);
}

// True when either flag is set: read at start or measured since.
bool averageLValueKnown() { return averageLValueFileReady || averageLValueReady; }

// ---- the pipeline ----

void computeCaptureReflectance(MsgBoxMsgInfo *msg)
{
    // Without a board radiance no reflectance can be formed, so the capture is handed back
    // untouched.
    if (!averageLValueKnown()) {
        lg_printf(LG_LOG_ERROR, "openCL: averageLValueFileReady & averageLValueReady = false\n");
        releaseCapture(msg);
        return;
    }
    const uint32_t images = std::min<uint32_t>(msg->saveImageNum, REFL_BANDS);
    for (uint32_t i = 0; i < images; ++i) {
        // Result planes are taken one per image; a failure partway through releases the ones
        // already taken through releaseCapture.
        if (!A_MatrixPara.a_Matrix[slotOf(msg, i)]) {
            lg_printf(LG_LOG_ERROR, "openCL: no correction plane for band slot %d\n", slotOf(msg, i));
            releaseCapture(msg);
            return;
        }
        msg->gpuResult[i] = memp_calloc(MEMP_GPU_RT);
        if (!msg->gpuResult[i]) {
            lg_printf(LG_LOG_ERROR, "gpuResult memp_calloc failed\n");
            releaseCapture(msg);
            return;
        }
    }
    RADIANCE_PARA para {};
    getRadiancePara(msg, &para);
    float boardRef[REFL_BANDS];
    getGreyboardRef(boardRef);
    double boardL[REFL_BANDS];
    getAverageLValue(boardL);
    for (uint32_t i = 0; i < images; ++i) {
        const int b = slotOf(msg, i);
        // A slot with no board radiance reuses the factor left by an earlier image or capture,
        // which starts at 0 and then gives an all-zero picture; for example, board reflectance 0.5
        // over radiance 25 gives 0.02.
        if (boardL[b] > 0.0)
            lastReflectanceFactor = static_cast<float>(boardRef[b] / boardL[b]);
        float R = lastReflectanceFactor;
        float F = static_cast<float>(radianceFactor(para.c1[i], para.c2[i], para.t[i], para.g[i]));
        // The lock is taken per image, so start-up or reset cannot swap the library pointers in
        // the middle of a call.
        std::lock_guard<std::mutex> guard(opencl_lock);
        auto compute = computeReflectivity ? computeReflectivity : computeReflectivityBuiltIn;
        // para is indexed by image i, while the plane is indexed by slot b.
        compute(static_cast<unsigned short *>(msg->vipipe[i].Raw), &F, &para.DN_dark[i], &R, A_MatrixPara.a_Matrix[b],
                static_cast<float *>(msg->gpuResult[i]));
    }
    // The results are typed for picture making, which becomes their only holder.
    msg->msg_type = GPU_KERNEL_RESULT;
    msg->gpuResultMemType = MEMP_GPU_RT;
    msg->gpuResult_Atomic = nullptr; // one holder: picture making
    // If the post fails the capture is released here; otherwise picture making owns it.
    if (postViRawToMakePic(msg, PIC_REF_JPEG_SAVE) < 0)
        releaseCapture(msg);
}

int postViRawToGpu(const MsgBoxMsgInfo *msg) { return postFrameBoxAs(&threadGpuMsgBoxHandle, msg, VI_RAW_TO_GPU); }

int startOpenclThread()
{
    // The box is opened before the thread starts, so captures posted early are queued.
    openFrameBox(&threadGpuMsgBoxHandle);
    if (!startServiceThread(gpuService(), "gpuThread", gpuThread, __func__, __LINE__)) {
        // The box is abandoned only when no thread is running; if startServiceThread fails while a
        // thread is already running, the box is kept for it.
        if (!gpuService().running())
            abandonFrameBox(&threadGpuMsgBoxHandle);
        return -1;
    }
    return 0;
}

void stopOpenclThread() { gpuService().stop(); }
