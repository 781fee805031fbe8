// The grey-board thread: identification, the mode's time limits, reflectances and board radiances.
#include "greyboard.h"

#include "capture.h"
#include "drone_link.h"
#include "frame_boxes.h"
#include "frame_set.h"
#include "greyboard_ref.h"
#include "greyboard_state.h"
#include "log.h"
#include "picture_make.h"
#include "reflectance.h"
#include "rootpath.h"
#include "service_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>

namespace {
// Maps a wavelength divided by 10 to a position in the board's value list. The table is built at
// compile time, and every index it does not list stays 0.
struct SpectrumMap {
    uint8_t position[100] {};
    constexpr SpectrumMap()
    {
        constexpr int bands[][2] = {{45, 1},  {49, 2},  {53, 3},  {55, 4},  {57, 5},  {61, 6},
                                    {65, 7},  {66, 8},  {68, 9},  {72, 10}, {75, 11}, {78, 12},
                                    {80, 13}, {84, 14}, {90, 15}, {94, 16}, {99, 17}};
        for (const auto &b : bands)
            position[b[0]] = static_cast<uint8_t>(b[1]);
    }
};
// This is a constexpr object, so CAMERA_SPECTRUM_MAP refers to an array that is already filled
// before any code runs, with no ordering problem between static initialisers.
constexpr SpectrumMap spectrumMap;
} // namespace

const uint8_t (&CAMERA_SPECTRUM_MAP)[100] = spectrumMap.position;

namespace {

// The library's entry point, once loaded (the header's own declaration is for the library's build).
std::atomic<indentify_process_fn> indentifyProcess {nullptr};
// Scratch space that the identification function fills. Only containers[0] is read afterwards. It
// is shared without a lock, so greyBoardHandle must run on one thread at a time.
DataContainer containers[PANELSCAN_CONTAINERS];

// Seconds are truncated to whole values: 24.9 s counts as 24, so a 25 s limit is reached only at
// 25.0 s. INT_MAX makes any failure past its limit end the mode at once.
int elapsedSeconds()
{
    auto elapsed = std::chrono::steady_clock::now() - getGreyBoardStartTime();
    if (elapsed < std::chrono::steady_clock::duration::zero())
        return INT_MAX; // a start in the future counts as long ago
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// The mode is over: the camera on the gimbal port faces forward again.
void finishCapture()
{
    // Cleared on every way out of greyBoardHandle, matching the set at its start.
    setGrayBoardProcessing(false);
    // A failure still within its limit leaves the dimming mode on, so the gimbal port is left as
    // it is. Only success or a final failure, which switch the mode off first, turn the camera
    // forward.
    if (!getGrayBoardDimmingMode())
        droneLink().controlXPort(0);
}

void releaseCapture(MsgBoxMsgInfo *msg)
{
    // The type is set back to the one postMsgToGrayBordThread posts with, so the release is made
    // as a grey-board message.
    msg->msg_type = VI_RAW_TO_GREY;
    FrameSet(*msg).releaseMessage();
    finishCapture();
}

void logResult(const DataContainer &c, double side)
{
    for (int i = 0; i < 4; ++i)
        lg_printf(LG_LOG_ERROR, "顶点%d: (%.1f, %.1f)\n", i + 1, double(c.vertices[i].x), double(c.vertices[i].y));
    lg_printf(LG_LOG_ERROR, "灰板中心: (%.1f, %.1f)\n", double(c.grayboard_center.x), double(c.grayboard_center.y));
    lg_printf(LG_LOG_ERROR, "边长: %.1f\n", side);
    lg_printf(LG_LOG_ERROR, "灰板序列号: %s\n", c.sn);
    lg_printf(LG_LOG_ERROR, "波段数: %d\n", c.values_count);
    lg_printf(LG_LOG_ERROR, "灰板偏转角度: %.2f\n", c.rotate);
}

// Starts from the reflectances in force, so a slot the code does not cover keeps its value.
// Nothing is stored unless at least one slot was replaced, which means an old board changes
// nothing.
void takeReflectances(const DataContainer &c)
{
    lg_printf(LG_LOG_WARNIG, "grey board: %s board\n", c.gray_type == 1 ? "new" : "old");
    cameraMsg cam {};
    getCameraMsg(&cam);
    int wavelengths[GREY_REF_BANDS];
    for (int s = 0; s < GREY_REF_BANDS; ++s)
        wavelengths[s] = static_cast<int>(cam.cmosBandMsg[s].band);
    float ref[GREY_REF_BANDS];
    getGreyboardRef(ref);
    if (boardReflectances(c, wavelengths, ref) > 0)
        setGreyboardRef(ref);
}

void autoGrayBoardThread(const StopToken &stop)
{
    initMethod();
    serveFrameBox(&grayThreadMsgBoxHandle, stop, [](MsgBoxMsgInfo &msg) { greyBoardHandle(&msg); });
}

ServiceThread &greyService()
{
    // Allocated and never deleted, so the service is not destroyed at exit while a thread may
    // still use it.
    static ServiceThread *service = new ServiceThread; // lives as long as the process's threads
    return *service;
}

} // namespace

int spectrumPosition(int wavelengthNm)
{
    // Integer division truncates, so 660 and 669 nm share an index. Values from -9 to -1 give
    // index 0, whose entry is 0.
    const int index = wavelengthNm / 10;
    return index >= 0 && index < 100 ? CAMERA_SPECTRUM_MAP[index] : 0;
}

double calDistance(double x1, double y1, double x2, double y2) { return std::hypot(x2 - x1, y2 - y1); }

int initMethod()
{
    const std::string path = boardPath(PANELSCAN_LIBRARY);
    // RTLD_NOW resolves every symbol at load time, so a library with missing symbols fails here
    // and not later inside the thread.
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
        lg_printf(LG_LOG_ERROR, "dlopen error! %s\n", dlerror());
        return -1;
    }
    auto fn = reinterpret_cast<indentify_process_fn>(dlsym(lib, "indentify_process"));
    if (!fn) {
        lg_printf(LG_LOG_ERROR, "indentify_process not found:%s\n", dlerror());
        dlclose(lib);
        return -2;
    }
    // On success the handle is never closed, which keeps the stored function pointer valid. It is
    // stored atomically because greyBoardHandle loads it on the grey-board thread.
    indentifyProcess = fn; // the library stays loaded for the life of the process
    return 0;
}

void setIndentifyProcess(indentify_process_fn fn) { indentifyProcess = fn; }

int boardReflectances(const DataContainer &c, const int *wavelengthNm, float *ref)
{
    // The clamp keeps a negative or oversized count from the library within the list's 30 entries.
    const int count = std::clamp(c.values_count, 0, GREY_MAX_VALUES);
    float list[GREY_MAX_VALUES] = {};
    for (int i = 0; i < count; ++i) {
        // Code values are in hundredths: 60 becomes a reflectance of 0.60.
        list[i] = static_cast<float>(c.values[i]) / 100.0f;
        lg_printf(LG_LOG_WARNIG, "反射率[%d] = %.02f\n", i, double(list[i]));
    }
    if (c.gray_type != 1)
        return 0;
    int replaced = 0;
    for (int s = 0; s < GREY_REF_BANDS; ++s) {
        const int pos = spectrumPosition(wavelengthNm[s]);
        // A code too short for this band would set a reflectance of 0 and black out the band's
        // pictures: the slot keeps the value in force instead.
        if (pos >= count) {
            lg_printf(LG_LOG_WARNIG, "grey board: code has no value for band slot %d (%d nm); kept %.02f\n", s,
                      wavelengthNm[s], double(ref[s]));
            continue;
        }
        ref[s] = list[pos];
        ++replaced;
        lg_printf(LG_LOG_WARNIG, "greyBoradRefValue[%d] = %.02f\n", s, double(ref[s]));
    }
    return replaced;
}

int checkGreyResult(int result, const DataContainer &c)
{
    // A capture with no code skips the serial and size checks, because its container holds nothing
    // to check.
    if (result == PANELSCAN_NO_CODE)
        return result;
    // The serial check comes before the size check, so a board with both faults is reported as a
    // wrong serial.
    if (c.sn[0] != 'C') {
        lg_printf(LG_LOG_WARNIG, "GreyBoard SN digits discrepancy\n");
        return GREY_RESULT_WRONG_SERIAL;
    }
    const double side = calDistance(c.vertices[0].x, c.vertices[0].y, c.vertices[1].x, c.vertices[1].y);
    if (side < GREY_MIN_SIDE) {
        lg_printf(LG_LOG_WARNIG, "GreyBoard distance < 350\n");
        return PANELSCAN_CENTER_OUTSIDE;
    }
    return result;
}

int greyBoardNextState(int result, long elapsedS)
{
    switch (result) {
    // Returns -1 while a failure is within its limit. For example, a wrong serial at 2 s gives -1
    // and the mode stays on, while at 3 s it gives GREY_QR2_FAILED. Any result not listed here,
    // including the library's success, counts as GREY_SUCCESS.
    case PANELSCAN_NO_CODE: return elapsedS >= GREY_NO_CODE_LIMIT_S ? GREY_QR1_FAILED : -1;
    case GREY_RESULT_WRONG_SERIAL: return elapsedS >= GREY_WRONG_SERIAL_LIMIT_S ? GREY_QR2_FAILED : -1;
    case PANELSCAN_CENTER_OUTSIDE:
    case PANELSCAN_CORNER_OUTSIDE: return elapsedS >= GREY_NO_CODE_LIMIT_S ? GREY_POSITIONING_FAILED : -1;
    default: return GREY_SUCCESS;
    }
}

void greyBoardHandle(MsgBoxMsgInfo *msg)
{
    setGrayBoardProcessing(true);
    const int elapsed = elapsedSeconds();
    const uint16_t *frames[GREY_REF_BANDS] = {};
    for (int s = 0; s < GREY_REF_BANDS; ++s)
        frames[s] = static_cast<const uint16_t *>(msg->vipipe[s].Raw);

    int result = PANELSCAN_NO_CODE;
    DataContainer &c = containers[0];
    // The function pointer is loaded once into a local, so it cannot change between the null test
    // and the call.
    if (indentify_process_fn identify = indentifyProcess.load()) {
        result = identify(frames[GREY_ID_BAND_SLOT], containers, GREY_FRAME_ROWS, GREY_FRAME_COLS, 0);
    } else {
        // Without the library no board can be found: the capture counts as one without a code,
        // so the mode still ends at its time limit.
        lg_printf(LG_LOG_ERROR, "grey board: identification library not loaded\n");
    }
    result = checkGreyResult(result, c);

    const int next = greyBoardNextState(result, elapsed);
    // Both failure paths release the message. Only a final failure switches the mode off and
    // records the state the operator sees.
    if (next != GREY_SUCCESS) {
        if (next >= 0) {
            setGrayBoardDimmingMode(false);
            setGreyBoardDimmingState(next);
            lg_printf(LG_LOG_WARNIG, "grey board: capture failed (result %d) after %d s, state %d\n", result, elapsed,
                      next);
        }
        releaseCapture(msg);
        return;
    }
    setGrayBoardDimmingMode(false);
    setGreyBoardDimmingState(GREY_SUCCESS);

    const double side = calDistance(c.vertices[0].x, c.vertices[0].y, c.vertices[1].x, c.vertices[1].y);
    logResult(c, side);
    takeReflectances(c);
    lg_printf(LG_LOG_WARNIG, "grey board serial: %s\n", c.sn);
    const auto cx = static_cast<uint16_t>(c.grayboard_center.x);
    const auto cy = static_cast<uint16_t>(c.grayboard_center.y);
    lg_printf(LG_LOG_WARNIG, "##greyboard center value x:%d ,y:%d ##\n", cx, cy);
    // Measures each band at the board centre that was found in the identification band.
    for (int s = 0; s < GREY_REF_BANDS; ++s)
        getGreyAverageLValue(frames[s], nullptr, cx, cy, s, msg);

    // On success the message is not released here. It continues to picture making as a grey-board
    // set.
    if (postViRawToMakePic(msg, PIC_TIF_SAVE_FROM_GREY) < 0) {
        lg_printf(LG_LOG_ERROR, "grey board: the grey-board set could not be saved\n");
        releaseCapture(msg);
        return;
    }
    finishCapture();
}

int postMsgToGrayBordThread(const MsgBoxMsgInfo *msg)
{
    return postFrameBoxAs(&grayThreadMsgBoxHandle, msg, VI_RAW_TO_GREY);
}

int startGrayBoardThread()
{
    openFrameBox(&grayThreadMsgBoxHandle);
    // The box is opened before the thread starts, so the thread never waits on a box that does not
    // exist. On failure the box is abandoned only when no service thread is running to read it.
    if (!startServiceThread(greyService(), "autoGrayBoardThread", autoGrayBoardThread, __func__, __LINE__)) {
        if (!greyService().running())
            abandonFrameBox(&grayThreadMsgBoxHandle);
        return -1;
    }
    return 0;
}

void stopGrayBoardThread() { greyService().stop(); }
