// The co-processor upgrade run of `zqcamd 1 VERSION`: reads the package description
// "FileInfo.ini", checks that the package is the requested version, transfers the light sensor's
// and the camera co-processor's images one after the other (mcu_upgrade.h), shows the progress
// on both units' LEDs, records the new software version, and then waits for the operator to
// power-cycle. The package and its images are outside input: every length and value is checked
// before use, and a package that does not make sense ends in the error state.
#pragma once

#include "mcu_upgrade.h"
#include "ota_package.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr const char *OTA_PACKAGE_DIR = "/opt/vtx/update/update/";
constexpr const char *OTA_IMAGE_DIR = "/opt/vtx/update/update/soc/";
constexpr const char *OTA_INI_FILE = "FileInfo.ini";
constexpr const char *OTA_DLS_IMAGE = "dls.bin";
constexpr const char *OTA_CO_IMAGE = "co.bin";
constexpr std::size_t OTA_INI_MAX = 64 * 1024;        // a larger description is not one
constexpr const char *OTA_RUNNING_VERSION = "Vx.x.x"; // SoftwareVersion while a run has not succeeded

enum class otaOutcome {
    success, // both images taken (or none asked for) and the version recorded
    failure, // any step failed: the units show the failure status
    stopped, // the daemon was told to stop before the run ended
};

// Where the run finds its package and how long it waits; the board's values by default.
struct otaSettings {
    std::string packageDir = OTA_PACKAGE_DIR; // board paths, taken under the root
    std::string imageDir = OTA_IMAGE_DIR;
    mcuUpgradeContext transfer; // the stop token and the transfer's waits
    int settleMs = 2000;        // after the first status
    int connectRetryMs = 1000;  // between two looks for the light sensor
    int idleMs = 5000;          // when the package asks for no unit
    int successPeriodMs = 3000; // of the success loop
    int errorPeriodMs = 4000;   // of the error loop
};

// The run up to its end state, without the final loops; the units' LEDs show the progress and,
// on failure, the failure status.
otaOutcome runOta(const char *shell_ver, const otaSettings &settings);
// runOta, then the success or error loop until the settings' stop token stops it; returns the
// run's outcome (stopped when the stop came before the run ended).
otaOutcome runOtaUntilStopped(const char *shell_ver, const otaSettings &settings);
// The daemon's upgrade step: runs with the board's settings and never returns. On SIGTERM or
// SIGINT it calls `onStop` (the daemon's shutdown of what it had started) and ends the process
// with status 0.
[[noreturn]] void startOta(const char *shell_ver, const std::function<void()> &onStop = {});
