// Storage of the external ports of the co-processor links.
#include "mcu_ports.h"

#include <mutex>

namespace {
std::mutex portsLock;
mcuExternalPorts installed {};
} // namespace

void setMcuExternalPorts(const mcuExternalPorts &ports)
{
    std::lock_guard<std::mutex> guard(portsLock);
    installed = ports;
}

mcuExternalPorts getMcuExternalPorts()
{
    std::lock_guard<std::mutex> guard(portsLock);
    return installed;
}
