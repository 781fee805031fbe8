// File helpers of the media library: a file's time packed into bit fields, sizes, and reads of
// a range by path or from an open stream. A read that yields no byte is an error.
#pragma once

#include "sdk_types.h"

#include <cstdint>
#include <cstdio>

// The seconds field has 5 bits, so it holds the second modulo 32.
typedef struct {
    uint32_t second : 5;
    uint32_t minute : 6;
    uint32_t hour : 5;
    uint32_t day : 5;
    uint32_t month : 4;
    uint32_t year : 7; // since 1980
} T_UtilFileCreateTime;
static_assert(sizeof(T_UtilFileCreateTime) == 4);

// The file's modification time in local time. 227 for null arguments, 236 when it cannot be read.
T_DjiReturnCode UtilFile_GetCreateTime(const char *filePath, T_UtilFileCreateTime *createTime);
T_DjiReturnCode UtilFile_GetFileSizeByPath(const char *filePath, uint32_t *fileSize);
// Reads up to `len` bytes from `offset`; 236 when nothing could be read.
T_DjiReturnCode UtilFile_GetFileDataByPath(const char *filePath, uint32_t offset, uint16_t len, uint8_t *data,
                                           uint16_t *realLen);
T_DjiReturnCode UtilFile_Delete(const char *filePath);
T_DjiReturnCode UtilFile_GetFileSize(std::FILE *file, uint32_t *fileSize);
T_DjiReturnCode UtilFile_GetFileData(std::FILE *file, uint32_t offset, uint16_t len, uint8_t *data, uint16_t *realLen);
