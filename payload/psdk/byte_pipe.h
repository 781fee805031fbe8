// A pipe that hands bytes received on an SDK task to a processing thread of the command side:
// made and closed by the command side, written by the receive side. While it does not exist the
// bytes are dropped (counted); while it is full the writer waits for the reader rather than
// dropping bytes, and gives up only when its own task is being stopped or the pipe is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class BytePipe {
public:
    BytePipe() = default;
    ~BytePipe() { close(); }
    BytePipe(const BytePipe &) = delete;
    BytePipe &operator=(const BytePipe &) = delete;

    // False when the pipe cannot be made; true when it exists already.
    bool open();
    void close();
    // The read end for the processing thread, -1 while there is none.
    int readFd() const;
    // Writes all `n` bytes (see above).
    void commit(const uint8_t *bytes, uint16_t n);
    // Bytes that found no pipe or were given up, since the program started.
    uint64_t dropped() const { return dropped_; }

private:
    mutable std::mutex lock_; // the ends against their closing
    int fds_[2] = {-1, -1};
    uint64_t generation_ = 0; // moves on at every close
    std::atomic<uint64_t> dropped_ {0};
};
