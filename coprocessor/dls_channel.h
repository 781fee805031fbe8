// The down-welling light sensor's link: its bytes travel through the drone's low-speed data
// channel (mcu_ports.h). Outgoing frames are cut into that channel's pieces; incoming chunks are
// written into a pipe that the thread `dlsCmdProcThread` reads into the DLS unit's channel, beside
// the heartbeat.
#pragma once

#include "service_thread.h"

#include <cstdint>

// Opens the pipe and the DLS channel, marks the link open (mcuUsartFd[UART_MCU_DLS] = 1) and
// starts `dlsCmdProcThread`; -1 when it runs already or cannot start.
int startDlsCommServer();
// Closes the pipe, after the thread has stopped (the links' stop uses it).
void closeDlsPipe();
// The DLS channel's send port: -1 while the drone's channel is not ready, else sends the frame in
// pieces of at most 255 bytes with a pause after each, and returns 0.
int sendDlsData(const uint8_t *bytes, uint16_t len);
// Every chunk the drone's low-speed data channel receives from the DLS; 0, or -1 while the link
// is not open.
int sendMcuCmdMsgToPipe(const uint8_t *bytes, uint16_t len);
// Body of the DLS link thread.
void dlsCmdProcThread(const StopToken &stop);
