// The device layer against a virtual device and against a real character device.
#include "devio.h"
#include "devserver.h"

#include "test_root.h"
#include "unix_address.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono;

// A register device with the FPGA's convention (odd codes read into the argument's address, even
// codes write the value), one sized request, and one shared buffer.
struct RegisterDevice : VirtualDevice::Handler {
    // Eight registers, addressed by the request codes decoded in ioctl().
    uint32_t regs[8] = {};
    // These are atomic because opened() and closed() run on the device thread while the tests read
    // the counts.
    std::atomic<int> opens {0}, closes {0};
    std::string written;
    // Guards `written` between received() on the device thread and the test's checks.
    std::mutex writtenLock;
    int memFd = -1;
    // Set by request 0x77. consumedEvents() reports it and resets it to zero, so each consumption
    // is reported once.
    uint64_t consumed = 0;

    uint64_t consumedEvents(int) override { return std::exchange(consumed, 0); }

    RegisterDevice()
    {
        // Two pages of 4096 bytes. The mapping test uses the second page and the out-of-range case
        // starts past the end.
        memFd = ::memfd_create("testbuf", MFD_CLOEXEC);
        EXPECT_EQ(::ftruncate(memFd, 8192), 0);
    }
    ~RegisterDevice() override { ::close(memFd); }

    int ioctl(int, uint64_t request, uint64_t value, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
              int &err) override
    {
        if (request == VIDIOC_S_FMT) {
            v4l2_format f;
            std::memcpy(&f, in.data(), sizeof f);
            // With width 1280 this yields 2560. Because the whole record goes back through `out`,
            // the caller's other fields, such as type, come back unchanged.
            f.fmt.pix.bytesperline = f.fmt.pix.width * 2;
            out.resize(sizeof f);
            std::memcpy(out.data(), &f, sizeof f);
            return 0;
        }
        if (request == 0x77) { // takes one announced item, like a buffer dequeue
            consumed = 1;
            return 0;
        }
        // Odd codes from 0x100003 read and even codes from 0x100004 write, both at index (code -
        // base) / 2. Register 3 is written by 0x10000A and read by 0x100009, and the range ends at
        // register 7.
        if (request >= 0x100003 && request < 0x100003 + 16) {
            unsigned reg = static_cast<unsigned>((request - 0x100003) / 2);
            if (request % 2) {
                out.resize(4);
                std::memcpy(out.data(), &regs[reg], 4);
            } else {
                regs[(request - 0x100004) / 2] = static_cast<uint32_t>(value);
            }
            return 0;
        }
        err = ENOTTY;
        return -1;
    }
    int mmap(int, uint64_t offset, uint64_t length, int &fd, uint64_t &memOffset, int &err) override
    {
        // A mapping must lie within the 8192-byte memfd. Offset 8192 with length 4096 gets EINVAL.
        if (offset + length > 8192) {
            err = EINVAL;
            return -1;
        }
        fd = memFd;
        memOffset = offset;
        return 0;
    }
    void opened(int) override { ++opens; }
    void closed(int) override { ++closes; }
    void received(int, const uint8_t *data, std::size_t len) override
    {
        std::lock_guard<std::mutex> guard(writtenLock);
        written.append(reinterpret_cast<const char *>(data), len);
    }
};

// A generous bound on an event word reaching the descriptor.
int eventBound() { return static_cast<int>(testBound(seconds(5)).count()); }

// The device socket lives under the test root at dev/fpga, and the tests reach it by the board
// path "/dev/fpga". Members are destroyed in reverse order, so `dev` and its thread stop before
// `regs`, the handler, goes away.
class DevIoTest : public ::testing::Test {
protected:
    TestRoot root;
    RegisterDevice regs;
    std::unique_ptr<VirtualDevice> dev;
    void SetUp() override
    {
        root.mkdirs("dev");
        dev = std::make_unique<VirtualDevice>(root / "dev/fpga", regs);
        ASSERT_TRUE(dev->start());
    }
};

TEST_F(DevIoTest, RegisterReadsAndWritesFollowTheDriverConvention)
{
    int fd = dev_open("/dev/fpga", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(dev_is_virtual(fd));
    EXPECT_EQ(dev_ioctl(fd, 0x100004 + 2 * 3, 0xABCD), 0); // write register 3 by value
    uint32_t v = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x100003 + 2 * 3, &v), 0); // read it into a word
    EXPECT_EQ(v, 0xABCDu);
    // The handler's ENOTTY travels back in the reply and shows up as errno.
    EXPECT_EQ(dev_ioctl(fd, 0x42, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(dev_close(fd), 0);
    // The close is noticed on the device thread, so the count is awaited rather than checked at
    // once.
    EXPECT_TRUE(eventually([&] { return regs.closes == 1; }));
}

TEST_F(DevIoTest, SizedRequestsCarryTheirRecordBothWays)
{
    int fd = dev_open("/dev/fpga", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_format f {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 1280;
    ASSERT_EQ(dev_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.bytesperline, 2560u);
    EXPECT_EQ(f.type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    dev_close(fd);
}

TEST_F(DevIoTest, MappedBuffersAreSharedBothWays)
{
    int fd = dev_open("/dev/fpga", O_RDWR);
    ASSERT_GE(fd, 0);
    // File offset 4096 maps to memfd offset 4096, so p[10] is byte 4106 of the memfd. The checks
    // go both ways: a write through p is read with pread, and a pwrite is seen through p.
    auto *p = static_cast<uint8_t *>(dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096));
    ASSERT_NE(p, MAP_FAILED);
    p[10] = 0x5A;
    uint8_t b = 0;
    ASSERT_EQ(::pread(regs.memFd, &b, 1, 4096 + 10), 1);
    EXPECT_EQ(b, 0x5A);
    b = 0x33;
    ASSERT_EQ(::pwrite(regs.memFd, &b, 1, 4096 + 11), 1);
    EXPECT_EQ(p[11], 0x33);
    EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 8192), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    dev_munmap(p, 4096);
    dev_close(fd);
}

// Atomic because the counter is written from the SIGIO handler.
std::atomic<int> sigioCount {0};
void onSigio(int) { ++sigioCount; }

TEST_F(DevIoTest, EventsWakeSelectAndRaiseSigio)
{
    struct sigaction sa {};
    sa.sa_handler = onSigio;
    sigaction(SIGIO, &sa, nullptr);
    int fd = dev_open("/dev/fpga", O_RDWR);
    ASSERT_GE(fd, 0);
    // Setting the owner and O_ASYNC makes readiness on the descriptor raise SIGIO in this process.
    ASSERT_EQ(::fcntl(fd, F_SETOWN, ::getpid()), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC), 0);
    // The open is accepted on the device thread, so the test waits for it. A broadcast sent
    // earlier would reach no open.
    ASSERT_TRUE(eventually([&] { return dev->openCount() == 1; }));

    uint32_t word = 1;
    EXPECT_EQ(dev->broadcast(&word, sizeof word), 1);
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    ASSERT_EQ(::poll(&pfd, 1, eventBound()), 1);
    uint32_t got = 0;
    EXPECT_EQ(dev_read(fd, &got, sizeof got), 4);
    EXPECT_EQ(got, 1u);
    EXPECT_TRUE(eventually([] { return sigioCount > 0; }));

    // What the test writes goes into the event socket, and the device thread passes it to
    // received().
    EXPECT_EQ(dev_write(fd, "ping", 4), 4);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(regs.writtenLock);
        return regs.written == "ping";
    }));
    dev_close(fd);
    signal(SIGIO, SIG_DFL);
}

TEST_F(DevIoTest, ConsumingRequestsDrainTheirNotices)
{
    int fd = dev_open("/dev/fpga", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return dev->openCount() == 1; }));
    // Each of the two bytes stands for one notice. Each 0x77 request reports one byte consumed, so
    // one byte is left after the first request and none after the second.
    dev->broadcast("ab", 2);
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    ASSERT_EQ(::poll(&pfd, 1, eventBound()), 1);
    EXPECT_EQ(dev_ioctl(fd, 0x77, 0), 0);
    EXPECT_EQ(::poll(&pfd, 1, 0), 1); // one notice left
    EXPECT_EQ(dev_ioctl(fd, 0x77, 0), 0);
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);
    dev_close(fd);
}

TEST_F(DevIoTest, MissingAndStoppedDevicesFailToOpen)
{
    // No socket exists at /dev/video9, so the open fails with ENOENT.
    EXPECT_EQ(dev_open("/dev/video9", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // stop() removes the socket, so a later open of the same path fails.
    dev->stop();
    EXPECT_EQ(dev_open("/dev/fpga", O_RDWR), -1);
}

TEST(DevIoReal, CharacterDevicesGetThePlainSystemCalls)
{
    // /dev/null is a real character device, so writes succeed and the unknown ioctl gets ENOTTY
    // from the kernel itself.
    int fd = dev_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(dev_is_virtual(fd));
    EXPECT_EQ(dev_write(fd, "x", 1), 1);
    uint32_t v;
    EXPECT_EQ(dev_ioctl(fd, 0x100003, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(dev_close(fd), 0);
}

TEST(UnixAddress, FillsPathsThatFitAndRefusesTheRest)
{
    // A path of room - 1 characters plus its NUL exactly fills sun_path. One more character does
    // not fit, and an empty path is refused. A path that fits gives a length of the sun_path
    // offset plus the path size plus 1.
    const std::size_t room = sizeof(sockaddr_un::sun_path); // the NUL included
    struct {
        std::string path;
        bool fits;
    } const cases[] = {
        {"/tmp/zq/dev/fpga", true},
        {"/" + std::string(room - 2, 'a'), true}, // exactly fills sun_path with its NUL
        {"/" + std::string(room - 1, 'a'), false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.size());
        sockaddr_un addr;
        socklen_t len = 0;
        ASSERT_EQ(unixAddress(c.path, &addr, &len), c.fits);
        EXPECT_EQ(addr.sun_family, AF_UNIX);
        if (c.fits) {
            EXPECT_EQ(std::string(addr.sun_path), c.path);
            EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
        } else {
            EXPECT_EQ(addr.sun_path[0], '\0');
        }
    }
    // A device cannot be served at such a path.
    std::string tooLong = "/" + std::string(room, 'd');
    RegisterDevice regs;
    // start() fails on the address check before any socket exists.
    EXPECT_FALSE(VirtualDevice(tooLong, regs).start());
}

} // namespace
