// File transfer on a command channel's media connection: the per-channel file object with its
// queue of files waiting, the transmit loop that offers one file at a time as block zero and then
// sends the blocks the peer pulls (81 reset, 82 done, 83 pull), and the block list the file is cut
// into. Which files are queued, and when, is the image transmission's business.
#pragma once

#include "api_protocol.h"
#include "msgbox.h"
#include "service_thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

enum apiTransferStatusInfo : uint32_t {
    apiFileTransferStatusReady = 0,
    apiFileTransferStatusStop = 1,
};

enum imgTransferType : uint32_t {
    multispectralType = 0,
    rgbType = 1,
};

constexpr uint32_t API_FILE_SIZE_MIN = 101;
constexpr uint32_t API_FILE_SIZE_MAX = 2467840; // one MEMP_API_IMAGE_POOL block
constexpr int API_ZERO_ACK_WAIT_MS = 500;       // block zero is offered again after this
constexpr int API_BLOCK_SEND_TRIES = 10;        // failed sends of one block before the file restarts

// A queued file. The transfer fills deviceID, filePath, pool, size and next; the image
// transmission marks the last band of a capture with group = its folder and id = the next capture
// (0 on every other file), so that the capture's place is stored once it has been handed over.
struct path_list {
    char deviceID[12];  // the camera's serial number, not terminated when 12 long
    char filePath[100]; // the name sent, NUL-terminated
    void *pool;         // the file's bytes, a MEMP_API_IMAGE_POOL block
    uint32_t size;
    uint64_t shootTick;
    uint64_t gpuEndTick;
    uint64_t postTick;
    uint32_t group;
    uint32_t id;
    imgTransferType imgType;
    path_list *next;
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(path_list) == 160);
#endif

// The peer's command as the media thread posts it to the transmit loop.
using MsgBoxLinkMsgInfo = MsgBoxLinkFileMsg;

// One prepared block: block zero (entry 0) or a data block with its 10-byte header.
struct apiFileStreamBlock {
    uint32_t len;
    uint8_t *streamBlock; // a MEMP_100K block
};

struct ApiFileTransferControl {
    uint32_t filePostId; // files queued and taken, counted under the lock (nothing reads them)
    uint32_t fileFetchId;
    path_list *path;    // waiting, oldest first
    path_list *current; // being sent
    apiTransferStatusInfo status;
    uint32_t fileBlock;     // data bytes per block
    uint32_t timeOutTick;   // ms without a pull before the file restarts
    uint32_t zeroBlockTick; // µs between tries of a failed block send
    uint16_t flags;
    uint32_t fileStreamBlockNum;                       // blocks of the current file, block zero included
    threadMsgBoxHandleInfo fileSendThreadMsgBoxHandle; // the peer's commands
    ApiProtocolHandle *obj;
    std::mutex lock; // path, current, status, fileStreamBlockNum
    int signal;      // counting semaphore (an eventfd): one count per queued file
    bool (*waitNewFile)(ApiFileTransferControl *fileObj, const StopToken &stop);
    void (*startTransfer)(ApiFileTransferControl *fileObj, const StopToken &stop);
    bool (*TryfindFile)(ApiFileTransferControl *fileObj);
    // The file cut into blocks; kept between files and grown on demand. One list per channel, so
    // that two channels can send at once.
    apiFileStreamBlock *fileStreamBlockList; // a MEMP_100K block
    uint32_t fileStreamBlockHeld;            // entries that hold a block
};

// What a file's end means to whoever queued it: `handedOver` when the peer took it (or it could
// never be sent and was given up), false when it was dropped unsent (transfer stopped or paused,
// the thread asked to end).
using apiFileHandledFn = void (*)(const path_list *entry, bool handedOver);
// While it answers true no file is offered, the file being sent is abandoned and queued files are
// dropped (the card they were read from is being cleared).
using apiFilePausedFn = bool (*)();
void setApiFileTransferHooks(apiFileHandledFn handled, apiFilePausedFn paused);

// Creates the file object of every channel opened with a file stream from now on.
void installApiFileTransfer();

// Resets the object, makes its semaphore (count 1) and installs the three operations. 0, or -1
// when the semaphore cannot be made.
int apiFileControlInit(ApiFileTransferControl *fileObj);
// Frees what is queued (dropped unsent), the block list and the semaphore.
void apiFileControlDestroy(ApiFileTransferControl *fileObj);

// Queues a file (the caller's pool block is taken over on success). 0, or -1 when the entry could
// not be made: the caller keeps the block.
int postFileToApiMedia(ApiFileTransferControl *fileObj, const char *sn, const char *path, void *pool, uint32_t size,
                       uint32_t group = 0, uint32_t id = 0);
void startApiFiletransfer(ApiFileTransferControl *fileObj);
void closeApiFiletransfer(ApiFileTransferControl *fileObj);
// Files waiting (the one being sent not counted).
uint32_t apiFileQueued(ApiFileTransferControl *fileObj);

// The three operations.
bool getMsdkThreadMediaFile(ApiFileTransferControl *fileObj);
void processFileList(ApiFileTransferControl *fileObj, const StopToken &stop);
bool apiFileSendWaitNewFile(ApiFileTransferControl *fileObj, const StopToken &stop);

// Offers and sends the current file; true when the peer took it or it can never be sent (given
// up), false when it was abandoned (stopped, paused, asked to end).
bool startFiletransmit(ApiFileTransferControl *fileObj, const StopToken &stop);

// Hands a peer's command to the channel's transmit loop. False when the channel has no file
// object or its box is full.
bool postApiFileCommand(ApiProtocolHandle *channel, uint32_t cmd, uint32_t frameId);

// The transmit loop of a channel with a file stream, until `stop`.
void apiMediaFileTransmitThread(ApiProtocolHandle *channel, const StopToken &stop);
