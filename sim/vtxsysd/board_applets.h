// The board's tools as the virtual board acts them out: ifconfig, date, mount, umount, mkfs.fat,
// reboot and friends change the state files under <root>/run/board and the virtual SD card, never
// the machine the simulation runs on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The tool names that the applets take over in the simulation profile.
const std::vector<std::string> &appletNames();

// Runs applet `name` with `args` (without the name) against the virtual board at `root`.
// Prints as the tool would and returns its exit status.
int runApplet(const std::string &name, const std::vector<std::string> &args, const std::string &root);

// Where the virtual board keeps its state.
std::string boardStateDir(const std::string &root);
// Seconds the virtual board's clock is ahead of the host's.
long long virtualClockOffset(const std::string &root);

// The board's state files and the SD card's folders, shared with zqsim's SD card so that both
// processes act on one card. A state file's text without its line end, or `fallback` when missing.
std::string readBoardFile(const std::filesystem::path &p, const std::string &fallback = {});
// Written whole through a rename: the other process may read it at any moment.
bool writeBoardFile(const std::filesystem::path &p, const std::string &text);
// Moves every entry of `from` into `to`: how the card's files leave and re-enter the mount point.
bool moveBoardEntries(const std::filesystem::path &from, const std::filesystem::path &to);
