// The system command server: takes 1200-byte requests from the request FIFO, runs each command
// line through a shell and answers on the reply FIFO. In the simulation profile (a virtual-board
// root is set) command lines are confined to that root: board paths are taken inside it and the
// commands that would act on the machine itself (network, clock, disks, power) are acted out on
// the virtual board by the applets of board_applets.h.
#pragma once

#include "service_thread.h"
#include "vtxsys_msg.h"

#include <string>
#include <vector>

struct CommandResult {
    int exitStatus = -1; // the shell's exit status; -1 when it could not run or timed out
    std::string output;  // standard output
};

struct ServerProfile {
    std::string root;      // virtual-board root; empty in the board profile
    std::string appletDir; // folder of the applet links that shadow the board's tools
    int timeoutSec = 120;  // a command still running after this is killed and fails
};

// Output beyond this many items does not fit one reply: the first lines are kept, the rest dropped.
constexpr std::size_t VTXSYS_REPLY_ITEMS = VTXSYS_MAX_ITEMS;

// Splits output into reply items: one per line, lines longer than 96 bytes continue in further
// items; the line feeds themselves are not sent. Sets `dropped` to the items that did not fit.
std::vector<std::string> splitOutput(const std::string &output, std::size_t &dropped);

// Builds the reply to request `seq`.
VtxSysMsg buildReply(uint32_t seq, bool failed, const std::vector<std::string> &items);

// Extracts the command line of a request; false for a malformed request.
bool parseRequest(const void *data, std::size_t len, VtxSysMsg &msg, std::string &command);

// The command line as the simulation profile runs it: board paths moved under `root`, and the
// board tools named by absolute path replaced by their bare names so that the applets take them.
std::string confineCommand(const std::string &command, const std::string &root);

// Runs one command line under the profile. A stop request kills it (and what it started) and
// fails it, as the time-out does.
CommandResult runCommand(const std::string &command, const ServerProfile &profile, const StopToken &stop = {});

// Creates the applet links for the simulation profile in profile.appletDir, pointing at `self`.
bool installApplets(const ServerProfile &profile, const std::string &self);

// Serves the FIFOs under the profile's root until `stop` is requested; waits on the request FIFO and
// the stop together. Returns 0 once stopped, 1 when the FIFOs cannot be made or opened.
int serveFifos(const ServerProfile &profile, const StopToken &stop);
