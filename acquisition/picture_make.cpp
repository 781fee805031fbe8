// The picture-making thread and its TIFF and JPEG writers.
#include "picture_make.h"

#include "capture.h"
#include "config.h"
#include "health.h"
#include "log.h"
#include "mempool.h"
#include "photo_metadata.h"
#include "photo_records.h"
#include "service_thread.h"
#include "storage.h"

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include <jpeglib.h>

namespace {

// The main capture counter. pictureMakeHandle raises it once for each picture message it accepts,
// so the first capture after a reset is 1. The paths that take no number of their own lower it
// again: a dropped set, a grey-board set, and a reflectance set written beside raw TIFFs.
std::atomic<uint32_t> picSaveIndex {0};
// Grey-board captures are numbered from their own counter. writeRawSet reads it and then advances
// it, so the first grey-board set is 1.
std::atomic<uint32_t> greyBoardpicSaveIndex {1};
// The capture number at which makePath last made a folder. Comparing against it makes each new
// thousand make its folder only once.
std::atomic<uint32_t> captureNumShadow {1};
// While set, pictureFolderReady reloads rawFolder and refFolder from getPicDir before using them.
// It is set at start, by setStorageCheckFlag, after a new folder is made, and whenever the card is
// found unwritable.
std::atomic<uint32_t> storageCheckFlag {1};

// Serialises every rawTojpeg call, so only one thread at a time uses the JPEG library through this
// file.
std::mutex jpegLibLock;
std::atomic<int> g_jpegLockSig {0};

// Filled by getPicDir. The writers copy these only after pictureFolderReady has accepted the
// capture.
char rawFolder[PIC_DIR_BUF];
char refFolder[PIC_DIR_BUF];

// The metadata a set's pictures carry: the block captured with it, or, when the small pool had
// none to give, the live record, which still holds that capture's time and sensor readings unless
// a later capture has replaced them: closer to the truth than an empty record.
void *snapshotFor(const MsgBoxMsgInfo *msg, CameraTiffInfo &live)
{
    if (msg->tiff)
        return msg->tiff;
    // `live` belongs to the caller, so the returned pointer is valid only while that writer runs.
    getLiveTiffInfo(&live);
    return &live;
}

void fillCommon(m_picData &pic, const MsgBoxMsgInfo *msg, int frame, const cameraMsg &cam, const CONFIGURATION &cfg,
                void *snapshot)
{
    // A channel number out of range is treated as sensor 0, which keeps the cmosBandMsg and
    // channelRepeatState lookups in bounds.
    int sensor = msg->chnNum[frame] < CMOS_NUM ? msg->chnNum[frame] : 0;
    pic.num = 0;
    // Reads the main counter at the moment the band is written. For grey-board sets this is not
    // the number in the file name (info->idx).
    pic.iCaptureCount = picSaveIndex.load();
    pic.picW = VIDEO_WIDTH;
    pic.picH = VIDEO_HEIGHT;
    pic.iPhotoCaptureId = static_cast<uint32_t>(sensor);
    pic.iTriggerMode = static_cast<uint32_t>(cam.triMode);
    // The pipe's exposure time is divided by 1000, so 5000 becomes 5.0.
    pic.integralTime = msg->vipipe[frame].time / 1000.0;
    pic.integralGain = msg->vipipe[frame].gain;
    pic.PictureShootArg.integralTime = pic.integralTime;
    pic.PictureShootArg.integralGain = pic.integralGain;
    // Points into the caller's cameraMsg copy, which must outlive the metadata writer's call.
    pic.chBandName = const_cast<char *>(cam.cmosBandMsg[sensor].colName);
    pic.iWaveLength = static_cast<uint16_t>(cam.cmosBandMsg[sensor].band);
    pic.iWaveLengthFWHM = static_cast<uint16_t>(cam.cmosBandMsg[sensor].fwhm);
    pic.iChannelNum = 0;
    pic.picUseRtk = cfg.useRtkFlag;
    pic.vendorInfo = cfg.vendorInfo;
    pic.focalLength = PICTURE_FOCAL_LENGTH;
    pic.fNumber = PICTURE_F_NUMBER;
    pic.savePool = nullptr;
    pic.tiff = snapshot;
    pic.flightId = const_cast<uint8_t *>(cfg.flightId);
}

// `mgr` is the first member, so the `cinfo->err` pointer given to libjpeg can be cast back to the
// whole trap in jpegErrorExit.
struct JpegErrorTrap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Replaces libjpeg's exit-on-error with a jump back to the setjmp in rawTojpeg.
void jpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrorTrap *>(cinfo->err)->jump, 1); }

void pictureMakeThread(const StopToken &stop)
{
    // A set is written whole; sets not yet written go back to the pool at the stop.
    serveFrameBox(&pictureMakeThreadMsgBoxHandle, stop, [](MsgBoxMsgInfo &msg) { pictureMakeHandle(&msg); });
}

ServiceThread &pictureService()
{
    static ServiceThread *service = new ServiceThread; // never destroyed: threads may outlive main
    return *service;
}

} // namespace

int startPictureMakeThread()
{
    // The box opens before the thread starts, so sets posted in between queue up rather than being
    // refused.
    openFrameBox(&pictureMakeThreadMsgBoxHandle); // sets are posted from now on
    if (!startServiceThread(pictureService(), "pictureMakeThread", pictureMakeThread, __func__, __LINE__)) {
        // Without a reader the sets routed here would hold their frames for good, and the
        // dispatcher, which holds saved sets until picture making runs, would route nothing.
        if (!pictureService().running())
            abandonFrameBox(&pictureMakeThreadMsgBoxHandle);
        return -1;
    }
    return 0;
}

void stopPictureMakeThread() { pictureService().stop(); }

int postViRawToMakePic(const MsgBoxMsgInfo *msg, MsgBoxMsgType type)
{
    // Returns whatever postFrameBoxAs returns; on -1 the caller still holds its share.
    return postFrameBoxAs(&pictureMakeThreadMsgBoxHandle, msg, type);
}

uint32_t getPicSaveIndex() { return picSaveIndex.load(); }

void resetcaptureNum()
{
    // The next capture gets number 1, and so does the next grey-board capture.
    picSaveIndex = 0;
    captureNumShadow = 1;
    greyBoardpicSaveIndex = 1;
}

void setStorageCheckFlag() { storageCheckFlag = 1; }

void makePath(uint32_t n)
{
    // Numbers 1001, 2001 and so on start a new folder. With the shadow at 1, capture 1001 makes
    // one and moves the shadow there, so 2001 makes the next. Number 1 never passes the `n >` test
    // after a reset.
    if (n % 1000 == 1 && n > captureNumShadow.load()) {
        creatPicDir(checkDirNum());
        captureNumShadow = n;
        storageCheckFlag = 1;
    }
}

bool makeBandFileName(char *out, std::size_t size, const char *folder, uint32_t idx, int bandNm, bool repeated,
                      int position, MsgBoxMsgType type)
{
    // Each pattern has a variant with "(position)" for repeated channels. For example, folder
    // "/a", idx 7 and band 550 without repeat give "/a/ZQ350_0007_550nm.tif".
    int n;
    if (type == PIC_REF_JPEG_SAVE) {
        if (repeated)
            n = std::snprintf(out, size, "%s/ZQ350_REF_%04u_%3dnm(%d).jpg", folder, idx, bandNm, position);
        else
            n = std::snprintf(out, size, "%s/ZQ350_REF_%04u_%3dnm.jpg", folder, idx, bandNm);
    } else if (type == PIC_TIF_SAVE_FROM_GREY) {
        if (repeated)
            n = std::snprintf(out, size, "%s/ZQ350_%04u_(greyboard)%3dnm(%d).tif", folder, idx, bandNm, position);
        else
            n = std::snprintf(out, size, "%s/ZQ350_%04u_(greyboard)%3dnm.tif", folder, idx, bandNm);
    } else {
        if (repeated)
            n = std::snprintf(out, size, "%s/ZQ350_%04u_%3dnm(%d).tif", folder, idx, bandNm, position);
        else
            n = std::snprintf(out, size, "%s/ZQ350_%04u_%3dnm.tif", folder, idx, bandNm);
    }
    // snprintf returns the length it needed, so a value of `size` or more means the name was cut.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        lg_printf(LG_LOG_ERROR, "picture name too long in %s\n", folder);
        return false;
    }
    return true;
}

namespace {

// The message and the work record live in pool blocks while the writers run.
PictureMakeInfo *takeWorkBlocks(const MsgBoxMsgInfo *in)
{
    void *msgBlock = nullptr;
    void *infoBlock = nullptr;
    // Waits until both 1K blocks are available. When only the first was taken, it is given back
    // before the 1 ms sleep, so a half pair is never held while waiting.
    while (!(msgBlock = memp_malloc(MEMP_1K)) || !(infoBlock = memp_malloc(MEMP_1K))) {
        memp_free(MEMP_1K, msgBlock);
        msgBlock = nullptr;
        ::usleep(1000);
    }
    auto *msg = static_cast<MsgBoxMsgInfo *>(msgBlock);
    // The writers work on this pool copy, and the message's shares of frames and blocks move with
    // it.
    std::memcpy(msg, in, sizeof *msg);
    auto *info = static_cast<PictureMakeInfo *>(infoBlock);
    std::memset(info, 0, sizeof *info);
    info->msgObj = msg;
    return info;
}

// Whether capture `n` can be written: a writable card, its folders made, and a folder name that
// fits the work record.
bool pictureFolderReady(uint32_t n, MsgBoxMsgType type, const PictureMakeInfo *info)
{
    // An unwritable card waits 10 ms and forces the folders to be looked up again on the next
    // capture.
    if (getSDWriteEnable() == 0) {
        ::usleep(10000);
        lg_printf(LG_LOG_INFO, "SD card can not write, card full or uninserted card\n");
        storageCheckFlag = 1;
        return false;
    }
    // Runs before the folder check, so that a newly made thousand folder is picked up by the
    // reload below.
    makePath(n);
    if (storageCheckFlag.load()) {
        if (getPicDir(rawFolder, refFolder, sizeof rawFolder) != 0) {
            lg_printf(LG_LOG_INFO, "photo save path error\n");
            return false;
        }
        storageCheckFlag = 0;
    }
    const char *folder = type == PIC_REF_JPEG_SAVE ? refFolder : rawFolder;
    // `path` is 60 bytes, and the writers' snprintf into it would silently cut a longer name.
    if (std::strlen(folder) >= sizeof info->path) {
        // A cut folder name would put the pictures somewhere else: keep nothing rather than that.
        lg_printf(LG_LOG_ERROR, "photo save path too long: %s\n", folder);
        return false;
    }
    return true;
}

// Nothing is written: the number goes back and so does every block of the set.
void dropPictureSet(PictureMakeInfo *info)
{
    --picSaveIndex;
    // Gives back every share the message holds. The message block itself is freed only after this,
    // because releaseMessage reads it.
    FrameSet(*info->msgObj).releaseMessage();
    memp_free(MEMP_1K, info->msgObj);
    memp_free(MEMP_1K, info);
}

// Reflectance JPEGs: a result beside raw TIFFs shares their number, one alone takes its own.
void writeReflectanceSet(PictureMakeInfo *info)
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    // For example, a raw set numbered 5 followed by its reflectance set raises the counter to 6,
    // and this lowers it back to 5.
    if (cfg.photoFormat == PARA_PIC_TIFF)
        --picSaveIndex; // a reflectance result beside raw TIFFs takes no number of its own
    std::snprintf(info->path, sizeof info->path, "%s", refFolder);
    info->idx = picSaveIndex.load();
    saveRefStream2jpeg(info);
}

void writeRawSet(PictureMakeInfo *info, MsgBoxMsgType type)
{
    std::snprintf(info->path, sizeof info->path, "%s", rawFolder);
    // The file name takes the grey-board number, and the main number just taken is returned.
    if (type == PIC_TIF_SAVE_FROM_GREY) {
        info->idx = greyBoardpicSaveIndex++;
        --picSaveIndex; // grey-board captures are numbered apart
    } else {
        info->idx = picSaveIndex.load();
    }
    saveRawStream2Tiff(info);
}

} // namespace

void pictureMakeHandle(const MsgBoxMsgInfo *in)
{
    MsgBoxMsgType type = in->msg_type;
    // Any other message type returns before a block is taken or the counter moves.
    if (type != PIC_TIF_SAVE && type != PIC_TIF_SAVE_FROM_GREY && type != PIC_REF_JPEG_SAVE)
        return;
    PictureMakeInfo *info = takeWorkBlocks(in);
    // The number is taken before the folder check; dropPictureSet returns it when the check fails.
    uint32_t n = ++picSaveIndex;
    if (!pictureFolderReady(n, type, info))
        dropPictureSet(info);
    else if (type == PIC_REF_JPEG_SAVE)
        writeReflectanceSet(info);
    else
        writeRawSet(info, type);
}

int saveRawStream2Tiff(PictureMakeInfo *info)
{
    MsgBoxMsgInfo *msg = info->msgObj;
    cameraMsg cam;
    getCameraMsg(&cam);
    CONFIGURATION cfg {};
    getConfig(&cfg);
    CameraTiffInfo live;
    void *snapshot = snapshotFor(msg, live);
    // The storage write bit stays set for the whole loop and is cleared after it, however many
    // bands were written.
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    int written = 0;
    // Bounded by CMOS_NUM as well, so the preview frame in the last vipipe slot is never written
    // as a band.
    for (uint32_t i = 0; i < msg->saveImageNum && i < CMOS_NUM; ++i) {
        m_picData pic;
        std::memset(&pic, 0, sizeof pic);
        fillCommon(pic, msg, static_cast<int>(i), cam, cfg, snapshot);
        int sensor = static_cast<int>(pic.iPhotoCaptureId);
        // A name that does not fit skips this band only; the other bands are still written.
        if (!makeBandFileName(pic.fileName, sizeof pic.fileName, info->path, info->idx, cam.cmosBandMsg[sensor].band,
                              cam.channelRepeatState[sensor] == 1, static_cast<int>(i), msg->msg_type))
            continue;
        pic.data = static_cast<uint8_t *>(msg->vipipe[i].Raw);
        pic.length = msg->vipipe[i].imageSize;
        if (!pic.data)
            continue;
        // Only bands the metadata writer reports as saved (0) are counted in the return value.
        if (ZQ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_RAW_TIFF) == 0)
            ++written;
    }
    syncCameraStatus(STORAGE_WRITE_BIT, 0);
    // Shares go back first, then the two work blocks from takeWorkBlocks.
    FrameSet(*msg).releaseMessage();
    memp_free(MEMP_1K, msg);
    memp_free(MEMP_1K, info);
    return written;
}

float reflectanceTo8bit(float *values, uint8_t *out, uint32_t count)
{
    float maxValue = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        // The clipping writes into the GPU result itself, so the caller's floats change.
        if (values[i] > 1.0f)
            values[i] = 1.0f;
        if (values[i] > maxValue)
            maxValue = values[i];
    }
    if (maxValue <= 0.0f) {
        std::memset(out, 0, count); // nothing reflects: an all-black picture, not a division by 0
        return 0.0f;
    }
    // For example, {0.2, 0.5, 1.3} clips to a maximum of 1.0 and gives the pixels 51, 127 and 255.
    const float scale = 1.0f / maxValue;
    for (uint32_t i = 0; i < count; ++i) {
        float v = values[i] * scale * 255.0f;
        // Negative reflectance becomes black rather than wrapping around in the cast.
        out[i] = v > 0.0f ? static_cast<uint8_t>(v) : 0;
    }
    return maxValue;
}

int saveRefStream2jpeg(PictureMakeInfo *info)
{
    MsgBoxMsgInfo *msg = info->msgObj;
    cameraMsg cam;
    getCameraMsg(&cam);
    CONFIGURATION cfg {};
    getConfig(&cfg);
    CameraTiffInfo live;
    void *snapshot = snapshotFor(msg, live);
    syncCameraStatus(STORAGE_WRITE_BIT, 1);
    auto *gray = static_cast<uint8_t *>(memp_malloc(MEMP_JPG_CACHE));
    // When either cache is missing, the loop below never runs: no band is written, but the set is
    // still released.
    if (!gray)
        lg_printf(LG_LOG_ERROR, "rawByte cache, memp malloc failed\n");
    auto *jpg = static_cast<uint8_t *>(memp_malloc(MEMP_JPG_CACHE));
    if (!jpg)
        lg_printf(LG_LOG_ERROR, "rawJpg cache, memp malloc failed\n");
    int written = 0;
    const uint32_t pixels = VIDEO_WIDTH * VIDEO_HEIGHT;
    for (uint32_t i = 0; gray && jpg && i < msg->saveImageNum && i < CMOS_NUM; ++i) {
        // One float plane per band; a band without a result is skipped.
        auto *values = static_cast<float *>(msg->gpuResult[i]);
        if (!values)
            continue;
        float refMax = reflectanceTo8bit(values, gray, pixels);
        // The output area is one JPEG cache block, and a picture that does not fit yields 0 and is
        // skipped.
        uint32_t size =
            rawTojpeg(gray, jpg, REF_JPEG_QUALITY, VIDEO_WIDTH, VIDEO_HEIGHT, mempClasses[MEMP_JPG_CACHE].size);
        if (size == 0)
            continue;
        m_picData pic;
        std::memset(&pic, 0, sizeof pic);
        fillCommon(pic, msg, static_cast<int>(i), cam, cfg, snapshot);
        int sensor = static_cast<int>(pic.iPhotoCaptureId);
        if (!makeBandFileName(pic.fileName, sizeof pic.fileName, info->path, info->idx, cam.cmosBandMsg[sensor].band,
                              cam.channelRepeatState[sensor] == 1, static_cast<int>(i), PIC_REF_JPEG_SAVE))
            continue;
        pic.data = jpg;
        pic.length = size;
        // Stored so that the metadata writer can record the scale (the REFMAX part of
        // IMG_SAVE_REF_JPEG).
        pic.refMax = refMax;
        if (ZQ_EXIF_rawPicFillExifNSave(&pic, IMG_SAVE_REF_JPEG) == 0)
            ++written;
    }
    syncCameraStatus(STORAGE_WRITE_BIT, 0);
    FrameSet(*msg).releaseMessage();
    memp_free(MEMP_JPG_CACHE, gray);
    memp_free(MEMP_JPG_CACHE, jpg);
    memp_free(MEMP_1K, msg);
    memp_free(MEMP_1K, info);
    return written;
}

void initJpegLibLock() { g_jpegLockSig = 1; }

uint32_t rawTojpeg(const uint8_t *raw, uint8_t *out, int quality, uint32_t w, uint32_t h, uint32_t outSize)
{
    std::lock_guard<std::mutex> guard(jpegLibLock);
    jpeg_compress_struct cinfo {};
    JpegErrorTrap trap {};
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = jpegErrorExit;
    // jpeg_mem_dest writes into `out` up to memSize. If more is needed, the library switches `mem`
    // to a buffer of its own, which is how `mem != out` detects overflow.
    unsigned char *mem = out;
    unsigned long memSize = outSize;
    // A nonzero return means jpegErrorExit jumped back here mid-compression; the compressor is
    // torn down and 0 returned.
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        if (mem != out)
            std::free(mem); // the library grew its own buffer: the result did not fit
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = w;
    cinfo.image_height = h;
    // One grey channel, so each scanline is exactly `w` bytes of `raw`.
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(raw + static_cast<size_t>(cinfo.next_scanline) * w);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (mem != out) {
        // More than the output area holds: the caller's area stays untouched.
        lg_printf(LG_LOG_ERROR, "rawTojpeg: %lu bytes do not fit %u\n", memSize, outSize);
        std::free(mem);
        return 0;
    }
    // The compressed size that jpeg_mem_dest left in memSize, all within `out`.
    return static_cast<uint32_t>(memSize);
}
