// Connection supervision of the co-processor units.
#include "mcu_supervision.h"

#include "mcu_requests.h"
#include "mcu_unit.h"
#include "peripheral_cache.h"

#include <cstring>

namespace {

// Whether the cache holds a DLS version; once the DLS is lost its identity is cleared (no
// version, a serial number of zeros).
bool keepDlsIdentity(bool connected)
{
    TiffLockGuard guard;
    m_dls_info &d = peripheralCache.tiff_dls;
    const bool haveVersion = d.dlsVersion[0] != 0;
    if (!connected && haveVersion) {
        std::memset(d.dlsVersion, 0, sizeof d.dlsVersion);
        std::memset(d.dlsSN, '0', sizeof d.dlsSN);
    }
    return haveVersion;
}

} // namespace

uint8_t getCoMcuConnectStatus() { return coUnit.readConnectStatus(); }

uint8_t getDLSConnectStatus()
{
    const uint8_t state = dlsUnit.readConnectStatus();
    const bool connected = dlsUnit.connected();
    if (!keepDlsIdentity(connected) && connected)
        getDlsVerSn(1, nullptr, nullptr);
    return state;
}
