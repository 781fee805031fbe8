// Board paths: every absolute path the camera uses goes through boardPath(), which puts the
// virtual board's root folder (environment variable ZQCAM_ROOT) in front when it is set.
// On the board ZQCAM_ROOT is unset and the paths are the real ones.
#pragma once

#include <string>

// Returns `absPath` under $ZQCAM_ROOT, or `absPath` itself when the variable is unset or empty.
std::string boardPath(const char *absPath);

// The root folder in force ("" on the board).
std::string boardRoot();
