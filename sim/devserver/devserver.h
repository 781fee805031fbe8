// The virtual board's side of the device layer: a device presented as a Unix socket at its board
// path. Each open gets a private control connection for ioctl/mmap requests and an event socket
// that becomes the daemon's descriptor; the device writes events to it (a trigger word, a filled
// video buffer) and reads what the daemon writes. Requests are served on the device's own service
// thread, which its stop token wakes out of its poll.
#pragma once

#include "service_thread.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class VirtualDevice {
public:
    // What a device does with requests; called on the device thread. `client` names one open.
    struct Handler {
        virtual ~Handler() = default;
        // Returns the ioctl result (>= 0) or -1 with `err` set. `in` holds the argument bytes the
        // daemon sent; bytes put in `out` are copied back to the daemon's argument.
        virtual int ioctl(int client, uint64_t request, uint64_t value, const std::vector<uint8_t> &in,
                          std::vector<uint8_t> &out, int &err) = 0;
        // Event bytes that the request just served has consumed (for example the one-byte notice
        // of a buffer that VIDIOC_DQBUF took); the daemon's layer drains them from its descriptor.
        // Asked right after ioctl() on the device thread.
        virtual uint64_t consumedEvents(int client);
        // Returns 0 with a shared-memory descriptor (kept by the device) and the offset inside it.
        virtual int mmap(int client, uint64_t offset, uint64_t length, int &memFd, uint64_t &memOffset, int &err);
        virtual void opened(int client);
        virtual void closed(int client);
        virtual void received(int client, const uint8_t *data, std::size_t len);
    };

    VirtualDevice(std::string socketPath, Handler &handler);
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;

    // Creates the socket (replacing a stale one) and starts serving; false on failure.
    bool start();
    // Stops serving, drops every open and removes the socket.
    void stop();

    // Writes event bytes to one open, or to every open. Returns the opens reached.
    int sendEvent(int client, const void *data, std::size_t len);
    int broadcast(const void *data, std::size_t len);
    // Whether event bytes sent to one open still wait to be read there (false for an open gone).
    bool unread(int client) const;
    std::size_t openCount() const;
    const std::string &path() const { return path_; }

private:
    struct Client {
        int control = -1;
        int event = -1; // the device's end of the event socket pair
    };
    void run(const StopToken &stop);
    void accept();
    void serve(int id);
    void drop(int id);

    std::string path_;
    Handler &handler_;
    int listenFd_ = -1;
    ServiceThread thread_;
    mutable std::mutex lock_;
    std::map<int, Client> clients_;
    int nextId_ = 1;
};
