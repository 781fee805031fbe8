// zqctl: the controller application's command line.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *root = std::getenv("ZQCAM_ROOT");
    const std::string envRoot = root ? root : "";
    // The controller is not on the camera's board: the shared protocol code's diagnostics must
    // not land in the virtual camera's log on its card, and must not mix with the answer on
    // standard output, so they go to standard error and the answer to the original output.
    ::unsetenv("ZQCAM_ROOT");
    std::fflush(stdout);
    int answerFd = ::dup(STDOUT_FILENO);
    if (answerFd >= 0)
        ::dup2(STDERR_FILENO, STDOUT_FILENO);

    std::ostringstream out;
    int status = runZqctl(std::vector<std::string>(argv + 1, argv + argc), envRoot, out, std::cerr);

    std::fflush(stdout);
    const std::string text = out.str();
    int fd = answerFd >= 0 ? answerFd : STDOUT_FILENO;
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return status;
}
