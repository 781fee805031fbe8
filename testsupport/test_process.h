// Helpers for tests that run the project's programs: start one with its output in a file, stop it,
// read a file whole.
#pragma once

#include "wait.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline std::string slurpFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `args[0]` with `args`, standard output and error into `outFile`. Returns the pid.
inline pid_t spawnProcess(const std::vector<std::string> &args, const std::string &outFile)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Sends SIGTERM and reaps; returns the exit status (or 128 + signal).
inline int stopProcess(pid_t pid)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What became of a process sent a signal: whether it ended within the bound, and its wait status.
struct Ending {
    bool ended = false;
    int status = -1;
    bool cleanExit() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Sends `sig` and reaps the process if it ends within the scaled `limit`; one that does not is
// killed, so no test leaves it behind.
inline Ending signalAndReap(pid_t pid, int sig, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    Ending e;
    if (::kill(pid, sig) != 0)
        return e;
    e.ended = eventually([&] { return ::waitpid(pid, &e.status, WNOHANG) == pid; }, limit);
    if (!e.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &e.status, 0);
    }
    return e;
}

// Runs a command line through the shell and returns its standard output.
inline std::string commandOutput(const std::string &cmd)
{
    std::string out;
    if (std::FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}
