// The SD card: whether a usable card is in, its capacities, the card state the health thread keeps
// (SDStatus), and the numbered picture folders "IMG_SET_nnn" with their reflectance twins
// "IMG_REF_nnn". Every path is a board path taken under the root prefix. Formatting the card is
// sysutils.h's; the status word is health.h's.
//
// On the virtual board the card is played by files: the node "/dev/mmcblk0" exists while a card is
// in, a read-only node (no write permission bits on a regular file) is a write-protected card, and
// "/run/board/sd_free_limit_mib" (a decimal number) caps the free space the card reports. The
// board has neither file, so neither changes anything there.
//
// A card is usable only while it is mounted on the picture folder: on the board the mount table
// "/proc/mounts" names a partition of the card there; the virtual board has no mount table and
// keeps the state in "/run/board/sd_mounted" ("0" while the card is not mounted).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *SD_CARD_DEV = "/dev/mmcblk0";
constexpr const char *SD_MOUNT_DIR = "/run/media/mmcblk0p1/";
constexpr const char *SD_FREE_LIMIT_FILE = "/run/board/sd_free_limit_mib";
constexpr const char *SD_MOUNT_TABLE = "/proc/mounts";
constexpr const char *SD_MOUNTED_FILE = "/run/board/sd_mounted";
constexpr const char *PIC_SET_DIR_NAME = "IMG_SET_";
constexpr const char *PIC_REF_DIR_NAME = "IMG_REF_";
constexpr int PIC_DIR_NUM_MAX = 999;            // folder numbers 000..998
constexpr uint32_t SD_WRITE_MIN_FREE_MIB = 500; // less than this sets STORAGE_CAP_BIT
constexpr std::size_t PIC_DIR_BUF = 256;        // buffers given to getPicDir

struct SDStatus {
    uint32_t totalCapacity; // MiB
    uint32_t freeCapacity;  // MiB
    int sdCardHealth;       // 1 = usable
    int SDFormatEnable;     // 1 = a writable card is in, so a format may run
    int SDWriteEnable;      // 1 = enough free space for pictures
};

enum SD_CARD_STATE {
    SD_CARD_OK = 0,
    SD_CARD_NONE = -1,
    SD_CARD_WRITE_PROTECT = -2,
};

enum STORAGE_INFO_TYPE {
    STORAGE_TOTAL = 1,
    STORAGE_USED = 2,
    STORAGE_FREE = 3,
};

// 0 card usable, -1 no card ("no sd card!"), -2 write-protected ("sd card write protect!").
int getSdCardState();
// Card size in MiB of `type` into `value`: 0, or -1 with value 0 when the file system of the mount
// folder cannot be queried, -1 for an unknown type.
int getStorageInfo(uint32_t *value, int type);

// The SD check of the health thread: fills SDStatus and sets or clears NO_STORAGE_DEV_BIT and
// STORAGE_CAP_BIT under the status lock. A card found usable when it was not at the check before
// (or at the first check) is cleared of the temporaries of picture writes that never finished.
void checkSdCardStatus();
// Copies of SDStatus and its two flags (0 until the first check).
void getcameraSdStatus(SDStatus *buf);
int getSDFormatEnable();
int getSDWriteEnable();

// The lowest free folder number (0..998), or -1 when the card is not in or every number is taken.
int checkDirNum();
// Creates set folder `num` (-1 taken as 0) and makes it current: 0, or the failing result.
int creatPicDir(int num);
// The current set folder into `_picDir` (a new one is made when there is none or it vanished) and,
// when `_picDirR` is given, its reflectance folder (made when missing); both buffers hold `size`
// bytes and get paths without a trailing '/'. 0, or -1 when no set folder exists.
int getPicDir(char *_picDir, char *_picDirR, std::size_t size = PIC_DIR_BUF);
// The current folder's number, -1 before the first folder.
int getPicDirNum();
// Forgets the current folder, so the next getPicDir takes a new one (tests, a changed card).
void resetPicDir();
