// The command channel over the drone link: opens the camera's channel with the drone link's
// registration and the command table, and runs its processing threads: one feeds the command
// pipe's bytes to the channel's parser (so exactly one thread parses and runs handlers), one turns
// the media pipe's bytes into file-transfer commands, and one offers the queued files. The
// channels' receive tasks and send ports are the payload side's (mop_channel_service.h).
#pragma once

#include "api_protocol.h"

// The camera's command channel in service (null before a transport opened it). Image
// transmission sends on it too.
extern std::atomic<ApiProtocolHandle *> advanceApiHandle;

// From the start-up sequence, after the SDK start-up. Nothing is started when the channel cannot
// be opened.
void startOsdkServer();
// Shutdown: the threads end, the pipes and the channel are closed.
void stopOsdkServer();

// The drone link's registration (command and stream send ports, sizes, file fields).
ApiProtocolRegistHandleinfo osdkRegistration();
