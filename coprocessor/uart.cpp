// Serial port set-up through termios, and plain reads and writes on it.
#include "uart.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Maps a numeric rate to its termios constant. B0 serves as the refusal marker, and UART_Init
// tests for it before calling cfsetispeed.
speed_t speedOf(uint32_t baud)
{
    switch (baud) {
    case 576000: return B576000;
    case 500000: return B500000;
    case 460800: return B460800;
    case 230400: return B230400;
    case 115200: return B115200;
    case 57600: return B57600;
    case 19200: return B19200;
    case 9600: return B9600;
    case 4800: return B4800;
    case 2400: return B2400;
    case 1200: return B1200;
    case 300: return B300;
    default: return B0; // 38400 and every other rate are refused
    }
}

// Closes the descriptor that UART_Init opened, so a refused setting leaks no fd, and supplies the
// -1 return value.
int fail(int fd)
{
    ::close(fd);
    return -1;
}

} // namespace

int UART_Init(const char *port, const UART_InitTypeDef *p)
{
    if (!port || !p)
        return -1;
    // O_NOCTTY stops the port from becoming the controlling terminal. O_NONBLOCK makes the open,
    // and every later read and write, return at once instead of waiting.
    int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return fail(fd);

    speed_t speed = speedOf(p->baudRate);
    if (speed == B0 || ::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return fail(fd);

    // CLOCAL ignores the modem control lines. CREAD turns the receiver on.
    tio.c_cflag |= CREAD | CLOCAL;
    switch (p->HwFlowCtl) {
    case 0: tio.c_cflag &= ~CRTSCTS; break;
    case 1: tio.c_cflag |= CRTSCTS; break;
    default: return fail(fd);
    }
    // CSIZE is cleared first so that the chosen CSn is not ORed with the width that was set
    // before.
    tio.c_cflag &= ~CSIZE;
    switch (p->WordLength) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return fail(fd);
    }
    switch (p->Parity) {
    case 0: tio.c_cflag &= ~PARENB; break;
    case 1:
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
        break;
    case 2: tio.c_cflag |= PARENB | PARODD; break;
    default: return fail(fd);
    }
    switch (p->StopBits) {
    case 1: tio.c_cflag &= ~CSTOPB; break;
    case 2: tio.c_cflag |= CSTOPB; break;
    default: return fail(fd);
    }

    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // Clears software flow control, CR/NL translation, stripping of the eighth bit, and parity
    // checking and marking, so every byte value arrives exactly as it was sent.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | INPCK | PARMRK);
    // With VMIN 0, VTIME 0 and O_NONBLOCK, a read returns whatever is buffered, which may be
    // nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    ::tcflush(fd, TCIFLUSH);
    // The settings take effect immediately. Input received earlier under the old settings was
    // discarded by the flush just above.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail(fd);
    return fd;
}

uint16_t UART_Receive(int fd, uint8_t *buf, uint16_t len)
{
    ssize_t n = ::read(fd, buf, len);
    // An error (including EAGAIN) and end of file both report 0, so a caller cannot tell a failure
    // apart from no data.
    return n > 0 ? static_cast<uint16_t>(n) : 0;
}

uint16_t UART_Transmit(int fd, const uint8_t *buf, uint16_t len)
{
    // The line is non-blocking: finish a frame that the driver takes in parts, but give up after
    // about 100 ms on a line whose far end has stopped reading.
    uint16_t done = 0;
    int waits = 0;
    // Example: a 256-byte frame that the driver takes as 200 bytes and then 56 ends with done =
    // 256. The 100 retries, 1 ms apart, are shared across the whole frame, not counted per chunk.
    while (done < len) {
        ssize_t n = ::write(fd, buf + done, len - done);
        if (n > 0) {
            done = static_cast<uint16_t>(done + n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && waits++ < 100) {
            ::usleep(1000);
        } else {
            // Any other error, a write that returns 0, or running out of retries ends the loop
            // with the partial count.
            break;
        }
    }
    return done;
}

void UART_Deinit(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
