// File times, sizes and range reads for the media library.
#include "util_file.h"

#include <ctime>
#include <sys/stat.h>

namespace {

// Short names for the three return codes these helpers give.
constexpr T_DjiReturnCode OK = DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
constexpr T_DjiReturnCode BAD = DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
constexpr T_DjiReturnCode FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;

} // namespace

T_DjiReturnCode UtilFile_GetCreateTime(const char *filePath, T_UtilFileCreateTime *createTime)
{
    if (!filePath || !createTime)
        return BAD;
    struct stat st {};
    if (::stat(filePath, &st) != 0)
        return FAIL;
    std::tm tm {};
    // The time is taken from st_mtime, the modification time, in the machine's local zone.
    localtime_r(&st.st_mtime, &tm);
    createTime->second = static_cast<uint32_t>(tm.tm_sec);
    createTime->minute = static_cast<uint32_t>(tm.tm_min);
    createTime->hour = static_cast<uint32_t>(tm.tm_hour);
    createTime->day = static_cast<uint32_t>(tm.tm_mday);
    createTime->month = static_cast<uint32_t>(tm.tm_mon + 1);
    // The year is kept as an offset from 1980 in 7 bits: tm_year 124 becomes 124 + 1900 - 1980 =
    // 44.
    createTime->year = static_cast<uint32_t>(tm.tm_year + 1900 - 1980);
    return OK;
}

// The size is cut to 32 bits, so a file of 4 GiB or more reports its size modulo 2^32.
T_DjiReturnCode UtilFile_GetFileSizeByPath(const char *filePath, uint32_t *fileSize)
{
    if (!filePath || !fileSize)
        return BAD;
    struct stat st {};
    if (::stat(filePath, &st) != 0)
        return FAIL;
    *fileSize = static_cast<uint32_t>(st.st_size);
    return OK;
}

T_DjiReturnCode UtilFile_GetFileDataByPath(const char *filePath, uint32_t offset, uint16_t len, uint8_t *data,
                                           uint16_t *realLen)
{
    if (!filePath || !data || !realLen)
        return BAD;
    // The file is opened and closed on each call, so every ranged read by path pays for an open.
    std::FILE *f = std::fopen(filePath, "rb");
    if (!f)
        return FAIL;
    T_DjiReturnCode rc = UtilFile_GetFileData(f, offset, len, data, realLen);
    std::fclose(f);
    return rc;
}

T_DjiReturnCode UtilFile_Delete(const char *filePath)
{
    if (!filePath)
        return BAD;
    // Only a zero from std::remove counts as success.
    return std::remove(filePath) == 0 ? OK : FAIL;
}

T_DjiReturnCode UtilFile_GetFileSize(std::FILE *file, uint32_t *fileSize)
{
    if (!file || !fileSize)
        return BAD;
    struct stat st {};
    // The size comes from the stream's descriptor, through fstat, not from the stream's position.
    if (::fstat(::fileno(file), &st) != 0)
        return FAIL;
    *fileSize = static_cast<uint32_t>(st.st_size);
    return OK;
}

T_DjiReturnCode UtilFile_GetFileData(std::FILE *file, uint32_t offset, uint16_t len, uint8_t *data, uint16_t *realLen)
{
    if (!file || !data || !realLen)
        return BAD;
    *realLen = 0;
    // The offset is turned into a long for fseek, then read from the start of the file.
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return FAIL;
    // A short read near the end of the file is success, with realLen giving the count. A zero-byte
    // read, at or past the end or on an error, is FAIL with realLen left at 0.
    std::size_t n = std::fread(data, 1, len, file);
    if (n == 0)
        return FAIL;
    *realLen = static_cast<uint16_t>(n);
    return OK;
}
