// FileCommit: writes an output file so that a failed write never leaves a half-written file. A new
// file is built under a hidden temporary name in the target's folder and renamed into place on
// commit; an existing file opened for appending is cut back to its old size unless committed.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Whether a folder entry's name is that of a FileCommit temporary: "." + the file's name + "." +
// six letters or digits. One left behind is a write that never finished.
bool isFileCommitTemporary(const std::string &name);

class FileCommit {
public:
    enum Mode {
        REPLACE,          // the file is created, or replaced as a whole on commit
        APPEND_OR_CREATE, // an existing file is appended to; a missing one is created
    };

    FileCommit() = default;
    FileCommit(const FileCommit &) = delete;
    FileCommit &operator=(const FileCommit &) = delete;
    ~FileCommit(); // rolls back unless committed

    // Returns the descriptor (>= 0) or -errno.
    int open(const char *path, Mode mode, mode_t perm = 0644);
    int fd() const { return fd_; }
    // Writes everything or returns -errno (a short write counts as failure).
    int writeAll(const void *data, size_t len);
    // fsync (when asked), close, and for a new file the rename into place. 0 or -errno; a failed
    // commit has rolled back.
    int commit(bool doSync);

private:
    void rollback();

    int fd_ = -1;
    bool temp_ = false; // writing under tempPath_
    off_t oldSize_ = 0; // size of an appended file before this write
    std::string path_;
    std::string tempPath_;
};
