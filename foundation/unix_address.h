// Unix-domain socket addresses: the one place that fills a sockaddr_un from a path, for the
// device layer, the virtual-board devices and the control sockets.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// Fills `out` with `path` and sets `len` to the address length to bind or connect with. False when
// the path does not fit sun_path (its NUL included); `out` is then left empty.
bool unixAddress(const std::string &path, sockaddr_un *out, socklen_t *len);
