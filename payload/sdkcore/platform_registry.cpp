// The registered platform tables and log consoles, and the core's own log lines through them.
#include "core_log.h"
#include "sdk_platform.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Registration happens once at start-up before any task runs; the lock only keeps a late
// re-registration from tearing a table a reader is copying.
std::mutex regLock;
// Each flag says its table was registered; the Get functions return null until then, and again
// after DjiPlatform_Reset.
bool haveUart, haveNetwork, haveOsal, haveSocket, haveFs;
T_DjiHalUartHandler uartTable;
T_DjiHalNetworkHandler networkTable;
T_DjiOsalHandler osalTable;
T_DjiSocketHandler socketTable;
T_DjiFileSystemHandler fsTable;

constexpr int MAX_CONSOLES = 4;
T_DjiLoggerConsole consoles[MAX_CONSOLES];
// Number of filled entries in `consoles`, at most MAX_CONSOLES.
int consoleCount;

// Every operation of a table present: the tables are arrays of function pointers.
template <typename Table> bool complete(const Table *t)
{
    if (!t)
        return false;
    // Reads the table as an array of pointers, so any null member, e.g. one operation left unset,
    // makes the whole table refused.
    const auto *ops = reinterpret_cast<void *const *>(t);
    static_assert(sizeof(Table) % sizeof(void *) == 0);
    for (std::size_t i = 0; i < sizeof(Table) / sizeof(void *); ++i)
        if (!ops[i])
            return false;
    return true;
}

template <typename Table> T_DjiReturnCode reg(const Table *in, Table &out, bool &have)
{
    if (!complete(in))
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(regLock);
    // The table is copied, so the caller's struct need not outlive the call; a later registration
    // overwrites it in place.
    out = *in;
    have = true;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

} // namespace

T_DjiReturnCode DjiPlatform_RegHalUartHandler(const T_DjiHalUartHandler *h) { return reg(h, uartTable, haveUart); }
T_DjiReturnCode DjiPlatform_RegHalNetworkHandler(const T_DjiHalNetworkHandler *h)
{
    return reg(h, networkTable, haveNetwork);
}
T_DjiReturnCode DjiPlatform_RegOsalHandler(const T_DjiOsalHandler *h) { return reg(h, osalTable, haveOsal); }
T_DjiReturnCode DjiPlatform_RegSocketHandler(const T_DjiSocketHandler *h) { return reg(h, socketTable, haveSocket); }
T_DjiReturnCode DjiPlatform_RegFileSystemHandler(const T_DjiFileSystemHandler *h) { return reg(h, fsTable, haveFs); }

T_DjiOsalHandler *DjiPlatform_GetOsalHandler()
{
    std::lock_guard<std::mutex> g(regLock);
    // The pointer is into the stored copy, so it stays valid after the lock is released but sees
    // any later re-registration.
    return haveOsal ? &osalTable : nullptr;
}
T_DjiHalUartHandler *DjiPlatform_GetHalUartHandler()
{
    std::lock_guard<std::mutex> g(regLock);
    return haveUart ? &uartTable : nullptr;
}
T_DjiHalNetworkHandler *DjiPlatform_GetHalNetworkHandler()
{
    std::lock_guard<std::mutex> g(regLock);
    return haveNetwork ? &networkTable : nullptr;
}
T_DjiSocketHandler *DjiPlatform_GetSocketHandler()
{
    std::lock_guard<std::mutex> g(regLock);
    return haveSocket ? &socketTable : nullptr;
}
T_DjiFileSystemHandler *DjiPlatform_GetFileSystemHandler()
{
    std::lock_guard<std::mutex> g(regLock);
    return haveFs ? &fsTable : nullptr;
}

T_DjiReturnCode DjiLogger_AddConsole(const T_DjiLoggerConsole *console)
{
    if (!console || !console->func)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(regLock);
    for (int i = 0; i < consoleCount; ++i)
        if (consoles[i].func == console->func) {
            consoles[i] = *console; // the same console again: its settings change, it is not doubled
            return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
        }
    // A fifth distinct console is refused with MEMORY_ALLOC_FAILED; the four already added keep
    // working.
    if (consoleCount >= MAX_CONSOLES)
        return DJI_ERROR_SYSTEM_MODULE_CODE_MEMORY_ALLOC_FAILED;
    consoles[consoleCount++] = *console;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

void DjiPlatform_Reset()
{
    std::lock_guard<std::mutex> g(regLock);
    haveUart = haveNetwork = haveOsal = haveSocket = haveFs = false;
    // The tables themselves are kept but no longer returned; registering again makes them
    // available.
    consoleCount = 0;
}

void sdkCoreLog(int level, const char *format, ...)
{
    static const char *const tags[] = {"Error", "Warn", "Info", "Debug"};
    static const char *const colors[] = {"\033[31m", "\033[33m", "\033[32m", "\033[37m"};
    // Levels outside 0 to 3 are dropped, which keeps the indexes into `tags` and `colors` in
    // range.
    if (level < 0 || level > 3)
        return;
    char text[200];
    va_list ap;
    va_start(ap, format);
    // Text beyond 199 characters is cut off.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The consoles are copied under the lock and called after it is released, so a console
    // function that itself adds a console does not block on regLock.
    T_DjiLoggerConsole copy[MAX_CONSOLES];
    int n;
    {
        std::lock_guard<std::mutex> g(regLock);
        n = consoleCount;
        for (int i = 0; i < n; ++i)
            copy[i] = consoles[i];
    }
    for (int i = 0; i < n; ++i) {
        // A console admits levels up to its own: consoleLevel 1 takes errors and warnings, not
        // info or debug.
        if (level > copy[i].consoleLevel)
            continue;
        char line[240];
        int len = copy[i].isSupportColor
            ? std::snprintf(line, sizeof line, "%s[psdk core] %s: %s\033[0m\n", colors[level], tags[level], text)
            : std::snprintf(line, sizeof line, "[psdk core] %s: %s\n", tags[level], text);
        // snprintf returns the untruncated length, which can exceed the buffer; the length passed
        // on is capped at 239, the bytes actually written.
        if (len > 0)
            copy[i].func(reinterpret_cast<const uint8_t *>(line),
                         static_cast<uint16_t>(std::min<int>(len, sizeof line - 1)));
    }
}
