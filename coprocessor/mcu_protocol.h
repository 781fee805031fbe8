// The two co-processor links as the rest of the camera uses them: the camera co-processor (CO) on
// its serial line and the down-welling light sensor (DLS) behind the drone's low-speed data
// channel. This header gathers the modules; each owns one part:
//   mcu_sync_status.h  request records (mcuProtocolSyncStatus) and the command indices
//   mcu_unit.h         the unit type, its two instances and the given names of their state
//   co_line.h          the CO serial line and its thread coUartListen
//   dls_channel.h      the DLS pieces and pipe and its thread dlsCmdProcThread
//   mcu_answers.h      the answer handlers and their table
//   mcu_requests.h     the blocking requests
//   mag_calibration.h  the magnetometer calibration of both units
//   mcu_supervision.h  connection supervision
//   mcu_server.h       start-up, stop and the subscriptions
// The transport of the DLS bytes and the firmware-transfer receiver come through mcu_ports.h; the
// sensor cache the answers fill is peripheral_cache.h.
#pragma once

#include "co_line.h"
#include "dls_channel.h"
#include "mag_calibration.h"
#include "mcu_answers.h"
#include "mcu_requests.h"
#include "mcu_server.h"
#include "mcu_supervision.h"
#include "mcu_sync_status.h"
#include "mcu_unit.h"
#include "peripheral_cache.h"
