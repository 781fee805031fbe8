// eth1 set-up for the SDK's network link, through the command server.
#include "hal_network.h"

#include "log.h"
#include "vtxexec.h"

#include <cstdio>

namespace {

constexpr const char *LINK_DEV = "eth1";

} // namespace

T_DjiReturnCode HalNetWork_Init(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *halObj)
{
    if (!ipAddr || !netMask || !halObj) {
        lg_printf(LG_LOG_ERROR, "[%s:%d) hal network config param error\n", __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    }
    char cmd[128];
    // The link is brought up before it is given an address, so a failure here is reported apart
    // from a failure to assign the address.
    std::snprintf(cmd, sizeof cmd, "ifconfig %s up", LINK_DEV);
    std::printf("**%s**\n", cmd);
    // executeManualCommand returning anything other than 0 counts as failure, and the function
    // stops before the address step.
    if (executeManualCommand(cmd, 1) != 0) {
        lg_printf(LG_LOG_ERROR,
                  "[%s:%d) Can't open the network.Probably the program not execute with root permission.Please use "
                  "the root permission to execute the program.\n",
                  __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    }
    // The same 128-byte buffer is reused, and snprintf truncates rather than overflows if the
    // address and mask are long.
    std::snprintf(cmd, sizeof cmd, "ifconfig %s %s netmask %s", LINK_DEV, ipAddr, netMask);
    std::printf("**%s**\n", cmd);
    if (executeManualCommand(cmd, 1) != 0) {
        lg_printf(LG_LOG_ERROR,
                  "[%s:%d) Can't config the ip address of network.Probably the program not execute with root "
                  "permission.Please use the root permission to execute the program.\n",
                  __FUNCTION__, __LINE__);
        return DJI_ERROR_SYSTEM_MODULE_CODE_SYSTEM_ERROR;
    }
    *halObj = nullptr;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}

T_DjiReturnCode HalNetWork_DeInit(T_DjiNetworkHandle) { return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS; }

T_DjiReturnCode HalNetWork_GetDeviceInfo(T_DjiHalNetworkDeviceInfo *deviceInfo)
{
    if (!deviceInfo)
        return DJI_ERROR_SYSTEM_MODULE_CODE_INVALID_PARAMETER;
    // The adapter IDs come from the header constants and do not depend on any earlier call.
    deviceInfo->usbNetAdapter.vid = HAL_NETWORK_USB_VID;
    deviceInfo->usbNetAdapter.pid = HAL_NETWORK_USB_PID;
    return DJI_ERROR_SYSTEM_MODULE_CODE_SUCCESS;
}
