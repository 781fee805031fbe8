// The device layer: open, close, ioctl, mmap, read and write with the shape of the system calls.
// On a character device they are the system calls themselves; on a virtual-board device (a Unix
// socket at the device's path) ioctl and mmap become request/reply messages, and the returned
// descriptor still works with select, poll, read, fcntl and O_ASYNC/SIGIO.
#pragma once

#include <concepts>
#include <cstddef>
#include <sys/types.h>

// `boardAbsPath` is the board's path ("/dev/fpga"); the root prefix is applied here.
int dev_open(const char *boardAbsPath, int flags);
int dev_close(int fd);
ssize_t dev_read(int fd, void *buf, size_t len);
ssize_t dev_write(int fd, const void *buf, size_t len);
void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int dev_munmap(void *addr, size_t length);

// ioctl with the argument's address: the request's size bits say how many bytes go out and come
// back; a request without them (a driver's private convention) may get bytes back from the device.
int dev_ioctl(int fd, unsigned long request, void *arg);
// ioctl with the argument passed by value.
int dev_ioctl_value(int fd, unsigned long request, unsigned long value);
template <std::integral T> int dev_ioctl(int fd, unsigned long request, T value)
{
    return dev_ioctl_value(fd, request, static_cast<unsigned long>(value));
}

// True when `fd` is a virtual-board device opened by dev_open.
bool dev_is_virtual(int fd);
