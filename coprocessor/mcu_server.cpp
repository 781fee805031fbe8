// Start-up and stop of the co-processor links, and the subscriptions.
#include "mcu_server.h"

#include "co_line.h"
#include "dls_channel.h"
#include "log.h"
#include "mag_calibration.h"
#include "mcu_unit.h"
#include "peripheral_cache.h"

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The units need a moment after their channels open before they take a subscription.
constexpr auto SUBSCRIBE_DELAY = 1s;
constexpr int SUBSCRIPTION_POLLS = 10;
constexpr mcuRequest CO_SUBSCRIPTION {MCU_CO_SUBSCRIPTION, API_CMD_SET_CO_SUBSCRIPTION, SUBSCRIPTION_POLLS,
                                      mcuWait::resultOne, false};
constexpr mcuRequest DLS_SUBSCRIPTION {MCU_DLS_SUBSCRIPTION, API_CMD_SET_DLS_SUBSCRIPTION, SUBSCRIPTION_POLLS,
                                       mcuWait::resultOne, false};

void subscribeBoth()
{
    if (coInfoSubscription(1) != 0)
        lg_printf(LG_LOG_ERROR, "coprocessor subscription failed\n");
    if (dlsInfoSubscription(1) != 0)
        lg_printf(LG_LOG_ERROR, "dls subscription failed\n");
}

} // namespace

int startMcuCommServer()
{
    tiffLock(); // the cache mutex exists from static initialisation; this only proves it usable
    tiffUnLock();
    int r = startCoCommServer();
    if (startDlsCommServer() != 0)
        r = -1;
    std::this_thread::sleep_for(SUBSCRIBE_DELAY);
    subscribeBoth();
    return r;
}

void stopMcuCommServer()
{
    // Both threads first: either may handle a frame that names the other unit.
    coUnit.stopThread();
    dlsUnit.stopThread();
    closeDlsPipe();
    coUnit.close();
    dlsUnit.close();
    resetMagCalibrationCalls();
    resetPeripheralCache();
}

int coInfoSubscription(uint8_t value) { return coUnit.request(CO_SUBSCRIPTION, &value, 1); }

int dlsInfoSubscription(uint8_t value) { return dlsUnit.request(DLS_SUBSCRIPTION, &value, 1); }
