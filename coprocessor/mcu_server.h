// Start-up and stop of both co-processor links, and the subscriptions to the units' reports.
// The camera starts its links once and never stops them; tests and the virtual board's hosts do.
#pragma once

#include <cstdint>

// Both links, then after one second both subscriptions (a failed one is logged, start-up goes
// on); -1 when a link could not start.
int startMcuCommServer();
// Stops both link threads and waits for them, closes the CO line, the DLS pipe and both channels,
// and brings both units, the calibration state and the sensor cache back to their start.
void stopMcuCommServer();

// Asks the unit to send (1) or stop (0) its reports; result 1 within ten polls, no resend.
int coInfoSubscription(uint8_t value);
int dlsInfoSubscription(uint8_t value);
