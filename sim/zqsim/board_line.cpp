// Pseudo-terminal set-up shared by the board's serial lines.
#include "board_line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// openpty writes the slave's path (for example /dev/pts/3) into name, which is later used as the
// symlink target.
bool openBoardLine(const std::string &linkPath, const std::string &traceDir, BoardLineEnds &ends)
{
    char name[256];
    if (::openpty(&ends.master, &ends.slave, name, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "zqsim: no pseudo-terminal for %s: %s\n", linkPath.c_str(), std::strerror(errno));
        return false;
    }
    ends.slaveName = name;
    // The board's UART is raw at 460800 before anyone opens it: nothing echoes back to the unit.
    termios tio {};
    ::tcgetattr(ends.slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B460800);
    ::cfsetospeed(&tio, B460800);
    ::tcsetattr(ends.slave, TCSANOW, &tio);
    ::fcntl(ends.master, F_SETFL, ::fcntl(ends.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(ends.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(ends.slave, F_SETFD, FD_CLOEXEC);
    ::unlink(linkPath.c_str());
    // The link was unlinked just before, so a leftover from an earlier run does not make symlink
    // fail.
    if (::symlink(name, linkPath.c_str()) != 0) {
        std::fprintf(stderr, "zqsim: cannot link %s: %s\n", linkPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!traceDir.empty()) {
        // The trace files take the link's last path component: ROOT/dev/ttyS0 gives TRACE/ttyS0.rx
        // and TRACE/ttyS0.tx.
        std::string base = traceDir + "/" + linkPath.substr(linkPath.find_last_of('/') + 1);
        ends.rx = std::fopen((base + ".rx").c_str(), "wb");
        ends.tx = std::fopen((base + ".tx").c_str(), "wb");
        // Whichever file did open stays in ends, for the owner to close.
        if (!ends.rx || !ends.tx) {
            std::fprintf(stderr, "zqsim: cannot write the trace files %s.rx/.tx\n", base.c_str());
            return false;
        }
    }
    return true;
}
