// Magnetometer calibration over both units: the start (and stop) request, the units' progress
// reports, and the merged state the drone's widgets show. Both units calibrate together; a sector
// counts once both have covered it, and one failure fails both.
#pragma once

#include "api_protocol.h"

#include <cstdint>

// Merged states returned by getIMUMagCalbStatus.
enum mcuMagCalbState {
    MAG_STATE_RUNNING = 0, // out: row 0 of the sectors
    MAG_STATE_TURN = 1,    // turn the drone; out: row 2
    MAG_STATE_DONE = 2,    // out: row 2
    MAG_STATE_FAILED = 3,
};

// Starts (en non-zero: after clearing both units' reports) or stops the calibration on the CO, then
// on the DLS when it is connected; a DLS that does not follow stops the CO again. 0 or -1.
int setIMUMagCalb(uint8_t en);
// Merged calibration state of both units (the CO alone while the DLS is not connected).
int getIMUMagCalbStatus(uint8_t *out /* 8 bytes */);
// Handler of the units' reports (226): status, step and three sector bytes.
void mcuProtocolMagCalibrationResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
// Forgets how often the state was read at the turn step (the links' stop uses it).
void resetMagCalibrationCalls();
