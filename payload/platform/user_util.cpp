// Directory of a path, shell commands, progress bar.
#include "user_util.h"

#include "vtxexec.h"

#include <cstdio>
#include <cstring>

// Copies everything up to and including the last slash. For "/media/DCIM/a.tif", len is 12, so the
// buffer must hold 13 bytes with the terminator. A path with no slash is refused.
T_DjiReturnCode DjiUserUtil_GetCurrentFileDirPath(const char *filePath, uint32_t pathBufferSize, char *dirPath)
{
    if (!filePath || !dirPath)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    const char *slash = std::strrchr(filePath, '/');
    if (!slash)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::size_t len = static_cast<std::size_t>(slash - filePath) + 1;
    // len + 1 leaves room for the terminator.
    if (len + 1 > pathBufferSize)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    std::memcpy(dirPath, filePath, len);
    dirPath[len] = 0;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode DjiUserUtil_RunSystemCmd(const char *systemCmd)
{
    if (!systemCmd)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    return executeManualCommand(systemCmd, 1) == 0 ? DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS
                                                   : DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
}

// Redraws one console line: "\r" returns to its start, and a newline follows only at 100 percent.
// A total of 0 draws nothing. For example, 3 of 8 gives 300 / 8 = 37 percent and 37 × 50 / 100 =
// 18 filled cells.
void DjiUserUtil_PrintProgressBar(uint16_t currentValue, uint16_t totalValue, const char *progressInfo)
{
    constexpr int WIDTH = 50;
    if (totalValue == 0)
        return;
    // The product is at most 65535 × 100 in unsigned arithmetic, so it cannot overflow. A value at
    // or past the total is clamped to 100 percent.
    unsigned percent = currentValue >= totalValue ? 100u : currentValue * 100u / totalValue;
    char bar[WIDTH + 1];
    int filled = static_cast<int>(percent * WIDTH / 100);
    for (int i = 0; i < WIDTH; ++i)
        bar[i] = i < filled ? '#' : ' ';
    bar[WIDTH] = 0;
    std::printf("\r[%s] %3u%% %s", bar, percent, progressInfo ? progressInfo : "");
    if (percent == 100)
        std::printf("\n");
    // Flushing is needed because the line usually ends without a newline, which line buffering
    // would wait for.
    std::fflush(stdout);
}
