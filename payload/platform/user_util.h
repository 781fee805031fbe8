// Small helpers of the payload modules: the directory of a path, a shell command through the
// system command server, and a progress bar on the terminal.
#pragma once

#include "sdk_types.h"

#include <cstdint>

// The directory part of `filePath` with its final "/" into `dirPath` (room for `pathBufferSize`
// bytes). 227 for null arguments, a path without "/" or a directory that does not fit.
T_DjiReturnCode DjiUserUtil_GetCurrentFileDirPath(const char *filePath, uint32_t pathBufferSize, char *dirPath);
// Runs `systemCmd` and waits for it: 0, or 236 when it failed.
T_DjiReturnCode DjiUserUtil_RunSystemCmd(const char *systemCmd);
// Prints "\r[#####     ] 50% info" (a 50-character bar) and a line end at 100%.
void DjiUserUtil_PrintProgressBar(uint16_t currentValue, uint16_t totalValue, const char *progressInfo);
