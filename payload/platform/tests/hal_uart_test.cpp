// The SDK serial line's port: which lines and rates open, the record lock against a second
// process, raw mode, and bytes passing both ways.
#include "hal_uart.h"

#include "test_pty.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Each test gets a fresh root and pseudo-terminal, with the root's dev/ttyS0 linking to the
// terminal. HalUart_Init therefore opens the terminal instead of a real line.
class HalUartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so no test runs without a terminal.
        ASSERT_TRUE(pty.ok());
        root.mkdirs("dev");
        std::filesystem::create_symlink(pty.path(), root / "dev/ttyS0");
    }
    TestRoot root;
    TestPty pty;
};

TEST_F(HalUartTest, OpensEitherUartNumberAtTheSdkRatesAndRefusesOthers)
{
    struct Case {
        int uartNum;
        uint32_t baud;
        T_DjiReturnCode expected;
    };
    // The rates that open are 115200, 230400, 460800, 921600 and 1000000. Lower rates, zero and
    // line number 2 all fail with the same code.
    const Case cases[] = {
        {DJI_HAL_UART_NUM_0, 460800, 0}, {DJI_HAL_UART_NUM_1, 115200, 0},  {DJI_HAL_UART_NUM_0, 230400, 0},
        {DJI_HAL_UART_NUM_0, 921600, 0}, {DJI_HAL_UART_NUM_0, 1000000, 0}, {DJI_HAL_UART_NUM_0, 57600, 236},
        {DJI_HAL_UART_NUM_0, 9600, 236}, {DJI_HAL_UART_NUM_0, 0, 236},     {2, 460800, 236},
    };
    for (const Case &c : cases) {
        T_DjiUartHandle h = nullptr;
        EXPECT_EQ(HalUart_Init(static_cast<E_DjiHalUartNum>(c.uartNum), c.baud, &h), c.expected)
            << "uart " << c.uartNum << " at " << c.baud;
        // Only a case that opened has a handle to de-initialise, and it does so before the next
        // case opens the line.
        if (c.expected == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(HalUart_DeInit(h), 0u);
        }
    }
    // A null output pointer is refused with a different code from a refused rate.
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 460800, nullptr), 227u);
}

TEST_F(HalUartTest, AppliesRawModeAndPassesBytesBothWays)
{
    T_DjiUartHandle h = nullptr;
    ASSERT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 460800, &h), 0u);
    termios tio {};
    // The settings are read from the slave side of the terminal, where HalUart_Init applied them.
    ASSERT_EQ(::tcgetattr(pty.slave(), &tio), 0);
    // These checks cover eight data bits, no parity, one stop bit, no hardware or software flow
    // control, no line editing, echo or signals, no CR-to-NL mapping and no output processing. The
    // test bytes below rely on all of these to pass unchanged.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // VMIN 0 lets a read return at once with no bytes, which the empty read below relies on.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B460800));

    // A cooked terminal would alter some of these bytes: it would map '\n' and '\r', and software
    // flow control would consume 0x11 and 0x13, the XON and XOFF characters.
    const uint8_t out[] = {0xA5, 0x00, '\n', '\r', 0x11, 0x13, 0xFF};
    uint32_t n = 0;
    ASSERT_EQ(HalUart_WriteData(h, out, sizeof out, &n), 0u);
    EXPECT_EQ(n, sizeof out);
    uint8_t got[16] = {};
    ASSERT_EQ(::read(pty.master(), got, sizeof got), static_cast<ssize_t>(sizeof out));
    EXPECT_EQ(0, std::memcmp(got, out, sizeof out));

    uint8_t in[16];
    ASSERT_EQ(HalUart_ReadData(h, in, sizeof in, &n), 0u);
    EXPECT_EQ(n, 0u) << "nothing waiting: a non-blocking read reports no bytes";
    ASSERT_EQ(::write(pty.master(), out, sizeof out), static_cast<ssize_t>(sizeof out));
    uint32_t total = 0;
    // Bytes written to the master may reach the slave in pieces. Reads therefore add up in "in"
    // until all seven arrive, sleeping 1 ms after each empty read, for at most 1000 tries.
    for (int i = 0; i < 1000 && total < sizeof out; ++i) {
        ASSERT_EQ(HalUart_ReadData(h, in + total, sizeof in - total, &n), 0u);
        total += n;
        if (n == 0)
            ::usleep(1000);
    }
    ASSERT_EQ(total, sizeof out);
    EXPECT_EQ(0, std::memcmp(in, out, sizeof out));

    // A zero length or a null buffer is refused before any I/O.
    EXPECT_EQ(HalUart_WriteData(h, out, 0, &n), 227u);
    EXPECT_EQ(HalUart_WriteData(h, nullptr, 4, &n), 227u);
    EXPECT_EQ(HalUart_ReadData(h, nullptr, 4, &n), 227u);
    T_DjiUartStatus st {false};
    EXPECT_EQ(HalUart_GetStatus(DJI_HAL_UART_NUM_0, &st), 0u);
    EXPECT_TRUE(st.isConnect);
    EXPECT_EQ(HalUart_DeInit(h), 0u);
}

TEST_F(HalUartTest, ALineLockedByAnotherProcessDoesNotOpenUntilItsLockGoes)
{
    // The "ready" pipe carries the child's lock result back to the parent. Closing the write end
    // of "release" gives the child end of file, which is its cue to exit and drop the lock.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string line = root / "dev/ttyS0";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded test program.
        ::close(release[1]);
        int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY);
        struct flock fl {};
        // With l_start and l_len left at 0 from SEEK_SET, the write lock covers the whole file.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // ok is 0 if either the open or the lock failed, so the parent's assert fails instead of
        // testing against a line that is not locked.
        char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    T_DjiUartHandle h = nullptr;
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 460800, &h), 236u);
    EXPECT_EQ(HalUart_Init(DJI_HAL_UART_NUM_1, 460800, &h), 236u);

    ::close(release[1]);
    int status = 0;
    // The child's locks go when it exits, so after the wait the line is free for the retry.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(HalUart_Init(DJI_HAL_UART_NUM_0, 460800, &h), 0u);
    // Our lock now keeps others out (seen from another open file description, as another process would).
    int probe = ::open(line.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_GETLK leaves l_type as F_WRLCK only when a conflicting lock exists; with no conflict
    // it would become F_UNLCK.
    EXPECT_EQ(::fcntl(probe, F_OFD_GETLK, &fl), 0);
    EXPECT_EQ(fl.l_type, F_WRLCK);
    ::close(probe);
    EXPECT_EQ(HalUart_DeInit(h), 0u);
    // release[1] was already closed above.
    for (int fd : {ready[0], ready[1], release[0]})
        ::close(fd);
}

} // namespace
