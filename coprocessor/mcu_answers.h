// The answer handlers of both co-processor links and their handler table: each checks the answer's
// length and sender (the frame's deviceType names the unit, whichever link carried it), then fills
// the sender's request record and the sensor cache (peripheral_cache.h). The link threads call
// them through the channel; the magnetometer report's handler lives with the calibration
// (mag_calibration.h).
#pragma once

#include "api_protocol.h"

#include <cstdint>

class McuUnit;

// Handler table of both links.
const apisFunctionInfo *loadMcuProtocolFunction();

// Payload lengths of the answers; the subscription and power-mode results come padded to the
// length of the identity answer.
constexpr uint16_t MCU_RESULT_LEN = 1;
constexpr uint16_t MCU_SN_LEN = 12;     // serial number bytes of an identity answer
constexpr uint16_t MCU_VERSION_LEN = 3; // major, minor, patch
constexpr uint16_t MCU_IDENTITY_LEN = MCU_SN_LEN + MCU_VERSION_LEN;
constexpr uint16_t MCU_PADDED_RESULT_LEN = MCU_IDENTITY_LEN;
constexpr uint16_t MCU_BARO_REPORT_LEN = 12; // pressure, reference pressure, temperature
constexpr uint16_t MCU_SYNC_ECHO_LEN = 5;    // the request echoed back, without a result

// The texts an answer's first checks log (level 2).
struct mcuAnswerTexts {
    const char *lengthError;
    const char *unknownDevice;
};
// The first steps of an answer: its length (`lengthOk`), then its sender. The sending unit, or
// null after logging the matching text.
McuUnit *checkAnswer(const mcuAnswerTexts &texts, uint8_t deviceType, bool lengthOk);
// The sender alone, for answers of any length.
McuUnit *checkSender(const char *unknownDevice, uint8_t deviceType);

void mcuProtocolSendHeartBeat(ApiProtocolHandle *channel);
// 192-214: upgrade, heartbeat, identity and reports.
void mcuProtocolOpenUpgradeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolTransmit(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolHeartbeatResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolGetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolGetBaroDataResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolGetIrradianceResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolGetLogResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
// 224-232: results of the configuration requests (mcu_config_answers.cpp).
void mcuProtocolSetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetLedStatusResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetSyncTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetTriggerTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
void mcuProtocolSetLpmResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n);
