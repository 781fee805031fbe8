// The drone link's two reliable data channels as the camera serves them: the start service and
// its two receive tasks (49152 files, 49153 commands) that accept one controller at a time, the
// connected flags, the two pipes that hand received bytes to the command channel's processing
// threads, and the two send ports with their locks. The processing threads and the command
// channel itself belong to the drone-link command server.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint16_t MOP_CHANNEL_MEDIA_PORT = 49152;
constexpr uint16_t MOP_CHANNEL_CMD_PORT = 49153;
constexpr uint32_t MOP_RECV_BUFFER_SIZE = 102400;

// 1 while a controller is connected to the media (49152) or command (49153) channel.
extern std::atomic<int> s_testMopChannelConnected;
extern std::atomic<int> s_testMopChannelConnected2;

// Starts the service on an SDK task; called by the SDK start-up. The tasks end with stopPsdk.
void startMop();
// Creates the service's semaphore, initialises the channels and starts the two receive tasks:
// 0, or 255 with its log line.
int DjiTest_MopChannelStartService();
// After the SDK's tasks have ended (stopPsdk): what the service made is given back.
void resetMopChannelService();

// The pipes between the receive tasks and the processing threads, with their read ends for those
// threads (-1 before they are made). Made by the command server; received bytes are dropped while
// they do not exist. False when a pipe cannot be made.
bool openOsdkPipes();
void closeOsdkPipes();
int osdkCmdPipeReadFd();
int osdkStreamPipeReadFd();

// Received bytes into the command or media pipe.
void commitOsdkServerCmd(const uint8_t *bytes, uint16_t n);
void commitOsdkServerStream(const uint8_t *bytes, uint16_t n);
// Received bytes that no pipe took (none made yet, or its reader far behind), since start.
uint64_t osdkDroppedBytes();

// The channel's send ports: 0 after sending, -1 when no controller is connected.
int sendOsdkCmdMsg(const uint8_t *bytes, uint16_t n);
int sendOsdkMsg(const uint8_t *bytes, uint32_t n);
