// The camera co-processor's link: its serial line ("/dev/ttyS4", 460800 baud 8N1) and the thread
// `coUartListen` that opens the line, reads it into the CO unit's channel and sends the heartbeat.
#pragma once

#include "service_thread.h"

#include <cstdint>

// Opens the CO channel and starts `coUartListen`; -1 when it runs already or cannot start.
int startCoCommServer();
// The CO channel's send port: writes a frame to the line when it is open; returns 0.
int sendCoData(const uint8_t *bytes, uint16_t len);
// Body of the CO link thread: a line that cannot be opened is logged and the thread keeps running
// (heartbeats go nowhere, requests time out). Closes the line when stopped.
void coUartListen(const StopToken &stop);
