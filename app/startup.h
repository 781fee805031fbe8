// Start-up pieces of the process that are not a subsystem of their own: the upgrade switch,
// network set-up through the command server, and the SIGIO hook of the trigger device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr const char *APP_DIR = "/opt/vtx/app";
constexpr const char *TRIGGER_DEV = "/dev/trigirq";
constexpr const char *CAMERA_IP = "192.168.5.3";

// True when the process must run the co-processor upgrade instead of the camera: the payload SDK
// started (psdkResult 0), exactly two arguments, and the first begins with '1'.
bool upgradeRequested(int psdkResult, int argc, const char *const *argv);

// Network set-up with the camera's MAC address text; 0 or -1.
// The MAC address as the command line takes it (six lowercase pairs), or nothing for a value that
// is not six groups of one or two hexadecimal digits separated by colons.
std::optional<std::string> macForCommandLine(const std::string &mac);
int setCameraIpWithMac(const std::string &mac);

// Arms SIGIO on the trigger device; a missing device is logged and tolerated. Returns 0. A PPS
// edge is passed on to `onPps` (when given) on a relay thread, with the edge's age in us: the
// signal handler itself only notes the edge.
int key_signal_init(void (*onPps)(uint64_t ageUs) = nullptr);
// Stops the trigger device's notifications and closes it (shutdown); the SIGIO handler then
// ignores any signal still on its way.
void key_signal_close();
// The trigger device descriptor held for SIGIO (-1 when it could not be opened).
int triggerDeviceFd();
