// Filling a Unix-domain socket address.
#include "unix_address.h"

#include <cstddef>
#include <cstring>

bool unixAddress(const std::string &path, sockaddr_un *out, socklen_t *len)
{
    *out = {};
    out->sun_family = AF_UNIX;
    // Fails on an empty path or one that leaves no room for the terminator; out then holds only
    // the family.
    if (path.empty() || path.size() >= sizeof out->sun_path)
        return false;
    std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}
