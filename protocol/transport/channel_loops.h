// What the command transports share: the registration every camera channel opens with (only the
// send ports and the file block timing differ), the processing thread's loop that feeds received
// command bytes to the channel's parser with an optional beat, and the media path's hand-on of a
// peer's file command, and the file transmit loop.
#pragma once

#include "api_protocol.h"
#include "service_thread.h"

#include <chrono>
#include <functional>

ApiProtocolRegistHandleinfo cameraRegistration(ApiProtocolSendPortFn commandPort, ApiStreamSendPortFn streamPort,
                                               uint32_t fileBlockTickUs, uint32_t fileTransferBlock);

// Reads the command pipe `fd` into the channel's parser until `stop`. With a `period`, `beat` runs
// every period on a timer of its own (data does not push it back); `parsed` gets the number of
// frames each read dispatched.
void runCommandLoop(ApiProtocolHandle *channel, int fd, const StopToken &stop,
                    std::chrono::milliseconds period = std::chrono::milliseconds(0),
                    const std::function<void()> &beat = {}, const std::function<void(int)> &parsed = {});

// The media path: `n` bytes read into the channel's streamRecv, parsed as a peer's file command
// and handed to the file transfer; `who` names the link in the log. False when no command was in
// them.
bool handMediaBytes(ApiProtocolHandle *channel, ssize_t n, const char *who);

// Reads the media pipe `fd` and hands each read on, until `stop`.
void runMediaPipeLoop(ApiProtocolHandle *channel, int fd, const StopToken &stop, const char *who);

// The file transmit loop of the drone link and the mobile bridge over the channel's file object
// (which it must have): a file when one is queued, else a wait for the next, until `stop`.
void runFileTransmitLoop(ApiProtocolHandle *channel, const StopToken &stop);
