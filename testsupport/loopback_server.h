// Test helper: a listening TCP socket on the loopback address with a port the system chose, for
// tests in which the camera connects out (the standalone transport's user server).
#pragma once

#include "wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct LoopbackServer {
    int fd = -1;
    uint16_t port = 0;
    LoopbackServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackServer() { ::close(fd); }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;
    // The next connection, or -1 when none comes within the (scaled) `limit`.
    int accept(std::chrono::milliseconds limit)
    {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(testBound(limit).count())) != 1)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};
