// The standalone command transport: the command path over the serial line /dev/ttyS0 or over a
// TCP connection the camera opens as a client to the user's server, the media path over a second
// TCP connection, the pipe to the one processing thread (which also sends the heartbeat every
// 2 s), and the send ports. Start-up does not start it; it is there for controllers that reach
// the camera without the drone.
#pragma once

#include "api_protocol.h"

#include <cstdint>

// Opens the channel with the standalone registration and the command table and starts the
// threads the settings ask for. Does nothing when it already runs or the channel cannot open.
void startApiServer();
// Ends the threads and closes the connections, the pipe and the channel.
void stopApiServer();
// The standalone channel while it runs (null otherwise).
ApiProtocolHandle *apiServerChannel();

// Send ports: commands (0, or -1 with its log line), file stream blocks (bytes sent or -1), and
// bytes into the processing thread's pipe as if received.
int sendApiCmdMsg(const uint8_t *bytes, uint16_t n);
int sendApiMediaFile(const uint8_t *bytes, uint32_t n);
int sendApiCmdMsgToPipe(const uint8_t *bytes, uint16_t n);

// A connected TCP socket to the user's server on `port`, or -1.
int connectTcpServer(uint32_t port);
// Waits up to `seconds` for a non-blocking connect: 0 connected, -1 socket error, -2 timed out.
int socketTimeout(int socket, int seconds);

// Whether the command and media connections are up (tests and status).
bool apiCmdConnected();
bool apiMediaConnected();
