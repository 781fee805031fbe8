// Request parsing, command execution and reply building of the system command server.
#include "vtxsys_server.h"

#include "board_applets.h"
#include "standin.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Output is kept up to 64 KiB (65536 bytes). Reads go on past that point, so the pipe keeps
// draining and the command does not block on a full pipe.
constexpr std::size_t OUTPUT_KEEP = 64 * 1024; // more output than this cannot be sent anyway

// Board folders that the simulation profile takes inside the root. Device nodes that carry no
// state of the machine stay as they are.
const char *const CONFINED_PREFIXES[] = {"/run/media/", "/opt/vtx", "/dev/", "/sys/", "/tmp/"};
// These are checked before CONFINED_PREFIXES, so "/dev/null 2" and "/dev/fd/3" stay the host's
// even though they begin with "/dev/".
const char *const HOST_SAFE_DEVICES[] = {"/dev/null",  "/dev/zero",   "/dev/urandom", "/dev/random",
                                         "/dev/stdin", "/dev/stdout", "/dev/stderr",  "/dev/fd/"};
// When a tool named by an applet sits in one of these folders, its full path is reduced to the
// bare name.
const char *const TOOL_DIRS[] = {"/usr/local/sbin/", "/usr/local/bin/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};

bool startsWith(const std::string &s, std::size_t pos, const char *prefix)
{
    return s.compare(pos, std::strlen(prefix), prefix) == 0;
}

// A '/' starts a path only at the start of the line or after a character that cannot be part of a
// path. "a/run" and "x/dev" do not count, while "> /dev" and "of=/dev" do.
bool pathBoundaryBefore(const std::string &s, std::size_t pos)
{
    if (pos == 0)
        return true;
    char c = s[pos - 1];
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-');
}

// A matched tool name must end here. "reboot -f" and "reboot;" end at the name, while "rebooted"
// and "mkfs.fat32" continue it and are not rewritten.
bool toolNameEnds(const std::string &s, std::size_t end)
{
    if (end >= s.size())
        return true;
    char c = s[end];
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/');
}

// Milliseconds on the monotonic clock, which ignores changes to the wall clock, for the command
// deadline.
int64_t monotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Each line becomes ceil(length / VTXSYS_ITEM_TEXT) items, and an empty line becomes one empty
// item. A final newline adds nothing, because the loop stops when start reaches the size:
// "a\n\nb\n" gives "a", "", "b". Only the first VTXSYS_REPLY_ITEMS are kept, and dropped counts
// the rest.
std::vector<std::string> splitOutput(const std::string &output, std::size_t &dropped)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t nl = output.find('\n', start);
        std::size_t end = nl == std::string::npos ? output.size() : nl;
        std::string line = output.substr(start, end - start);
        if (line.empty())
            items.emplace_back();
        for (std::size_t p = 0; p < line.size(); p += VTXSYS_ITEM_TEXT)
            items.push_back(line.substr(p, VTXSYS_ITEM_TEXT));
        start = end + 1;
    }
    dropped = items.size() > VTXSYS_REPLY_ITEMS ? items.size() - VTXSYS_REPLY_ITEMS : 0;
    if (dropped)
        items.resize(VTXSYS_REPLY_ITEMS);
    return items;
}

VtxSysMsg buildReply(uint32_t seq, bool failed, const std::vector<std::string> &items)
{
    VtxSysMsg msg;
    // Zeroing first leaves unused items and text tails at zero, so shorter texts end in a NUL. A
    // text of exactly VTXSYS_ITEM_TEXT bytes fills its slot with no NUL. Items past
    // VTXSYS_MAX_ITEMS are ignored, and longer texts are cut.
    std::memset(&msg, 0, sizeof msg);
    msg.magic = VTXSYS_MAGIC;
    msg.seq = seq;
    msg.flags = failed ? VTXSYS_FLAG_FAILED : 0;
    std::size_t n = std::min(items.size(), VTXSYS_MAX_ITEMS);
    msg.count = static_cast<uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        msg.items[i].magic = VTXSYS_ITEM_MAGIC;
        std::memcpy(msg.items[i].text, items[i].data(), std::min(items[i].size(), VTXSYS_ITEM_TEXT));
    }
    return msg;
}

bool parseRequest(const void *data, std::size_t len, VtxSysMsg &msg, std::string &command)
{
    // Only a read of exactly one message is accepted. Only item 0 is read, and strnlen stops at
    // the first NUL or after VTXSYS_ITEM_TEXT bytes, whichever comes first.
    if (len != sizeof msg)
        return false;
    std::memcpy(&msg, data, sizeof msg);
    if (msg.magic != VTXSYS_MAGIC || msg.count < 1 || msg.items[0].magic != VTXSYS_ITEM_MAGIC)
        return false;
    const char *text = msg.items[0].text;
    command.assign(text, strnlen(text, VTXSYS_ITEM_TEXT));
    return true;
}

std::string confineCommand(const std::string &command, const std::string &root)
{
    std::string out;
    out.reserve(command.size() + 64);
    std::size_t i = 0;
    while (i < command.size()) {
        bool done = false;
        if (command[i] == '/' && pathBoundaryBefore(command, i)) {
            // Board tools named by their full path go to the applets like bare names do.
            for (const char *dir : TOOL_DIRS) {
                if (!startsWith(command, i, dir))
                    continue;
                std::size_t nameAt = i + std::strlen(dir);
                for (const auto &name : appletNames()) {
                    if (command.compare(nameAt, name.size(), name) == 0 &&
                        toolNameEnds(command, nameAt + name.size())) {
                        out += name;
                        i = nameAt + name.size();
                        done = true;
                        break;
                    }
                }
                if (done)
                    break;
            }
            if (!done) {
                bool hostSafe = false;
                for (const char *dev : HOST_SAFE_DEVICES)
                    hostSafe = hostSafe || startsWith(command, i, dev);
                for (const char *prefix : CONFINED_PREFIXES) {
                    if (!hostSafe && startsWith(command, i, prefix)) {
                        // Only the root is inserted here. The path itself is copied character by
                        // character below.
                        out += root;
                        break;
                    }
                }
            }
        }
        if (!done)
            out += command[i++];
    }
    return out;
}

// Runs the line with sh -c in its own process group and collects standard output through a pipe.
// The loop ends on exit, the timeout, or the stop token. Standard error is not redirected, so it
// goes to the server's.
CommandResult runCommand(const std::string &command, const ServerProfile &profile, const StopToken &stop)
{
    CommandResult result;
    int pipefd[2];
    // Close-on-exec keeps the read end out of the command. The child's dup2 onto standard output
    // makes a copy without that flag, so only that copy survives exec.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return result;
    std::string line = profile.root.empty() ? command : confineCommand(command, profile.root);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return result;
    }
    if (pid == 0) {
        // The signal mask set in main survives exec, so it is undone here. Otherwise the command
        // would start with the stop signals blocked.
        unblockSignalsForExec();
        ::setpgid(0, 0);
        ::dup2(pipefd[1], STDOUT_FILENO);
        // Standard input comes from /dev/null, so a command that reads input sees end-of-file
        // rather than the server's input.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        if (!profile.root.empty()) {
            // The applet folder comes first, so bare tool names resolve to the virtual board's
            // tools. The host's sbin folders are left out.
            std::string path = profile.appletDir + ":/usr/local/bin:/usr/bin:/bin";
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("ZQCAM_ROOT", profile.root.c_str(), 1);
            std::string app = profile.root + "/opt/vtx/app";
            // Falls back to the root itself. If neither folder can be entered, the child exits
            // with 126 before running anything.
            if (::chdir(app.c_str()) != 0 && ::chdir(profile.root.c_str()) != 0)
                ::_exit(126);
        }
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    ::setpgid(pid, pid);

    // Example: timeoutSec 30 sets the deadline 30000 ms after this point.
    int64_t deadline = monotonicMs() + static_cast<int64_t>(profile.timeoutSec) * 1000;
    int status = 0;
    bool exited = false;
    char buf[4096];
    for (;;) {
        // While the shell runs, the wait lasts 100 ms at a time so that waitpid and the deadline
        // get checked. Once it has exited, a zero wait only takes output that is already buffered.
        int r = stop.waitReadable(pipefd[0], exited ? 0 : 100);
        // A negative pid kills the whole group, so pipelines and background children go too, and
        // the shell is reaped before returning.
        if (r == -1) {
            // The server is ending: the command goes with it.
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipefd[0]);
            result.exitStatus = -1;
            return result;
        }
        if (r > 0) {
            ssize_t n = ::read(pipefd[0], buf, sizeof buf);
            if (n > 0) {
                if (result.output.size() < OUTPUT_KEEP)
                    result.output.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 && exited)
                break;
            // End-of-file before the shell was reaped, so this waits for it to exit.
            if (n == 0) {
                // Output closed: wait for the shell itself.
                if (::waitpid(pid, &status, 0) == pid)
                    exited = true;
                break;
            }
        }
        if (exited)
            break; // a command left running in the background keeps the pipe open: don't wait for it
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            continue; // take what is already buffered
        }
        // The group is killed only after the deadline passes, and the reply then counts as failed.
        if (monotonicMs() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipefd[0]);
            std::fprintf(stderr, "vtxsysd: '%s' took longer than %d s and was stopped\n", command.c_str(),
                         profile.timeoutSec);
            result.exitStatus = -1;
            return result;
        }
    }
    ::close(pipefd[0]);
    if (!exited)
        ::waitpid(pid, &status, 0);
    // A shell ended by a signal gives -1. Any nonzero value makes the reply carry the failed flag.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes each applet name a symlink to this binary, so main dispatches on the name it was called
// by. An existing entry is removed first, and the first link that fails ends the install with
// false.
bool installApplets(const ServerProfile &profile, const std::string &self)
{
    std::error_code ec;
    fs::create_directories(profile.appletDir, ec);
    if (ec)
        return false;
    for (const auto &name : appletNames()) {
        fs::path link = fs::path(profile.appletDir) / name;
        fs::remove(link, ec);
        fs::create_symlink(self, link, ec);
        if (ec)
            return false;
    }
    return true;
}

// Sets up the FIFOs, discards the backlog, then handles one request at a time: parse, run, split,
// and reply when asked. A long command therefore holds up later requests until it ends or times
// out. Setup failures return 1, and a stop returns 0.
int serveFifos(const ServerProfile &profile, const StopToken &stop)
{
    std::string reqPath = profile.root + VTXSYS_REQUEST_FIFO;
    std::string repPath = profile.root + VTXSYS_REPLY_FIFO;
    std::error_code ec;
    fs::create_directories(fs::path(reqPath).parent_path(), ec);
    for (const std::string &p : {reqPath, repPath}) {
        struct stat st {};
        // An existing path that is not a FIFO is reported and left in place, not replaced.
        if (::stat(p.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) {
            std::fprintf(stderr, "vtxsysd: %s exists and is not a FIFO\n", p.c_str());
            return 1;
        }
        // EEXIST is accepted, so a FIFO from an earlier run is reused together with any requests
        // still in it.
        if (::mkfifo(p.c_str(), 0666) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "vtxsysd: cannot create %s: %s\n", p.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Read-write opens: the FIFOs never report end-of-file while the camera restarts.
    int reqFd = ::open(reqPath.c_str(), O_RDWR | O_CLOEXEC);
    // Opening a FIFO read-write also returns without waiting for a process on the other side.
    int repFd = ::open(repPath.c_str(), O_RDWR | O_CLOEXEC);
    if (reqFd < 0 || repFd < 0) {
        std::fprintf(stderr, "vtxsysd: cannot open the FIFOs: %s\n", std::strerror(errno));
        return 1;
    }
    // Requests written while no server ran were given up by their senders long ago; carried out
    // now they would undo what the camera did since (an interface taken down, a card unmounted).
    int stale = 0;
    alignas(VtxSysMsg) unsigned char staleBuf[VTXSYS_MSG_SIZE];
    // The zero wait ends the drain as soon as nothing is pending, so stale counts the reads made.
    while (stop.waitReadable(reqFd, 0) == 1 && ::read(reqFd, staleBuf, sizeof staleBuf) > 0)
        ++stale;
    if (stale > 0)
        std::printf("vtxsysd: discarded %d request(s) written before it started\n", stale);
    // The flush makes the line visible at once even when standard output is a file, and the tests
    // wait for it.
    std::printf("vtxsysd: serving %s (%s profile)\n", reqPath.c_str(), profile.root.empty() ? "board" : "simulation");
    std::fflush(stdout);

    alignas(VtxSysMsg) unsigned char buf[VTXSYS_MSG_SIZE];
    for (;;) {
        int r = stop.waitReadable(reqFd, -1);
        if (r == -1)
            break;
        // Any result other than readable or stop just waits again.
        if (r != 1)
            continue;
        ssize_t n = ::read(reqFd, buf, sizeof buf);
        VtxSysMsg req;
        std::string command;
        if (n <= 0 || !parseRequest(buf, static_cast<std::size_t>(n), req, command)) {
            std::fprintf(stderr, "vtxsysd: dropped a malformed request of %zd bytes\n", n);
            continue;
        }
        // The command runs even when no reply is wanted.
        CommandResult res = runCommand(command, profile, stop);
        std::size_t dropped = 0;
        std::vector<std::string> items = splitOutput(res.output, dropped);
        if (dropped)
            std::fprintf(stderr, "vtxsysd: output of '%s' cut to %zu items, %zu dropped\n", command.c_str(),
                         VTXSYS_REPLY_ITEMS, dropped);
        if (!(req.flags & VTXSYS_FLAG_WANT_ACK))
            continue;
        // The reply is marked failed for any nonzero exit, including the -1 of a signal, a timeout
        // or a stop.
        VtxSysMsg reply = buildReply(req.seq, res.exitStatus != 0, items);
        if (::write(repFd, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
            std::fprintf(stderr, "vtxsysd: reply to %u not written\n", req.seq);
    }
    ::close(reqFd);
    ::close(repFd);
    return 0;
}
