// All-or-nothing output files for the metadata writers.
#include "file_commit.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// sizeof minus one is seven: the dot and the six characters that mkostemp replaces.
constexpr char TEMP_SUFFIX[] = ".XXXXXX"; // mkostemp's template: six letters or digits

std::string dirOf(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a" gives "/" rather than an empty folder name.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes a rename durable; best effort, some file systems refuse fsync on a folder.
void syncDir(const std::string &dir)
{
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

bool isFileCommitTemporary(const std::string &name)
{
    constexpr std::size_t suffix = sizeof TEMP_SUFFIX - 1;
    // At least a leading dot, one character of name and the seven-character suffix, as in
    // ".a.Ab3xY9"; the character seven from the end must be the suffix's dot.
    if (name.size() < 1 + 1 + suffix || name[0] != '.' || name[name.size() - suffix] != '.')
        return false;
    for (std::size_t i = name.size() - suffix + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

FileCommit::~FileCommit() { rollback(); }

int FileCommit::open(const char *path, Mode mode, mode_t perm)
{
    // Reopening discards any unfinished earlier write first.
    rollback();
    if (!path || !*path)
        return -EINVAL;
    path_ = path;
    if (mode == APPEND_OR_CREATE) {
        fd_ = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd_ >= 0) {
            // Only a regular file can be cut back after a failed append.
            struct stat st {};
            // A stat failure keeps its errno; a file that is not regular gives EINVAL because it
            // could not be truncated back.
            int err = ::fstat(fd_, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
            if (err != 0) {
                ::close(fd_);
                fd_ = -1;
                return -err;
            }
            // Kept so that rollback can cut the file back to this size.
            oldSize_ = st.st_size;
            temp_ = false;
            return fd_;
        }
        // Only a missing file falls through to creating it; any other open error is returned.
        if (errno != ENOENT)
            return -errno;
    }
    // Hidden name in the same folder, so that the rename stays on one file system and no
    // folder listing takes the unfinished file for a picture.
    tempPath_ = dirOf(path_) + "/." + baseOf(path_) + TEMP_SUFFIX;
    fd_ = ::mkostemp(tempPath_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        int err = errno;
        tempPath_.clear();
        return -err;
    }
    (void)::fchmod(fd_, perm);
    temp_ = true;
    return fd_;
}

int FileCommit::writeAll(const void *data, size_t len)
{
    if (fd_ < 0)
        return -EBADF;
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd_, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // A write of zero bytes would otherwise loop forever.
        if (n == 0)
            return -EIO;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int FileCommit::commit(bool doSync)
{
    if (fd_ < 0)
        return -EBADF;
    if (doSync && ::fsync(fd_) != 0) {
        int err = errno;
        rollback();
        return -err;
    }
    // fd_ is cleared before rollback so the descriptor is not closed twice; a temporary is still
    // unlinked.
    if (::close(fd_) != 0) {
        int err = errno;
        fd_ = -1;
        rollback();
        return -err;
    }
    fd_ = -1;
    if (temp_) {
        if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
            int err = errno;
            rollback();
            return -err;
        }
        temp_ = false;
        tempPath_.clear();
        // The folder is synced so that the rename itself survives a power loss.
        if (doSync)
            syncDir(dirOf(path_));
    }
    return 0;
}

void FileCommit::rollback()
{
    if (temp_) {
        if (fd_ >= 0)
            ::close(fd_);
        ::unlink(tempPath_.c_str());
        temp_ = false;
        tempPath_.clear();
    } else if (fd_ >= 0) {
        (void)::ftruncate(fd_, oldSize_);
        ::close(fd_);
    }
    fd_ = -1;
}
