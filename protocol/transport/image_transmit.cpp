// Image transmission: the folder walks, the reading of band files and the transmission tags.
#include "image_transmit.h"

#include "config.h"
#include "config_db.h"
#include "log.h"
#include "mempool.h"
#include "mop_channel_service.h"
#include "osdk_server.h"
#include "photo_metadata.h"
#include "rootpath.h"
#include "service_thread.h"
#include "trigger_mode.h"
#include "vtxexec.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<ApiProtocolHandle *> productApiHandle {nullptr};
uint32_t transmitTag[4];

namespace {

using namespace std::chrono_literals;

const char *const TAG_KEYS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};
constexpr uint8_t ALL_SENSORS = 0x3F;
constexpr int MISSING_TRIES = 5; // a missing band file is looked for this often, 2 s apart
constexpr auto MISSING_PAUSE = 2s;
constexpr auto NO_POOL_PAUSE = 1s;
constexpr uint32_t OFFSET_STEP = 1000;       // capture numbers go on across folders, 1000 per folder
constexpr uint32_t OFFSET_SEARCH_END = 9999; // the highest number a file name can carry
constexpr uint32_t OFFSET_MAX = 5000;

using Tags = std::array<uint32_t, 4>;

// Where the walk stands. `cursor` is the next capture to queue; `stored` what the database holds
// as far as this module knows; files queued and not yet handed over are `outstanding`. With
// nothing outstanding the database is the truth; otherwise the cursor runs ahead of it.
struct Progress {
    std::mutex dbLock; // a stored place and its database row change together (taken before lock)
    std::mutex lock;
    Tags cursor {};
    Tags stored {};
    int outstanding = 0;
    bool greySent = false;     // the grey-board pictures went once since start
    uint32_t folderOffset = 0; // of the last raw pass, for the reflectance names
};
Progress progress;

ServiceThread transmitThread;

bool isPaused() { return getTrggerPauseFlag() != 0; }

CONFIGURATION currentConfig()
{
    CONFIGURATION cfg {};
    getConfig(&cfg);
    return cfg;
}

bool transmissionOn() { return currentConfig().linkPicTrans != 0 && !isPaused(); }

bool fileExists(const char *path) { return ::access(boardPath(path).c_str(), F_OK) == 0; }

int countLines(const char *format, const char *dir)
{
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, format, dir);
    return getFileCount(cmd);
}

std::string folderPath(const char *kind, uint32_t folder)
{
    char path[96];
    std::snprintf(path, sizeof path, "%s%s%03u/", TRANSMIT_CARD_DIR, kind, folder);
    return path;
}

// Stores the tags of one kind now when nothing is outstanding, otherwise only moves the cursor
// (the stored place follows as the queued files are handed over).
void advanceTags(uint32_t folder, uint32_t image, uint8_t type)
{
    const int base = type ? TAG_REF_NUM : TAG_SET_NUM;
    std::lock_guard<std::mutex> db(progress.dbLock);
    bool storeNow;
    {
        std::lock_guard<std::mutex> g(progress.lock);
        progress.cursor[base] = folder;
        progress.cursor[base + 1] = image;
        storeNow = progress.outstanding == 0;
        if (storeNow) {
            progress.stored[base] = folder;
            progress.stored[base + 1] = image;
        }
    }
    if (storeNow)
        writeTransmitTag(folder, image, type);
}

// (folder, image) places in walking order.
bool before(uint32_t folderA, uint32_t imageA, uint32_t folderB, uint32_t imageB)
{
    return folderA < folderB || (folderA == folderB && imageA < imageB);
}

void setCursor(uint32_t folder, uint32_t image, uint8_t type)
{
    const int base = type ? TAG_REF_NUM : TAG_SET_NUM;
    std::lock_guard<std::mutex> g(progress.lock);
    progress.cursor[base] = folder;
    progress.cursor[base + 1] = image;
}

// The transfer's report on a queued file of ours. A capture's place is stored when its last file
// was handed over, unless the walk was moved back meanwhile (a controller set the tags): a place
// is stored only ahead of the stored one and not beyond the cursor.
void onFileHandled(const path_list *entry, bool handedOver)
{
    const bool ref = std::strncmp(entry->filePath, "IMG_REF_", 8) == 0;
    const int base = ref ? TAG_REF_NUM : TAG_SET_NUM;
    std::lock_guard<std::mutex> db(progress.dbLock);
    bool store = false;
    {
        std::lock_guard<std::mutex> g(progress.lock);
        if (progress.outstanding > 0)
            --progress.outstanding;
        // The card being cleared has its tags reset by the format: nothing of the old card is stored.
        store = handedOver && entry->id != 0 && !isPaused() &&
            before(progress.stored[base], progress.stored[base + 1], entry->group, entry->id) &&
            !before(progress.cursor[base], progress.cursor[base + 1], entry->group, entry->id);
        if (store) {
            progress.stored[base] = entry->group;
            progress.stored[base + 1] = entry->id;
        }
    }
    if (store)
        writeTransmitTag(entry->group, entry->id, ref ? 1 : 0);
}

// A file's bytes in a transmission pool block.
struct ReadFile {
    void *pool = nullptr; // held only while it holds a file read whole
    uint32_t size = 0;
    std::string name; // from "IMG_" on
    ~ReadFile() { release(); }
    void release()
    {
        if (pool)
            memp_free(MEMP_API_IMAGE_POOL, pool);
        pool = nullptr;
    }
};

int readImageFile(const char *path, ReadFile &out)
{
    if (isPaused()) {
        lg_printf(LG_LOG_DEBUG, "format storage, pause transmit\n");
        return IMAGE_SEND_PAUSED;
    }
    const char *name = std::strstr(path, "IMG_");
    if (!name || std::strlen(name) >= sizeof path_list::filePath || std::strstr(name, "..")) {
        lg_printf(LG_LOG_ERROR, "transmit: %s is not a picture on the card\n", path);
        return IMAGE_SEND_NO_FILE;
    }
    out.release();
    out.pool = memp_malloc(MEMP_API_IMAGE_POOL);
    if (!out.pool) {
        lg_printf(LG_LOG_DEBUG, "Multispectral image transmit refPool malloc failed\n");
        return IMAGE_SEND_NO_POOL;
    }
    lockStorageMutex();
    int fd = ::open(boardPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        unlockStorageMutex();
        lg_printf(LG_LOG_DEBUG, "Open image file error!, path:%s\n", path);
        out.release();
        return IMAGE_SEND_NO_FILE;
    }
    lg_printf(LG_LOG_DEBUG, "transmit pic, path:%s\n", path);
    struct stat st {};
    int result = IMAGE_SEND_OK;
    if (::fstat(fd, &st) != 0 || st.st_size > static_cast<off_t>(API_FILE_SIZE_MAX)) {
        // Never read past the block: such a file cannot be transferred anyway.
        lg_printf(LG_LOG_ERROR, "transmit: %s is %lld bytes, more than a transmission block; not sent\n", path,
                  static_cast<long long>(st.st_size));
        result = IMAGE_SEND_TOO_LARGE;
    } else {
        auto *dst = static_cast<uint8_t *>(out.pool);
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(st.st_size)) {
            ssize_t n = ::read(fd, dst + got, static_cast<std::size_t>(st.st_size) - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        out.size = static_cast<uint32_t>(got);
        if (got != static_cast<std::size_t>(st.st_size))
            result = IMAGE_SEND_NO_FILE;
    }
    ::close(fd);
    unlockStorageMutex();
    if (result != IMAGE_SEND_OK)
        out.release();
    if (result == IMAGE_SEND_OK) {
        lg_printf(LG_LOG_DEBUG, "imageSize:%d\n", static_cast<int>(out.size));
        out.name = name;
        lg_printf(LG_LOG_DEBUG, "sendname:%s\n", name);
    }
    return result;
}

ApiProtocolHandle *transmitChannel()
{
    if (currentConfig().appType == 0) {
        ApiProtocolHandle *ch = advanceApiHandle.load();
        lg_printf(LG_LOG_DEBUG, "advanceApiHandle:%p\n", static_cast<void *>(ch));
        return ch;
    }
    return productApiHandle.load();
}

// Queues a file read by readImageFile; the pool block goes with it.
int queueImageFile(ReadFile &file, uint32_t group, uint32_t id)
{
    ApiProtocolHandle *ch = transmitChannel();
    if (!ch || !ch->fileObj)
        return IMAGE_SEND_NO_POOL; // no channel in service: tried again later
    CAMERA_PRODUCT_INFO info {};
    getCameraInfo(&info);
    char sn[sizeof info.productID + 1] = {};
    std::memcpy(sn, info.productID, sizeof info.productID);
    {
        std::lock_guard<std::mutex> g(progress.lock);
        ++progress.outstanding;
    }
    if (postFileToApiMedia(ch->fileObj, sn, file.name.c_str(), file.pool, file.size, group, id) != 0) {
        std::lock_guard<std::mutex> g(progress.lock);
        --progress.outstanding;
        return IMAGE_SEND_NO_POOL;
    }
    file.pool = nullptr;
    return IMAGE_SEND_OK;
}

// Reads a file, waiting for a pool block as long as transmission stays on; IMAGE_SEND_NO_POOL
// only when transmission was switched off meanwhile or the thread is asked to end.
int readWaitingForPool(const char *path, ReadFile &file, const StopToken &stop)
{
    for (;;) {
        int r = readImageFile(path, file);
        if (r != IMAGE_SEND_NO_POOL)
            return r;
        if (stop.sleepFor(NO_POOL_PAUSE) || !transmissionOn())
            return IMAGE_SEND_NO_POOL;
    }
}

int queueWaiting(ReadFile &file, uint32_t group, uint32_t id, const StopToken &stop)
{
    for (;;) {
        int r = queueImageFile(file, group, id);
        if (r == IMAGE_SEND_OK)
            return r;
        if (stop.sleepFor(NO_POOL_PAUSE) || !transmissionOn())
            return r;
    }
}

std::string bandFile(const char *format, uint32_t folder, uint32_t number, uint16_t band)
{
    char path[160];
    std::snprintf(path, sizeof path, format, TRANSMIT_CARD_DIR, folder, number, band);
    return path;
}

constexpr const char *RAW_NAME = "%sIMG_SET_%03u/ZQ350_%04u_%3unm.tif";
constexpr const char *GREY_NAME = "%sIMG_SET_%03u/ZQ350_%04u_(greyboard)%3unm.tif";
constexpr const char *REF_NAME = "%sIMG_REF_%03u/ZQ350_REF_%04u_%3unm.jpg";

// The six band files of one capture (missing ones skipped as `missingTries` allows), queued with
// the capture's place marked on the last. -1 when the pass must end (paused, stopped, switched
// off), otherwise the number of bands that stayed missing.
int transmitCapture(const char *format, uint32_t folder, uint32_t number, uint32_t nextImage, uint8_t type,
                    int missingTries, const StopToken &stop)
{
    const CONFIGURATION cfg = currentConfig();
    std::array<ReadFile, 6> files;
    int missing = 0;
    for (int j = 0; j < 6; ++j) {
        const std::string path = bandFile(format, folder, number, cfg.cmosBand[j]);
        lg_printf(LG_LOG_INFO, "transmit image name: %s\n", path.c_str());
        int r;
        for (int attempt = 1;; ++attempt) {
            r = readWaitingForPool(path.c_str(), files[j], stop);
            if (r != IMAGE_SEND_NO_FILE || attempt >= missingTries)
                break;
            if (stop.sleepFor(MISSING_PAUSE))
                return -1;
        }
        if (r == IMAGE_SEND_PAUSED || r == IMAGE_SEND_NO_POOL)
            return -1;
        if (r != IMAGE_SEND_OK)
            ++missing;
    }
    int last = -1;
    for (int j = 0; j < 6; ++j)
        if (files[j].pool)
            last = j;
    if (nextImage == 0) {
        for (int j = 0; j <= last; ++j)
            if (files[j].pool && queueWaiting(files[j], folder, 0, stop) != IMAGE_SEND_OK)
                return -1;
        return missing;
    }
    if (last < 0) {
        advanceTags(folder, nextImage, type); // nothing of it to hand over
        return missing;
    }
    // The cursor passes the capture before its files go: the transfer may hand the last one over
    // before this thread runs again, and stores the place only up to the cursor.
    setCursor(folder, nextImage, type);
    for (int j = 0; j <= last; ++j) {
        if (files[j].pool && queueWaiting(files[j], folder, j == last ? nextImage : 0, stop) != IMAGE_SEND_OK) {
            setCursor(folder, nextImage - 1, type); // the whole capture goes again
            return -1;
        }
    }
    return missing;
}

bool allSensorsLive() { return currentConfig().channel == ALL_SENSORS; }

int transmitGreyImage(uint32_t folder, int greySets, const StopToken &stop)
{
    for (int n = 1; n <= greySets; ++n) {
        if (transmitCapture(GREY_NAME, folder, static_cast<uint32_t>(n), 0, 0, 1, stop) < 0)
            return -1;
        if (!allSensorsLive())
            return -1;
    }
    return 0;
}

// The numbering offset of a set folder: captures go on across folders, so the first file may be
// 1001, 2001, ... The search is bounded by the numbers a name can carry; -1 when sensor 1's band
// is in none of them (the folder is taken as empty).
long folderOffset(uint32_t folder)
{
    const uint16_t band = currentConfig().cmosBand[0];
    for (uint32_t k = 1; k <= OFFSET_SEARCH_END; k += OFFSET_STEP) {
        if (fileExists(bandFile(RAW_NAME, folder, k, band).c_str())) {
            const uint32_t offset = k - 1;
            return offset > OFFSET_MAX ? 0 : offset;
        }
    }
    return -1;
}

bool anyBandExists(uint32_t folder, uint32_t number)
{
    const CONFIGURATION cfg = currentConfig();
    for (int j = 0; j < 6; ++j)
        if (fileExists(bandFile(RAW_NAME, folder, number, cfg.cmosBand[j]).c_str()))
            return true;
    return false;
}

int transmitTifImage(int latest, int folders, const StopToken &stop)
{
    Tags at;
    {
        std::lock_guard<std::mutex> g(progress.lock);
        at = progress.cursor;
    }
    lg_printf(LG_LOG_DEBUG, "transmitTag[1]:%d\n", static_cast<int>(at[TAG_SET_IMAGE]));
    lg_printf(LG_LOG_DEBUG, "lastestImageNum[1]:%d\n", latest);
    lg_printf(LG_LOG_DEBUG, "transmitTag[0]:%d\n", static_cast<int>(at[TAG_SET_NUM]));
    lg_printf(LG_LOG_DEBUG, "FolderNum:%d\n", folders);
    const uint32_t folder = at[TAG_SET_NUM];
    const bool lastFolder = static_cast<int>(folder) >= folders - 1;
    if (static_cast<int>(at[TAG_SET_IMAGE]) > latest) {
        if (!lastFolder)
            advanceTags(folder + 1, 1, 0);
        return -1;
    }
    const long found = folderOffset(folder);
    if (found < 0) {
        lg_printf(LG_LOG_WARNIG, "transmit: no first capture in %s\n", folderPath("IMG_SET_", folder).c_str());
        if (!lastFolder)
            advanceTags(folder + 1, 1, 0);
        return -1;
    }
    const uint32_t offset = static_cast<uint32_t>(found);
    progress.folderOffset = offset;
    lg_printf(LG_LOG_DEBUG, "imageTransmitNum:%d\n", static_cast<int>(offset));
    int missing = 0;
    // Captures count from 1; a tag of 0 (set by a controller) means the first.
    for (uint32_t c = std::max<uint32_t>(1, at[TAG_SET_IMAGE]); static_cast<int>(c) <= latest; ++c) {
        int m = transmitCapture(RAW_NAME, folder, c + offset, c + 1, 0, MISSING_TRIES, stop);
        if (m < 0)
            return -1;
        missing += m;
        if (missing > 5) {
            ++latest; // a gap in the numbering
            missing -= 6;
        }
        if (static_cast<int>(c) == latest && c == OFFSET_STEP && missing > 0 && anyBandExists(folder, c + 1 + offset))
            ++latest;
    }
    return 0;
}

int transmitRefImage(int latest, int folders, const StopToken &stop)
{
    Tags at;
    {
        std::lock_guard<std::mutex> g(progress.lock);
        at = progress.cursor;
    }
    const uint32_t folder = folders > 0 ? static_cast<uint32_t>(folders - 1) : 0;
    for (uint32_t c = std::max<uint32_t>(1, at[TAG_REF_IMAGE]); static_cast<int>(c) <= latest; ++c) {
        if (transmitCapture(REF_NAME, folder, c + progress.folderOffset, c + 1, 1, 1, stop) < 0)
            return -1;
        if (!allSensorsLive())
            return -1;
    }
    return 0;
}

// The pass's starting place: the database when nothing is outstanding or when someone else
// (a controller, a card format) has changed it; otherwise the cursor.
bool loadPlace()
{
    std::lock_guard<std::mutex> dbGuard(progress.dbLock);
    if (readTransmitTag() != 0)
        return false;
    Tags db;
    std::copy(std::begin(transmitTag), std::end(transmitTag), db.begin());
    std::lock_guard<std::mutex> g(progress.lock);
    if (progress.outstanding == 0 || db != progress.stored) {
        progress.cursor = db;
        progress.stored = db;
    }
    return true;
}

void imageTransmitThread(const StopToken &stop)
{
    while (!stop.sleepFor(2s))
        imageTransmitPass(stop);
}

} // namespace

int readTransmitTag()
{
    SettingsDb db; // logs "can't open database:%s\n"
    if (db.open(CONFIG_DB_PATH) != 0)
        return -1;
    for (int i = 0; i < 4; ++i) {
        char text[CONFIG_TEXT_BUF] = {};
        uint32_t v = 0;
        if (ReadDBItemByName(db.get(), "config", TAG_KEYS[i], text, sizeof text - 1) == 0) {
            long long n = std::strtoll(text, nullptr, 10);
            v = n < 0 ? 0u : (n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n));
        }
        transmitTag[i] = v;
    }
    lg_printf(LG_LOG_INFO, "TransSetTifNum:%d\n", static_cast<int>(transmitTag[0]));
    lg_printf(LG_LOG_INFO, "TransSetTifImgNum:%d\n", static_cast<int>(transmitTag[1]));
    lg_printf(LG_LOG_INFO, "TransRefNum:%d\n", static_cast<int>(transmitTag[2]));
    lg_printf(LG_LOG_INFO, "TransRefImgNum:%d\n", static_cast<int>(transmitTag[3]));
    return 0;
}

int writeTransmitTag(uint32_t folder, uint32_t image, uint8_t type)
{
    const int base = type ? TAG_REF_NUM : TAG_SET_NUM;
    char text[16];
    std::snprintf(text, sizeof text, "%u", folder);
    int r = UpdateConfigDirect("config", TAG_KEYS[base], text);
    std::snprintf(text, sizeof text, "%u", image);
    int r2 = UpdateConfigDirect("config", TAG_KEYS[base + 1], text);
    return r == 0 && r2 == 0 ? 0 : -1;
}

int getImageFolderNum()
{
    int n = getFileCount("find /run/media/mmcblk0p1/ -type d -name 'IMG_*'|wc -l");
    if (n < 0) {
        lg_printf(LG_LOG_ERROR, "vtxExec error: %d\n", n);
        return -1;
    }
    lg_printf(LG_LOG_DEBUG, "folder number: %d\n", n / 2);
    return n / 2;
}

int getTifImageNum(const char *dir)
{
    int n = countLines("ls -lR %s | grep '.tif'|wc -l", dir);
    return n < 0 ? n : (n + 5) / 6;
}

int getGreyImageNum(const char *dir)
{
    int n = countLines("ls -lR %s | grep 'greyboard'|wc -l", dir);
    return n < 0 ? n : n / 6;
}

int getRefImageNum(const char *dir)
{
    int n = countLines("ls -lR %s | grep '.jpg'|wc -l", dir);
    return n < 0 ? n : n / 6;
}

int sendImageFile(const char *path, uint8_t)
{
    ReadFile file;
    int r = readImageFile(path, file);
    return r == IMAGE_SEND_OK ? queueImageFile(file, 0, 0) : r;
}

void imageTransmitPass(const StopToken &stop)
{
    CONFIGURATION cfg = currentConfig();
    const int connected = s_testMopChannelConnected.load();
    lg_printf(LG_LOG_DEBUG, "config.linkPicTrans:%d\n", cfg.linkPicTrans);
    lg_printf(LG_LOG_DEBUG, "getTrggerPauseFlag:%d\n", getTrggerPauseFlag());
    lg_printf(LG_LOG_DEBUG, "config.channel:%d\n", cfg.channel);
    lg_printf(LG_LOG_DEBUG, "getConnectedState:%d\n", connected);
    if (!cfg.linkPicTrans || isPaused())
        return;
    updateConfiguration([](CONFIGURATION &c) { c.channel = ALL_SENSORS; });
    if (!connected)
        return;
    lg_printf(LG_LOG_DEBUG, "Enter check send files!\n");
    const int folders = getImageFolderNum();
    if (folders < 0 || !loadPlace())
        return;
    Tags at;
    {
        std::lock_guard<std::mutex> g(progress.lock);
        at = progress.cursor;
    }
    const std::string setDir = folderPath("IMG_SET_", at[TAG_SET_NUM]);
    if (cfg.photoFormat != PARA_PIC_JPEG) {
        if (static_cast<int>(at[TAG_SET_NUM]) > folders - 1)
            return;
        lg_printf(LG_LOG_DEBUG, "set folder path: %s\n", setDir.c_str());
        const int grey = getGreyImageNum(setDir.c_str());
        const int tifs = getTifImageNum(setDir.c_str());
        if (grey < 0 || tifs < 0)
            return;
        lg_printf(LG_LOG_DEBUG, "greyImage group number = %d\n", grey);
        const int latest = tifs - grey;
        lg_printf(LG_LOG_DEBUG, "latestTifImageNum = %d\n", latest);
        if (grey > 0 && !progress.greySent) {
            transmitGreyImage(at[TAG_SET_NUM], grey, stop);
            progress.greySent = true;
        } else if (latest == 0) {
            if (folders != 0 && grey == 0 && static_cast<int>(at[TAG_SET_NUM]) < folders - 1)
                advanceTags(at[TAG_SET_NUM] + 1, 1, 0);
        } else {
            transmitTifImage(latest, folders, stop);
        }
        return;
    }
    if (static_cast<int>(at[TAG_REF_NUM]) > folders - 1)
        return;
    const int grey = getGreyImageNum(setDir.c_str());
    const std::string refDir = folderPath("IMG_REF_", at[TAG_REF_NUM]);
    lg_printf(LG_LOG_DEBUG, "set folder path: %s\n", refDir.c_str());
    const int latest = getRefImageNum(refDir.c_str());
    if (grey < 0 || latest < 0)
        return;
    lg_printf(LG_LOG_DEBUG, "latestRefImageNum = %d\n", latest);
    if (grey > 0 && !progress.greySent) {
        transmitGreyImage(at[TAG_SET_NUM], grey, stop);
        progress.greySent = true;
    } else if (latest == 0) {
        if (folders != 0 && static_cast<int>(at[TAG_REF_NUM]) < folders - 1)
            advanceTags(at[TAG_REF_NUM] + 1, 1, 1);
    } else {
        transmitRefImage(latest, folders, stop);
    }
}

void resetImageTransmit()
{
    setApiFileTransferHooks(onFileHandled, isPaused);
    std::lock_guard<std::mutex> g(progress.lock);
    progress.cursor = {};
    progress.stored = {};
    progress.outstanding = 0;
    progress.greySent = false;
    progress.folderOffset = 0;
}

void startImageTransmitThread()
{
    resetImageTransmit();
    startServiceThread(transmitThread, "imageTransmitThread", imageTransmitThread, __FUNCTION__, __LINE__);
}

void stopImageTransmitThread() { transmitThread.stop(); }
