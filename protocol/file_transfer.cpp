// File transfer: the queue, the block list and the pull-driven transmit loop of one channel.
#include "file_transfer.h"

#include "log.h"
#include "mempool.h"

#include <chrono>
#include <cstring>
#include <new>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The hooks are atomics so setApiFileTransferHooks can replace them while a transmit thread reads
// them without taking any file object's lock; a null hook is skipped.
std::atomic<apiFileHandledFn> handledHook {nullptr};
std::atomic<apiFilePausedFn> pausedHook {nullptr};

// True only while a paused hook is installed and answers true; with no hook the transfer is never
// paused.
bool transferPaused()
{
    apiFilePausedFn paused = pausedHook.load();
    return paused && paused();
}

// Reports one entry's end to the handled hook, if any. It is called before the entry is freed, so
// the hook can read the entry but must not keep it.
void fileHandled(const path_list *entry, bool handedOver)
{
    if (apiFileHandledFn handled = handledHook.load())
        handled(entry, handedOver);
}

// The list block's capacity in entries, and the largest data block a stream block can carry.
constexpr uint32_t BLOCK_LIST_MAX = 0x19000 / sizeof(apiFileStreamBlock);
constexpr uint32_t STREAM_BLOCK_SIZE = 0x19000;

// Gives back the file's image-pool block when it has one, then the entry itself; the entry must
// already be off the queue.
void freeEntry(path_list *entry)
{
    if (entry->pool)
        memp_free(MEMP_API_IMAGE_POOL, entry->pool);
    delete entry;
}

// Only the first fileStreamBlockHeld entries own a block, so only those are freed before the list
// block. Resetting the pointer and the count lets prepareAllFileStreamBlock start again from
// nothing.
void releaseBlockList(ApiFileTransferControl *f)
{
    if (!f->fileStreamBlockList)
        return;
    for (uint32_t i = 0; i < f->fileStreamBlockHeld; ++i)
        memp_free(MEMP_100K, f->fileStreamBlockList[i].streamBlock);
    memp_free(MEMP_100K, f->fileStreamBlockList);
    f->fileStreamBlockList = nullptr;
    f->fileStreamBlockHeld = 0;
}

// Makes sure the list has `blocks` entries with a block each. False (everything given back) when
// the pool cannot supply them.
bool prepareAllFileStreamBlock(ApiFileTransferControl *f, uint32_t blocks)
{
    // The list is zero-filled when first made, so an entry that holds no block yet has len 0 and a
    // null pointer.
    if (!f->fileStreamBlockList) {
        f->fileStreamBlockList = static_cast<apiFileStreamBlock *>(memp_calloc(MEMP_100K));
        if (!f->fileStreamBlockList) {
            lg_printf(LG_LOG_ERROR, "@API media: fileStreamBlockList = NULL\n");
            return false;
        }
        f->fileStreamBlockHeld = 0;
    }
    // Blocks kept from an earlier file are reused and only the shortfall is allocated. Example:
    // with 4 held and 26 needed, 22 are allocated; a later 4-block file allocates none.
    while (f->fileStreamBlockHeld < blocks) {
        auto *b = static_cast<uint8_t *>(memp_malloc(MEMP_100K));
        if (!b) {
            lg_printf(LG_LOG_ERROR, "@API media: streamBlock, memp_malloc(MEMP_100K) error\n");
            // A failure part way gives back every block, including those kept from earlier files,
            // so the list is never left half-filled.
            releaseBlockList(f);
            lg_printf(LG_LOG_DEBUG, "prepareAllFileStreamBlock false, memp free\n");
            return false;
        }
        f->fileStreamBlockList[f->fileStreamBlockHeld++] = {0, b};
    }
    return true;
}

// Cuts the current file into block zero and its data blocks. The block count, or 0 when the file
// cannot be sent (logged).
uint32_t cutFileIntoBlocks(ApiFileTransferControl *f, const path_list *file)
{
    // The size must lie within API_FILE_SIZE_MIN..API_FILE_SIZE_MAX and the bytes must be present.
    // Otherwise the result is 0, which startFiletransmit treats as given up.
    if (file->size < API_FILE_SIZE_MIN || file->size > API_FILE_SIZE_MAX || !file->pool) {
        lg_printf(LG_LOG_INFO, "@API media: file_size out: %d\n", static_cast<int>(file->size));
        return 0;
    }
    // Every block must fit a stream block, and the list must fit its own block: a small block size
    // would otherwise write past either.
    if (f->fileBlock == 0 || f->fileBlock + sizeof(Pkt_api_file_info) > STREAM_BLOCK_SIZE) {
        lg_printf(LG_LOG_ERROR, "@API media: block size out: %u\n", f->fileBlock);
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(file->pool);
    const uint32_t crc = data_stream_crc32_calc(bytes, file->size);
    // One block for each fileBlock bytes, rounded up, plus block zero. Example: 250000 bytes in
    // 100000-byte blocks gives 249999 / 100000 + 2 = 4, that is block zero and data blocks of
    // 100000, 100000 and 50000 bytes.
    const uint32_t blocks = (file->size - 1) / f->fileBlock + 2;
    if (blocks > BLOCK_LIST_MAX) {
        lg_printf(LG_LOG_ERROR, "@API media: fileStreamBlockListSize out: %d\n",
                  static_cast<int>(blocks * sizeof(apiFileStreamBlock)));
        return 0;
    }
    if (!prepareAllFileStreamBlock(f, blocks)) {
        lg_printf(LG_LOG_ERROR, "API media: fileStreamBlockList == NULL\n");
        return 0;
    }
    ApiProtocolHandle *ch = f->obj;
    // This buffer is one byte longer than deviceID and zero-filled, so a 12-character serial
    // number, which is stored unterminated, becomes a terminated string here.
    char sn[sizeof file->deviceID + 1] = {};
    std::memcpy(sn, file->deviceID, sizeof file->deviceID);
    apiFileStreamBlock *list = f->fileStreamBlockList;
    // Block zero carries the CRC, the size, the block count, the name and the serial number. Each
    // Load call returns the length it wrote into its stream block.
    list[0].len = ch->LoadApiFileFrameZero(ch, list[0].streamBlock, crc, file->size, blocks, file->filePath, sn);
    for (uint32_t i = 1; i < blocks; ++i) {
        // Data block i carries the bytes from (i - 1) * fileBlock onward. The last block is
        // shorter when the size is not a multiple of fileBlock.
        const uint32_t offset = (i - 1) * f->fileBlock;
        const uint32_t n = std::min(f->fileBlock, file->size - offset);
        list[i].len = ch->LoadApiFileFrame(ch, list[i].streamBlock, i, bytes + offset, n);
    }
    std::lock_guard<std::mutex> g(f->lock);
    f->fileStreamBlockNum = blocks;
    return blocks;
}

// True only when the channel has a stream send port and that port returns 0 for the whole prepared
// block.
bool sendBlock(ApiFileTransferControl *f, uint32_t block)
{
    const apiFileStreamBlock &b = f->fileStreamBlockList[block];
    return f->obj->ApiStreamSendPort && f->obj->ApiStreamSendPort(b.streamBlock, b.len) == 0;
}

// This runs before every wait. A stop request, the pause hook, or any status other than Ready (set
// by closeApiFiletransfer) ends the current offer.
bool stillSending(ApiFileTransferControl *f, const StopToken &stop)
{
    if (stop.stopRequested() || transferPaused())
        return false;
    std::lock_guard<std::mutex> g(f->lock);
    return f->status == apiFileTransferStatusReady;
}

// Milliseconds until the deadline, clamped at 0, so a deadline already passed becomes a wait that
// returns at once.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The pulls of one offer of the file. Done, given up (abandoned), or restart from block zero.
enum class Offer { done, abandoned, restart };

// The offer runs in two phases. Until a full-sized record arrives, block zero is sent again after
// each wait of API_ZERO_ACK_WAIT_MS. After that the peer pulls blocks by number, and each pull
// restarts a countdown of timeOutTick ms. A reset, a timeout or a block that keeps failing to send
// all lead to restart.
Offer offerFile(ApiFileTransferControl *f, const path_list *file, uint32_t blocks, const StopToken &stop)
{
    // Commands left in the box by an earlier offer or file are dropped so that they cannot drive
    // this one.
    clearMsg(&f->fileSendThreadMsgBoxHandle);
    lg_printf(LG_LOG_DEBUG, "start File transmit name %s. frameTotle %d. file_size %d.\n", file->filePath,
              static_cast<int>(blocks), static_cast<int>(file->size));
    uint32_t current = 0;
    bool waitingFirstAck = true;
    Clock::time_point deadline {};
    uint32_t attempts = 0;
    for (;;) {
        if (!stillSending(f, stop))
            return Offer::abandoned;
        MsgBoxLinkMsgInfo ack {};
        int got;
        if (waitingFirstAck) {
            sendBlock(f, 0); // no peer yet: offered again after the wait
            if (++attempts % 10000 == 0)
                lg_printf(LG_LOG_DEBUG, "wait zero ack %s. frameTotle %d. file_size %d. %d\n", file->filePath,
                          static_cast<int>(blocks), static_cast<int>(file->size), static_cast<int>(attempts));
            got = fetchMsgUntilStop(&f->fileSendThreadMsgBoxHandle, &ack, sizeof ack, API_ZERO_ACK_WAIT_MS, stop);
            if (got == MSGBOX_STOPPED)
                return Offer::abandoned;
            // A timeout or a short read leaves the first phase as it is, and block zero goes out
            // again.
            if (got != sizeof ack)
                continue;
            // Any full-sized record ends the first phase, even one that is not a file command. The
            // countdown starts here.
            waitingFirstAck = false;
            deadline = Clock::now() + std::chrono::milliseconds(f->timeOutTick);
        } else {
            got = fetchMsgUntilStop(&f->fileSendThreadMsgBoxHandle, &ack, sizeof ack, msLeft(deadline), stop);
            if (got == MSGBOX_STOPPED)
                return Offer::abandoned;
            if (got != sizeof ack) {
                if (Clock::now() < deadline)
                    continue; // a short record; the countdown goes on
                lg_printf(LG_LOG_DEBUG, "@@@file send wait ack timeout\n");
                return Offer::restart;
            }
        }
        // Records of any other type are read and ignored, and they do not move the deadline.
        if (ack.msg_type != LINK_FILE_CMD)
            continue;
        switch (ack.linkcmd) {
        case API_FILE_CMD_DONE:
            // A done counts only when the most recently pulled block was the last one. An early
            // done is ignored and the countdown keeps running. With 4 blocks, done is accepted
            // after block 3 was sent.
            if (current == blocks - 1) {
                lg_printf(LG_LOG_DEBUG, "@@@ media ack 0x52, transfer done, path:%s\n", file->filePath);
                return Offer::done;
            }
            break;
        case API_FILE_CMD_PULL: {
            // A block number outside the list is logged and ignored without moving the deadline.
            if (ack.linkFrame >= blocks) {
                lg_printf(LG_LOG_DEBUG, "@@@ media ack 0x53 error. frame %d\n", static_cast<int>(ack.linkFrame));
                break;
            }
            // Every valid pull, including a pull of block zero, restarts the countdown before its
            // block is sent.
            deadline = Clock::now() + std::chrono::milliseconds(f->timeOutTick);
            current = ack.linkFrame;
            int failures = 0;
            // One block gets up to 11 sends. When the eleventh send fails, the whole offer
            // restarts.
            while (!sendBlock(f, current)) {
                if (++failures > API_BLOCK_SEND_TRIES)
                    return Offer::restart;
                // zeroBlockTick is in microseconds and is rounded up to whole milliseconds: 500 µs
                // gives a 1 ms pause, and 0 gives no pause. A stop during the pause abandons the
                // offer.
                if (stop.sleepFor(std::chrono::milliseconds((f->zeroBlockTick + 999) / 1000)))
                    return Offer::abandoned;
            }
            break;
        }
        // A reset starts the offer again from block zero and reuses the blocks already cut.
        case API_FILE_CMD_RESET:
            lg_printf(LG_LOG_DEBUG, "@@@ media ack 0x51. reset file transfer\n");
            return Offer::restart;
        default: break;
        }
    }
}

// Initialises the object, then makes its command box. If either step fails, the half-made object
// is destroyed and the result is null. The registration supplies the block size, the timeouts and
// the flags, and the object starts Ready.
ApiFileTransferControl *createFileObject(ApiProtocolHandle *channel, const ApiProtocolRegistHandleinfo *reg)
{
    auto *f = new (std::nothrow) ApiFileTransferControl {};
    if (!f)
        return nullptr;
    if (apiFileControlInit(f) != 0 || createMsgBox(&f->fileSendThreadMsgBoxHandle) < 0) {
        apiFileControlDestroy(f);
        return nullptr;
    }
    f->obj = channel;
    f->flags = reg->fileTransferFlag;
    f->fileBlock = reg->fileTransferBlock;
    f->timeOutTick = reg->timeOutTick;
    f->zeroBlockTick = reg->fileBlockTick;
    f->status = apiFileTransferStatusReady;
    return f;
}

// The pair of functions a channel uses to create and destroy its file object.
const apiFileStreamOps fileStreamOps = {createFileObject, apiFileControlDestroy};

} // namespace

void setApiFileTransferHooks(apiFileHandledFn handled, apiFilePausedFn paused)
{
    handledHook = handled;
    pausedHook = paused;
}

// This must run before a channel is opened, or that channel gets no file object.
void installApiFileTransfer() { setApiFileStreamOps(&fileStreamOps); }

int apiFileControlInit(ApiFileTransferControl *f)
{
    f->filePostId = f->fileFetchId = 0;
    f->path = f->current = nullptr;
    f->status = apiFileTransferStatusReady;
    f->fileBlock = f->timeOutTick = f->zeroBlockTick = 0;
    f->flags = 0;
    f->fileStreamBlockNum = 0;
    f->fileSendThreadMsgBoxHandle = {};
    f->obj = nullptr;
    f->fileStreamBlockList = nullptr;
    f->fileStreamBlockHeld = 0;
    f->waitNewFile = apiFileSendWaitNewFile;
    f->startTransfer = processFileList;
    f->TryfindFile = getMsdkThreadMediaFile;
    // The eventfd is in semaphore mode and starts at 1. Each read takes one count and each queued
    // file adds one, so the first wait returns at once.
    f->signal = ::eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC | EFD_NONBLOCK);
    return f->signal < 0 ? -1 : 0;
}

void apiFileControlDestroy(ApiFileTransferControl *f)
{
    if (!f)
        return;
    // Queued entries and the one in flight are all reported as not handed over before they are
    // freed.
    for (path_list *e = f->path; e;) {
        path_list *next = e->next;
        fileHandled(e, false);
        freeEntry(e);
        e = next;
    }
    if (f->current) {
        fileHandled(f->current, false);
        freeEntry(f->current);
    }
    releaseBlockList(f);
    for (int &fd : f->fileSendThreadMsgBoxHandle.pipefd)
        if (fd >= 0)
            ::close(fd);
    if (f->signal >= 0)
        ::close(f->signal);
    delete f;
}

// The entry is built outside the lock and appended at the tail, so files are offered in the order
// they were posted. The count added to the semaphore wakes the transmit loop.
int postFileToApiMedia(ApiFileTransferControl *f, const char *sn, const char *path, void *pool, uint32_t size,
                       uint32_t group, uint32_t id)
{
    auto *e = new (std::nothrow) path_list {};
    // When the object is null, the entry just made is deleted again and the pool block stays with
    // the caller.
    if (!f || !e) {
        lg_printf(LG_LOG_ERROR, "postFileToApiMedia: new = malloc error\n");
        delete e;
        return -1;
    }
    if (sn)
        std::memcpy(e->deviceID, sn, strnlen(sn, sizeof e->deviceID)); // 12 characters, unterminated
    if (path)
        std::strncpy(e->filePath, path, sizeof e->filePath - 1);
    e->pool = pool;
    e->size = size;
    e->group = group;
    e->id = id;
    e->imgType = multispectralType;
    {
        std::lock_guard<std::mutex> g(f->lock);
        // There is no tail pointer, so each post walks the whole queue.
        path_list **tail = &f->path;
        while (*tail)
            tail = &(*tail)->next;
        *tail = e;
        ++f->filePostId;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(f->signal, &one, sizeof one);
    return 0;
}

// With Ready, offers may run again; with Stop, stillSending fails, so the current file is
// abandoned and later files are dropped unsent.
void startApiFiletransfer(ApiFileTransferControl *f)
{
    std::lock_guard<std::mutex> g(f->lock);
    f->status = apiFileTransferStatusReady;
}

void closeApiFiletransfer(ApiFileTransferControl *f)
{
    std::lock_guard<std::mutex> g(f->lock);
    f->status = apiFileTransferStatusStop;
}

uint32_t apiFileQueued(ApiFileTransferControl *f)
{
    std::lock_guard<std::mutex> g(f->lock);
    uint32_t n = 0;
    for (const path_list *e = f->path; e; e = e->next)
        ++n;
    return n;
}

// Moves the queue head into current when no file is in flight. It returns true whenever the queue
// is non-empty, even when current was already set, and false on an empty queue.
bool getMsdkThreadMediaFile(ApiFileTransferControl *f)
{
    std::lock_guard<std::mutex> g(f->lock);
    if (!f->path)
        return false;
    if (!f->current) {
        f->current = f->path;
        f->path = f->path->next;
        f->current->next = nullptr;
        ++f->fileFetchId;
    }
    return true;
}

// A file that cannot be cut into blocks counts as handed over (true), so it is not tried again.
// Otherwise the offer repeats after each restart until it is done or abandoned.
bool startFiletransmit(ApiFileTransferControl *f, const StopToken &stop)
{
    const path_list *file = f->current;
    const uint32_t blocks = cutFileIntoBlocks(f, file);
    if (blocks == 0)
        return true; // can never be sent: given up
    for (;;) {
        switch (offerFile(f, file, blocks, stop)) {
        case Offer::done: return true;
        case Offer::abandoned: return false;
        case Offer::restart: break;
        }
    }
}

void processFileList(ApiFileTransferControl *f, const StopToken &stop)
{
    if (!f->current)
        return;
    // If sending is already stopped or paused at this point, the file is dropped unsent without
    // being offered.
    bool handedOver = false;
    if (stillSending(f, stop))
        handedOver = startFiletransmit(f, stop);
    path_list *done;
    {
        // Current is detached under the lock, but the hook runs after the lock is released. A hook
        // that calls apiFileQueued or postFileToApiMedia therefore does not wait on a std::mutex
        // this thread already holds.
        std::lock_guard<std::mutex> g(f->lock);
        done = f->current;
        f->current = nullptr;
        f->fileStreamBlockNum = 0;
    }
    fileHandled(done, handedOver);
    freeEntry(done);
    ApiProtocolHandle *ch = f->obj;
    // The channel's stream sequence advances once for each finished file and skips 0: 255 + 1
    // wraps to 0, which is then set to 1.
    ch->streamMasterSeq = static_cast<uint8_t>(ch->streamMasterSeq + 1);
    if (ch->streamMasterSeq == 0)
        ch->streamMasterSeq = 1;
}

// Blocks until the semaphore has a count or a stop arrives, then takes one count. A false result
// ends the transmit loop.
bool apiFileSendWaitNewFile(ApiFileTransferControl *f, const StopToken &stop)
{
    if (stop.waitReadable(f->signal, -1) != 1)
        return false;
    uint64_t count = 0;
    [[maybe_unused]] ssize_t r = ::read(f->signal, &count, sizeof count);
    return true;
}

bool postApiFileCommand(ApiProtocolHandle *channel, uint32_t cmd, uint32_t frameId)
{
    if (!channel || !channel->fileObj)
        return false;
    // The fields go in the order offerFile reads them: msg_type, then linkcmd, then linkFrame.
    MsgBoxLinkMsgInfo msg {LINK_FILE_CMD, cmd, frameId};
    return postMsgBox(&channel->fileObj->fileSendThreadMsgBoxHandle, &msg, sizeof msg) == sizeof msg;
}

// Sends files while any are queued and sleeps on the semaphore otherwise. A file found without a
// wait leaves its count on the semaphore, so a later wait may return with the queue empty;
// TryfindFile then fails and the loop waits again.
void apiMediaFileTransmitThread(ApiProtocolHandle *channel, const StopToken &stop)
{
    ApiFileTransferControl *f = channel ? channel->fileObj : nullptr;
    if (!f)
        return;
    while (!stop.stopRequested()) {
        if (f->TryfindFile(f))
            f->startTransfer(f, stop);
        else if (!f->waitNewFile(f, stop))
            return;
    }
}
