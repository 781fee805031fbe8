// SD card state and capacities, the card state record of the health thread, picture folders.
#include "storage.h"

#include "file_commit.h"
#include "health.h"
#include "log.h"
#include "photo_metadata.h"
#include "rootpath.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// SDStatus is written by the health thread and copied by every reader; the lock keeps a copy whole.
std::mutex sdStatusLock;
SDStatus sdStatus {};

// The current set folder. Recursive because getPicDir makes a folder through creatPicDir.
std::recursive_mutex picDirLock;
std::string picDir;
int picDirNum = -1;

bool pathExists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string mountDir() { return boardPath(SD_MOUNT_DIR); }

// Whether the card is mounted on the picture folder. A folder left behind by a failed mount is
// the board's own file system: pictures written there would be lost to the pilot while
// the status word said the card was fine. The board's mount table must name a partition of the
// card on the folder; the virtual board has no mount table under its root and keeps the card's
// mount state in a file instead (a card without that state counts as mounted, as vtxsysd has it).
bool cardMounted()
{
    std::ifstream table(boardPath(SD_MOUNT_TABLE));
    if (table) {
        std::string mountPoint = SD_MOUNT_DIR;
        while (mountPoint.size() > 1 && mountPoint.back() == '/')
            mountPoint.pop_back();
        const std::string cardDev = SD_CARD_DEV;
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string dev, dir;
            if (fields >> dev >> dir && dir == mountPoint && dev.compare(0, cardDev.size(), cardDev) == 0)
                return true;
        }
        return false;
    }
    std::ifstream state(boardPath(SD_MOUNTED_FILE));
    std::string mounted;
    return !(state >> mounted) || mounted != "0";
}

std::string folderPath(const char *name, int num)
{
    char buf[PIC_DIR_BUF];
    std::snprintf(buf, sizeof buf, "%s%s%03d", mountDir().c_str(), name, num);
    return buf;
}

// The virtual board's cap on the free space, MiB; UINT64_MAX when there is none.
uint64_t freeLimitMiB()
{
    std::ifstream in(boardPath(SD_FREE_LIMIT_FILE));
    unsigned long long v = 0;
    if (in >> v)
        return v;
    return UINT64_MAX;
}

// Total and free MiB of the mount folder's file system; false when it cannot be queried.
bool queryCard(uint64_t &totalMiB, uint64_t &freeMiB)
{
    if (!cardMounted())
        return false; // the folder's file system is the board's, not the card's
    struct statvfs vfs;
    if (::statvfs(mountDir().c_str(), &vfs) != 0)
        return false;
    // 64-bit products: a card above 4 GiB overflows 32-bit byte counts.
    totalMiB = (static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize) >> 20;
    freeMiB = (static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize) >> 20;
    freeMiB = std::min({freeMiB, freeLimitMiB(), totalMiB});
    return true;
}

uint32_t clampMiB(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

bool copyPath(char *dst, std::size_t size, const std::string &src)
{
    if (!dst || size == 0)
        return false;
    int n = std::snprintf(dst, size, "%s", src.c_str());
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Whether the last check found a usable card.
std::atomic<bool> cardWasUsable {false};

bool isPictureFolderName(const std::string &name)
{
    const std::size_t prefix = std::strlen(PIC_SET_DIR_NAME);
    if (name.size() != prefix + 3 ||
        (name.compare(0, prefix, PIC_SET_DIR_NAME) != 0 && name.compare(0, prefix, PIC_REF_DIR_NAME) != 0))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes from the picture folders the temporaries of picture writes that never finished (a power
// cut, a pulled card, a killed daemon): hidden, never shown as pictures, they would only fill the
// card. Each folder is swept under the storage lock, which every picture write holds from its
// temporary's creation to its rename, so a write still under way is never touched.
void removeUnfinishedWrites()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(mountDir(), ec), end; !ec && it != end; it.increment(ec))
        if (isPictureFolderName(it->path().filename().string()) && it->is_directory(ec))
            folders.push_back(it->path());
    for (const fs::path &folder : folders) {
        lockStorageMutex();
        std::vector<fs::path> cut;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (isFileCommitTemporary(it->path().filename().string()) && it->is_regular_file(ec) && !it->is_symlink(ec))
                cut.push_back(it->path());
        for (const fs::path &file : cut)
            if (::unlink(file.c_str()) == 0)
                lg_printf(LG_LOG_WARNIG, "removed unfinished picture write %s\n", file.c_str());
        unlockStorageMutex();
    }
}

} // namespace

int getSdCardState()
{
    std::string dev = boardPath(SD_CARD_DEV);
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0) {
        std::printf("no sd card!\n");
        std::fflush(stdout);
        return SD_CARD_NONE;
    }
    int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    // A regular file is the virtual board's stand-in node; root opens it whatever its mode, so a
    // node without write permission is how that board shows a write-protected card.
    bool readOnlyStandIn = S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
    if (fd >= 0)
        ::close(fd);
    if (fd < 0 || readOnlyStandIn) {
        std::printf("sd card write protect!\n");
        std::fflush(stdout);
        return SD_CARD_WRITE_PROTECT;
    }
    return SD_CARD_OK;
}

int getStorageInfo(uint32_t *value, int type)
{
    if (!value)
        return -1;
    *value = 0;
    if (type != STORAGE_TOTAL && type != STORAGE_USED && type != STORAGE_FREE)
        return -1;
    uint64_t total = 0, freeMiB = 0;
    if (!queryCard(total, freeMiB))
        return -1;
    switch (type) {
    case STORAGE_TOTAL: *value = clampMiB(total); break;
    case STORAGE_USED: *value = clampMiB(total - freeMiB); break;
    default: *value = clampMiB(freeMiB); break;
    }
    return 0;
}

void checkSdCardStatus()
{
    SDStatus s {};
    const bool writableCard = getSdCardState() == SD_CARD_OK;
    const bool mounted = writableCard && cardMounted();
    if (writableCard && !mounted) {
        std::printf("sd card not mounted!\n");
        std::fflush(stdout);
    }
    if (!mounted) {
        setStatusBits(NO_STORAGE_DEV_BIT, true);
        // The card that comes back may be another one, or this one written elsewhere: the next
        // capture opens a new folder instead of adding to the old one.
        resetPicDir();
        // A card that is in and writable may still be formatted, mounted or not.
        s.SDFormatEnable = writableCard ? 1 : 0;
    } else {
        s.SDFormatEnable = 1;
        s.sdCardHealth = 1;
        setStatusBits(NO_STORAGE_DEV_BIT, false);
        uint64_t total = 0, freeMiB = 0;
        if (queryCard(total, freeMiB)) {
            s.totalCapacity = clampMiB(total);
            s.freeCapacity = clampMiB(freeMiB);
        }
        s.SDWriteEnable = s.freeCapacity >= SD_WRITE_MIN_FREE_MIB ? 1 : 0;
        setStatusBits(STORAGE_CAP_BIT, s.SDWriteEnable == 0);
    }
    // A card found usable at start or after it was out or protected may carry cut writes.
    if (!cardWasUsable.exchange(s.sdCardHealth == 1) && s.sdCardHealth == 1)
        removeUnfinishedWrites();
    std::lock_guard<std::mutex> guard(sdStatusLock);
    sdStatus = s;
}

void getcameraSdStatus(SDStatus *buf)
{
    if (!buf)
        return;
    std::lock_guard<std::mutex> guard(sdStatusLock);
    *buf = sdStatus;
}

int getSDFormatEnable()
{
    std::lock_guard<std::mutex> guard(sdStatusLock);
    return sdStatus.SDFormatEnable;
}

int getSDWriteEnable()
{
    std::lock_guard<std::mutex> guard(sdStatusLock);
    return sdStatus.SDWriteEnable;
}

int checkDirNum()
{
    std::string mount = mountDir();
    int found = -1;
    for (int n = 0; n < PIC_DIR_NUM_MAX; ++n) {
        if (!pathExists(mount)) {
            lg_printf(LG_LOG_ERROR, "SD card not insert!\n");
            return -1;
        }
        if (!pathExists(folderPath(PIC_SET_DIR_NAME, n))) {
            found = n;
            break;
        }
    }
    std::printf("access %d\n", found < 0 ? PIC_DIR_NUM_MAX : found);
    std::fflush(stdout);
    return found;
}

int creatPicDir(int num)
{
    if (!pathExists(mountDir())) {
        lg_printf(LG_LOG_ERROR, "SD card not insert!\n");
        return -1;
    }
    if (num == -1)
        num = 0;
    if (num < 0 || num >= PIC_DIR_NUM_MAX)
        return -1; // "%03d" would name a folder outside the numbering
    std::string path = folderPath(PIC_SET_DIR_NAME, num);
    std::lock_guard<std::recursive_mutex> guard(picDirLock);
    int ret = ::mkdir(path.c_str(), 0755);
    if (ret == 0) {
        picDir = path;
        picDirNum = num;
        lg_printf(LG_LOG_INFO, "dir name:%s\n", path.c_str());
    } else {
        lg_printf(LG_LOG_ERROR, "mkdir = %s, ret=%d\n", path.c_str(), ret);
    }
    return ret;
}

int getPicDir(char *_picDir, char *_picDirR, std::size_t size)
{
    std::lock_guard<std::recursive_mutex> guard(picDirLock);
    if (picDir.empty() || !pathExists(picDir))
        creatPicDir(checkDirNum());
    if (picDir.empty() || !pathExists(picDir))
        return -1;
    if (!copyPath(_picDir, size, picDir))
        return -1;
    if (_picDirR) {
        std::string ref = folderPath(PIC_REF_DIR_NAME, picDirNum);
        if (!pathExists(ref) && ::mkdir(ref.c_str(), 0755) != 0) {
            lg_printf(LG_LOG_ERROR, "mkdir = %s, ret=%d\n", ref.c_str(), -1);
            return -1;
        }
        if (!copyPath(_picDirR, size, ref))
            return -1;
    }
    return 0;
}

int getPicDirNum()
{
    std::lock_guard<std::recursive_mutex> guard(picDirLock);
    return picDirNum;
}

void resetPicDir()
{
    std::lock_guard<std::recursive_mutex> guard(picDirLock);
    picDir.clear();
    picDirNum = -1;
}
