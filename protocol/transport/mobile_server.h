// The mobile-application bridge: a third command channel whose frames travel in the drone SDK's
// low-speed messages to and from the pilot's mobile application (answers) and on its high-speed
// data stream (file blocks). Start-up does not start it: in service the mobile application's
// messages are dropped. When started it takes the shared command channel handle, and its command
// thread sends the heartbeat every second and tells the capture arbitration whether a ground
// station is on line.
#pragma once

#include "api_protocol.h"

#include <cstdint>

// Opens the channel, installs the command table, starts the threads. Nothing when it runs already
// or the channel cannot open.
void startMobileSdkServer();
void stopMobileSdkServer();
// The bridge's channel while it runs (null otherwise).
ApiProtocolHandle *mobileSdkChannel();

// Send ports: -1 until the command thread runs (and for an answer longer than one low-speed
// message, 255 bytes, which the message's one-byte length cannot carry); else 0.
int sendMsdkMsg(const uint8_t *bytes, uint16_t n);
int sendMsdkStream(const uint8_t *bytes, uint32_t n);

// The on-line counter: 31 after each frame, halved on every heartbeat.
uint8_t mobileOnlineTick();
