// Connection supervision of the co-processor units, read by the health monitor: every read
// returns the unit's state and decays it (255, 31, 3, 0), so a unit counts as lost after three
// reads without a heartbeat answer in between. The DLS identity in the sensor cache follows the
// DLS's connection: fetched when it is connected without one, cleared when it is lost.
#pragma once

#include <cstdint>

uint8_t getCoMcuConnectStatus();
uint8_t getDLSConnectStatus();
