// The virtual board's control channel for tests and scenarios: a Unix stream socket (by default
// ROOT/run/board/ctl) taking one text command per line and answering with lines, the last of
// which starts with "ok" or "error". Owns the socket and its service thread; what the commands do
// is the board's (virtual_board.h).
#pragma once

#include "service_thread.h"

#include <functional>
#include <string>

class ControlServer {
public:
    // Takes one command line (without its newline) and returns the reply's lines.
    using Handler = std::function<std::string(const std::string &line)>;

    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    bool start();
    void stop();

private:
    void run(const StopToken &stop);

    std::string path_;
    Handler handler_;
    int listen_ = -1;
    ServiceThread thread_;
};

// Sends one command to the board's socket and collects the reply up to its "ok"/"error" line.
// Returns 0 for "ok", 1 for "error", 2 when the board cannot be reached or does not answer.
int controlRequest(const std::string &socketPath, const std::string &line, std::string &reply, int timeoutMs = 10000);
