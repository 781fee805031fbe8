// Files and directories for the SDK.
#include "osal_filesystem.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Short names for the three codes every function here returns.
constexpr T_DjiReturnCode OK = DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
constexpr T_DjiReturnCode BAD = DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
constexpr T_DjiReturnCode FAIL = DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;

// Keeps the opened path so that Osal_DirRead can stat entries whose type readdir does not report.
struct OsalDir {
    DIR *dir;
    std::string path;
};

T_DjiFileTime fileTime(time_t t)
{
    std::tm tm {};
    localtime_r(&t, &tm);
    T_DjiFileTime f {};
    // tm_year counts from 1900, so the field holds years since 1980, for example tm_year 110 gives
    // 30. tm_mon is 0-based, so 1 is added.
    f.year = static_cast<uint32_t>(tm.tm_year + 1900 - 1980);
    f.month = static_cast<uint8_t>(tm.tm_mon + 1);
    f.day = static_cast<uint8_t>(tm.tm_mday);
    f.hour = static_cast<uint8_t>(tm.tm_hour);
    f.minute = static_cast<uint8_t>(tm.tm_min);
    f.second = static_cast<uint8_t>(tm.tm_sec);
    return f;
}

} // namespace

T_DjiReturnCode Osal_FileOpen(const char *fileName, const char *fileMode, T_DjiFileHandle *fileObj)
{
    if (!fileName || !fileMode || !fileObj)
        return BAD;
    std::FILE *f = std::fopen(fileName, fileMode);
    if (!f)
        return FAIL;
    *fileObj = f;
    return OK;
}

T_DjiReturnCode Osal_FileClose(T_DjiFileHandle fileObj)
{
    if (!fileObj)
        return BAD;
    return std::fclose(static_cast<std::FILE *>(fileObj)) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_FileWrite(T_DjiFileHandle fileObj, const uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    if (!fileObj || !buf || !realLen)
        return BAD;
    auto *f = static_cast<std::FILE *>(fileObj);
    *realLen = static_cast<uint32_t>(std::fwrite(buf, 1, len, f));
    // A short write is 236, but realLen still reports how many bytes went out.
    return *realLen == len ? OK : FAIL;
}

T_DjiReturnCode Osal_FileRead(T_DjiFileHandle fileObj, uint8_t *buf, uint32_t len, uint32_t *realLen)
{
    if (!fileObj || !buf || !realLen)
        return BAD;
    auto *f = static_cast<std::FILE *>(fileObj);
    *realLen = static_cast<uint32_t>(std::fread(buf, 1, len, f));
    // A short read, including 0 bytes at end of file, is success; only a stream error gives 236.
    return std::ferror(f) ? FAIL : OK;
}

T_DjiReturnCode Osal_FileSeek(T_DjiFileHandle fileObj, uint32_t offset)
{
    if (!fileObj)
        return BAD;
    return std::fseek(static_cast<std::FILE *>(fileObj), static_cast<long>(offset), SEEK_SET) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_FileSync(T_DjiFileHandle fileObj)
{
    if (!fileObj)
        return BAD;
    // Moves the stream's buffer into the operating system; it does not call fsync.
    return std::fflush(static_cast<std::FILE *>(fileObj)) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_DirOpen(const char *filePath, T_DjiDirHandle *dirObj)
{
    if (!filePath || !dirObj)
        return BAD;
    DIR *d = ::opendir(filePath);
    if (!d)
        return FAIL;
    *dirObj = new OsalDir {d, filePath};
    return OK;
}

T_DjiReturnCode Osal_DirClose(T_DjiDirHandle dirObj)
{
    auto *d = static_cast<OsalDir *>(dirObj);
    if (!d)
        return BAD;
    int r = ::closedir(d->dir);
    // The handle is deleted even when closedir fails.
    delete d;
    return r == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_DirRead(T_DjiDirHandle dirObj, T_DjiFileInfo *fileInfo)
{
    auto *d = static_cast<OsalDir *>(dirObj);
    if (!d || !fileInfo)
        return BAD;
    for (;;) {
        dirent *e = ::readdir(d->dir);
        if (!e)
            return FAIL;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        *fileInfo = {};
        // snprintf truncates a name longer than the path field and always terminates it.
        std::snprintf(fileInfo->path, sizeof fileInfo->path, "%s", e->d_name);
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string full = d->path + "/" + e->d_name;
            // A failed stat counts the entry as not a directory.
            isDir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        fileInfo->isDir = isDir;
        return OK;
    }
}

T_DjiReturnCode Osal_Mkdir(const char *filePath)
{
    if (!filePath)
        return BAD;
    return ::mkdir(filePath, 0700) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_Unlink(const char *filePath)
{
    if (!filePath || !filePath[0])
        return BAD;
    std::size_t n = std::strlen(filePath);
    // n is at least 1 because empty paths were rejected above.
    if (filePath[n - 1] == '/')
        ::rmdir(filePath);
    else
        ::unlink(filePath);
    return OK;
}

T_DjiReturnCode Osal_Rename(const char *oldFilePath, const char *newFilePath)
{
    if (!oldFilePath || !newFilePath)
        return BAD;
    return std::rename(oldFilePath, newFilePath) == 0 ? OK : FAIL;
}

T_DjiReturnCode Osal_Stat(const char *filePath, T_DjiFileInfo *fileInfo)
{
    if (!filePath || !fileInfo)
        return BAD;
    struct stat st {};
    if (::stat(filePath, &st) != 0)
        return FAIL;
    fileInfo->size = static_cast<uint32_t>(st.st_size);
    fileInfo->modifyTime = fileTime(st.st_mtime);
    // stat gives no creation time here, so the modification time stands in for both.
    fileInfo->createTime = fileInfo->modifyTime;
    fileInfo->isDir = S_ISDIR(st.st_mode);
    return OK;
}
