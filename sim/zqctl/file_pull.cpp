// The file channel from the controller's side: block parsing, pulls, CRC check and saving.
#include "file_pull.h"

#include "api_protocol.h"
#include "controller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// These struct sizes serve directly as wire lengths, so the struct layouts must match the bytes on
// the wire.
constexpr std::size_t ZERO_LEN = sizeof(Pkt_api_fileZero_info);
constexpr std::size_t DATA_HEAD = sizeof(Pkt_api_file_info);
// Caps frameLen so that a garbage length is not waited on. It also bounds the size an offer can
// claim per data block.
constexpr uint32_t DATA_MAX = 0x19000; // a block never exceeds the camera's stream block

// Builds the value from little-endian bytes whatever the host order. The top byte is widened
// first, because shifting an int holding 0x80 or more by 24 would reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool isBlockZero(const uint8_t *p)
{
    // Four checks must all pass: the head byte, frame 0, frameLen exactly ZERO_LEN, and a CRC16
    // over every byte before the crc16 field. Together they keep a data block or stray bytes that
    // begin with the head byte from being taken as an offer.
    return p[0] == API_FILE_HEAD && le32(p + offsetof(Pkt_api_fileZero_info, frame)) == 0 &&
        le32(p + offsetof(Pkt_api_fileZero_info, frameLen)) == ZERO_LEN &&
        le16(p + offsetof(Pkt_api_fileZero_info, crc16)) ==
        data_stream_crc16_calc(p, offsetof(Pkt_api_fileZero_info, crc16));
}

CtlOffer parseOffer(const uint8_t *p)
{
    CtlOffer o;
    const char *name = reinterpret_cast<const char *>(p + offsetof(Pkt_api_fileZero_info, fileName));
    // The name runs to the first NUL or the full field width, whichever comes first.
    o.name.assign(name, strnlen(name, sizeof Pkt_api_fileZero_info::fileName));
    o.seq = p[offsetof(Pkt_api_fileZero_info, seq)];
    o.size = le32(p + offsetof(Pkt_api_fileZero_info, fileSize));
    o.crc32 = le32(p + offsetof(Pkt_api_fileZero_info, fileCrc32));
    o.blocks = le32(p + offsetof(Pkt_api_fileZero_info, frameTotle));
    return o;
}

bool sameOffer(const CtlOffer &a, const CtlOffer &b)
{
    // A block zero equal in all five fields is the camera repeating its offer. Any difference
    // means a different file.
    return a.seq == b.seq && a.name == b.name && a.size == b.size && a.crc32 == b.crc32 && a.blocks == b.blocks;
}

bool plainComponent(const std::string &c)
{
    // An empty component comes from "a//b" or a trailing slash. Any character outside the set is
    // rejected, backslash and control bytes included.
    if (c.empty() || c == "." || c == "..")
        return false;
    for (char ch : c) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
            std::strchr("_-.()", ch) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool ctlSafeFileName(const std::string &name)
{
    // The name is split on '/' and each piece must pass plainComponent. "set1/IMG_0001.tif"
    // passes. "a/../b" fails on "..", and "a/" fails on its empty last piece.
    if (name.empty() || name.front() == '/' || name.size() > 255)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        // For the last component the length is npos, which takes the rest of the string.
        if (!plainComponent(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start)))
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool ctlSaveFile(const std::string &outDir, const std::string &name, const std::vector<uint8_t> &bytes,
                 std::string *error)
{
    namespace fs = std::filesystem;
    if (!ctlSafeFileName(name)) {
        if (error)
            *error = "refused file name \"" + name + "\": it would leave the output folder";
        return false;
    }
    // The data goes first to "<target>.part" and is renamed only once fully written, so the target
    // name never holds a partial file.
    const fs::path target = fs::path(outDir) / name;
    const fs::path part = target.string() + ".part";
    std::error_code ec;
    // Errors here are ignored; a folder that could not be made shows up as the open or write
    // failing below.
    fs::create_directories(target.parent_path(), ec);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the check makes buffered write errors show in the stream state.
        out.flush();
        if (!out) {
            if (error)
                *error = "cannot write " + part.string();
            fs::remove(part, ec);
            return false;
        }
    }
    // A failed rename removes the .part file, so nothing is left behind.
    fs::rename(part, target, ec);
    if (ec) {
        if (error)
            *error = "cannot save " + target.string() + ": " + ec.message();
        fs::remove(part, ec);
        return false;
    }
    return true;
}

FilePuller::~FilePuller() { close(); }

bool FilePuller::connect(const std::string &host, uint16_t port)
{
    // Closing first keeps a reconnect from leaking the previous socket.
    close();
    fd_ = ctlConnectTcp(host, port, error_);
    if (fd_ < 0)
        return false;
    return adopt(fd_);
}

bool FilePuller::adopt(int fd)
{
    // When connect hands over its own fd_, it is kept, not closed.
    if (fd != fd_)
        close();
    fd_ = fd;
    // Leftover bytes or an offer from the old connection would be misread on the new one, so all
    // of them are dropped.
    buf_.clear();
    pending_.reset();
    error_.clear();
    // A new controller cannot know how far its predecessor got with the file in hand: a reset has
    // the camera offer it again now rather than after its silence time-out.
    return sendCommand(API_FILE_CMD_RESET);
}

bool FilePuller::connectRoot(const std::string &root)
{
    // The port comes from the channel file under root; the connection always goes to localhost.
    auto port = readChannelPort(root, CTL_FILE_CHANNEL, &error_);
    return port && connect("127.0.0.1", *port);
}

void FilePuller::close()
{
    // Can be called more than once. buf_ and pending_ are kept until the next adopt.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool FilePuller::sendCommand(uint32_t cmd, uint32_t frame)
{
    // The rest of the array starts at zero. Bytes 2 and 3 hold the length little-endian: 12 for a
    // pull, which carries its frame, and 8 otherwise. Byte 1 echoes the sequence of the file being
    // pulled.
    uint8_t msg[12] = {API_FILE_HEAD};
    msg[1] = seq_;
    const bool pull = cmd == API_FILE_CMD_PULL;
    const uint16_t len = pull ? 12 : 8;
    msg[2] = static_cast<uint8_t>(len);
    msg[3] = 0;
    put32(msg + 4, cmd);
    if (pull)
        put32(msg + 8, frame);
    const uint8_t *p = msg;
    std::size_t left = len;
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process. The loop finishes partial sends.
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = std::string("cannot send to the camera: ") + std::strerror(errno);
            close();
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<FilePuller::Block> FilePuller::readBlock(int timeoutMs)
{
    // Each pass drops bytes before a head byte, then tries a whole block zero, then a data block
    // sized by its frameLen. Only when neither is complete does it wait for more bytes, until the
    // deadline.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Resynchronise on the block head; a stream of whole blocks never needs it.
        std::size_t skip = 0;
        while (skip < buf_.size() && buf_[skip] != API_FILE_HEAD)
            ++skip;
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(skip));
        if (buf_.size() >= ZERO_LEN && isBlockZero(buf_.data())) {
            Block b;
            b.zero = true;
            b.offer = parseOffer(buf_.data());
            buf_.erase(buf_.begin(), buf_.begin() + ZERO_LEN);
            return b;
        }
        if (buf_.size() >= DATA_HEAD) {
            const uint32_t frameLen = le32(buf_.data() + offsetof(Pkt_api_file_info, frameLen));
            // frameLen counts the head, so a data block must exceed DATA_HEAD by at least one data
            // byte. A frameLen above DATA_MAX is not believed.
            const bool plausible = frameLen > DATA_HEAD && frameLen <= DATA_MAX;
            if (plausible && buf_.size() >= frameLen) {
                Block b;
                b.seq = buf_[offsetof(Pkt_api_file_info, seq)];
                b.frame = le32(buf_.data() + offsetof(Pkt_api_file_info, frame));
                b.data.assign(buf_.begin() + DATA_HEAD, buf_.begin() + frameLen);
                buf_.erase(buf_.begin(), buf_.begin() + frameLen);
                return b;
            }
            // Not a data block and too long to still become block zero: not a block head.
            if (!plausible && buf_.size() >= ZERO_LEN) {
                buf_.erase(buf_.begin());
                continue;
            }
        }
        if (fd_ < 0)
            return std::nullopt;
        // Rounding up keeps 0.4 ms of remaining time from becoming a zero timeout that ends the
        // wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p {fd_, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the deadline check above then ends the
        // wait.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        uint8_t chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            error_ = n == 0 ? "the camera closed the file channel"
                            : std::string("file channel failed: ") + std::strerror(errno);
            close();
            return std::nullopt;
        }
        buf_.insert(buf_.end(), chunk, chunk + n);
    }
}

std::optional<std::vector<uint8_t>> FilePuller::pullBlock(const CtlOffer &offer, uint32_t frame,
                                                          std::optional<CtlOffer> &newOffer)
{
    // Each attempt sends a pull and waits up to blockWait. A timeout moves on to the next attempt,
    // and a closed connection ends at once.
    for (int attempt = 0; attempt < pullTries; ++attempt) {
        if (!sendCommand(API_FILE_CMD_PULL, frame))
            return std::nullopt;
        const auto until = Clock::now() + blockWait;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                break;
            auto b = readBlock(static_cast<int>(left));
            if (!b) {
                if (fd_ < 0)
                    return std::nullopt;
                break;
            }
            if (b->zero) {
                // The same offer again is the camera's retry, which the pull answers; another one
                // means it has moved on.
                if (!sameOffer(b->offer, offer)) {
                    newOffer = b->offer;
                    return std::nullopt;
                }
                continue;
            }
            // Blocks with another seq or frame are late answers to earlier pulls and are dropped.
            // While frame 3 is pulled, a delayed block 2 is skipped here.
            if (b->seq == offer.seq && b->frame == frame)
                return std::move(b->data);
        }
    }
    error_ = "no answer to the pull of block " + std::to_string(frame);
    return std::nullopt;
}

std::optional<CtlPulled> FilePuller::pullNext(const std::string &outDir, std::chrono::milliseconds idle,
                                              const std::string &wanted, const CtlProgressFn &progress)
{
    if (fd_ < 0) {
        if (error_.empty())
            error_ = "not connected to the file channel";
        return std::nullopt;
    }
    // Data blocks that arrive before any offer are discarded; only a block zero ends the wait.
    if (!pending_) {
        const auto until = Clock::now() + idle;
        while (!pending_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                error_ = "no file offered";
                return std::nullopt;
            }
            auto b = readBlock(static_cast<int>(left));
            if (!b)
                return std::nullopt; // time-out or closed: error_ says which
            if (b->zero)
                pending_ = b->offer;
        }
    }
    const CtlOffer offer = *pending_;
    // The offer's seq is echoed in every command for this file.
    seq_ = offer.seq;
    CtlPulled result;
    result.offer = offer;
    std::optional<CtlOffer> moved;
    // (blocks - 1) data blocks of at most DATA_MAX bytes must be able to hold size. For 250000
    // bytes, 3 blocks allow 2 * 102400 = 204800, which is too little, while 4 allow 307200. The
    // 64-bit product cannot overflow. No command is sent for a malformed offer.
    if (offer.blocks < 2 || offer.size == 0 || uint64_t(offer.blocks - 1) * DATA_MAX < offer.size) {
        // Not a file the camera could have cut: nothing sensible to pull.
        pending_.reset();
        result.error = "malformed offer of \"" + offer.name + "\"";
        return result;
    }
    const bool refused = !ctlSafeFileName(offer.name);
    if (refused || (!wanted.empty() && offer.name != wanted)) {
        // Taking the last block and saying done lets the camera move on without sending the rest.
        result.skipped = true;
        if (refused)
            result.error = "refused file name \"" + offer.name + "\": it would leave the output folder";
        // If the last block does not come, done is not sent. A new offer seen meanwhile, or none,
        // becomes pending.
        if (pullBlock(offer, offer.blocks - 1, moved))
            sendCommand(API_FILE_CMD_DONE);
        pending_ = moved;
        return result;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(offer.size);
    // Block zero was the offer itself, so data runs from frame 1 to blocks - 1. progress gets the
    // running total after each block.
    for (uint32_t k = 1; k < offer.blocks; ++k) {
        auto data = pullBlock(offer, k, moved);
        if (!data) {
            pending_ = moved;
            // A new offer is reported as the camera moving on. Otherwise error_ holds the failure
            // from pullBlock or readBlock.
            result.error = moved ? "the camera moved on from \"" + offer.name + "\"" : error_;
            return result;
        }
        bytes.insert(bytes.end(), data->begin(), data->end());
        if (progress)
            progress(offer, bytes.size());
    }
    // The offer is cleared before the check. After a mismatch, the reset asks the camera to offer
    // the file again as a fresh block zero.
    pending_.reset();
    if (bytes.size() != offer.size || data_stream_crc32_calc(bytes.data(), bytes.size()) != offer.crc32) {
        result.error = "\"" + offer.name + "\" arrived damaged (size or CRC32 differ); asked again";
        sendCommand(API_FILE_CMD_RESET);
        return result;
    }
    sendCommand(API_FILE_CMD_DONE);
    // With an empty outDir the file counts as saved without being written.
    result.saved = outDir.empty() || ctlSaveFile(outDir, offer.name, bytes, &result.error);
    return result;
}
