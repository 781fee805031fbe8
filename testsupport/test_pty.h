// A pseudo-terminal pair in raw mode for tests of serial lines: the code under test opens path()
// like a board's tty, and the test (or an emulator) plays the far end on master(). The slave end
// stays open here too, so the master does not see a hang-up while the code under test closes and
// reopens its line. Header only, from libc (no libutil). Not called pty.h: that name would hide
// the system's <pty.h> from every test.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

class TestPty {
public:
    TestPty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0)
            return;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0)
            return;
        // Raw both ways: every byte value passes unchanged, nothing is echoed or translated.
        termios tio {};
        if (::tcgetattr(slave_, &tio) != 0)
            return;
        ::cfmakeraw(&tio);
        if (::tcsetattr(slave_, TCSANOW, &tio) != 0)
            return;
        path_ = name;
    }
    ~TestPty()
    {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    TestPty(const TestPty &) = delete;
    TestPty &operator=(const TestPty &) = delete;

    // False when the pair could not be made (path() is then empty).
    bool ok() const { return !path_.empty(); }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // The slave's device name, e.g. /dev/pts/3.
    const std::string &path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};
