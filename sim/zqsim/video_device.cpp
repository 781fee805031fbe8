// The virtual V4L2 capture device: format, buffer queue and memory-mapped frames.
#include "video_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Copies one request record out of the ioctl input bytes. An input shorter than the record fails,
// so the caller's plain `return -1` reports the EINVAL already set in `err` instead of reading
// past the data. Extra trailing bytes are ignored.
template <typename T> bool take(const std::vector<uint8_t> &in, T &rec)
{
    if (in.size() < sizeof rec)
        return false;
    std::memcpy(&rec, in.data(), sizeof rec);
    return true;
}

// Sizes the reply to exactly one record and copies it in, replacing whatever `out` held.
template <typename T> void give(std::vector<uint8_t> &out, const T &rec)
{
    out.resize(sizeof rec);
    std::memcpy(out.data(), &rec, sizeof rec);
}

// Overwrites the whole format union with the one supported format, whatever the caller asked for.
// At two bytes per pixel, 1280 wide gives bytesperline 2560, and sizeimage is FRAME_BYTES (1280 *
// 960 * 2 = 2457600).
void fillFormat(v4l2_format &f)
{
    std::memset(&f.fmt, 0, sizeof f.fmt);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = VirtualVideo::WIDTH;
    f.fmt.pix.height = VirtualVideo::HEIGHT;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_SBGGR16; // "BYR2"
    f.fmt.pix.field = V4L2_FIELD_NONE;
    f.fmt.pix.bytesperline = VirtualVideo::WIDTH * 2;
    f.fmt.pix.sizeimage = VirtualVideo::FRAME_BYTES;
    f.fmt.pix.colorspace = V4L2_COLORSPACE_RAW;
}

} // namespace

// Releases only what was actually set up. A Memory left half-built by a failed memfd_create,
// ftruncate or mmap in requestBuffers therefore never unmaps an invalid base or closes fd -1.
VirtualVideo::Memory::~Memory()
{
    if (base)
        ::munmap(base, size);
    if (fd >= 0)
        ::close(fd);
}

VirtualVideo::~VirtualVideo() = default;

// Taken under one lock so that the counts agree with each other at a single instant.
VirtualVideo::Stats VirtualVideo::stats() const
{
    std::lock_guard<std::mutex> guard(lock_);
    Stats s;
    s.streaming = streaming_;
    s.buffers = static_cast<uint32_t>(bufs_.size());
    s.queued = static_cast<uint32_t>(queue_.size());
    s.filled = static_cast<uint32_t>(done_.size());
    s.delivered = delivered_;
    s.dropped = dropped_;
    return s;
}

// Works in two phases. Under the lock it claims the oldest queued buffer and marks it Filling; the
// copy then runs unlocked; under the lock again it confirms the buffer is still the one claimed.
// The local `mem` reference keeps the mapping alive through the copy even if freeBuffers drops
// mem_ meanwhile.
bool VirtualVideo::deliver(const void *frame, std::size_t len, const timespec *exposureStart)
{
    uint32_t index;
    uint32_t sequence;
    std::shared_ptr<Memory> mem;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!streaming_) {
            ++dropped_;
            return false;
        }
        sequence = sequence_++; // a dropped frame still counts: the gap tells the reader
        // The sequence number was already taken above. A frame dropped here leaves a gap of one in
        // the sequences the reader sees (for example 4 then 6).
        if (queue_.empty()) {
            ++dropped_;
            return false;
        }
        index = queue_.front();
        queue_.erase(queue_.begin());
        bufs_[index].state = BufState::Filling;
        mem = mem_;
    }
    // Truncation keeps the copy inside this buffer's FRAME_BYTES slot of the shared mapping. A
    // shorter frame is copied whole and reported through a smaller bytesused.
    len = std::min<std::size_t>(len, FRAME_BYTES);
    // Copied outside the lock: the daemon may queue and dequeue other buffers meanwhile.
    std::memcpy(mem->base + static_cast<std::size_t>(index) * FRAME_BYTES, frame, len);
    std::lock_guard<std::mutex> guard(lock_);
    // Each way the claim can be lost is checked here: stopStreaming resets every state to Idle,
    // freeBuffers clears bufs_ and replaces mem_, and a new REQBUFS makes a different Memory. The
    // copied bytes are then abandoned and counted as dropped.
    if (mem != mem_ || index >= bufs_.size() || bufs_[index].state != BufState::Filling) {
        ++dropped_; // the buffers went away or streaming stopped while filling
        return false;
    }
    // Without an exposure start, the frame is stamped now with CLOCK_MONOTONIC, so it reads as the
    // end of the fill (TSTAMP_SRC_EOF in DQBUF).
    timespec ts {};
    if (exposureStart)
        ts = *exposureStart;
    else
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
    Buffer &b = bufs_[index];
    b.state = BufState::Done;
    b.bytesused = static_cast<uint32_t>(len);
    b.sequence = sequence;
    b.sec = ts.tv_sec;
    // Nanoseconds are truncated to the microseconds of a timeval; for example, 123456789 ns
    // becomes 123456 us.
    b.usec = ts.tv_nsec / 1000;
    b.startOfExposure = exposureStart != nullptr;
    done_.push_back(index);
    ++delivered_;
    // One notice byte per Done buffer goes to the owning open. DQBUF and stopStreaming count the
    // ones taken back, and consumedEvents hands that count over.
    const uint8_t notice = 1;
    if (dev_)
        dev_->sendEvent(owner_, &notice, 1);
    return true;
}

// The caller holds lock_. Resetting mem_ drops only this object's reference. A deliver in the
// middle of its copy still holds its own, so the unmap and close wait for the last holder.
void VirtualVideo::freeBuffers()
{
    bufs_.clear();
    queue_.clear();
    done_.clear();
    mem_.reset();
}

// The caller holds lock_. Every filled buffer is counted as consumed for the owner, because its
// notice byte was already sent and no DQBUF will take it now.
void VirtualVideo::stopStreaming()
{
    streaming_ = false;
    // Buffers go back to the application, filled or not; their notices go with them.
    consumed_[owner_] += done_.size();
    for (Buffer &b : bufs_)
        b.state = BufState::Idle;
    queue_.clear();
    done_.clear();
}

// The caller holds lock_. Another open's buffers, or a running stream, give EBUSY. A count of 0
// frees the buffers and gives up ownership. Larger counts are clamped: a request for 40 gets 32
// buffers in one memfd of 32 * 2457600 bytes.
int VirtualVideo::requestBuffers(int client, uint32_t count, int &err)
{
    if (owner_ && owner_ != client) {
        err = EBUSY;
        return -1;
    }
    if (streaming_) {
        err = EBUSY;
        return -1;
    }
    freeBuffers();
    if (count == 0) {
        owner_ = 0;
        return 0;
    }
    count = std::min(count, MAX_BUFFERS);
    auto mem = std::make_shared<Memory>();
    mem->size = static_cast<std::size_t>(count) * FRAME_BYTES;
    mem->fd = ::memfd_create("zqsim-video", MFD_CLOEXEC);
    // The previous buffers were already freed above, so a failure here leaves none. The local
    // Memory's destructor closes the fd when it goes out of scope.
    if (mem->fd < 0 || ::ftruncate(mem->fd, static_cast<off_t>(mem->size)) != 0) {
        err = ENOMEM;
        return -1;
    }
    void *p = ::mmap(nullptr, mem->size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->fd, 0);
    if (p == MAP_FAILED) {
        err = ENOMEM;
        return -1;
    }
    mem->base = static_cast<uint8_t *>(p);
    mem_ = std::move(mem);
    // Every new buffer starts Idle, so no frame lands until the application queues it with QBUF.
    bufs_.assign(count, Buffer {});
    owner_ = client;
    return static_cast<int>(count);
}

int VirtualVideo::ioctl(int client, uint64_t request, uint64_t, const std::vector<uint8_t> &in,
                        std::vector<uint8_t> &out, int &err)
{
    // `err` is preset to EINVAL so that every plain `return -1` below reports EINVAL.
    std::lock_guard<std::mutex> guard(lock_);
    err = EINVAL;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        v4l2_capability cap {};
        // Copying at most size - 1 bytes into the zero-initialised record keeps each string
        // terminated.
        std::strncpy(reinterpret_cast<char *>(cap.driver), "zqsim-vi", sizeof cap.driver - 1);
        std::strncpy(reinterpret_cast<char *>(cap.card), "ZQ350 sensor head", sizeof cap.card - 1);
        std::strncpy(reinterpret_cast<char *>(cap.bus_info), "platform:zqsim", sizeof cap.bus_info - 1);
        cap.version = 0x00060100;
        cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
        give(out, cap);
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        v4l2_format f {};
        if (!take(in, f) || f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return -1;
        // G_FMT and TRY_FMT are answered at any time, and S_FMT is answered while no buffers
        // exist.
        if (request == VIDIOC_S_FMT && !bufs_.empty()) {
            err = EBUSY; // the format is fixed while buffers exist
            return -1;
        }
        fillFormat(f); // one format only: the request is adjusted to it, as drivers do
        give(out, f);
        return 0;
    }
    case VIDIOC_REQBUFS: {
        v4l2_requestbuffers r {};
        if (!take(in, r) || r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r.memory != V4L2_MEMORY_MMAP)
            return -1;
        int n = requestBuffers(client, r.count, err);
        if (n < 0)
            return -1;
        r.count = static_cast<uint32_t>(n);
        r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        give(out, r);
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        v4l2_buffer b {};
        if (!take(in, b) || b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != V4L2_MEMORY_MMAP)
            return -1;
        // Only the open that requested the buffers may query, queue or dequeue them. Another open
        // gets EBUSY while an owner exists, and EINVAL when there is none.
        if (owner_ != client) {
            err = owner_ ? EBUSY : EINVAL;
            return -1;
        }
        // DQBUF ignores the index given by the caller and hands back the oldest filled buffer.
        // Returning it to Idle lets it be queued again.
        if (request == VIDIOC_DQBUF) {
            if (!streaming_) {
                err = EINVAL;
                return -1;
            }
            if (done_.empty()) {
                err = EAGAIN;
                return -1;
            }
            b.index = done_.front();
            done_.erase(done_.begin());
            bufs_[b.index].state = BufState::Idle;
            ++consumed_[client];
        } else if (b.index >= bufs_.size()) {
            return -1;
        } else if (request == VIDIOC_QBUF) {
            if (bufs_[b.index].state != BufState::Idle)
                return -1; // already queued or being filled
            bufs_[b.index].state = BufState::Queued;
            bufs_[b.index].bytesused = 0;
            queue_.push_back(b.index);
        }
        const Buffer &s = bufs_[b.index];
        // A buffer that has just been queued reports no data, even though its Buffer record still
        // holds the stamp of its previous frame.
        b.bytesused = request == VIDIOC_QBUF ? 0 : s.bytesused;
        b.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
            (s.startOfExposure ? V4L2_BUF_FLAG_TSTAMP_SRC_SOE : V4L2_BUF_FLAG_TSTAMP_SRC_EOF);
        if (s.state == BufState::Queued || s.state == BufState::Filling)
            b.flags |= V4L2_BUF_FLAG_QUEUED;
        if (s.state == BufState::Done)
            b.flags |= V4L2_BUF_FLAG_DONE;
        b.field = V4L2_FIELD_NONE;
        b.timestamp.tv_sec = s.sec;
        b.timestamp.tv_usec = s.usec;
        b.sequence = s.sequence;
        // This is the same offset that mmap accepts. For example, buffer 3 maps at 3 * 2457600 =
        // 7372800.
        b.m.offset = b.index * FRAME_BYTES;
        b.length = FRAME_BYTES;
        give(out, b);
        return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        int type = 0;
        if (!take(in, type) || type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return -1;
        // Streaming needs the owner and at least one buffer; a repeated STREAMON while streaming
        // changes nothing and keeps the sequence count.
        if (owner_ != client || bufs_.empty()) {
            err = owner_ && owner_ != client ? EBUSY : EINVAL;
            return -1;
        }
        if (request == VIDIOC_STREAMON && !streaming_) {
            streaming_ = true;
            sequence_ = 0; // counted from the start of each stream, as drivers do
        } else if (request == VIDIOC_STREAMOFF) {
            // STREAMOFF always resets the queues, even when the stream was not running.
            stopStreaming();
        }
        return 0;
    }
    default: err = ENOTTY; return -1;
    }
}

// Reports the notices taken back from this open since the last call and resets the count, so each
// one is reported only once.
uint64_t VirtualVideo::consumedEvents(int client)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = consumed_.find(client);
    if (it == consumed_.end())
        return 0;
    uint64_t n = it->second;
    consumed_.erase(it);
    return n;
}

// Maps nothing itself: it returns the memfd and the offset within it. The offset must be the start
// of a requested buffer, and the length at most one frame.
int VirtualVideo::mmap(int client, uint64_t offset, uint64_t length, int &memFd, uint64_t &memOffset, int &err)
{
    std::lock_guard<std::mutex> guard(lock_);
    err = EINVAL;
    if (client != owner_ || !mem_ || offset % FRAME_BYTES != 0 || offset / FRAME_BYTES >= bufs_.size() || length == 0 ||
        length > FRAME_BYTES)
        return -1;
    memFd = mem_->fd;
    memOffset = offset;
    return 0;
}

// Any open's pending consumed count goes with it. The owner's close also stops streaming and frees
// the buffers, so another open can then request them.
void VirtualVideo::closed(int client)
{
    std::lock_guard<std::mutex> guard(lock_);
    consumed_.erase(client);
    if (client != owner_)
        return;
    streaming_ = false;
    freeBuffers();
    owner_ = 0;
}
