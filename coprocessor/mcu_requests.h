// The blocking request operations the rest of the camera calls on the co-processor units: trigger
// and synchronisation set-up, preview trigger, LED status, low-power mode, DLS identity, and the
// send and status steps of the units' firmware upgrade. Each resets the answer it waits for,
// sends, and polls the unit's record every MCU_POLL_MS (mcu_unit.h); without an answer in time
// most go out once more unanswered. 0 on success, -1 on failure unless said otherwise.
#pragma once

#include <cstdint>

// Refreshes the DLS identity first when `flush` (any answer within six polls); then copies the
// cached version (8 bytes) and serial number (11 characters in a cleared 12-byte field).
int getDlsVerSn(int flush, char *ver /* 8 bytes */, char *sn /* 12 bytes */);
// CO requests answered with result 1 within six polls.
int setPreviewTriggerEvent(uint8_t type);
int setOutTriMode(uint8_t type, float value);
int setSyncSignalType(uint8_t type, float value);
// Sent without waiting.
int setDlsVerSn(const char *sn /* 12 bytes */, const uint8_t *ver /* 3 bytes */);
// The camera status word to both units' LEDs, sent without waiting.
int setLedMode(uint16_t status);
// Both units, result 1 from each within six polls counted together.
int notifyMcuPowerMode(uint8_t mode);
// Any code to UART_MCU_CO or UART_MCU_DLS, sent without waiting; the tracked upgrade answers
// (192, 193, 225) are reset first. -1 for another device.
int mcuUpgradeSendMsg(int device, uint8_t cmdID, const uint8_t *bytes, uint16_t len);
// checkMcuSyncStatus of that unit's record; -1 for another device.
int checkMcuUpgradeStatus(int device, int index);
