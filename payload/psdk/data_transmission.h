// The low-speed data channel's receivers: extension-port messages (the DLS unit's frames) go into
// the DLS link's command pipe; mobile-application messages go to the pipes of the
// mobile-application bridge, which start-up does not start, so they are dropped. Also installs
// the DLS link's send and readiness ports, so the DLS link talks through this channel.
#pragma once

#include "sdk_types.h"

#include <cstdint>

// 0 (registration failures are only logged), or 255 when the channel does not start.
T_DjiReturnCode DjiTest_DataTransmissionInit();
// Non-zero once both receivers are registered.
int getDjiDataTransmitReady();

T_DjiReturnCode ReceiveDataFromMobile(const uint8_t *data, uint16_t len);
T_DjiReturnCode ReceiveDataFromOnboardComputer(const uint8_t *data, uint16_t len);

// The mobile-application bridge's pipes, made and closed by the bridge; their read ends (-1
// while there are none) and what fills them.
bool openMobileSdkPipes();
void closeMobileSdkPipes();
int mobileSdkCmdPipeReadFd();
int mobileSdkStreamPipeReadFd();
void commitMobileSdkServerCmd(const uint8_t *bytes, uint16_t n);
void commitMobileSdkServerStream(const uint8_t *bytes, uint16_t n);

// Messages from the mobile application dropped while its bridge is not started.
uint64_t droppedMobileMessages();
// Not ready again (the payload's stop).
void resetDataTransmission();
