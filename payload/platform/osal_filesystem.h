// The file-system port of the SDK: C streams for files, directory listing, and the usual
// operations. Paths are taken as given (callers pass board paths).
#pragma once

#include "sdk_platform.h"

T_DjiReturnCode Osal_FileOpen(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj);
T_DjiReturnCode Osal_FileClose(T_DjiFileHandle fileObj);
T_DjiReturnCode Osal_FileWrite(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len, uint32_t *realLen);
T_DjiReturnCode Osal_FileRead(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen);
// Absolute position.
T_DjiReturnCode Osal_FileSeek(T_DjiFileHandle fileObj, uint32_t offset);
// Flushes the stream.
T_DjiReturnCode Osal_FileSync(T_DjiFileHandle fileObj);
T_DjiReturnCode Osal_DirOpen(const char *filePath, T_DjiDirHandle *dirObj);
T_DjiReturnCode Osal_DirClose(T_DjiDirHandle dirObj);
// The next entry (without "." and ".."): its name in `path` and whether it is a directory; 236
// at the end.
T_DjiReturnCode Osal_DirRead(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo);
// Mode 0700.
T_DjiReturnCode Osal_Mkdir(const char *filePath);
// A path ending in "/" removes that directory, any other path the file. Success for every
// non-empty path, whether or not something was removed.
T_DjiReturnCode Osal_Unlink(const char *filePath);
T_DjiReturnCode Osal_Rename(const char *oldFilePath, const char *newFilePath);
// Size and modification time (local time, year since 1980).
T_DjiReturnCode Osal_Stat(const char *filePath, T_DjiFileInfo *fileInfo);
