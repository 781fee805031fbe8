// The CO serial line and its link thread.
#include "co_line.h"

#include "log.h"
#include "mcu_unit.h"
#include "rootpath.h"
#include "uart.h"

namespace {

constexpr const char *CO_LINE_DEVICE = "/dev/ttyS4";
constexpr UART_InitTypeDef CO_LINE_SETTINGS {460800, 8, 1, 0, 0};

// The descriptor is stored under the send lock even when negative, so sendCoData then sees -1 and
// writes nothing.
int openCoLine()
{
    const int fd = UART_Init(boardPath(CO_LINE_DEVICE).c_str(), &CO_LINE_SETTINGS);
    if (fd < 0)
        lg_printf(LG_LOG_ERROR, "coProcessor uart init error! \r");
    std::lock_guard<std::mutex> guard(coUnit.sendLock);
    coUnit.lineFd = fd;
    return fd;
}

// Under the send lock: no frame is half written when the line goes.
void closeCoLine(int fd)
{
    std::lock_guard<std::mutex> guard(coUnit.sendLock);
    coUnit.lineFd = -1;
    UART_Deinit(fd);
}

} // namespace

// The receive buffer lives on this thread's stack. serve runs until stop is asked, and then the
// line is closed.
void coUartListen(const StopToken &stop)
{
    const int fd = openCoLine();
    uint8_t coUartRecBuf[MCU_RX_BUF];
    coUnit.serve(stop, fd, coUartRecBuf, sizeof coUartRecBuf);
    closeCoLine(fd);
}

int startCoCommServer()
{
    if (!coUnit.open(sendCoData))
        return -1;
    // If the thread cannot start, the channel opened just before is closed again.
    if (!coUnit.startThread("coUartListen", coUartListen)) {
        coUnit.close();
        return -1;
    }
    return 0;
}

// Returns 0 even when the line is closed and nothing is sent.
int sendCoData(const uint8_t *bytes, uint16_t len)
{
    std::lock_guard<std::mutex> guard(coUnit.sendLock);
    const int fd = coUnit.lineFd;
    if (fd >= 0)
        UART_Transmit(fd, bytes, len);
    return 0;
}
