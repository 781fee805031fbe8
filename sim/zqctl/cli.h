// zqctl's command line: where the camera is, one command of the command set, its answer for people
// or as one JSON object, and an exit status scripts can rely on. A library function so that tests
// run it in-process as well as through the program.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

constexpr int CTL_EXIT_OK = 0;
constexpr int CTL_EXIT_UNREACHABLE = 1; // no ports file, or the connection could not be made
constexpr int CTL_EXIT_FAILED = 2;      // refused, no answer in time, connection closed, malformed answer
constexpr int CTL_EXIT_USAGE = 64;

// Runs one zqctl command line (`args` without the program name). `envRoot` is the value of
// ZQCAM_ROOT ("" when unset). The answer goes to `out`, messages to `err`; returns the exit status.
int runZqctl(const std::vector<std::string> &args, const std::string &envRoot, std::ostream &out, std::ostream &err);

// What zqctl --help prints.
std::string zqctlHelp();
