// The network port of the SDK: brings up eth1 with the address the SDK asks for, through the
// system command server, and names the USB network adapter.
#pragma once

#include "sdk_platform.h"

constexpr uint16_t HAL_NETWORK_USB_VID = 0x0955;
constexpr uint16_t HAL_NETWORK_USB_PID = 0x7020;

// 227 for a missing argument; 236 when a command fails.
T_DjiReturnCode HalNetWork_Init(const char *ipAddr, const char *netMask, T_DjiNetworkHandle *halObj);
T_DjiReturnCode HalNetWork_DeInit(T_DjiNetworkHandle halObj);
T_DjiReturnCode HalNetWork_GetDeviceInfo(T_DjiHalNetworkDeviceInfo *deviceInfo);
