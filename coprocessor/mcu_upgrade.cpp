// The firmware transfer to one co-processor unit, answering the unit's block requests.
#include "mcu_upgrade.h"

#include "api_protocol.h"
#include "log.h"
#include "mcu_ports.h"
#include "mcu_requests.h"
#include "mcu_unit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t FRAME_ZERO_LEN = sizeof(pktUpgradeFrameZero);
// The name field is filled up to byte 30 with the name, then 'N'. Byte 31 stays zero from the
// memset in loadUpgradeFrameZero. The name "fw.bin" gives 6 characters, then 25 'N's.
constexpr uint32_t NAME_FILL_END = 31; // imgName: N up to byte 30, byte 31 zero

// Both the sending link thread and the transfer's reader take this lock around every use of the
// two descriptors.
std::mutex pipeLock; // the descriptors against a close while the link thread writes
int pipeRd = -1, pipeWr = -1;
// The unit a transfer runs to (its frame deviceType); 0: none, its messages are dropped.
std::atomic<uint8_t> transferDevice {0};
// The count is reset when a transfer starts, when the pipe is set up, and on each message.
std::atomic<int> emptyReads {0}; // reads in a row without a unit message

// Readers take a copy under the lock, so they keep a consistent stop token and wait times even if
// a new context is set meanwhile.
std::mutex ctxLock;
mcuUpgradeContext context;

mcuUpgradeContext currentContext()
{
    std::lock_guard<std::mutex> g(ctxLock);
    return context;
}

// Assembled byte by byte as little-endian, whatever the host's byte order or the buffer's
// alignment.
uint32_t rd32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads the whole image into memory: a file changed under a mapping could fault the process, and
// its size is checked before anything is read.
bool readImage(const std::string &path, std::vector<uint8_t> &image)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lg_printf(LG_LOG_ERROR, "sendSocFileByYmodem: file open err\n");
        return false;
    }
    struct stat st {};
    // Only a regular file is taken, so a device or pipe never reaches the read loop.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // A size of 0 to UPGRADE_IMG_MAX bytes is refused before any memory is allocated.
    if (!ok || st.st_size <= 0 || st.st_size > static_cast<off_t>(UPGRADE_IMG_MAX)) {
        lg_printf(LG_LOG_ERROR, "sendSocFileByYmodem: image %s unusable: %lld bytes (1 to %u)\n", path.c_str(),
                  ok ? static_cast<long long>(st.st_size) : -1LL, UPGRADE_IMG_MAX);
        ::close(fd);
        return false;
    }
    image.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Partial reads are continued and EINTR retried. An early end of file stops the loop and is
    // caught by the size check below.
    while (got < image.size()) {
        const ssize_t n = ::read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != image.size()) {
        lg_printf(LG_LOG_ERROR, "sendSocFileByYmodem: image %s changed while read\n", path.c_str());
        return false;
    }
    return true;
}

// Drops what an earlier transfer left in the pipe (a late repeat of its last request).
void drainPipe()
{
    std::lock_guard<std::mutex> g(pipeLock);
    if (pipeRd < 0)
        return;
    uint8_t sink[UPGRADE_RX_MAX];
    // The pipe is non-blocking, so the loop ends when read fails with nothing left. In packet mode
    // each read removes one leftover message.
    while (::read(pipeRd, sink, sizeof sink) > 0) {
    }
}

// Start phase: asks the unit into upgrade mode every startRetryMs until it accepts. False when
// stopped.
bool enterUpgradeMode(int port, const uint8_t *ver, const mcuUpgradeContext &ctx)
{
    // No limit on attempts: this loops until the unit accepts or stop is requested. Each send
    // resets the MCU_UPGRADE record, so only an answer to the newest request counts.
    for (;;) {
        startMcuUpdata(port, ver);
        std::printf("@startMcuUpdata: upgrade notify\n");
        if (ctx.stop.sleepFor(std::chrono::milliseconds(ctx.startRetryMs)))
            return false;
        if (checkMcuUpgradeStatus(port, MCU_UPGRADE) == 1)
            break;
    }
    std::printf("@mcu enter upgrade mode\n");
    return true;
}

void reportFailure(const uint8_t *msg, uint32_t len, uint32_t lastSum)
{
    // parseUpgradeFrame already ensured len is at least UPGRADE_HEADER_LEN. A payload of any size
    // other than exactly UPGRADE_FAIL_LEN is logged without its fields.
    if (len - UPGRADE_HEADER_LEN != UPGRADE_FAIL_LEN) {
        std::printf("UPGRADE_FRAME_FAIL uknown\n");
        lg_printf(LG_LOG_ERROR, "UPGRADE_FRAME_FAIL uknown\n");
        return;
    }
    pktUpgradeFail f {};
    // Copying into a local struct avoids reading the fields unaligned out of the receive buffer.
    std::memcpy(&f, msg + UPGRADE_HEADER_LEN, sizeof f);
    const unsigned reason = f.reason;
    const unsigned v1 = f.value1, v2 = f.value2;
    const int v3 = f.value3, v4 = f.value4;
    std::printf("UPGRADE_FRAME_FAIL reason:%d %x %x %d %d %d\n", reason, v1, v2, v3, v4, lastSum);
    lg_printf(LG_LOG_ERROR, "UPGRADE_FRAME_FAIL reason:%d %x %x %d %d %d\n", reason, v1, v2, v3, v4, lastSum);
}

// Answers the unit's messages until it reports; 0 success, -1 failure or stop.
int answerRequests(int port, const char *file_name, const std::vector<uint8_t> &image, uint32_t crc,
                   uint32_t frameTotal)
{
    const uint32_t imgLen = static_cast<uint32_t>(image.size());
    uint8_t rx[UPGRADE_RX_MAX];
    uint8_t tx[sizeof(pktUpgradeFrame)];
    uint32_t lastSum = 0;
    for (;;) {
        // A negative result means stopped or closed, 0 means no message within readWaitMs, and a
        // positive result is one whole message.
        const int n = ReadUpdataPkt(rx, sizeof rx);
        if (n < 0)
            return -1;
        if (n == 0) {
            std::printf("@startMcuUpdata: ReadUpdataPkt read_len <= 0!\n");
            const int count = ++emptyReads;
            std::printf("time = %d\n", count);
            // The transfer fails after UPGRADE_EMPTY_READS_MAX empty reads in a row, about that
            // many readWaitMs periods of silence.
            if (count >= UPGRADE_EMPTY_READS_MAX) {
                emptyReads = 0;
                lg_printf(LG_LOG_ERROR, "sendSocFileByYmodem: unit %d silent for %d reads\n", port, count);
                return -1;
            }
            continue;
        }
        emptyReads = 0; // the unit is alive: only reads in a row without a message count
        const uint32_t len = static_cast<uint32_t>(n);
        // Malformed or truncated messages are skipped, not answered.
        if (parseUpgradeFrame(rx, len) != 0)
            continue;
        // The message type is at offset 0 and the block index at offset 4, both little-endian.
        const uint32_t type = rd32(rx), idx = rd32(rx + 4);
        if (type == UPGRADE_FRAME_SUCC) {
            std::printf("UPGRADE_FRAME_SUCC \n");
            lg_printf(LG_LOG_WARNIG, "sendSocFileByYmodem: UPGRADE_FRAME_SUCC \n");
            return 0;
        }
        if (type == UPGRADE_FRAME_FAIL) {
            reportFailure(rx, len, lastSum);
            return -1;
        }
        if (type != UPGRADE_FRAME_REQUEST)
            continue;
        if (idx == 0) {
            // Frame zero describes the whole image: its checksum, length and frame count, under
            // the name UPGRADE_IMG_NAME rather than file_name.
            const int l = loadUpgradeFrameZero(tx, UPGRADE_IMG_NAME, crc, imgLen, frameTotal);
            sendUpgradeFrame(port, tx, static_cast<uint16_t>(l));
        } else if (idx <= frameTotal) {
            const uint32_t at = (idx - 1) * UPGRADE_BLOCK;
            const uint32_t size = std::min(UPGRADE_BLOCK, imgLen - at);
            // The byte sum of the last block sent is kept so that a failure report can print it.
            lastSum = checksum2(image.data() + at, size);
            const int l = loadupgradeFrame(tx, UPGRADE_FRAME_DATA, idx, image.data() + at, size);
            sendUpgradeFrame(port, tx, static_cast<uint16_t>(l));
            // at × 100 is computed in 64 bits to avoid overflow. The percentage is the offset
            // where the block starts, so the last block prints below 100.
            std::printf("@ send %s files :%d%%. %d %d\n", file_name, static_cast<int>(uint64_t {at} * 100 / imgLen),
                        idx, lastSum);
        }
        // A block beyond the image is not answered: the unit asks again or gives up.
    }
}

} // namespace

// Sums the data as 16-bit little-endian words, then folds the sum to 16 bits twice; the second
// fold absorbs any carry from the first. An odd trailing byte is added after folding, and the full
// 32 bits are complemented. For {0x01, 0x02, 0x03}: 0x0201, plus 0x03 gives 0x0204, and the result
// is 0xFFFFFDFB.
uint32_t checksum(const uint8_t *data, uint32_t len)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] | data[i + 1] << 8);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (len % 2)
        sum += data[len - 1];
    return ~sum;
}

// A plain byte sum, wrapping modulo 2^32.
uint32_t checksum2(const uint8_t *data, uint32_t len)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum += data[i];
    return sum;
}

// Ceiling division written as (imgLen − 1) / UPGRADE_BLOCK + 1, so it cannot overflow near the top
// of the range. UPGRADE_BLOCK bytes give 1 frame; one byte more gives 2.
uint32_t upgradeFrameTotal(uint32_t imgLen) { return imgLen == 0 ? 0 : (imgLen - 1) / UPGRADE_BLOCK + 1; }

int loadUpgradeFrameZero(uint8_t *buffer, const char *name, uint32_t imgCRC, uint32_t imgLen, uint32_t frameTotal)
{
    // Zeroing first leaves padding, unused fields and the name's last byte at zero.
    std::memset(buffer, 0, FRAME_ZERO_LEN);
    // The frame starts with six little-endian 32-bit words: type, index 0, total frame length,
    // image checksum, image length and frame count.
    wr32(buffer, UPGRADE_FRAME_ZERO);
    wr32(buffer + 4, 0);
    wr32(buffer + 8, FRAME_ZERO_LEN);
    wr32(buffer + 12, imgCRC);
    wr32(buffer + 16, imgLen);
    wr32(buffer + 20, frameTotal);
    char *imgName = reinterpret_cast<char *>(buffer + offsetof(pktUpgradeFrameZero, imgName));
    // A name longer than 31 characters is cut at 31.
    const std::size_t named = std::min<std::size_t>(std::strlen(name), NAME_FILL_END);
    std::memcpy(imgName, name, named);
    std::memset(imgName + named, 'N', NAME_FILL_END - named);
    return static_cast<int>(FRAME_ZERO_LEN);
}

// Writes a 32-bit type, index and length, then the payload after UPGRADE_HEADER_LEN. The length
// field counts header plus payload, and the buffer must hold that many bytes.
int loadupgradeFrame(uint8_t *buffer, uint32_t type, uint32_t frameidx, const uint8_t *data, uint32_t length)
{
    wr32(buffer, type);
    wr32(buffer + 4, frameidx);
    wr32(buffer + 8, UPGRADE_HEADER_LEN + length);
    if (length)
        std::memcpy(buffer + UPGRADE_HEADER_LEN, data, length);
    return static_cast<int>(UPGRADE_HEADER_LEN + length);
}

uint8_t parseUpgradeFrameZero(const uint8_t *buffer, uint32_t length)
{
    if (length < FRAME_ZERO_LEN)
        return 255;
    // Accepted only when the length field equals the bytes received, the index is 0 and the stated
    // image length is within UPGRADE_IMG_MAX. 0 means accepted, 255 rejected.
    const bool ok = rd32(buffer + 8) == length && rd32(buffer + 4) == 0 && rd32(buffer + 16) <= UPGRADE_IMG_MAX;
    return ok ? 0 : 255;
}

uint8_t parseUpgradeFrame(const uint8_t *buffer, uint32_t length)
{
    if (!buffer || length < UPGRADE_HEADER_LEN)
        return 255;
    if (rd32(buffer) == UPGRADE_FRAME_ZERO)
        return parseUpgradeFrameZero(buffer, length);
    const uint32_t frameLen = rd32(buffer + 8);
    // The length field must match the bytes read exactly, so a split message or two messages run
    // together are rejected.
    return frameLen == length && frameLen <= UPGRADE_FRAME_MAX ? 0 : 255;
}

// ---- the upgrade pipe ----

int initMcuUpgradePipe()
{
    {
        std::lock_guard<std::mutex> g(pipeLock);
        // The pipe is created only once. A repeated call keeps it but still resets the counter and
        // registers the receiver again.
        if (pipeRd < 0) {
            int fds[2];
            // Packet mode: one read takes one unit message, never two run together.
            if (::pipe2(fds, O_DIRECT | O_NONBLOCK | O_CLOEXEC) != 0) {
                lg_printf(LG_LOG_ERROR, "initMcuUpgradePipe: pipe error %d\n", errno);
                return -1;
            }
            pipeRd = fds[0];
            pipeWr = fds[1];
        }
    }
    emptyReads = 0;
    // Read, change, write: the other external ports keep their values, and only the upgrade
    // receiver is pointed at the pipe.
    mcuExternalPorts ports = getMcuExternalPorts();
    ports.upgradeTransmitReceive = sendMcuUpgradeMsgToPipe;
    setMcuExternalPorts(ports);
    return 0;
}

void closeMcuUpgradePipe()
{
    mcuExternalPorts ports = getMcuExternalPorts();
    // The receiver is cleared only while it is still this one, so a receiver installed elsewhere
    // is left in place.
    if (ports.upgradeTransmitReceive == sendMcuUpgradeMsgToPipe) {
        ports.upgradeTransmitReceive = nullptr;
        setMcuExternalPorts(ports);
    }
    // The descriptors are closed under pipeLock, so the writer and the reader, who both check them
    // under it, never use a closed descriptor.
    std::lock_guard<std::mutex> g(pipeLock);
    for (int *fd : {&pipeRd, &pipeWr}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void sendMcuUpgradeMsgToPipe(uint8_t deviceType, const uint8_t *data, uint16_t len)
{
    // Messages from any unit other than the one the transfer runs to are dropped before the lock
    // is taken.
    if (!data || len == 0 || deviceType != transferDevice.load())
        return;
    std::lock_guard<std::mutex> g(pipeLock);
    if (pipeWr < 0)
        return;
    // A full pipe or a short write drops the message and logs it. The upgrade then continues on
    // the unit's repeated request or times out.
    if (::write(pipeWr, data, len) != static_cast<ssize_t>(len))
        lg_printf(LG_LOG_WARNIG, "sendMcuUpgradeMsgToPipe: message of %u bytes dropped\n", len);
}

int ReadUpdataPkt(uint8_t *buffer, int max)
{
    // The copy supplies the stop token and readWaitMs for this one read.
    const mcuUpgradeContext ctx = currentContext();
    int fd;
    {
        // The wait runs outside the lock so the link thread can still write. Before reading, the
        // descriptor is checked again under the lock, since a close may have run meanwhile.
        std::lock_guard<std::mutex> g(pipeLock);
        fd = pipeRd;
    }
    if (fd < 0 || max <= 0)
        return -1;
    const int r = ctx.stop.waitReadable(fd, ctx.readWaitMs);
    if (r == -1)
        return -1;
    // A time-out or failed wait returns 0, which the caller counts as an empty read.
    if (r != 1)
        return 0;
    std::lock_guard<std::mutex> g(pipeLock);
    if (pipeRd < 0)
        return -1;
    const ssize_t n = ::read(pipeRd, buffer, static_cast<std::size_t>(max));
    // A read that finds nothing, such as EAGAIN, also returns 0.
    return n > 0 ? static_cast<int>(n) : 0;
}

// ---- sends ----

int startMcuUpdata(int port, const uint8_t *ver)
{
    // Sends the first UPGRADE_VERSION_LEN bytes of ver; the caller must supply at least that many.
    return mcuUpgradeSendMsg(port, API_CMD_OPEN_UPGRADE, ver, static_cast<uint16_t>(UPGRADE_VERSION_LEN));
}

int sendUpgradeFrame(int port, const uint8_t *data, uint16_t len)
{
    return mcuUpgradeSendMsg(port, API_CMD_UPGRADE_TRANSMIT, data, len);
}

int setUpdataStatus(int port, uint16_t status)
{
    // Low byte first, as in setLedMode. Sending through mcuUpgradeSendMsg also resets the
    // MCU_SET_LED record first.
    const uint8_t word[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
    return mcuUpgradeSendMsg(port, API_CMD_SET_MCU_LED, word, sizeof word);
}

void setMcuUpgradeContext(const mcuUpgradeContext &ctx)
{
    std::lock_guard<std::mutex> g(ctxLock);
    context = ctx;
}

int sendSocFileByYmodem(int port, const char *file_path, const char *file_name, const uint8_t *ver, int /*socFLag*/)
{
    McuUnit *unit = unitAt(port);
    if (!unit || !file_path || !file_name || !ver)
        return -1;
    // The joined path must stay under UPGRADE_PATH_MAX characters.
    const std::string path = std::string(file_path) + "/" + file_name;
    if (path.size() >= UPGRADE_PATH_MAX) {
        lg_printf(LG_LOG_ERROR, "sendSocFileByYmodem: file open err\n");
        return -1;
    }
    std::vector<uint8_t> image;
    if (!readImage(path, image))
        return -1;
    const uint32_t imgLen = static_cast<uint32_t>(image.size());
    // Checksum and frame count are computed once from the in-memory copy, so they match every
    // block sent later.
    const uint32_t crc = checksum(image.data(), imgLen);
    const uint32_t frameTotal = upgradeFrameTotal(imgLen);
    std::printf("file:%s, size:%d, frameTotal:%d, CRC: %x\n ", path.c_str(), imgLen, frameTotal, crc);

    // The start phase uses this one copy of the context; ReadUpdataPkt takes a fresh copy on each
    // read.
    const mcuUpgradeContext ctx = currentContext();
    // Leftovers are drained before the new unit is accepted, so a late message from an earlier
    // transfer cannot be taken as this one's first request.
    drainPipe();
    emptyReads = 0;
    // Set before the start phase, so the unit's first block request after it accepts is not
    // dropped by sendMcuUpgradeMsgToPipe.
    transferDevice = unit->deviceType();
    int ret = -1;
    if (enterUpgradeMode(port, ver, ctx))
        ret = answerRequests(port, file_name, image, crc, frameTotal);
    // Cleared on every path out of the start phase and the transfer, so messages after the
    // transfer are dropped.
    transferDevice = 0;
    return ret;
}
