// The core's end of the SDK serial line: UART, reader task, requests with acks, pushes.
#include "core_link.h"

#include "core_log.h"
#include "sdk_commands.h"
#include "sdk_types.h"

namespace {

constexpr uint32_t READ_CHUNK = 512;
constexpr uint32_t IDLE_SLEEP_MS = 2; // 92 bytes at 460800 baud: the line's buffer never fills
// Waits of 1 ms on a line that takes nothing: after 5 s it is dead. A frame is never cut short
// sooner, since the data channels' bytes must arrive whole.
constexpr int WRITE_STALLS = 5000;

} // namespace

// One link per process, built on first use.
CoreLink &coreLink()
{
    static CoreLink link;
    return link;
}

// Any result the code does not recognise maps to not-supported.
uint64_t sdkResultCode(uint8_t result)
{
    switch (result) {
    case SDK_RESULT_OK: return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
    case SDK_RESULT_BAD_REQUEST: return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    case SDK_RESULT_NO_DATA: return DJI_ERROR_SYSTEM_MODULE_CODE_NOT_FOUND;
    default: return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    }
}

// The platform tables are copied by value. The UART is opened before the reader task starts, and
// it is closed again if the task cannot be created. The decoder is cleared so bytes from an
// earlier session are not joined to new ones. open_ is set last.
uint64_t CoreLink::open(uint32_t baud)
{
    T_DjiHalUartHandler *uartOps = DjiPlatform_GetHalUartHandler();
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    if (!uartOps || !osal)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    std::lock_guard<std::mutex> g(stateLock_);
    if (open_)
        return DJI_ERROR_SYSTEM_MODULE_CODE_NONSUPPORT_IN_CURRENT_STATE;
    uartOps_ = *uartOps;
    osal_ = *osal;
    T_DjiUartHandle uart = nullptr;
    uint64_t rc = uartOps_.UartInit(DJI_HAL_UART_NUM_0, baud, &uart);
    if (rc != 0) {
        sdkCoreLog(0, "SDK serial line does not open at %u baud: %llu", baud, static_cast<unsigned long long>(rc));
        return rc;
    }
    uart_ = uart;
    decoder_.clear();
    rc = osal_.TaskCreate("psdk_link_rx", &CoreLink::readerTask, 4096, this, &reader_);
    if (rc != 0) {
        uartOps_.UartDeInit(uart_);
        uart_ = nullptr;
        return rc;
    }
    open_ = true;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

// Clearing open_ first makes new requests fail. Cancelling the pending requests releases anyone
// waiting. writeLock_ is then taken before stateLock_, the same order writeFrame uses, so no write
// is in progress when the UART goes away.
void CoreLink::close()
{
    T_DjiTaskHandle reader;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!open_)
            return;
        open_ = false;
        reader = reader_;
        reader_ = nullptr;
    }
    pending_.cancelAll();
    osal_.TaskDestroy(reader); // joins: the reader no longer touches the UART
    std::lock_guard<std::mutex> w(writeLock_);
    std::lock_guard<std::mutex> g(stateLock_);
    uartOps_.UartDeInit(uart_);
    uart_ = nullptr;
    for (auto &h : handlers_)
        h = nullptr;
}

bool CoreLink::isOpen() const
{
    std::lock_guard<std::mutex> g(stateLock_);
    return open_;
}

void *CoreLink::readerTask(void *self)
{
    static_cast<CoreLink *>(self)->readLoop();
    return nullptr;
}

// A failed read counts as 0 bytes. Stats are copied under stateLock_, so decoderStats reads a
// consistent copy. A nonzero return from TaskSleepMs ends the task.
void CoreLink::readLoop()
{
    uint8_t buf[READ_CHUNK];
    for (;;) {
        uint32_t got = 0;
        if (uartOps_.UartReadData(uart_, buf, sizeof buf, &got) != 0)
            got = 0;
        if (got > 0) {
            decoder_.feed(buf, got, [this](const SdkFrameView &f) { onFrame(f); });
            std::lock_guard<std::mutex> g(stateLock_);
            stats_ = decoder_.stats();
        }
        // A full chunk means more is waiting: only look whether the task is being stopped.
        if (osal_.TaskSleepMs(got == sizeof buf ? 0 : IDLE_SLEEP_MS) != 0)
            return;
    }
}

// Acks complete their pending request. Pushes go to the handler for their cmdSet, which is copied
// under the lock and run without it, on the reader's thread.
void CoreLink::onFrame(const SdkFrameView &f)
{
    if (f.header.type == SDK_MSG_ACK) {
        pending_.complete(f);
        return;
    }
    if (f.header.type != SDK_MSG_PUSH || f.header.cmdSet >= std::size(handlers_))
        return; // the aircraft asks the payload nothing
    PushHandler h;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        h = handlers_[f.header.cmdSet];
    }
    if (h)
        h(f);
}

// The frame is encoded before the lock is taken. Partial writes continue from where they stopped,
// and only rounds that make no progress count as stalls. 5000 stalls of 1 ms each means about 5 s
// without a single byte moving.
uint64_t CoreLink::writeFrame(const SdkFrameHeader &h, std::span<const uint8_t> payload)
{
    uint8_t frame[SDK_FRAME_MAX_SIZE];
    int len = encodeSdkFrame(h, payload, frame, sizeof frame);
    if (len < 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> w(writeLock_);
    if (!isOpen())
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    uint32_t done = 0;
    for (int stalls = 0; done < static_cast<uint32_t>(len) && stalls < WRITE_STALLS;) {
        uint32_t n = 0;
        if (uartOps_.UartWriteData(uart_, frame + done, static_cast<uint32_t>(len) - done, &n) != 0)
            n = 0;
        done += n;
        if (done < static_cast<uint32_t>(len) && n == 0) {
            ++stalls;
            osal_.TaskSleepMs(1);
        }
    }
    return done == static_cast<uint32_t>(len) ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                              : DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
}

// Each try takes a new sequence number. A failed write gives up at once without retrying, while a
// timeout tries again. The ack's first byte is the result, and the bytes after it become the
// answer: for example, an ack of {OK, a, b} gives {a, b}. When every try times out, the call
// returns TIMEOUT.
uint64_t CoreLink::request(uint8_t cmdSet, uint8_t cmdId, std::span<const uint8_t> payload,
                           std::vector<uint8_t> *answer, int timeoutMs, int tries)
{
    for (int attempt = 0; attempt < tries; ++attempt) {
        uint16_t seq;
        {
            // Registered under the state lock, so a close either sees it (and cancels it) or
            // happened before (and the request is refused).
            std::lock_guard<std::mutex> g(stateLock_);
            if (!open_)
                return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
            seq = pending_.nextSeq();
            if (!pending_.add(seq, cmdSet, cmdId))
                return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
        }
        uint64_t rc = writeFrame({SDK_MSG_REQUEST, cmdSet, cmdId, seq}, payload);
        if (rc != 0) {
            pending_.drop(seq);
            return rc;
        }
        std::vector<uint8_t> ack;
        int r = pending_.wait(seq, timeoutMs, StopToken {}, &ack);
        if (r == SDK_ACK_TIMEOUT) {
            sdkCoreLog(1, "no answer to request %u/%u (try %d)", cmdSet, cmdId, attempt + 1);
            continue;
        }
        if (r != SDK_ACK_OK)
            return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
        if (ack.empty())
            return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
        if (ack[0] != SDK_RESULT_OK)
            return sdkResultCode(ack[0]);
        if (answer)
            answer->assign(ack.begin() + 1, ack.end());
        return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
    }
    return DJI_ERROR_SYSTEM_MODULE_CODE_TIMEOUT;
}

uint64_t CoreLink::push(uint8_t cmdSet, uint8_t cmdId, std::span<const uint8_t> payload)
{
    // Sends with sequence number 0 and waits for no ack.
    return writeFrame({SDK_MSG_PUSH, cmdSet, cmdId, 0}, payload);
}

void CoreLink::setPushHandler(uint8_t cmdSet, PushHandler handler)
{
    // A cmdSet outside the table is ignored without any error.
    if (cmdSet >= std::size(handlers_))
        return;
    std::lock_guard<std::mutex> g(stateLock_);
    handlers_[cmdSet] = std::move(handler);
}

SdkDecoderStats CoreLink::decoderStats() const
{
    std::lock_guard<std::mutex> g(stateLock_);
    return stats_;
}
