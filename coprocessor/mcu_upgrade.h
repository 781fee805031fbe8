// The firmware transfer to one co-processor unit: frame zero and the 400-byte data frames, the
// image checksum, the pipe that brings the unit's messages from its link thread, and the loop that
// answers the unit's block requests until it reports success or failure. The unit drives the
// transfer; the camera only answers. The links themselves are mcu_unit.h's, the choice of images
// and the LED progress of a whole upgrade mcu_ota.h's.
#pragma once

#include "service_thread.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t UPGRADE_BLOCK = 400;       // image bytes per data frame
constexpr uint32_t UPGRADE_HEADER_LEN = 12;   // frameType, frameIdx, frameLen
constexpr uint32_t UPGRADE_FRAME_MAX = 1036;  // largest plausible unit message
constexpr uint32_t UPGRADE_IMG_MAX = 491520;  // largest image a unit takes, bytes
constexpr uint32_t UPGRADE_FAIL_LEN = 17;     // the unit's diagnostic after a failure header
constexpr int UPGRADE_EMPTY_READS_MAX = 30;   // reads in a row without a message that end a transfer
constexpr std::size_t UPGRADE_RX_MAX = 512;   // one unit message as read from the pipe
constexpr std::size_t UPGRADE_PATH_MAX = 400; // image path, with its terminator
constexpr std::size_t UPGRADE_VERSION_LEN = 3;
constexpr const char *UPGRADE_IMG_NAME = "stm32";

enum upgradeFrameType : uint32_t {
    UPGRADE_FRAME_ZERO = 0,    // camera: the image's description
    UPGRADE_FRAME_REQUEST = 1, // unit: send block frameIdx (0: frame zero)
    UPGRADE_FRAME_DATA = 2,    // camera: one block
    UPGRADE_FRAME_SUCC = 3,    // unit: image taken
    UPGRADE_FRAME_FAIL = 4,    // unit: transfer failed, the 17-byte diagnostic follows
};

#pragma pack(push, 1)
struct pktUpgradeFrameZero {
    uint32_t frameType;  // UPGRADE_FRAME_ZERO
    uint32_t frameIdx;   // 0
    uint32_t frameLen;   // 56, bytes
    uint32_t imgCRC;     // checksum() of the image
    uint32_t imgLen;     // bytes
    uint32_t frameTotal; // 400-byte blocks
    char imgName[32];    // "stm32", N up to byte 30, byte 31 zero
};
struct pktUpgradeFrame {
    uint32_t frameType; // UPGRADE_FRAME_DATA, or a unit message type
    uint32_t frameIdx;  // block number from 1
    uint32_t frameLen;  // 12 + data bytes
    uint8_t data[UPGRADE_BLOCK];
};
struct pktUpgradeFail {
    uint8_t reason;
    uint32_t value1, value2; // meaning defined by the unit's firmware
    int32_t value3, value4;
};
#pragma pack(pop)
static_assert(sizeof(pktUpgradeFrameZero) == 56);
static_assert(offsetof(pktUpgradeFrameZero, imgCRC) == 12);
static_assert(offsetof(pktUpgradeFrameZero, frameTotal) == 20);
static_assert(offsetof(pktUpgradeFrameZero, imgName) == 24);
static_assert(sizeof(pktUpgradeFrame) == UPGRADE_HEADER_LEN + UPGRADE_BLOCK);
static_assert(offsetof(pktUpgradeFrame, data) == UPGRADE_HEADER_LEN);
static_assert(sizeof(pktUpgradeFail) == UPGRADE_FAIL_LEN);

// Image checksum: 16-bit little-endian words summed into 32 bits, carries folded twice, an odd
// last byte added after the folding, complemented.
uint32_t checksum(const uint8_t *data, uint32_t len);
// Plain byte sum of a block, for the progress lines.
uint32_t checksum2(const uint8_t *data, uint32_t len);
// Blocks of an image of `imgLen` bytes (from 1).
uint32_t upgradeFrameTotal(uint32_t imgLen);

// Build frames into `buffer` (at least 56, or 12 + length bytes); return their length.
int loadUpgradeFrameZero(uint8_t *buffer, const char *name, uint32_t imgCRC, uint32_t imgLen, uint32_t frameTotal);
int loadupgradeFrame(uint8_t *buffer, uint32_t type, uint32_t frameidx, const uint8_t *data, uint32_t length);
// 0 for a plausible frame of `length` bytes, else 255 (also for fewer bytes than a header).
uint8_t parseUpgradeFrame(const uint8_t *buffer, uint32_t length);
uint8_t parseUpgradeFrameZero(const uint8_t *buffer, uint32_t length);

// ---- the upgrade pipe ----
// Creates the pipe and installs its writer as the links' firmware-transfer receiver; 0 or -1.
int initMcuUpgradePipe();
// Removes the receiver and closes the pipe.
void closeMcuUpgradePipe();
// A code-193 payload from a unit (link thread). Kept only while a transfer to that unit runs;
// never blocks the link.
void sendMcuUpgradeMsgToPipe(uint8_t deviceType, const uint8_t *data, uint16_t len);
// Waits for one unit message, at most the context's read wait; returns its length, 0 when none
// came in time, -1 when stopped or without a pipe.
int ReadUpdataPkt(uint8_t *buffer, int max);

// ---- sends to a unit (0 CO, 1 DLS) ----
int startMcuUpdata(int port, const uint8_t *ver /* 3 bytes */);
int sendUpgradeFrame(int port, const uint8_t *data, uint16_t len);
// The 16-bit camera status word (DEV_STATE_BIT) to one unit's LED.
int setUpdataStatus(int port, uint16_t status);

// How long the transfer waits, and what stops it early (the daemon's stop signals).
struct mcuUpgradeContext {
    StopToken stop;
    int readWaitMs = 1000;   // one read of the pipe
    int startRetryMs = 1000; // between two start requests
};
void setMcuUpgradeContext(const mcuUpgradeContext &ctx);

// Transfers file_path + "/" + file_name to unit `port` with the three version bytes `ver`. 0 when
// the unit reported success; -1 on its failure report, 30 empty reads in a row, a file that cannot be
// used (missing, empty, larger than a unit takes), or a stop.
int sendSocFileByYmodem(int port, const char *file_path, const char *file_name, const uint8_t *ver, int socFLag);
