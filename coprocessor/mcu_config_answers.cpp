// Answer handlers of the configuration zone (224-232): one result byte each, kept in the sender's
// request record when that unit takes the request at all. The magnetometer report (226) is handled
// with the calibration.
#include "mcu_answers.h"

#include "log.h"
#include "mcu_unit.h"

namespace {

// A one-byte result answer: its index, which units take the request, its texts.
struct resultAnswer {
    // Record index handed to updateMcuSyncStatus.
    int index;
    // fromCo and fromDls say which units' answers are kept; an answer from a known unit whose flag
    // is false is dropped without any log line.
    bool fromCo;
    bool fromDls;
    mcuAnswerTexts texts;
    // Exact payload length; the padded results carry their byte in p[0] followed by padding up to
    // the identity answer's 15 bytes.
    uint16_t length;
};

// A null u matches neither unit, so this test also rejects everything checkAnswer turned away.
bool takes(const resultAnswer &a, const McuUnit *u)
{
    return (u == &coUnit && a.fromCo) || (u == &dlsUnit && a.fromDls);
}

// The sender when the answer is well formed and that unit takes the request, else null.
McuUnit *checkResult(const resultAnswer &a, uint8_t dev, uint16_t n)
{
    // Only a bad length or an unknown device is logged; a unit that does not take the request is
    // dropped silently.
    McuUnit *u = checkAnswer(a.texts, dev, n == a.length);
    return takes(a, u) ? u : nullptr;
}

void storeResult(McuUnit *u, const resultAnswer &a, const uint8_t *result)
{
    // result is the byte recorded as the request's answer, or null for an answer that carries
    // none.
    updateMcuSyncStatus(&u->sync, a.index, result);
}

// 227 and 228 come with one byte (the result) or five (an echo without a result).
void syncOrTriggerAnswer(const resultAnswer &a, const char *resultLine, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // a.length is not consulted here: both 1 and 5 bytes pass. A 5-byte echo still has p[0]
    // logged, but the record gets a null result.
    McuUnit *u = checkAnswer(a.texts, dev, n == MCU_RESULT_LEN || n == MCU_SYNC_ECHO_LEN);
    if (!takes(a, u))
        return;
    consoleDebug(resultLine, p[0]);
    storeResult(u, a, n == MCU_RESULT_LEN ? &p[0] : nullptr);
}

} // namespace

void mcuProtocolSetSNResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Taken from the DLS only; a CO answer of the right length is dropped.
    static const resultAnswer a {MCU_SET_SN,
                                 false,
                                 true,
                                 {"MCU: Set SN and version data length error\n", "MCU: MCU_SET_SN, unknown device\n"},
                                 MCU_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n)) {
        consoleDebug("MCU: MCU_SET_SN, result = %d\n", p[0]);
        storeResult(u, a, &p[0]);
    }
}

void mcuProtocolSetLedStatusResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Taken from both units; no log line on success.
    static const resultAnswer a {MCU_SET_LED,
                                 true,
                                 true,
                                 {"MCU: Set Led Status data length error\n", "MCU: MCU_SET_LED, unknown device\n"},
                                 MCU_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n))
        storeResult(u, a, &p[0]);
}

void mcuProtocolSetSyncTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Taken from the CO only; its length field is unused, since syncOrTriggerAnswer accepts both
    // lengths.
    static const resultAnswer a {MCU_SET_SYNC,
                                 true,
                                 false,
                                 {"MCU: SyncType data length error\n", "MCU: MCU_SET_SYNC, unknown device\n"},
                                 MCU_RESULT_LEN};
    syncOrTriggerAnswer(a, "MCU: MCU_SET_SYNC, result = %d\n", dev, p, n);
}

void mcuProtocolSetTriggerTypeResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a {
        MCU_SET_TRIGGER_TYPE,
        true,
        false,
        {"MCU: SetTriggerType data length error\n", "MCU: MCU_SET_TRIGGER_TYPE, unknown device\n"},
        MCU_RESULT_LEN};
    syncOrTriggerAnswer(a, "MCU: MCU_SET_TRIGGER_TYPE, result = %d\n", dev, p, n);
}

void mcuProtocolSetPreviewTriggerResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a {
        MCU_PREVIEW_TRIGGER,
        true,
        false,
        {"MCU: SetPreviewTrigger data length error\n", "MCU: MCU_PREVIEW_TRIGGER, unknown device\n"},
        MCU_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n)) {
        // Logged through lg_printf at debug level rather than consoleDebug.
        lg_printf(LG_LOG_DEBUG, "MCU: set preview trigger event, result = %d\n", p[0]);
        storeResult(u, a, &p[0]);
    }
}

void mcuProtocolSetDlsSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    static const resultAnswer a {
        MCU_DLS_SUBSCRIPTION,
        false,
        true,
        {"MCU: dls subscription data length error\n", "MCU: MCU_DLS_SUBSCRIPTION, unknown device\n"},
        MCU_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n)) {
        consoleDebug("MCU: MCU_DLS_SUBSCRIPTION, result = %d\n", p[0]);
        storeResult(u, a, &p[0]);
    }
}

void mcuProtocolSetCoSubscriptionResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Length 15, yet only p[0] is read and stored.
    static const resultAnswer a {
        MCU_CO_SUBSCRIPTION,
        true,
        false,
        {"MCU: SN and version data length error\n", "MCU: MCU_CO_SUBSCRIPTION, unknown device\n"},
        MCU_PADDED_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n)) {
        consoleDebug("MCU: MCU_CO_SUBSCRIPTION, result = %d\n", p[0]);
        storeResult(u, a, &p[0]);
    }
}

void mcuProtocolSetLpmResult(ApiProtocolHandle *, uint8_t dev, const uint8_t *p, uint16_t n)
{
    // Taken from both units, each answering with the padded 15-byte payload.
    static const resultAnswer a {MCU_SET_LPM,
                                 true,
                                 true,
                                 {"MCU: SN and version data length error\n", "MCU: MCU_SET_LPM, unknown device\n"},
                                 MCU_PADDED_RESULT_LEN};
    if (McuUnit *u = checkResult(a, dev, n)) {
        consoleDebug("MCU: MCU_SET_LPM, result = %d\n", p[0]);
        storeResult(u, a, &p[0]);
    }
}
