// Board paths under the optional virtual-board root.
#include "rootpath.h"

#include <cstdlib>

std::string boardRoot()
{
    const char *root = std::getenv("ZQCAM_ROOT");
    if (!root || !*root)
        return {};
    std::string r(root);
    // Trailing slashes are removed, but a lone "/" stays: "/tmp/b//" becomes "/tmp/b", so
    // boardPath("/dev/ttyS2") gives "/tmp/b/dev/ttyS2".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

std::string boardPath(const char *absPath)
{
    std::string root = boardRoot();
    // A relative path is returned unchanged, and null gives an empty string.
    if (root.empty() || !absPath || absPath[0] != '/')
        return absPath ? std::string(absPath) : std::string();
    return root + absPath;
}
