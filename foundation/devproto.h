// The wire records of virtual-board devices: how the device layer carries ioctl and mmap requests
// to a device that the virtual board presents as a Unix socket. The descriptor the daemon holds is
// an event socket that the device writes to; requests travel on a private control socket.
#pragma once

#include <cstdint>

constexpr uint32_t DEVPROTO_MAGIC = 0x5A514456; // "VDQZ"

enum DevProtoOp : uint32_t {
    DEV_OP_HELLO = 0, // device -> daemon on connect; carries the event socket
    DEV_OP_IOCTL = 1,
    DEV_OP_MMAP = 2, // reply carries a shared-memory descriptor
};

struct DevRequest {
    uint32_t magic;
    uint32_t op;
    uint64_t request; // ioctl request code; mmap: length in bytes
    uint64_t value;   // ioctl argument passed by value (or the address, unused by the device); mmap: offset
    uint32_t inLen;   // argument bytes that follow
    uint32_t outMax;  // most bytes the caller takes back
};
static_assert(sizeof(DevRequest) == 32);

struct DevReply {
    uint32_t magic;
    int32_t result;  // the ioctl result (>= 0) or -1
    int32_t err;     // errno when result is -1
    uint32_t outLen; // bytes that follow, copied back to the argument
    uint64_t value;  // mmap: offset inside the passed descriptor; ioctl: event bytes that this
                     // request consumed (a dequeued buffer's notice), which the layer drains
};
static_assert(sizeof(DevReply) == 24);

constexpr uint32_t DEVPROTO_MAX_ARG = 4096;
