// The SDK serial line: open with its record lock, raw termios at the SDK's baud rates, read, write.
#include "hal_uart.h"

#include "rootpath.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Heap-allocated by HalUart_Init and handed out as the opaque handle; HalUart_DeInit closes the
// descriptor and deletes the object.
struct UartPort {
    int fd;
};

// Maps only the rates in HAL_UART_BAUD_RATES; any other rate gives B0, which HalUart_Init treats
// as unsupported.
speed_t speedOf(uint32_t baud)
{
    switch (baud) {
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    default: return B0;
    }
}

// True when some other process holds a record lock on the line.
bool lockedElsewhere(int fd)
{
    // A zeroed l_start and l_len covers the whole file, so any lock on any byte of the line is
    // reported.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A failed F_GETLK also counts as locked. Locks held by this same process are not reported by
    // F_GETLK.
    return ::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

bool takeLock(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK fails at once instead of waiting when another process takes the lock between the
    // check and this call.
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

bool configure(int fd, speed_t speed)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    // 8 data bits, no parity, one stop bit, no hardware flow control; CLOCAL ignores modem lines.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT | PARMRK);
    tio.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // With VMIN and VTIME at 0 and the O_NDELAY open, a read returns immediately with whatever
    // bytes are waiting, possibly none.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return false;
    ::tcflush(fd, TCIFLUSH);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

} // namespace

T_DjiReturnCode HalUart_Init(E_DjiHalUartNum uartNum, uint32_t baudRate, T_DjiUartHandle *uartHandle)
{
    if (!uartHandle)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // Both UART numbers open the same device.
    if (uartNum != DJI_HAL_UART_NUM_0 && uartNum != DJI_HAL_UART_NUM_1)
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    int fd = ::open(boardPath(SDK_UART_DEV).c_str(), O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
    if (fd < 0)
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    speed_t speed = speedOf(baudRate);
    // The lock is taken before the speed is checked, so a bad rate still has to close the
    // descriptor, which drops the lock again.
    if (lockedElsewhere(fd) || !takeLock(fd) || speed == B0 || !configure(fd, speed)) {
        ::close(fd);
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    }
    *uartHandle = new UartPort {fd};
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode HalUart_DeInit(T_DjiUartHandle uartHandle)
{
    auto *port = static_cast<UartPort *>(uartHandle);
    if (!port)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    ::close(port->fd); // releases the record lock too
    delete port;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode HalUart_WriteData(T_DjiUartHandle uartHandle, const uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    auto *port = static_cast<UartPort *>(uartHandle);
    if (!port || !buf || len == 0 || !realLen)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    ssize_t n = ::write(port->fd, buf, len);
    if (n < 0) {
        *realLen = 0;
        // A line with no room, or a write cut short by a signal, reports success with realLen 0,
        // so the caller just retries.
        return errno == EAGAIN || errno == EINTR ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                                 : DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    }
    *realLen = static_cast<uint32_t>(n);
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode HalUart_ReadData(T_DjiUartHandle uartHandle, uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    auto *port = static_cast<UartPort *>(uartHandle);
    if (!port || !buf || len == 0 || !realLen)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    ssize_t n = ::read(port->fd, buf, len);
    if (n < 0) {
        *realLen = 0;
        // As in HalUart_WriteData, no pending bytes gives success with realLen 0.
        return errno == EAGAIN || errno == EINTR ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                                 : DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    }
    *realLen = static_cast<uint32_t>(n);
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode HalUart_GetStatus(E_DjiHalUartNum, T_DjiUartStatus *status)
{
    if (!status)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    status->isConnect = true;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}
