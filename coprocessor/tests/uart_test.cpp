// Serial port set-up on a pseudo-terminal: accepted and refused settings, raw binary transfer.
#include "uart.h"

#include "test_pty.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Line settings for the tests that expect success, in UART_InitTypeDef field order: 460800 baud, 8
// data bits, 1 stop bit, no parity, no flow control.
constexpr UART_InitTypeDef coLine {460800, 8, 1, 0, 0};

// Each case changes one field of coLine to a value that speedOf or a switch in UART_Init rejects.
// 38400 is a standard termios rate, but speedOf has no case for it, so it must still give -1.
TEST(Uart, RefusesSettingsItDoesNotKnow)
{
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    struct {
        const char *what;
        UART_InitTypeDef p;
    } const cases[] = {
        {"38400 baud", {38400, 8, 1, 0, 0}},      {"12345 baud", {12345, 8, 1, 0, 0}},
        {"9 data bits", {460800, 9, 1, 0, 0}},    {"4 data bits", {460800, 4, 1, 0, 0}},
        {"3 stop bits", {460800, 8, 3, 0, 0}},    {"parity 3", {460800, 8, 1, 3, 0}},
        {"flow control 2", {460800, 8, 1, 0, 2}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UART_Init(pty.path().c_str(), &c.p), -1) << c.what;
    // A path that cannot be opened fails at open(), before any termios call is made.
    EXPECT_EQ(UART_Init("/nonexistent/ttyS4", &coLine), -1);
    EXPECT_EQ(UART_Init(pty.path().c_str(), nullptr), -1);
}

TEST(Uart, AcceptedRatesAndLineSettings)
{
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    // Each rate that speedOf maps is combined with 7 data bits, 2 stop bits and odd parity, so the
    // non-default branches of UART_Init all run. The descriptor is closed every round, so each
    // Init opens the pty afresh.
    for (uint32_t baud : {576000u, 500000u, 460800u, 230400u, 115200u, 9600u, 300u}) {
        UART_InitTypeDef p {baud, 7, 2, 2, 0};
        int fd = UART_Init(pty.path().c_str(), &p);
        ASSERT_GE(fd, 0) << baud;
        UART_Deinit(fd);
    }
    int fd = UART_Init(pty.path().c_str(), &coLine);
    ASSERT_GE(fd, 0);
    // Reads back the attributes that were applied, to confirm raw mode: no canonical input, echo,
    // signals, input translation or output processing. VMIN and VTIME are both 0, so a read
    // returns at once.
    termios tio {};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B460800));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    UART_Deinit(fd);
}

TEST(Uart, EveryByteValuePassesUnchangedBothWays)
{
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    int fd = UART_Init(pty.path().c_str(), &coLine);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i); // includes CR, LF, XON/XOFF, ^C, 0xFF

    uint8_t buf[512];
    // A 512-byte buffer is larger than the 256 bytes sent, so the pieces that UART_Receive returns
    // never need more than one call each.
    EXPECT_EQ(UART_Receive(fd, buf, sizeof buf), 0); // nothing there: returns at once

    // All 256 byte values go into the master side. In raw mode none of them is swallowed as a
    // control character or translated.
    ASSERT_EQ(::write(pty.master(), all.data(), all.size()), 256);
    std::vector<uint8_t> got;
    // UART_Receive may hand the bytes over in several pieces, so eventually() polls and
    // accumulates them until all 256 have arrived.
    EXPECT_TRUE(eventually([&] {
        uint16_t n = UART_Receive(fd, buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        return got.size() >= all.size();
    }));
    EXPECT_EQ(got, all);

    EXPECT_EQ(UART_Transmit(fd, all.data(), 256), 256);
    got.clear();
    // Without O_NONBLOCK, a read on the master would block inside the callback, and eventually()
    // needs the callback to return.
    ASSERT_EQ(::fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0); // the wait below polls
    EXPECT_TRUE(eventually([&] {
        ssize_t n = ::read(pty.master(), buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        return got.size() >= all.size();
    }));
    EXPECT_EQ(got, all);
    UART_Deinit(fd);
}

} // namespace
